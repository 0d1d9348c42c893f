// One command round trip to the loopback stand-in through send_command, against
// a bare libcurl request of the same shape to the same server. Then telemetry's
// lag, from a record's event (its hand-over to the runtime) to its `ts` (the
// start of its request): records handed over two at a time, as a pass of the
// listening loop does, against a backend that answers at once; and bursts of 24
// against one that answers after 5 s, past every record's limit.
// OXEL_BENCH_BUSY=N runs N spinning processes beside the telemetry cases.
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "core/runtime.h"
#include "pipeline/backend_client.h"
#include "standin/standin_server.h"
#include "support/held_backend.h"
#include "support/log_time.h"

namespace {

struct Loopback {
  oxel::standin::StandinServer server;
  std::string url;
  Loopback() { url = "http://127.0.0.1:" + std::to_string(server.start_in_background()) + "/api"; }
};

Loopback& loopback() {
  static Loopback instance;
  return instance;
}

size_t collect(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

void BM_SendCommandRoundTrip(benchmark::State& state) {
  const std::string& url = loopback().url;
  for (auto _ : state) {
    auto r = oxel::send_command(url, oxel::standin::kDefaultToken, "bouclier avant");
    if (!r) state.SkipWithError(r.message().c_str());
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_SendCommandRoundTrip)->UseRealTime();

void BM_BareCurlRoundTrip(benchmark::State& state) {
  const std::string url = loopback().url + "/command";
  const std::string body = R"({"text":"bouclier avant"})";
  for (auto _ : state) {
    CURL* c = curl_easy_init();
    curl_slist* headers = curl_slist_append(nullptr, "Authorization: Bearer standin-token");
    headers = curl_slist_append(headers, "Content-Type: application/json");
    std::string answer;
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(c, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, 15000L);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &answer);
    if (curl_easy_perform(c) != CURLE_OK) state.SkipWithError("curl failed");
    benchmark::DoNotOptimize(answer);
    curl_slist_free_all(headers);
    curl_easy_cleanup(c);
  }
}
BENCHMARK(BM_BareCurlRoundTrip)->UseRealTime();

using namespace std::chrono_literals;
using SystemClock = std::chrono::system_clock;
using Requests = std::vector<oxel::test::HeldBackend::Request>;

// Hands record `index` over, numbered in its text; its event time goes to `events`.
void hand_over(oxel::Runtime& runtime, const std::string& url, int index,
               std::map<std::string, SystemClock::time_point>& events) {
  std::string text = "passe " + std::to_string(index);
  events[text] = SystemClock::now();
  oxel::client_log_task(runtime, url, "tok", oxel::ClientLogEvent::kTranscript, std::move(text));
}

// Each record's lag from its event to its `ts`, in microseconds; false when one
// is missing or unreadable.
bool add_lags(const Requests& requests, const std::map<std::string, SystemClock::time_point>& events,
              std::vector<double>& lags, std::vector<double>* held = nullptr) {
  for (const auto& r : requests) {
    const auto record = nlohmann::json::parse(r.body, nullptr, false);
    if (!record.is_object() || !record.contains("text") || !record.contains("ts")) return false;
    const auto event = events.find(record["text"].get<std::string>());
    if (event == events.end()) return false;
    const auto ts = oxel::test::log_time(record["ts"].get<std::string>());
    lags.push_back(oxel::bench::micros(ts - event->second));
    if (held && r.given_up) held->push_back(oxel::bench::micros(*r.given_up - ts));
  }
  return true;
}

constexpr int kLagPairs = 300;

// Each pair lands before the next is handed over, as the records of a pass do
// behind a capture of a second or more.
void BM_TelemetryLag(benchmark::State& state) {
  const oxel::bench::BusyProcesses busy(oxel::bench::busy_count());
  oxel::test::HeldBackend backend(0ms);
  oxel::Runtime runtime;  // one worker per processor, as the program
  std::vector<double> lags;
  for (auto _ : state) {
    std::map<std::string, SystemClock::time_point> events;
    for (int pair = 0; pair < kLagPairs; ++pair) {
      hand_over(runtime, backend.url(), 2 * pair, events);
      hand_over(runtime, backend.url(), 2 * pair + 1, events);
      if (!backend.wait([&](const Requests& r) { return r.size() == events.size(); }, 20s)) {
        state.SkipWithError("telemetry records missing");
        return;
      }
    }
    if (!add_lags(backend.requests(), events, lags)) {
      state.SkipWithError("telemetry records unreadable");
      return;
    }
  }
  oxel::bench::set_percentiles(state, "lag", lags);
  state.counters["records"] = static_cast<double>(lags.size());
  state.SetLabel("busy processes: " + std::to_string(busy.count()));
}
BENCHMARK(BM_TelemetryLag)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

constexpr int kBursts = 5;
constexpr int kBurstRecords = 24;

void BM_TelemetryBurst(benchmark::State& state) {
  const oxel::bench::BusyProcesses busy(oxel::bench::busy_count());
  oxel::test::HeldBackend backend(5000ms);
  oxel::Runtime runtime;
  std::vector<double> lags, held;
  for (auto _ : state) {
    for (int burst = 0; burst < kBursts; ++burst) {
      std::map<std::string, SystemClock::time_point> events;
      for (int i = 0; i < kBurstRecords; ++i) hand_over(runtime, backend.url(), i, events);
      // Every record of the burst arrived and gave up at its limit.
      Requests requests;
      const bool ended = backend.wait(
          [&](const Requests& r) {
            requests = r;
            return r.size() == events.size() &&
                   std::all_of(r.begin(), r.end(), [](const auto& x) { return x.given_up.has_value(); });
          },
          60s);
      if (!ended || !add_lags(requests, events, lags, &held)) {
        state.SkipWithError("a burst's records did not all arrive and give up");
        return;
      }
      backend.clear();
    }
  }
  oxel::bench::set_percentiles(state, "lag", lags);
  // From `ts` to the record's giving up: its own limit, 3 s.
  oxel::bench::set_percentiles(state, "given_up_after", held);
  state.counters["records"] = static_cast<double>(lags.size());
  state.SetLabel("busy processes: " + std::to_string(busy.count()));
}
BENCHMARK(BM_TelemetryBurst)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
