// The listening loop against scripted parts: every step's events and
// telemetry records, in order, for each way a pass can go.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>

#include "pipeline/copilot.h"
#include "pipeline/speech_engine.h"
#include "support/log_time.h"
#include "support/process.h"
#include "support/standin.h"

namespace oxel {
namespace {

using namespace std::chrono_literals;
using Lines = std::vector<std::string>;

// Only the length matters, because every transcript comes from the script and not from these
// samples.
std::vector<float> utterance(std::size_t n = 16000) { return std::vector<float>(n, 0.1f); }

// One object takes the loop's events, telemetry records, tooltips and key presses, so a single
// timeline keeps the order across all of them.
struct Recorder : EventSink, TrayControl, KeyInjector {
  std::mutex mutex;
  Lines timeline;  // events and telemetry records, in the order the loop made them
  Lines tooltips;
  std::vector<InputRecord> keys;

  void add(std::string line) {
    std::lock_guard lock(mutex);
    timeline.push_back(std::move(line));
  }
  // Log events become "log <kind>: <text>" and every other event's payload is read as a string.
  // The error return checks that the loop does not react to a failed emit.
  Result<void> emit(std::string_view event, nlohmann::json payload) override {
    if (event == "oxel_log") {
      add("log " + payload["kind"].get<std::string>() + ": " + payload["text"].get<std::string>());
    } else {
      add(std::string(event) + ": " + payload.get<std::string>());
    }
    return make_error("no listener");  // the loop must ignore emit failures
  }
  // Only the "main" tray item is recorded; tooltips for other ids are accepted and ignored.
  bool set_tooltip(std::string_view id, std::string_view text) override {
    std::lock_guard lock(mutex);
    if (id == "main") tooltips.emplace_back(text);
    return true;
  }
  Result<void> send(const std::vector<InputRecord>& records) override {
    std::lock_guard lock(mutex);
    keys.insert(keys.end(), records.begin(), records.end());
    return {};
  }
  Lines lines() {
    std::lock_guard lock(mutex);
    return timeline;
  }
};

// A capture step: samples, an error text, or a job that ends abnormally.
struct CaptureStep {
  enum Kind { kSamples, kError, kThrow } kind = kSamples;
  std::vector<float> samples;
  std::string error;
};
CaptureStep samples(std::size_t n = 16000) { return {CaptureStep::kSamples, utterance(n), {}}; }
CaptureStep capture_error(std::string text) { return {CaptureStep::kError, {}, std::move(text)}; }
CaptureStep capture_throws() { return {CaptureStep::kThrow, {}, {}}; }

// Starts threads until `refuse` is set, then fails as a thread or memory limit does.
ThreadStarter refusing_when(std::shared_ptr<std::atomic<bool>> refuse) {
  // The flag is read at each start, so setting or clearing it mid-test changes only later starts;
  // the system_error's message reaches the start's error text.
  return [refuse](std::function<void()> body) {
    if (*refuse) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    return std::thread(std::move(body));
  };
}

class LoopHarness {
 public:
  // The refusing starter makes refuse_threads decide whether the runtime can start its threads.
  LoopHarness() : runtime_(2, 256, refusing_when(refuse_threads)) {
    CopilotServices s;
    // The device name and both float settings are ignored; each capture takes the next scripted
    // step.
    s.capture = [this](const std::optional<std::string>&, float, float, std::stop_token stop) {
      return next_capture(stop);
    };
    s.transcribe = [this](const SpeechModel&, std::span<const float>) -> Result<std::string> {
      std::lock_guard lock(mutex_);
      // Once the scripted transcripts run out, transcription gives empty text.
      if (transcripts_.empty()) return std::string();
      auto t = transcripts_.front();
      transcripts_.pop_front();
      return t;
    };
    // Counts every call, failed ones included; a success installs a model in the state, and the
    // load count shows whether a later start loads it again.
    s.load_model = [this](AppState& st) -> Result<void> {
      ++loads;
      if (load_error) return make_error(*load_error);
      st.speech_model = std::make_shared<SpeechModel>();
      return {};
    };
    s.query_uex = [this](const std::string&) { return market; };
    s.send_command = [this](const std::string& url, const std::string& token,
                            const std::string& message) -> Result<CommandResponse> {
      std::lock_guard lock(mutex_);
      sent.push_back(url + " | " + token + " | " + message);
      // With no scripted answer the backend replies with a default CommandResponse.
      if (answers_.empty()) return CommandResponse{};
      auto a = answers_.front();
      answers_.pop_front();
      return a;
    };
    s.client_log = [this](Runtime&, const std::string&, const std::string&, ClientLogEvent event,
                          std::string text) {
      // Records go into the same timeline as events, named and formatted by client_log_event_name
      // and client_log_text.
      rec.add("record " + std::string(client_log_event_name(event)) + ": " + client_log_text(event, text));
    };
    // The no-op deleter makes this a non-owning pointer to rec; rec is declared before app, so it
    // is destroyed after app.
    s.keys = std::shared_ptr<KeyInjector>(&rec, [](KeyInjector*) {});
    // The real delay is 1000 ms (see StopWhenIdleStillShowsIdle); 1 ms keeps capture-error cases
    // fast.
    s.capture_retry_delay = 1ms;
    app = std::make_shared<CopilotApp>(CopilotApp{runtime_, rec, &rec, std::move(s)});
    state = make_app_state();
    auto st = lock_state(state);
    st->api_token = "tok";
    st->server_url = "http://backend/api";
    // scan_area is bound to a number, not a key name; the "unusable binding" case relies on this.
    // set_shields_front is the only usable binding.
    st->keybindings = parse_keybindings(R"({"set_shields_front":"numpad8","scan_area":7})");
  }

