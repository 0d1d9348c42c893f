#include "pipeline/copilot.h"

#include <exception>
#include <thread>

#include "core/debug_log.h"
#include "pipeline/filters.h"
#include "pipeline/key_actions.h"
#include "pipeline/speech.h"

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

// Counts a loop as running from its spawn until its job is gone, whether it ran
// to its end, threw, or was dropped unstarted by a runtime that stopped.
class LoopGuard {
 public:
  explicit LoopGuard(std::shared_ptr<LoopCount> count) : count_(std::move(count)) {
    std::lock_guard lock(count_->mutex);
    ++count_->running;
  }
  LoopGuard(const LoopGuard&) = delete;
  LoopGuard& operator=(const LoopGuard&) = delete;
  ~LoopGuard() {
    std::lock_guard lock(count_->mutex);
    --count_->running;
    count_->ended.notify_all();
  }

 private:
  std::shared_ptr<LoopCount> count_;
};

// The end of a loop that threw. Left alone, the flag would say "listening" with
// no loop behind it, and a start would do nothing.
void end_failed_loop(CopilotApp& app, const AppStateHandle& state, std::uint64_t generation,
                     const std::string& failure) {
  bool current = false;
  try {
    {
      auto s = lock_state(state);
      current = s->listening_generation == generation;
      if (current) clear_listening(*s);
    }
    debug_log("listening loop ended abnormally: " + failure);
    if (current) {
      sync_tray_listening(app, state);
      (void)emit_log(app, {"error", std::string(kLoopFailedText)});
    }
  } catch (...) {
    // The sink or the tray threw again: the flag is already cleared.
  }
}

}  // namespace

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

bool wait_for_listening_loops(CopilotApp& app, std::chrono::milliseconds bound) {
  std::unique_lock lock(app.loops->mutex);
  return app.loops->ended.wait_for(lock, bound, [&] { return app.loops->running == 0; });
}

namespace {

// What one pass works with: its copies of the settings, taken at its top.
struct Pass {
  CopilotApp& app;
  const AppStateHandle& state;
  const PassSettings& settings;
  std::stop_token stop;

