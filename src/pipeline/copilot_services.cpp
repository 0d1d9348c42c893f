/*
 * Builds a CopilotServices whose function members each forward straight to the real capture,
 * transcription, model loading, market query, backend command and telemetry calls, and whose key
 * injector is the platform default.
 */
#include "pipeline/copilot_services.h"

#include "pipeline/backend_client.h"
#include "pipeline/capture.h"
#include "pipeline/market_data.h"
#include "pipeline/speech_engine.h"
#include "platform/keys.h"

namespace oxel {

// The telemetry lambda holds `runtime` by reference, so the returned services must not outlive it;
// capture_retry_delay keeps its default.
CopilotServices default_copilot_services(Runtime& runtime) {
  CopilotServices s;
  s.capture = [](const std::optional<std::string>& device, float vad, float silence, std::stop_token stop) {
    return capture_utterance(device, vad, silence, std::move(stop));
  };
  s.transcribe = [](const SpeechModel& model, std::span<const float> samples) {
    return transcribe(model, samples);
  };
  s.load_model = [](AppState& state) { return load_speech_model(state); };
  s.query_uex = [](const std::string& text) { return query_uex(text); };
  s.send_command = [](const std::string& url, const std::string& token, const std::string& message) {
    return send_command(url, token, message);
  };
  s.client_log = [&runtime](const std::string& url, const std::string& token, ClientLogEvent event,
                            std::string text) {
    client_log_task(runtime, url, token, event, std::move(text));
  };
  s.keys = default_key_injector();
  return s;
}

}  // namespace oxel
