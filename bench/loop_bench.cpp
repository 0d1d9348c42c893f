// The listening loop's own overhead: the real loop, started by start_listening,
// with a capture and a transcriber the benchmark controls, the real command
// request and telemetry against the loopback stand-in, and a recording key
// injector. Per pass it times the way from the capture's samples to the command
// request, and from the command's answer to the key events. A second case says
// a sentence without market words through the real trade-data query, against a
// stand-in that answers slowly. OXEL_BENCH_BUSY=N runs N spinning processes
// beside it, as a game that keeps every core busy.
#include <benchmark/benchmark.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "bench_support.h"
#include "pipeline/copilot.h"
#include "pipeline/filters.h"
#include "pipeline/market_data.h"
#include "pipeline/speech_engine.h"
#include "support/process.h"
#include "support/standin.h"

namespace {

using oxel::bench::BusyProcesses;
using oxel::bench::busy_count;
using oxel::bench::micros;
using oxel::bench::set_percentiles;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kWarmupPasses = 20;
constexpr int kPasses = 1000;
constexpr int kEncorePasses = 200;
// Records the stand-in gets per accepted pass: transcript, api_request, tool_call, copilot_response.
constexpr std::size_t kRecordsPerPass = 4;

struct Stamps {
  Clock::time_point captured, transcribe_in, transcribe_out, uex_in, uex_out, send_in, send_out, keys;
  Clock::duration log_calls{};  // inside client_log_task before the request: the hand-over, not the sending
};

// Every stamp of a pass is written by the loop's threads before the key send,
// which hands the pass back to the benchmark under `mutex_`.
class Probe : public oxel::EventSink, public oxel::KeyInjector {
 public:
  explicit Probe(int passes) : stamps(static_cast<std::size_t>(passes)) {}

  oxel::Result<void> emit(std::string_view, nlohmann::json) override { return {}; }
  oxel::Result<void> send(const std::vector<oxel::InputRecord>& records) override {
    const auto now = Clock::now();
    std::lock_guard lock(mutex_);
    stamps[static_cast<std::size_t>(active_)].keys = now;
    key_records_ += records.size();
    ++keys_done_;
    cv_.notify_all();
    return {};
  }

  // The capture: waits for the benchmark to release the next utterance.
  oxel::Result<std::vector<float>> capture() {
    std::unique_lock lock(mutex_);
    ++waiting_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return released_ > taken_ || stopping_; });
    --waiting_;
    if (stopping_) return std::vector<float>{};  // too short: the pass ends, then the loop
    ++taken_;
    active_ = pass_;
    lock.unlock();
    oxel::Result<std::vector<float>> samples = utterance_;
    stamps[static_cast<std::size_t>(active_)].captured = Clock::now();
    return samples;
  }

  // The pass in flight; the loop's later steps follow its capture.
  int active() const { return active_; }
  Stamps& current() { return stamps[static_cast<std::size_t>(active_)]; }

  // Starts pass `pass` once the loop waits in its capture.
  void release(int pass) {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return waiting_ > 0; });
    pass_ = pass;
    ++released_;
    cv_.notify_all();
  }
  // Waits for the pass's key send; false after `bound`.
  bool wait_keys(int count, std::chrono::milliseconds bound) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, bound, [&] { return keys_done_ >= count; });
  }
  void stop() {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    cv_.notify_all();
  }
  std::size_t key_records() {
    std::lock_guard lock(mutex_);
    return key_records_;
  }

  std::vector<Stamps> stamps;

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  const std::vector<float> utterance_ = std::vector<float>(16000, 0.1f);  // 1 s at 16 kHz
  int pass_ = 0;    // the pass the benchmark released last
  int active_ = 0;  // the pass whose capture returned last
  int released_ = 0;
  int taken_ = 0;
  int waiting_ = 0;
  int keys_done_ = 0;
  std::size_t key_records_ = 0;
  bool stopping_ = false;
};

// What a pass says and how its trade-data step runs.
struct Scenario {
  int passes;
  // Falls to the stand-in's fall-back rule (set_shields front and a message); the
  // counter keeps the similarity to the last transcript below the duplicate threshold.
  std::string (*transcript_of)(int pass);
  // The real trade-data query against the stand-in instead of an empty stand-in step.
  bool real_uex;
};

std::string plain_transcript(int pass) { return "Cap sur Hurston " + std::to_string(pass); }
// Everyday French with no market word: it holds "or" inside "encore".
std::string encore_transcript(int pass) { return "Cap encore sur Hurston " + std::to_string(pass); }

// A slow trade-data answer, so a request the sentence should not make shows up.
constexpr int kSlowUexMs = 25;

