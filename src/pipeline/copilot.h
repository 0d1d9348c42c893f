#pragma once
// The voice copilot's running parts: the listening loop, its start and stop,
// the trading question and spoken replies. The loop reaches the outside world
// only through CopilotServices, whose defaults are the real parts, so a test
// can put scripted ones in their place.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/app_state.h"
#include "core/result.h"
#include "core/runtime.h"
#include "pipeline/backend_client.h"
#include "pipeline/capture.h"
#include "pipeline/command_response.h"
#include "pipeline/keybindings.h"
#include "pipeline/market_data.h"
#include "pipeline/speech_engine.h"
#include "platform/events.h"
#include "platform/keys.h"
#include "platform/tray.h"

namespace oxel {

inline constexpr std::size_t MIN_UTTERANCE_SAMPLES = 6400;  // 0.4 s at 16 kHz
inline constexpr std::chrono::milliseconds CAPTURE_RETRY_DELAY{1000};
inline constexpr std::string_view MARKET_DATA_HEADER = "\n\n[DONNÉES MARCHÉ EN TEMPS RÉEL]\n";
inline constexpr std::string_view kListeningStatusText = "En écoute...";
inline constexpr std::string_view kTrayListening = "OXEL — En écoute...";
inline constexpr std::string_view kTrayIdle = "OXEL — En veille";
inline constexpr std::string_view kTrayId = "main";
inline constexpr std::string_view kNoReplyText = "Aucune réponse.";
inline constexpr std::string_view kLoopFailedText = "Écoute interrompue";
// Followed by " : " and the system's text, when the loop's thread cannot be started.
inline constexpr std::string_view kLoopStartFailedText = "Impossible de démarrer l'écoute";

struct LogPayload {
  std::string kind;  // "status", "transcript", "action", "copilot", "error"
  std::string text;
};

// The loop's parts, the real ones unless a test replaces them. A pass calls them
// one after another on its capture's thread, from the capture to the keys.
struct CopilotServices {
  // Ends early, with no utterance, once `stop` is requested.
  std::function<Result<std::vector<float>>(const std::optional<std::string>& device, float vad_threshold,
                                           float silence_secs, std::stop_token stop)>
      capture = [](const std::optional<std::string>& device, float vad_threshold, float silence_secs,
                   std::stop_token stop) {
        return capture_utterance(device, vad_threshold, silence_secs, std::move(stop));
      };
  std::function<Result<std::string>(const SpeechModel& model, std::span<const float> samples)> transcribe =
      oxel::transcribe;
  // Loads the model into the state; called with the state's lock held.
  std::function<Result<void>(AppState& state)> load_model = [](AppState& state) {
    return load_speech_model(state);
  };
  std::function<std::optional<std::string>(const std::string& text)> query_uex = [](const std::string& text) {
    return oxel::query_uex(text);
  };
  std::function<Result<CommandResponse>(const std::string& server_url, const std::string& token,
                                        const std::string& message)>
      send_command = [](const std::string& server_url, const std::string& token, const std::string& message) {
        return oxel::send_command(server_url, token, message);
      };
  // Starts one fire-and-forget telemetry record on `runtime`. The pass calls it at
  // the record's event and goes on at once: it must only hand the record over.
  std::function<void(Runtime& runtime, std::string server_url, std::string token, ClientLogEvent event,
                     std::string text)>
      client_log = client_log_task;
  // Sends key records in one batch.
  std::shared_ptr<KeyInjector> keys = default_key_injector();
  std::chrono::milliseconds capture_retry_delay = CAPTURE_RETRY_DELAY;
};

// The listening loops still running (at most one current, and superseded ones
// finishing), so that the program's exit can wait for them.
struct LoopCount {
  std::mutex mutex;
  std::condition_variable ended;
  int running = 0;
};

// What the copilot needs of the application: its runtime, the event bus, the tray.
struct CopilotApp {
  Runtime& runtime;
  EventSink& events;
  TrayControl* tray = nullptr;  // none: tooltips are not shown
  CopilotServices services;
  // Orders tooltip writes, so the last one shows the flag as it then is.
  std::shared_ptr<std::mutex> tray_mutex = std::make_shared<std::mutex>();
  std::shared_ptr<LoopCount> loops = std::make_shared<LoopCount>();
};
using CopilotHandle = std::shared_ptr<CopilotApp>;

// Emitters; the shell's emit error is returned and ignored by every caller.
Result<void> emit_log(CopilotApp& app, LogPayload payload);
Result<void> emit_text_event(CopilotApp& app, std::string_view event, std::string text);

// The loop: its passes one after another on the calling thread, until it ends.
// begin_listening runs it as one blocking job of the runtime.
// `generation` is the start that spawned it: a loop whose generation is no
// longer current ends at the top of its next pass. `stop` ends the capture in
// flight. A loop that ends by an exception clears the flag (when it is still
// the current one) and reports an "error" line.
void run_listening_loop(CopilotApp& app, const AppStateHandle& state, std::uint64_t generation,
                        std::stop_token stop);
// True once every loop has ended, false when `bound` passed first.
bool wait_for_listening_loops(CopilotApp& app, std::chrono::milliseconds bound);

Result<void> begin_listening(const CopilotHandle& app, const AppStateHandle& state);
void set_tray_listening(CopilotApp& app, bool listening);
// Shows the listening flag as it is now. Starts, stops and the loop's end all go
// through here: two of them racing can no longer leave an idle tooltip on a
// running loop (or the reverse).
void sync_tray_listening(CopilotApp& app, const AppStateHandle& state);

// The commands.
Result<nlohmann::json> start_listening(const CopilotHandle& app, const AppStateHandle& state);
nlohmann::json stop_listening(const CopilotHandle& app, const AppStateHandle& state);
nlohmann::json is_listening(const AppStateHandle& state);
// Blocking: the dispatcher runs it on a blocking thread.
Result<nlohmann::json> trading_query(const CopilotApp& app, const AppStateHandle& state,
                                     const std::string& text);
// Answers null at once; the reply is spoken by a task of its own.
nlohmann::json speak(Runtime& runtime, std::string text);

}  // namespace oxel
