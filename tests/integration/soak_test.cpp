// 500 utterances through the listening loop: the scripted microphone, the real
// capture and voice detection, whisper.cpp with the generated model, and the
// stand-in backend over HTTP. Memory, descriptors and threads stay where they were.
#include <gtest/gtest.h>
#include <malloc.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <random>
#include <string>

#include "pipeline/capture.h"
#include "pipeline/copilot.h"
#include "pipeline/keybindings.h"
#include "pipeline/speech_engine.h"
#include "support/fake_audio.h"
#include "support/process.h"
#include "support/standin.h"

namespace oxel {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizers' allocators hold freed memory back (ASan's quarantine, TSan's
// shadow and history grow with every access), so resident memory says nothing
// there; LeakSanitizer checks for leaks at exit instead.
constexpr bool kMeasureMemory = false;
#else
constexpr bool kMeasureMemory = true;
#endif

constexpr int kUtterances = 500;
constexpr int kWarmUp = 50;
constexpr int kRealEvery = 250;

struct Usage {
  long rss_kb = 0;
  long fds = 0;
  long threads = 0;
};

long count_entries(const char* dir) {
  long n = 0;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) ++n;
  return n;
}

// Free memory the allocator still holds is handed back first, so that what is
// left is memory in use.
Usage usage() {
  ::malloc_trim(0);
  Usage u;
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmRSS:", 0) == 0) u.rss_kb = std::stol(line.substr(6));
  u.fds = count_entries("/proc/self/fd");
  u.threads = count_entries("/proc/self/task");
  return u;
}

// Counts what the loop emits, keeping nothing that grows.
struct Counts : EventSink, TrayControl {
  Result<void> emit(std::string_view event, nlohmann::json payload) override {
    if (event == "oxel_speak") ++spoken;
    if (event == "oxel_log" && payload["kind"] == "transcript") ++accepted;
    if (event == "oxel_log" && payload["kind"] == "error") ++errors;
    return {};
  }
  bool set_tooltip(std::string_view, std::string_view) override { return true; }
  std::atomic<int> spoken{0}, errors{0}, accepted{0};
};

struct CountingKeys final : KeyInjector {
  Result<void> send(const std::vector<InputRecord>&) override {
    ++batches;
    return {};
  }
  std::atomic<int> batches{0};
};

constexpr float kSilenceSecs = 0.05f;

// One utterance as a 48 kHz stereo microphone delivers it: 0.5 s of noise in
// 10 ms chunks, each one different, then the silence that ends it, and no more:
// an endless tail would run on at the fake's speed until the capture looks, and
// make each utterance as long as the machine is fast.
test::FakeDeviceScript utterance(std::mt19937& random) {
  constexpr std::uint32_t kRate = 48000;
  constexpr std::size_t kFrames = 480;  // 10 ms
  std::uniform_real_distribution<float> noise(-0.3f, 0.3f);
  test::FakeDeviceScript script;
  script.config = audio::InputConfig{kRate, 2, audio::SampleFormat::F32};
  for (int c = 0; c < 50; ++c) {
    std::vector<float> chunk(2 * kFrames);
    for (auto& v : chunk) v = noise(random);
    script.chunks.push_back(std::move(chunk));
  }
  script.tail.assign(2 * kFrames, 0.0f);
  script.tail_repeats = (silence_limit_frames(kRate, kSilenceSecs) + kFrames - 1) / kFrames;
  return script;
}