  ~LoopHarness() { finish(); }

  // Steps are appended, so a later call queues behind steps not yet taken; the notify wakes
  // captures already waiting.
  void script(std::vector<CaptureStep> captures, std::vector<std::string> transcripts = {},
              std::vector<CommandResponse> answers = {}) {
    std::lock_guard lock(mutex_);
    for (auto& c : captures) captures_.push_back(std::move(c));
    for (auto& t : transcripts) transcripts_.push_back(std::move(t));
    for (auto& a : answers) answers_.push_back(std::move(a));
    cv_.notify_all();
  }

  // Waits until every scripted capture has been taken and the loop waits in the next one.
  void wait_idle() {
    // A waiting capture with an empty queue means the loop has finished the pass for the last step
    // and begun a new capture.
    ASSERT_TRUE(test::wait_until(
        [&] {
          std::lock_guard lock(mutex_);
          return captures_.empty() && waiting_ > 0;
        },
        20s));
  }
  // From now on only the capture that started `ticket`-th (from 0) may take a step.
  void only_for(int ticket) {
    std::lock_guard lock(mutex_);
    only_ticket_ = ticket;
    cv_.notify_all();
  }
  int loops_running() {
    std::lock_guard lock(app->loops->mutex);
    return app->loops->running;
  }
  int waiting_captures() {
    std::lock_guard lock(mutex_);
    return waiting_;
  }
  int captures_started() {
    std::lock_guard lock(mutex_);
    return next_ticket_;
  }

  // Speech that every open capture hears, as every stream on one microphone would.
  void speak(std::size_t n = 16000) {
    std::lock_guard lock(mutex_);
    spoken_ = utterance(n);
    ++spoken_count_;
    cv_.notify_all();
  }

  // Stops listening and lets the waiting captures return nothing, so every loop ends.
  void finish() {
    // Stops first, then releases captures that are still waiting. released_ is never reset, so any
    // later capture returns empty samples at once.
    stop_listening(app, state);
    {
      std::lock_guard lock(mutex_);
      released_ = true;
      cv_.notify_all();
    }
    // A use count of one means every loop has dropped its copy of the app.
    EXPECT_TRUE(test::wait_until([&] { return app.use_count() == 1; }, 20s)) << "a loop did not end";
  }

  // The timeline of a run that took `captures`, then waited, then was stopped.
  Lines run(std::vector<CaptureStep> captures, std::vector<std::string> transcripts = {},
            std::vector<CommandResponse> answers = {}) {
    script(std::move(captures), std::move(transcripts), std::move(answers));
    EXPECT_TRUE(start_listening(app, state));
    wait_idle();
    finish();
    return rec.lines();
  }

  Recorder rec;
  CopilotHandle app;
  AppStateHandle state;
  std::optional<std::string> market;
  std::optional<std::string> load_error;
  std::atomic<int> loads{0};
  Lines sent;
  // Set: the runtime's blocking and background threads cannot be started.
  const std::shared_ptr<std::atomic<bool>> refuse_threads = std::make_shared<std::atomic<bool>>(false);