  // One fire-and-forget telemetry record with the pass's address and token.
  void record(ClientLogEvent event, std::string text = {}) const {
    app.services.client_log(app.runtime, settings.server_url, *settings.token, event, std::move(text));
  }
};

// The pass's settings, or none when the loop must end: stopped, logged out, or
// superseded by a newer start (which then owns the flag and the tray).
std::optional<PassSettings> begin_pass(CopilotApp& app, const AppStateHandle& state,
                                       std::uint64_t generation) {
  auto s = lock_state(state);
  PassSettings pass{s->api_token, s->server_url,           s->vad_threshold, s->silence_secs,
                    s->listening, s->listening_generation, s->input_device};
  if (pass.generation != generation) return std::nullopt;
  if (!pass.listening || !pass.token) {
    s->listening = false;
    s.unlock();
    sync_tray_listening(app, state);
    return std::nullopt;
  }
  return pass;
}

// How a pass ended, for the loop.
enum class PassEnd { kNext, kPauseThenNext };

// The transcript the filters let through, or none. The model is set once and
// never cleared, so its handle is taken under the lock and the transcription
// runs without it: commands are not held up for seconds. Dropped transcripts go
// to telemetry only; the duplicate test and the update of the last transcript
// are one hold of the lock.
std::optional<std::string> accept_transcript(const Pass& pass, const std::vector<float>& samples) {
  std::shared_ptr<SpeechModel> model;
  {
    auto s = lock_state(pass.state);
    model = s->speech_model;
  }
  Result<std::string> text = model ? pass.app.services.transcribe(*model, samples)
                                   : Result<std::string>(make_error("Transcription failed"));
  if (!text) {
    (void)emit_log(pass.app, {"error", text.message()});
    pass.record(ClientLogEvent::kTranscriptionError, text.message());
    return std::nullopt;
  }
  if (text->empty()) {
    pass.record(ClientLogEvent::kVadEmpty);
    return std::nullopt;
  }
  std::string transcript = std::move(*text);
  if (!has_enough_letters(transcript)) {
    pass.record(ClientLogEvent::kTooShortFiltered, transcript);
    return std::nullopt;
  }
  if (is_hallucination(transcript)) {
    pass.record(ClientLogEvent::kHallucinationFiltered, transcript);
    return std::nullopt;
  }
  bool duplicate = false;
  {
    auto s = lock_state(pass.state);
    duplicate = transcript_similarity(transcript, s->last_transcript) > DUPLICATE_THRESHOLD;
    if (!duplicate) s->last_transcript = transcript;
  }
  if (duplicate) {
    pass.record(ClientLogEvent::kDuplicateFiltered, transcript);
    return std::nullopt;
  }
  (void)emit_log(pass.app, {"transcript", transcript});
  pass.record(ClientLogEvent::kTranscript, transcript);
  return transcript;
}

// The backend's answer to the transcript, with live market data when it asks for
// some; a failed request is shown and recorded. A step that throws counts as no
// market data, or as a failed request.
std::optional<CommandResponse> ask_backend(const Pass& pass, const std::string& transcript) {
  const CopilotServices& sv = pass.app.services;
  std::optional<std::string> market;
  try {
    market = sv.query_uex(transcript);
  } catch (...) {
  }
  const std::string message = with_market_data(transcript, market);
  pass.record(ClientLogEvent::kApiRequest, transcript);
  std::optional<Result<CommandResponse>> answer;
  try {
    answer.emplace(sv.send_command(pass.settings.server_url, *pass.settings.token, message));
  } catch (...) {
  }
  if (!answer || !*answer) {
    const std::string text = answer ? answer->message() : "error sending request";
    (void)emit_log(pass.app, {"error", text});
    pass.record(ClientLogEvent::kApiError, text);
    return std::nullopt;
  }
  return std::move(answer->value());
}

// The answer carried out, each part only when present: the keys (no lock held
// while pressing), the message, then speech or the backend's audio.
void carry_out_reply(const Pass& pass, const CommandResponse& reply) {
  if (reply.tool_call) {
    const ToolCall call = *reply.tool_call;
    Keybindings bindings;
    {
      auto s = lock_state(pass.state);
      bindings = s->keybindings;
    }
    const std::string line =
        press_tool_call(call.tool_name, call.parameters, bindings, *pass.app.services.keys);
    (void)emit_log(pass.app, {"action", line});
    pass.record(ClientLogEvent::kToolCall, line);
  }
  if (reply.copilot_message) {
    (void)emit_log(pass.app, {"copilot", *reply.copilot_message});
    pass.record(ClientLogEvent::kCopilotResponse, *reply.copilot_message);
    if (!reply.audio_b64) (void)emit_text_event(pass.app, "oxel_speak", *reply.copilot_message);
  }
  if (reply.audio_b64) {
    (void)emit_text_event(pass.app, "oxel_audio", *reply.audio_b64);
    pass.record(ClientLogEvent::kAzureTts);
  }
}

// One pass from the capture to the keys, all on the thread that gets the
// utterance: every hand-over to another thread would wait for a free core, and
// the game keeps them all busy. Holds no lock across the capture. A capture error
// is shown and recorded; a stopped capture and a too-short utterance give
// nothing, silently.
PassEnd run_pass(const Pass& pass) {
  const CopilotServices& sv = pass.app.services;
  (void)emit_log(pass.app, {"status", std::string(kListeningStatusText)});
  std::optional<Result<std::vector<float>>> captured;
  try {
    captured.emplace(sv.capture(pass.settings.input_device, pass.settings.vad_threshold,
                                pass.settings.silence_secs, pass.stop));
  } catch (...) {
    return PassEnd::kNext;  // the capture ended abnormally
  }
  // Stopped before an utterance ended: nothing heard is acted on; the next top ends the loop.
  if (!*captured && pass.stop.stop_requested()) return PassEnd::kNext;
  if (!*captured) {
    const std::string text = captured->message();
    (void)emit_log(pass.app, {"error", text});
    pass.record(ClientLogEvent::kAudioError, text);
    return PassEnd::kPauseThenNext;
  }
  if (captured->value().size() < MIN_UTTERANCE_SAMPLES) return PassEnd::kNext;
  const auto transcript = accept_transcript(pass, captured->value());
  if (!transcript) return PassEnd::kNext;
  const auto reply = ask_backend(pass, *transcript);
  if (reply) carry_out_reply(pass, *reply);
  return PassEnd::kNext;
}

}  // namespace

void run_listening_loop(CopilotApp& app, const AppStateHandle& state, std::uint64_t generation,
                        std::stop_token stop) {
  try {
    while (const auto settings = begin_pass(app, state, generation)) {
      if (run_pass({app, state, *settings, stop}) == PassEnd::kPauseThenNext) {
        std::this_thread::sleep_for(app.services.capture_retry_delay);
      }
    }
  } catch (const std::exception& e) {
    end_failed_loop(app, state, generation, e.what());
  } catch (...) {
    end_failed_loop(app, state, generation, "unknown exception");
  }
}

Result<void> begin_listening(const CopilotHandle& app, const AppStateHandle& state) {
  std::optional<std::string> failure;  // the system's text, when the loop gets no thread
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
    // The loop is spawned with the lock still held, and the new generation is
    // stored only once it has its thread: a start that cannot start leaves the
    // flag, the tray and a loop that is still running as they were. The loop
    // waits for the lock at the top of its first pass.
    const std::uint64_t generation = s->listening_generation + 1;
    std::stop_source stop;
    try {
      // The whole loop is one blocking job, so no pass ever leaves its capture's
      // thread (see run_pass). The job owns its handles and, shared as pool jobs
      // are copied, its place in the count.
      auto counted = std::make_shared<LoopGuard>(app->loops);
      app->runtime.spawn_blocking([app, state, generation, token = stop.get_token(), counted] {
        run_listening_loop(*app, state, generation, token);
      });
    } catch (const std::exception& e) {
      s->listening = false;
      failure = e.what();
    }
    if (!failure) {
      s->listening_generation = generation;
      s->listening_stop = std::move(stop);
    }
  }
  if (failure) {
    debug_log("listening loop not started: " + *failure);
    return make_error(std::string(kLoopStartFailedText) + " : " + *failure);
  }
  sync_tray_listening(*app, state);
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

Result<nlohmann::json> trading_query(const CopilotApp& app, const AppStateHandle& state,
                                     const std::string& text) {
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