void run_loop(benchmark::State& state, const Scenario& scenario) {
  oxel::test::Standin standin;
  const BusyProcesses busy(busy_count());
  oxel::Runtime runtime;  // one worker per processor, as the program
  const int total = kWarmupPasses + scenario.passes;
  const auto transcript_of = scenario.transcript_of;
  auto probe = std::make_shared<Probe>(total);

  oxel::CopilotServices s;
  s.capture = [probe](const std::optional<std::string>&, float, float, std::stop_token) {
    return probe->capture();
  };
  s.transcribe = [probe, transcript_of](const oxel::SpeechModel&,
                                        std::span<const float>) -> oxel::Result<std::string> {
    auto& st = probe->current();
    st.transcribe_in = Clock::now();
    oxel::Result<std::string> text = transcript_of(probe->active());
    st.transcribe_out = Clock::now();
    return text;
  };
  s.load_model = [](oxel::AppState& st) -> oxel::Result<void> {
    st.speech_model = std::make_shared<oxel::SpeechModel>();
    return {};
  };
  oxel::UexService uex_service;
  uex_service.api_base = standin.uex_base_url();
  uex_service.site = standin.uex_site_url();
  const bool real_uex = scenario.real_uex;
  s.query_uex = [probe, uex_service, real_uex](const std::string& text) -> std::optional<std::string> {
    auto& st = probe->current();
    st.uex_in = Clock::now();
    std::optional<std::string> data;
    if (real_uex) data = oxel::query_uex(text, uex_service);
    st.uex_out = Clock::now();
    return data;
  };
  const auto script_uex = [&] {
    if (!real_uex) return;
    standin.script({{"path", "/2.0/commodities_prices"}, {"delay_ms", kSlowUexMs}, {"count", 1000000}});
  };
  script_uex();
  s.send_command = [probe](const std::string& url, const std::string& token, const std::string& message) {
    auto& st = probe->current();
    st.send_in = Clock::now();
    auto reply = oxel::send_command(url, token, message);
    st.send_out = Clock::now();
    return reply;
  };
  // As the program: each record is handed to the runtime at its event.
  s.client_log = [probe](oxel::Runtime& runtime, const std::string& url, const std::string& token,
                         oxel::ClientLogEvent event, std::string text) {
    auto& st = probe->current();
    const auto t0 = Clock::now();
    oxel::client_log_task(runtime, url, token, event, std::move(text));
    if (st.send_in == Clock::time_point{}) st.log_calls += Clock::now() - t0;
  };
  s.keys = probe;

  auto app = std::make_shared<oxel::CopilotApp>(oxel::CopilotApp{runtime, *probe, nullptr, std::move(s)});
  auto app_state = oxel::make_app_state();
  {
    auto st = oxel::lock_state(app_state);
    st->api_token = oxel::test::Standin::kToken;
    st->server_url = standin.server_url();
    st->keybindings = oxel::parse_keybindings(R"({"set_shields_front":"numpad8"})");
  }

  std::vector<double> to_request, to_keys, round_trip, hop_in, transcribe, filters_out, uex, uex_to_send,
      filters, log_calls;
  for (auto _ : state) {
    if (!oxel::start_listening(app, app_state)) {
      state.SkipWithError("start_listening failed");
      break;
    }
    for (int pass = 0; pass < total; ++pass) {
      probe->release(pass);
      if (!probe->wait_keys(pass + 1, 20s)) {
        state.SkipWithError(("no key events in pass " + std::to_string(pass)).c_str());
        break;
      }
      // The pass's telemetry lands before the next capture, as it does behind a
      // real one of a second or more.
      const bool logged =
          oxel::test::wait_until([&] { return standin.client_logs().size() >= kRecordsPerPass; }, 10s, 1ms);
      if (!logged) {
        state.SkipWithError(("telemetry missing in pass " + std::to_string(pass)).c_str());
        break;
      }
      standin.reset();
      script_uex();
      if (pass < kWarmupPasses) continue;

      const Stamps& t = probe->stamps[static_cast<std::size_t>(pass)];
      to_request.push_back(micros(t.send_in - t.captured));
      to_keys.push_back(micros(t.keys - t.send_out));
      round_trip.push_back(micros(t.send_out - t.send_in));
      hop_in.push_back(micros(t.transcribe_in - t.captured));
      transcribe.push_back(micros(t.transcribe_out - t.transcribe_in));
      filters_out.push_back(micros(t.uex_in - t.transcribe_out));
      uex.push_back(micros(t.uex_out - t.uex_in));
      uex_to_send.push_back(micros(t.send_in - t.uex_out));
      log_calls.push_back(micros(t.log_calls));

      // The three filters alone on the same texts, to split filters_to_uex.
      const std::string text = transcript_of(pass), last = transcript_of(pass - 1);
      const auto f0 = Clock::now();
      bool pass_filters =
          oxel::has_enough_letters(text) && !oxel::is_hallucination(text) && !oxel::is_duplicate(text, last);
      benchmark::DoNotOptimize(pass_filters);
      filters.push_back(micros(Clock::now() - f0));
    }
  }
  oxel::stop_listening(app, app_state);
  probe->stop();
  oxel::test::wait_until([&] { return app.use_count() == 1; }, 20s);
  if (to_request.size() != static_cast<std::size_t>(scenario.passes)) return;
  if (probe->key_records() != 2u * static_cast<std::size_t>(total)) {
    state.SkipWithError("unexpected key records");
    return;
  }

  set_percentiles(state, "capture_to_request", to_request);
  set_percentiles(state, "answer_to_keys", to_keys);
  set_percentiles(state, "http_round_trip", round_trip);
  // capture_to_request = hop_in + transcribe + filters_to_uex + uex + uex_to_send.
  set_percentiles(state, "hop_in", hop_in);
  set_percentiles(state, "transcribe", transcribe);
  set_percentiles(state, "filters_to_uex", filters_out);
  set_percentiles(state, "filters_alone", filters);
  set_percentiles(state, "uex", uex);
  set_percentiles(state, "uex_to_send", uex_to_send);
  // The two telemetry calls inside filters_to_uex and uex_to_send (handing them over).
  set_percentiles(state, "log_calls", log_calls);
  state.counters["passes"] = scenario.passes;
  state.SetLabel("busy processes: " + std::to_string(busy.count()));
}

void BM_LoopOverhead(benchmark::State& state) { run_loop(state, {kPasses, plain_transcript, false}); }
BENCHMARK(BM_LoopOverhead)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// A sentence without market words, through the real trade-data step and a slow service.
void BM_LoopEncoreSentence(benchmark::State& state) {
  run_loop(state, {kEncorePasses, encore_transcript, true});
}
BENCHMARK(BM_LoopEncoreSentence)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