 private:
  // The ticket and the heard count are taken at entry, under the lock, before waiting.
  Result<std::vector<float>> next_capture(std::stop_token stop) {
    std::unique_lock lock(mutex_);
    const int ticket = next_ticket_++;
    const int heard = spoken_count_;
    ++waiting_;
    // The stop_token overload returns false when a stop is requested before the predicate holds;
    // that is the only path to the cancellation error.
    const bool woken = cv_.wait(lock, stop, [&] {
      return (!captures_.empty() && (!only_ticket_ || *only_ticket_ == ticket)) || released_ ||
             spoken_count_ > heard;
    });
    --waiting_;
    if (!woken) return make_error("Capture annulée");
    // Speech wins over scripted steps and release, so every open capture returns the same spoken
    // samples.
    if (spoken_count_ > heard) return spoken_;
    // Empty samples fall below the minimum length, and the loop drops them without a record.
    if (captures_.empty()) return std::vector<float>{};  // released: too short, dropped
    CaptureStep step = std::move(captures_.front());
    captures_.pop_front();
    // An exception out of the capture job stands for a job that ends abnormally.
    if (step.kind == CaptureStep::kThrow) throw std::runtime_error("capture job failed");
    if (step.kind == CaptureStep::kError) return make_error(step.error);
    return step.samples;
  }

