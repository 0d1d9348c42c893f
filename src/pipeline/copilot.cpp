#include "pipeline/copilot.h"

#include <exception>

#include "app/debug_log.h"
#include "pipeline/capture.h"
#include "pipeline/filters.h"
#include "pipeline/key_actions.h"
#include "pipeline/market_data.h"
#include "pipeline/speech.h"
#include "pipeline/speech_engine.h"
#include "platform/linux/xtest_keys.h"

namespace oxel {

namespace {

// The message sent to the backend: the text, then the market block when there is one.
std::string with_market_data(const std::string& text, const std::optional<std::string>& market) {
  if (!market) return text;
  std::string message = text;
  message += MARKET_DATA_HEADER;
  message += *market;
  return message;
}

struct PassSettings {
  std::optional<std::string> token;
  std::string server_url;
  float vad_threshold = 0;
  float silence_secs = 0;
  bool listening = false;
  std::uint64_t generation = 0;
  std::optional<std::string> input_device;
};

enum class Filtered { kNo, kTooShort, kHallucination, kDuplicate };

// Counts a loop as running from its spawn until its frame is gone, whether it
// ran to its end, threw, or was dropped unstarted by a runtime that stopped.
class LoopGuard {
 public:
  explicit LoopGuard(std::shared_ptr<LoopCount> count) : count_(std::move(count)) {
    std::lock_guard lock(count_->mutex);
    ++count_->running;
  }
  LoopGuard(LoopGuard&& other) noexcept = default;
  LoopGuard& operator=(LoopGuard&&) = delete;
  ~LoopGuard() {
    if (!count_) return;
    std::lock_guard lock(count_->mutex);
    --count_->running;
    count_->ended.notify_all();
  }