TEST(Soak, FiveHundredUtterancesLeaveMemoryDescriptorsAndThreadsAsTheyWere) {
  // glibc gives threads arenas of their own and keeps the pages freed in them:
  // with the engine running on changing threads, resident memory rose by 100 to
  // 200 MB over the first 200 passes and then levelled off, with the memory in
  // use flat. One arena and a trim before each sample keep only memory in use
  // (measured: flat to 0.1 MB over 450 passes).
  if (kMeasureMemory) {
    ASSERT_EQ(::mallopt(M_ARENA_MAX, 1), 1);
  }
  test::Standin standin;
  auto model = load_speech_model_file(OXEL_TINY_MODEL, "fr");
  ASSERT_TRUE(model) << model.message();
  Runtime runtime{2};
  Counts counts;
  auto keys = std::make_shared<CountingKeys>();
  AppStateHandle state = make_app_state();

  std::mutex mutex;
  std::condition_variable_any cv;
  int captures = 0;
  Usage warm, end;
  std::mt19937 random(42);

  CopilotServices services;
  services.load_model = [&](AppState& s) {
    s.speech_model = *model;
    return Result<void>{};
  };
  services.query_uex = [](const std::string&) -> std::optional<std::string> { return std::nullopt; };
  services.keys = keys;
  // The generated model's random weights make whisper.cpp decode every
  // temperature of its fall-back to the token limit: 3 to 5 s an utterance on a
  // loaded machine (30 in 100 s measured), half an hour for 500. So the first
  // utterance and one in the measured stretch are transcribed by the engine (a
  // decoding state left behind would keep over 9 MB of caches), and the others
  // get a text of their own.
  services.transcribe = [&](const SpeechModel& m, std::span<const float> samples) -> Result<std::string> {
    int pass;
    {
      std::lock_guard lock(mutex);
      pass = captures;
    }
    if (pass % kRealEvery == 1) return transcribe(m, samples);
    return "boucliers avant, passe " + std::to_string(pass);
  };
  // Each pass captures a new utterance through the real detector; usage is
  // taken at the top of a pass, when the one before it has ended.
  services.capture = [&](const std::optional<std::string>& device, float vad, float silence,
                         std::stop_token stop) -> Result<std::vector<float>> {
    test::FakeHost host;
    {
      std::unique_lock lock(mutex);
      ++captures;
      if (captures == kWarmUp + 1) warm = usage();
      if (captures > kUtterances) {
        end = usage();
        cv.notify_all();
        cv.wait(lock, stop, [] { return false; });
        return make_error(kCaptureCancelled);
      }
      host.default_input = std::make_shared<test::FakeDevice>(utterance(random));
    }
    // Every transcript counts as new, so each one goes the whole road to the backend.
    lock_state(state)->last_transcript.clear();
    return capture_utterance(host, device, vad, silence, std::move(stop));
  };
  auto app = std::make_shared<CopilotApp>(CopilotApp{runtime, counts, &counts, std::move(services)});
  // Whatever fails below, the capture waiting at the end is stopped and the loop
  // ends before the runtime goes.
  struct StopAtExit {
    std::function<void()> stop;
    ~StopAtExit() { stop(); }
  } stop_at_exit{[&] {
    stop_listening(app, state);
    (void)wait_for_listening_loops(*app, 10s);
  }};
  {
    auto s = lock_state(state);
    s->api_token = test::Standin::kToken;
    s->server_url = standin.server_url();
    s->keybindings = parse_keybindings(DEFAULT_KEYBINDINGS);
    s->silence_secs = kSilenceSecs;
  }

  // Threads of the blocking pool are started on demand and kept: they are
  // counted apart, so only a thread that outlives its work shows.
  const auto own_threads = [&] {
    return usage().threads - static_cast<long>(runtime.blocking_thread_count());
  };
  const long threads_before = own_threads();
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(start_listening(app, state));
  {
    std::unique_lock lock(mutex);
    const auto bound = OXEL_TEST_SLOWDOWN * 100s;
    ASSERT_TRUE(cv.wait_for(lock, bound, [&] { return captures > kUtterances; }))
        << "only " << captures << " passes in " << bound.count() << " s";
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  stop_listening(app, state);
  ASSERT_TRUE(wait_for_listening_loops(*app, 10s));
  std::printf(
      "%d utterances (%d through the engine) in %.1f s, %d answered; RSS %ld -> %ld kB, descriptors %ld -> "
      "%ld\n",
      kUtterances, kUtterances / kRealEvery, seconds, counts.spoken.load(), warm.rss_kb, end.rss_kb, warm.fds,
      end.fds);

  EXPECT_EQ(counts.errors.load(), 0);
  // The filters may drop a meaningless transcript of the engine; every other
  // utterance goes the whole road.
  EXPECT_GE(counts.accepted.load(), kUtterances - kUtterances / kRealEvery);
  EXPECT_EQ(counts.spoken.load(), counts.accepted.load()) << "an accepted utterance was not answered";
  EXPECT_EQ(keys->batches.load(), counts.accepted.load());
  // A leak of one utterance per pass keeps at least its 16 kHz copy, 32 kB, so
  // 450 passes would add 14 MB (the raw 48 kHz stereo buffer, 190 kB each,
  // 86 MB). The allocator's caches and the kept pool threads move RSS by
  // a few hundred kB: 4 MB is loose for them and well under the smallest leak.
  if (kMeasureMemory) {
    EXPECT_LT(end.rss_kb - warm.rss_kb, 4 * 1024) << "resident memory grew";
  }
  // Telemetry requests still in flight hold a socket each, and they all run at
  // once, so a loaded machine has more of them left at the last pass: counted
  // again until they end (each within its own time limit). One descriptor left
  // per pass would add 450.
  long fds_after = end.fds;
  EXPECT_TRUE(test::wait_until([&] { return (fds_after = usage().fds) - warm.fds < 16; }, 10s))
      << "descriptors grew: " << warm.fds << " -> " << fds_after;
  // Capture streams, engine threads and requests all end with their work. A
  // library's idle worker that was there before may end meanwhile on its own
  // timer, so fewer threads is no fault.
  long threads_after = 0;
  EXPECT_TRUE(test::wait_until([&] { return (threads_after = own_threads()) <= threads_before; }, 10s))
      << threads_after << " threads after the stop, " << threads_before << " before the start";
}

}  // namespace
}  // namespace oxel