  Runtime runtime_;
  std::mutex mutex_;
  std::condition_variable_any cv_;
  std::deque<CaptureStep> captures_;
  std::vector<float> spoken_;
  int spoken_count_ = 0;
  std::deque<std::string> transcripts_;
  std::deque<CommandResponse> answers_;
  int waiting_ = 0;
  int next_ticket_ = 0;
  std::optional<int> only_ticket_;
  bool released_ = false;
};

// The status log comes before each capture the loop begins, so a timeline starts with it and ends
// with it once the loop waits again.
const std::string kStatus = "log status: En écoute...";

CommandResponse answer(std::optional<ToolCall> tool, std::optional<std::string> message,
                       std::optional<std::string> audio = std::nullopt) {
  return CommandResponse{std::move(tool), std::move(message), std::move(audio)};
}

TEST(ListeningLoop, AcceptedTranscriptWithToolCallAndSpokenReply) {
  LoopHarness h;
  h.market = "Prix de Gold : 6.5 aUEC";
  const Lines lines =
      h.run({samples()}, {"Boucliers à l'avant"},
            {answer(ToolCall{"set_shields", {{"preset", "front"}}}, "Boucliers à l'avant, chef.")});
  EXPECT_EQ(lines,
            (Lines{kStatus, "log transcript: Boucliers à l'avant", "record transcript: Boucliers à l'avant",
                   "record api_request: Boucliers à l'avant", "log action: set_shields ✓",
                   "record tool_call: set_shields ✓", "log copilot: Boucliers à l'avant, chef.",
                   "record copilot_response: Boucliers à l'avant, chef.",
                   "oxel_speak: Boucliers à l'avant, chef.", kStatus}));
  // The backend gets the market block; the record above does not.
  ASSERT_EQ(h.sent.size(), 1u);
  // The market text follows the header and a blank line in the message to the backend, but the
  // api_request record above keeps only the transcript.
  EXPECT_EQ(h.sent[0],
            "http://backend/api | tok | Boucliers à l'avant\n\n[DONNÉES MARCHÉ EN TEMPS RÉEL]\n"
            "Prix de Gold : 6.5 aUEC");
  // One press gives two input records: the first carries the bound key's scan code, and the second
  // releases the same key by scan code.
  ASSERT_EQ(h.rec.keys.size(), 2u);
  EXPECT_EQ(h.rec.keys[0].ki.wScan, 0x48);
  EXPECT_EQ(h.rec.keys[1].ki.dwFlags, kKeyEventScanCode | kKeyEventKeyUp);
  EXPECT_EQ(lock_state(h.state)->last_transcript, "Boucliers à l'avant");
  // After the listening tooltip, the idle tooltip is shown twice.
  EXPECT_EQ(h.rec.tooltips, (Lines{"OXEL — En écoute...", "OXEL — En veille", "OXEL — En veille"}));
  EXPECT_FALSE(lock_state(h.state)->listening);
}

TEST(ListeningLoop, ReplyShapes) {
  // Each case lists the lines expected between the api_request record and the next status line.
  struct Case {
    const char* what;
    CommandResponse reply;
    Lines after_request;
  } cases[] = {
      {"audio instead of speech",
       answer(std::nullopt, "Voilà", "UklGRg=="),
       {"log copilot: Voilà", "record copilot_response: Voilà",
        "oxel_audio: UklGRg==", "record azure_tts: audio reçu"}},
      {"audio alone",
       answer(std::nullopt, std::nullopt, "UklGRg=="),
       {"oxel_audio: UklGRg==", "record azure_tts: audio reçu"}},
      {"empty message is still shown and spoken",
       answer(std::nullopt, ""),
       {"log copilot: ", "record copilot_response: ", "oxel_speak: "}},
      {"nothing at all", answer(std::nullopt, std::nullopt), {}},
      {"unbound tool",
       answer(ToolCall{"navigation", {{"action", "warp"}}}, std::nullopt),
       {"log action: navigation ⚠ touche non configurée",
        "record tool_call: navigation ⚠ touche non configurée"}},
      {"unusable binding",
       answer(ToolCall{"scan_area", nullptr}, std::nullopt),
       {"log action: scan_area ⚠ touche non configurée",
        "record tool_call: scan_area ⚠ touche non configurée"}},
  };
  for (const auto& c : cases) {
    // A fresh harness per case, so queues, the last transcript and key presses do not carry over.
    LoopHarness h;
    Lines expected = {kStatus, "log transcript: Scanne la zone", "record transcript: Scanne la zone",
                      "record api_request: Scanne la zone"};
    expected.insert(expected.end(), c.after_request.begin(), c.after_request.end());
    expected.push_back(kStatus);
    EXPECT_EQ(h.run({samples()}, {"Scanne la zone"}, {c.reply}), expected) << c.what;
    // None of these replies presses a key: no tool, an unbound tool, or a binding that is not a
    // key name.
    EXPECT_TRUE(h.rec.keys.empty()) << c.what;
  }
}

TEST(ListeningLoop, FailuresAndDrops) {
  struct Case {
    const char* what;
    std::vector<CaptureStep> captures;
    std::vector<std::string> transcripts;
    Lines lines;
  } cases[] = {
      {"capture error, then a pause and the next pass",
       {capture_error("Impossible d'ouvrir le micro")},
       {},
       {kStatus, "log error: Impossible d'ouvrir le micro",
        "record audio_error: Impossible d'ouvrir le micro", kStatus}},
      {"capture job ended abnormally", {capture_throws()}, {}, {kStatus, kStatus}},
      {"6399 samples are dropped silently", {samples(6399)}, {"ignored"}, {kStatus, kStatus}},
      {"empty transcript",
       {samples(6400)},
       {""},
       {kStatus, "record vad_empty: audio capturé mais transcription vide", kStatus}},
      {"too few letters", {samples()}, {"ok"}, {kStatus, "record too_short_filtered: ok", kStatus}},
      {"hallucination",
       {samples()},
       {"Merci d'avoir regardé !"},
       {kStatus, "record hallucination_filtered: Merci d'avoir regardé !", kStatus}},
      {"duplicate of the last accepted transcript",
       {samples(), samples()},
       {"Cible suivante", "Cible suivante"},
       {kStatus, "log transcript: Cible suivante", "record transcript: Cible suivante",
        "record api_request: Cible suivante", kStatus, "record duplicate_filtered: Cible suivante", kStatus}},
  };
  for (const auto& c : cases) {
    LoopHarness h;
    // Each case runs in its own harness, so the duplicate case compares only with its own first
    // transcript.
    EXPECT_EQ(h.run(c.captures, c.transcripts), c.lines) << c.what;
  }
}

TEST(ListeningLoop, ExactlyMinimumLengthIsTranscribed) {
  LoopHarness h;
  EXPECT_EQ(h.run({samples(6400)}, {""}),
            (Lines{kStatus, "record vad_empty: audio capturé mais transcription vide", kStatus}));
}

TEST(ListeningLoop, TranscriptionAndBackendErrors) {
  LoopHarness h;
  // app->services is what the loop calls, so a service replaced before start_listening applies to
  // that run.
  h.app->services.transcribe = [](const SpeechModel&, std::span<const float>) -> Result<std::string> {
    return make_error("Transcription failed");
  };
  EXPECT_EQ(h.run({samples()}), (Lines{kStatus, "log error: Transcription failed",
                                       "record transcription_error: Transcription failed", kStatus}));

  LoopHarness b;
  b.app->services.send_command = [](const std::string&, const std::string&,
                                    const std::string&) -> Result<CommandResponse> {
    return make_error("Erreur 500 Internal Server Error : boom");
  };
  EXPECT_EQ(
      b.run({samples()}, {"Cap sur Hurston"}),
      (Lines{kStatus, "log transcript: Cap sur Hurston", "record transcript: Cap sur Hurston",
             "record api_request: Cap sur Hurston", "log error: Erreur 500 Internal Server Error : boom",
             "record api_error: Erreur 500 Internal Server Error : boom", kStatus}));
}

TEST(ListeningLoop, LogoutEndsTheLoopAfterThePassInFlight) {
  LoopHarness h;
  // Only the transcript and answer are scripted, so the loop starts and waits in its first capture
  // with the token still set.
  h.script({}, {"Train d'atterrissage"}, {answer(std::nullopt, "Sorti")});
  ASSERT_TRUE(start_listening(h.app, h.state));
  h.wait_idle();
  {
    auto s = lock_state(h.state);  // logout: token and flag cleared
    // The token is cleared while the capture is still waiting; the capture's samples arrive only
    // after this.
    s->api_token.reset();
  }
  h.script({samples()});
  // The pass in flight finishes with the token it copied; then the loop ends on its own.
  ASSERT_TRUE(test::wait_until([&] { return h.app.use_count() == 1; }, 20s));
  // No status line at the end: the loop does not start another capture once the token is gone.
  EXPECT_EQ(h.rec.lines(),
            (Lines{kStatus, "log transcript: Train d'atterrissage", "record transcript: Train d'atterrissage",
                   "record api_request: Train d'atterrissage", "log copilot: Sorti",
                   "record copilot_response: Sorti", "oxel_speak: Sorti"}));
  // The request still carries "tok", so the pass uses the token it copied before the reset.
  EXPECT_EQ(h.sent, (Lines{"http://backend/api | tok | Train d'atterrissage"}));
  EXPECT_FALSE(lock_state(h.state)->listening);
  EXPECT_EQ(h.rec.tooltips.back(), "OXEL — En veille");
}

// The loop with the program's own telemetry, sent to the stand-in backend.
struct ProgramTelemetry {
  ProgramTelemetry() {
    h.app->services.client_log = CopilotServices{}.client_log;
    auto s = lock_state(h.state);
    s->server_url = standin.server_url();
    s->api_token = test::Standin::kToken;
  }
  // The stand-in's records once it holds `count` of them; fewer after `bound`.
  nlohmann::json records(std::size_t count, std::chrono::milliseconds bound = 10s) {
    nlohmann::json logs;
    test::wait_until([&] { return (logs = standin.client_logs()).size() >= count; }, bound);
    return logs;
  }
  static std::multiset<std::string> events_of(const nlohmann::json& logs) {
    std::multiset<std::string> events;
    for (const auto& r : logs) events.insert(r["event"].get<std::string>());
    return events;
  }