 private:
  std::shared_ptr<LoopCount> count_;
};

asio::awaitable<void> listening_passes(CopilotHandle app, AppStateHandle state, std::uint64_t generation,
                                       std::stop_token stop);

// The loop's frame: its guard, and the end that a thrown exception gets.
asio::awaitable<void> guarded_loop(CopilotHandle app, AppStateHandle state, std::uint64_t generation,
                                   std::stop_token stop, LoopGuard) {
  std::string failure;
  try {
    co_await listening_passes(app, state, generation, std::move(stop));
    co_return;
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "unknown exception";
  }
  // Left alone, the flag would say "listening" with no loop behind it, and a start would do nothing.
  bool current = false;
  try {
    {
      auto s = lock_state(state);
      current = s->listening_generation == generation;
      if (current) clear_listening(*s);
    }
    debug_log("listening loop ended abnormally: " + failure);
    if (current) {
      sync_tray_listening(*app, state);
      (void)emit_log(*app, {"error", std::string(kLoopFailedText)});
    }
  } catch (...) {
    // The sink or the tray threw again: the flag is already cleared.
  }
}

}  // namespace

CopilotServices default_copilot_services(Runtime& runtime) {
  CopilotServices s;
  s.capture = [](const std::optional<std::string>& device, float vad, float silence, std::stop_token stop) {
    return capture_utterance(device, vad, silence, std::move(stop));
  };
  s.transcribe = [](const SpeechModel& model, std::span<const float> samples) { return transcribe(model, samples); };
  s.load_model = [](AppState& state) { return load_speech_model(state); };
  s.query_uex = [](const std::string& text) { return query_uex(text); };
  s.send_command = [](const std::string& url, const std::string& token, const std::string& message) {
    return send_command(url, token, message);
  };
  s.client_log = [&runtime](const std::string& url, const std::string& token, ClientLogEvent event,
                            std::string text) { client_log_task(runtime, url, token, event, std::move(text)); };
  s.keys = std::make_shared<XTestKeyInjector>();
  return s;
}

Result<void> emit_log(CopilotApp& app, LogPayload payload) {
  nlohmann::json body = nlohmann::json::object();
  body["kind"] = std::move(payload.kind);
  body["text"] = std::move(payload.text);
  return app.events.emit("oxel_log", std::move(body));
}

Result<void> emit_text_event(CopilotApp& app, std::string_view event, std::string text) {
  return app.events.emit(event, nlohmann::json(std::move(text)));
}

void set_tray_listening(CopilotApp& app, bool listening) {
  if (app.tray) app.tray->set_tooltip(kTrayId, listening ? kTrayListening : kTrayIdle);
}

void sync_tray_listening(CopilotApp& app, const AppStateHandle& state) {
  std::lock_guard order(*app.tray_mutex);
  bool listening;
  {
    auto s = lock_state(state);
    listening = s->listening;
  }
  set_tray_listening(app, listening);
}

asio::awaitable<void> run_listening_loop(CopilotHandle app, AppStateHandle state, std::uint64_t generation,
                                         std::stop_token stop) {
  LoopGuard guard(app->loops);
  return guarded_loop(std::move(app), std::move(state), generation, std::move(stop), std::move(guard));
}

bool wait_for_listening_loops(CopilotApp& app, std::chrono::milliseconds bound) {
  std::unique_lock lock(app.loops->mutex);
  return app.loops->ended.wait_for(lock, bound, [&] { return app.loops->running == 0; });
}

namespace {

asio::awaitable<void> listening_passes(CopilotHandle app, AppStateHandle state, std::uint64_t generation,
                                       std::stop_token stop) {
  CopilotServices& sv = app->services;
  while (true) {
    // 1-2: the pass's settings; the end when stopped, logged out or superseded.
    PassSettings pass;
    {
      auto s = lock_state(state);
      pass = PassSettings{s->api_token,    s->server_url, s->vad_threshold,       s->silence_secs,
                          s->listening,    s->listening_generation, s->input_device};
      if (pass.generation != generation) co_return;  // a newer start owns the flag and the tray
      if (!pass.listening || !pass.token) {
        s->listening = false;
        s.unlock();
        sync_tray_listening(*app, state);
        co_return;
      }
    }
    const std::string& url = pass.server_url;
    const std::string& token = *pass.token;
    auto log = [&](ClientLogEvent event, std::string text = {}) { sv.client_log(url, token, event, std::move(text)); };

    // 3-4: capture, holding no lock.
    (void)emit_log(*app, {"status", std::string(kListeningStatusText)});
    // GCC 12 destroys temporaries of a co_await full-expression twice: every
    // awaited operation is built in a statement of its own.
    auto capture_job = app->runtime.run_blocking([capture = sv.capture, device = pass.input_device,
                                                  vad = pass.vad_threshold, silence = pass.silence_secs, stop] {
      return capture(device, vad, silence, stop);
    });
    auto captured = co_await std::move(capture_job);
    if (!captured) continue;  // the job ended abnormally
    // Stopped before an utterance ended: nothing heard is acted on; the top of the pass ends the loop.
    if (!*captured && stop.stop_requested()) continue;
    if (!*captured) {
      const std::string text = captured->message();
      (void)emit_log(*app, {"error", text});
      log(ClientLogEvent::kAudioError, text);
      auto pause = Runtime::sleep_for(sv.capture_retry_delay);
      co_await std::move(pause);
      continue;
    }
    const std::vector<float> samples = std::move(captured->value());
    // 5
    if (samples.size() < MIN_UTTERANCE_SAMPLES) continue;

    // 6: the model is set once and never cleared, so its handle is taken under the
    // lock and the transcription runs without it: commands are not held up for seconds.
    std::shared_ptr<SpeechModel> model;
    {
      auto s = lock_state(state);
      model = s->speech_model;
    }
    Result<std::string> text = model ? sv.transcribe(*model, samples)
                                     : Result<std::string>(make_error("Transcription failed"));
    if (!text) {
      (void)emit_log(*app, {"error", text.message()});
      log(ClientLogEvent::kTranscriptionError, text.message());
      continue;
    }
    if (text->empty()) {
      log(ClientLogEvent::kVadEmpty);
      continue;
    }
    std::string transcript = std::move(*text);

    // 7-9: the filters; dropped transcripts go to telemetry only.
    Filtered filtered = Filtered::kNo;
    if (!has_enough_letters(transcript)) {
      filtered = Filtered::kTooShort;
    } else if (is_hallucination(transcript)) {
      filtered = Filtered::kHallucination;
    } else {
      auto s = lock_state(state);
      if (transcript_similarity(transcript, s->last_transcript) > DUPLICATE_THRESHOLD) {
        filtered = Filtered::kDuplicate;
      } else {
        s->last_transcript = transcript;
      }
    }
    switch (filtered) {
      case Filtered::kTooShort: log(ClientLogEvent::kTooShortFiltered, transcript); continue;
      case Filtered::kHallucination: log(ClientLogEvent::kHallucinationFiltered, transcript); continue;
      case Filtered::kDuplicate: log(ClientLogEvent::kDuplicateFiltered, transcript); continue;
      case Filtered::kNo: break;
    }

    // 10-13: accepted; market data; the backend.
    (void)emit_log(*app, {"transcript", transcript});
    log(ClientLogEvent::kTranscript, transcript);
    auto market_job = app->runtime.run_blocking([q = sv.query_uex, transcript] { return q(transcript); });
    auto market = co_await std::move(market_job);
    const std::string message = with_market_data(transcript, market ? *market : std::nullopt);
    log(ClientLogEvent::kApiRequest, transcript);
    auto send_job = app->runtime.run_blocking(
        [send = sv.send_command, url, token, message] { return send(url, token, message); });
    auto answer = co_await std::move(send_job);
    if (!answer || !*answer) {
      const std::string text = answer ? answer->message() : "error sending request";
      (void)emit_log(*app, {"error", text});
      log(ClientLogEvent::kApiError, text);
      continue;
    }
    const CommandResponse& reply = answer->value();

    // 14-16: keys, the message, speech or audio.
    if (reply.tool_call) {
      const ToolCall call = *reply.tool_call;
      Keybindings bindings;
      {
        auto s = lock_state(state);
        bindings = s->keybindings;
      }
      const std::string line = press_tool_call(call.tool_name, call.parameters, bindings, *sv.keys);
      (void)emit_log(*app, {"action", line});
      log(ClientLogEvent::kToolCall, line);
    }
    if (reply.copilot_message) {
      (void)emit_log(*app, {"copilot", *reply.copilot_message});
      log(ClientLogEvent::kCopilotResponse, *reply.copilot_message);
      if (!reply.audio_b64) (void)emit_text_event(*app, "oxel_speak", *reply.copilot_message);
    }
    if (reply.audio_b64) {
      (void)emit_text_event(*app, "oxel_audio", *reply.audio_b64);
      log(ClientLogEvent::kAzureTts);
    }
  }
}

}  // namespace

Result<void> begin_listening(const CopilotHandle& app, const AppStateHandle& state) {
  std::uint64_t generation;
  std::stop_token stop;
  {
    auto s = lock_state(state);
    if (s->listening) return {};
    s->listening = true;
    if (!s->speech_model) {
      // The first start loads the model with the lock held: nobody sees a
      // listening flag that a failed load takes back.
      if (auto loaded = app->services.load_model(*s); !loaded) {
        s->listening = false;
        return loaded.error();
      }
    }
    generation = ++s->listening_generation;
    s->listening_stop = std::stop_source();
    stop = s->listening_stop.get_token();
  }
  sync_tray_listening(*app, state);
  app->runtime.spawn(run_listening_loop(app, state, generation, std::move(stop)));
  return {};
}

Result<nlohmann::json> start_listening(const CopilotHandle& app, const AppStateHandle& state) {
  if (auto r = begin_listening(app, state); !r) return r.error();
  return nlohmann::json(nullptr);
}

nlohmann::json stop_listening(const CopilotHandle& app, const AppStateHandle& state) {
  {
    auto s = lock_state(state);
    clear_listening(*s);
  }
  sync_tray_listening(*app, state);
  return nullptr;
}

nlohmann::json is_listening(const AppStateHandle& state) { return lock_state(state)->listening; }

Result<nlohmann::json> trading_query(const CopilotApp& app, const AppStateHandle& state, const std::string& text) {
  std::string url, token;
  {
    auto s = lock_state(state);
    url = s->server_url;
    token = s->api_token.value_or("");
  }
  const std::string message = with_market_data(text, app.services.query_uex(text));
  auto reply = app.services.send_command(url, token, message);
  if (!reply) return reply.error();
  return nlohmann::json(reply->copilot_message.value_or(std::string(kNoReplyText)));
}

nlohmann::json speak(Runtime& runtime, std::string text) {
  runtime.spawn_blocking([text = std::move(text)] { run_speech_script(speech_command(text)); });
  return nullptr;
}

}  // namespace oxel