  test::Standin standin;  // outlives the loop and its runtime, which ends the records in flight
  LoopHarness h;
};

// Each record leaves at its event as a task beside the pass: the transcript's
// record reaches the backend while the request for it still waits for its
// answer, stamped at the transcript, not at the answer.
TEST(ListeningLoop, RecordsLeaveAtTheirEventWhileTheRequestWaits) {
  ProgramTelemetry t;
  LoopHarness& h = t.h;
  std::mutex mutex;
  std::condition_variable opened;
  bool open = false;
  std::chrono::system_clock::time_point transcribed_at;
  CopilotServices& sv = h.app->services;
  // Each wrapper captures the previous service by value and calls it, so the scripted behaviour
  // stays and timing is added around it.
  sv.transcribe = [&, transcribe = sv.transcribe](const SpeechModel& m, std::span<const float> x) {
    auto text = transcribe(m, x);
    std::lock_guard lock(mutex);
    transcribed_at = std::chrono::system_clock::now();
    return text;
  };
  sv.send_command = [&, send = sv.send_command](const std::string& u, const std::string& token,
                                                const std::string& m) {
    {
      std::unique_lock lock(mutex);
      // The 60 s bound only keeps a broken run from hanging; normally open is set once two records
      // have arrived.
      opened.wait_for(lock, 60s, [&] { return open; });
    }
    return send(u, token, m);
  };
  h.script({samples()}, {"Boucliers à l'avant"},
           {answer(ToolCall{"set_shields", {{"preset", "front"}}}, "Compris")});
  ASSERT_TRUE(start_listening(h.app, h.state));

  // These two records must arrive while send_command is still blocked, so they cannot wait for the
  // answer.
  const auto before_answer = t.records(2);
  const auto answered_at = std::chrono::system_clock::now();
  std::chrono::system_clock::time_point transcript_time;
  {
    std::lock_guard lock(mutex);
    open = true;
    transcript_time = transcribed_at;
  }
  opened.notify_all();
  EXPECT_EQ(t.events_of(before_answer), (std::multiset<std::string>{"transcript", "api_request"}));
  for (const auto& r : before_answer) {
    const auto ts = test::log_time(r["ts"].get<std::string>());
    // Each timestamp is no earlier than the transcription and no later than the moment before the
    // request was released, so it was taken at the transcript.
    EXPECT_GE(ts, transcript_time) << r.dump();
    EXPECT_LE(ts, answered_at) << r.dump();
  }
  h.wait_idle();
  // Once the pass completes, the tool call and reply records follow the first two.
  EXPECT_EQ(t.events_of(t.records(4)),
            (std::multiset<std::string>{"transcript", "api_request", "tool_call", "copilot_response"}));
}

// A pass that throws has already sent the records it gave.
TEST(ListeningLoop, RecordsOfAPassThatThrowsAreSent) {
  struct ThrowingKeys : KeyInjector {
    Result<void> send(const std::vector<InputRecord>&) override { throw std::runtime_error("no display"); }
  };
  ProgramTelemetry t;
  LoopHarness& h = t.h;
  h.app->services.keys = std::make_shared<ThrowingKeys>();
  h.script({samples()}, {"Boucliers à l'avant"},
           {answer(ToolCall{"set_shields", {{"preset", "front"}}}, "Ok")});
  ASSERT_TRUE(start_listening(h.app, h.state));
  // Returns true once every listening loop has ended within the bound.
  ASSERT_TRUE(wait_for_listening_loops(*h.app, 20s));
  EXPECT_EQ(h.rec.lines(),
            (Lines{kStatus, "log transcript: Boucliers à l'avant", "log error: Écoute interrompue"}));
  EXPECT_EQ(t.events_of(t.records(2)), (std::multiset<std::string>{"transcript", "api_request"}));
}

// Each hand-over to another thread waits for a free core, which a busy game
// makes long: the utterance goes from the capture to the keys on one thread.
TEST(ListeningLoop, OnePassStaysOnTheCapturesThread) {
  LoopHarness h;
  std::mutex mutex;
  std::vector<std::pair<std::string, std::thread::id>> steps;
  const auto note = [&](const char* step) {
    std::lock_guard lock(mutex);
    steps.emplace_back(step, std::this_thread::get_id());
  };
  CopilotServices& sv = h.app->services;
  sv.capture = [&, capture = sv.capture](const std::optional<std::string>& d, float v, float s,
                                         std::stop_token st) {
    auto r = capture(d, v, s, st);
    // Empty captures are not noted, because released captures return empty samples after the pass.
    if (r && !r->empty()) note("capture");
    return r;
  };
  sv.transcribe = [&, transcribe = sv.transcribe](const SpeechModel& m, std::span<const float> x) {
    note("transcribe");
    return transcribe(m, x);
  };
  sv.query_uex = [&](const std::string&) -> std::optional<std::string> {
    note("query_uex");
    return std::nullopt;
  };
  sv.send_command = [&, send = sv.send_command](const std::string& u, const std::string& t,
                                                const std::string& m) {
    note("send_command");
    return send(u, t, m);
  };
  struct NotingKeys : KeyInjector {
    std::function<void()> noted;
    Result<void> send(const std::vector<InputRecord>&) override {
      noted();
      return {};
    }
  };
  auto keys = std::make_shared<NotingKeys>();
  keys->noted = [&] { note("keys"); };
  sv.keys = keys;
  h.run({samples()}, {"Boucliers à l'avant"},
        {answer(ToolCall{"set_shields", {{"preset", "front"}}}, std::nullopt)});
  // Five steps: capture, transcribe, query_uex, send_command and keys, each noted once.
  ASSERT_EQ(steps.size(), 5u);
  // Every step shares the capture's thread id, so the pass never hands off to another thread.
  for (const auto& [step, id] : steps) EXPECT_EQ(id, steps.front().second) << step;
}

TEST(ListeningControl, StartLoadsTheModelOnceAndRefusesOnFailure) {
  LoopHarness h;
  h.load_error = "Failed to load Whisper model";
  auto r = start_listening(h.app, h.state);
  // A failed model load refuses the start with the load's message and leaves the state and the
  // tray unchanged.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.message(), "Failed to load Whisper model");
  EXPECT_EQ(is_listening(h.state), false);
  EXPECT_TRUE(h.rec.tooltips.empty());

  h.load_error.reset();
  ASSERT_TRUE(start_listening(h.app, h.state));
  // A second start while listening changes nothing: one capture waits and one listening tooltip is
  // shown.
  ASSERT_TRUE(start_listening(h.app, h.state));  // already listening: nothing happens
  EXPECT_EQ(is_listening(h.state), true);
  h.wait_idle();
  EXPECT_EQ(h.waiting_captures(), 1);
  EXPECT_EQ(h.rec.tooltips, (Lines{"OXEL — En écoute..."}));
  h.finish();
  ASSERT_TRUE(start_listening(h.app, h.state));
  h.finish();
  // The restart after finish does not load again, because the model from the first good load is
  // kept in the state.
  EXPECT_EQ(h.loads, 2);  // the failed load and the first good one; never again
}

// A loop whose thread cannot be started (a thread or memory limit) leaves
// nothing listening: the start answers why, the flag stays false, the tray is
// not touched, and no loop starts later on a thread that frees up. The model it
// loaded is kept, and the next start listens.
TEST(ListeningControl, StartWhoseLoopCannotGetAThreadLeavesNothingListening) {
  LoopHarness h;
  *h.refuse_threads = true;
  auto r = start_listening(h.app, h.state);
  ASSERT_FALSE(r);
  // The error names the start failure and adds the system_error's text for
  // resource_unavailable_try_again.
  EXPECT_EQ(r.message(), "Impossible de démarrer l'écoute : Resource temporarily unavailable");
  EXPECT_EQ(is_listening(h.state), false);
  EXPECT_TRUE(h.rec.tooltips.empty());

  *h.refuse_threads = false;
  std::atomic<bool> later_job{false};
  // This job runs once threads are allowed, which shows the runtime works again; the checks after
  // it show that no loop was left queued to start then.
  h.app->runtime.spawn_blocking([&] { later_job = true; });
  EXPECT_TRUE(test::wait_until([&] { return later_job.load(); }, 20s));
  EXPECT_EQ(h.captures_started(), 0);
  EXPECT_EQ(h.loops_running(), 0);
  EXPECT_EQ(is_listening(h.state), false);
  EXPECT_TRUE(h.rec.tooltips.empty());

  ASSERT_TRUE(start_listening(h.app, h.state));
  h.wait_idle();
  EXPECT_EQ(h.rec.tooltips, (Lines{"OXEL — En écoute..."}));
  EXPECT_EQ(h.loads, 1);
  h.finish();
  // Only the start after the refusal ran a capture.
  EXPECT_EQ(h.captures_started(), 1);
}

TEST(ListeningControl, StopEndsTheCaptureInFlight) {
  LoopHarness h;
  ASSERT_TRUE(start_listening(h.app, h.state));
  h.wait_idle();
  // Nobody speaks and no steps are scripted; only the stop token can end this capture.
  stop_listening(h.app, h.state);
  // Nobody speaks and nothing is released: the stop alone ends the capture and the loop.
  ASSERT_TRUE(test::wait_until([&] { return h.app.use_count() == 1; }, 20s));
  EXPECT_EQ(h.waiting_captures(), 0);
  // The cancelled capture ends the loop silently: no error log or record follows the first status
  // line.
  EXPECT_EQ(h.rec.lines(), (Lines{kStatus}));  // no error line, no record
  EXPECT_EQ(h.rec.tooltips.back(), "OXEL — En veille");
  // All loops have already ended, so even a 1 s bound is enough.
  EXPECT_TRUE(wait_for_listening_loops(*h.app, 1s));
}

TEST(ListeningControl, StopThenStartLeavesOneLoopThatActsOnce) {
  LoopHarness h;
  ASSERT_TRUE(start_listening(h.app, h.state));
  h.wait_idle();
  stop_listening(h.app, h.state);
  ASSERT_TRUE(start_listening(h.app, h.state));  // the first loop may still be inside its capture
  // The first loop's capture ends through its own stop token, leaving one running loop with one
  // open capture.
  ASSERT_TRUE(test::wait_until([&] { return h.loops_running() == 1 && h.waiting_captures() == 1; }, 20s));
  h.script({}, {"Boucliers à l'avant"},
           {answer(ToolCall{"set_shields", {{"preset", "front"}}}, std::nullopt)});
  // Speech reaches every open capture; only one is open, so there is one pass, one request and one
  // press.
  h.speak();
  ASSERT_TRUE(test::wait_until(
      [&] {
        std::lock_guard lock(h.rec.mutex);
        return h.rec.keys.size() >= 2;
      },
      20s));
  h.wait_idle();
  EXPECT_TRUE(is_listening(h.state).get<bool>());
  h.finish();
  // Down and up records from a single press; a second loop acting would have doubled them.
  EXPECT_EQ(h.rec.keys.size(), 2u);  // one press: down and up
  EXPECT_EQ(h.sent.size(), 1u);
}

// A loop that ends by an exception must not leave the flag saying "listening".
TEST(ListeningControl, LoopEndingByExceptionClearsTheFlag) {
  struct ThrowingKeys : KeyInjector {
    // bad_alloc checks that the flag is cleared even when the loop ends through a standard
    // exception other than runtime_error.
    Result<void> send(const std::vector<InputRecord>&) override { throw std::bad_alloc(); }
  };
  LoopHarness h;
  h.app->services.keys = std::make_shared<ThrowingKeys>();
  h.script({samples()}, {"Boucliers à l'avant"},
           {answer(ToolCall{"set_shields", {{"preset", "front"}}}, "Ok")});
  ASSERT_TRUE(start_listening(h.app, h.state));
  ASSERT_TRUE(wait_for_listening_loops(*h.app, 20s));
  EXPECT_FALSE(is_listening(h.state).get<bool>());
  const Lines lines = h.rec.lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "log error: Écoute interrompue");
  EXPECT_EQ(h.rec.tooltips.back(), "OXEL — En veille");
  // A new start runs a new loop.
  h.app->services.keys = std::shared_ptr<KeyInjector>(&h.rec, [](KeyInjector*) {});
  ASSERT_TRUE(start_listening(h.app, h.state));
  h.wait_idle();
  EXPECT_EQ(h.waiting_captures(), 1);
  h.finish();
}

TEST(ListeningControl, StopWhenIdleStillShowsIdle) {
  LoopHarness h;
  // Stopping when nothing listens returns null yet still sets the idle tooltip.
  EXPECT_TRUE(stop_listening(h.app, h.state).is_null());
  EXPECT_EQ(h.rec.tooltips, (Lines{"OXEL — En veille"}));
  EXPECT_EQ(CAPTURE_RETRY_DELAY, 1000ms);
  EXPECT_EQ(MARKET_DATA_HEADER.size(), 36u);
}

TEST(TradingQuery, AnswersTheReplyTextOnly) {
  LoopHarness h;
  // Without a token the query is sent with an empty token field, as each expected request line
  // shows.
  lock_state(h.state)->api_token.reset();
  struct Case {
    std::optional<std::string> market;
    Result<CommandResponse> reply;
    const char* sent;
    Result<std::string> answer;
  } cases[] = {
      {std::nullopt, answer(std::nullopt, "Bonjour"), "http://backend/api |  | Salut",
       std::string("Bonjour")},
      {"Or : 6.5", answer(ToolCall{"set_shields", {{"preset", "front"}}}, std::nullopt),
       "http://backend/api |  | Salut\n\n[DONNÉES MARCHÉ EN TEMPS RÉEL]\nOr : 6.5",
       std::string("Aucune réponse.")},
      {std::nullopt, answer(std::nullopt, ""), "http://backend/api |  | Salut", std::string("")},
      {std::nullopt, make_error("Erreur 401 Unauthorized : "), "http://backend/api |  | Salut",
       make_error("Erreur 401 Unauthorized : ")},
  };
  for (auto& c : cases) {
    h.sent.clear();
    h.market = c.market;
    // The lambda captures the current case by reference; trading_query calls it before the next
    // iteration replaces it.
    h.app->services.send_command = [&](const std::string& url, const std::string& token,
                                       const std::string& m) {
      h.sent.push_back(url + " | " + token + " | " + m);
      return c.reply;
    };
    // trading_query runs on the calling thread and returns only the reply text: a tool call with
    // no message gives "Aucune réponse.", an empty message stays empty, and a backend error passes
    // through unchanged.
    auto r = trading_query(*h.app, h.state, "Salut");
    EXPECT_EQ(h.sent, (Lines{c.sent}));
    ASSERT_EQ(r.ok(), c.answer.ok());
    if (r)
      EXPECT_EQ(*r, *c.answer);
    else
      EXPECT_EQ(r.message(), c.answer.message());
  }
  // No events, records or key presses: the tool call in the second case is not acted on.
  EXPECT_TRUE(h.rec.lines().empty());  // no event, no record
  EXPECT_TRUE(h.rec.keys.empty());
}

}  // namespace
}  // namespace oxel
