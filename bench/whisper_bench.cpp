// Speech engine costs on a model with the dimensions of ggml-small (random weights,
// same compute) and 5 s of spoken French.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <string>

#include "app/config.h"
#include "pipeline/copilot.h"
#include "pipeline/speech_engine.h"
#include "pipeline/transcript_text.h"
#include "platform/system_info.h"
#include "support/speech_audio.h"
#include "whisper_model_gen.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Directory under the test build tree where the generated model and the speech WAV are written.
const fs::path kFixtures = fs::path(OXEL_TEST_BINARY_DIR) / "fixtures";

// Generated on the first call only (a function-local static), so every benchmark and every load in
// this file reuses the same file.
const fs::path& small_model_path() {
  static const fs::path path = oxel::test::ensure_random_whisper_model(kFixtures, "ggml-small-random.bin",
                                                                       oxel::test::small_model_shape());
  return path;
}

// Exactly 5 s at 16 kHz: the sentence, padded with silence or cut.
const std::vector<float>& five_seconds_of_french() {
  // Built once: synthesised French speech resized to exactly 5 × TARGET_SAMPLE_RATE samples, so a
  // shorter sentence gets trailing zeros and a longer one is cut at the five-second mark.
  static const std::vector<float> samples = [] {
    auto out = oxel::test::french_speech_16k(
        "Active les boucliers, lance le quantum vers Crusader et donne-moi le prix du Laranite.",
        kFixtures / "bench-speech.wav");
    out.resize(5 * oxel::TARGET_SAMPLE_RATE, 0.0f);
    return out;
  }();
  return samples;
}

// Loaded once and shared: the transcription benchmarks and the listening loop's load_model all
// point at this one model, so no iteration reloads it. A load failure throws out of the static's
// initialiser.
const std::shared_ptr<oxel::SpeechModel>& small_model_handle() {
  static const std::shared_ptr<oxel::SpeechModel> model = [] {
    auto loaded = oxel::load_speech_model_file(small_model_path(), "fr");
    if (!loaded) throw std::runtime_error(loaded.message());
    return *loaded;
  }();
  return model;
}

const oxel::SpeechModel& small_model() { return *small_model_handle(); }

// VmRSS is reported in kB, hence the division: a line "VmRSS:   204800 kB" parses as 204800 (stod
// skips the blanks and stops at " kB") and gives 200 MB. Returns 0 when no such line is read.
double resident_mb() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  return 0;
}

// The same work as transcribe, called straight: state, decoding, segment texts.
void bare_whisper(const oxel::SpeechModel& model, const std::vector<float>& samples) {
  // A fresh decoding state for each call, released at the end of the call; only the model's
  // context is reused.
  whisper_state* state = whisper_init_state(model.context.get());
  // The same language, prompt and thread count that the app derives from the processor count, so
  // both timings cover the same decoding work.
  const auto params = oxel::transcription_params(model.language.c_str(), oxel::INITIAL_PROMPT,
                                                 oxel::whisper_thread_count(oxel::processor_count()));
  if (whisper_full_with_state(model.context.get(), state, params, samples.data(),
                              static_cast<int>(samples.size())))
    throw std::runtime_error("whisper_full_with_state failed");
  std::string text;
  // Segment texts are joined with no separator; DoNotOptimize keeps the string from being
  // optimised away.
  for (int i = 0; i < whisper_full_n_segments_from_state(state); ++i)
    text += whisper_full_get_segment_text_from_state(state, i);
  benchmark::DoNotOptimize(text);
  whisper_free_state(state);
}

void BM_LoadSmallModel(benchmark::State& state) {
  // Creates the model file before the baseline reading, so neither the file's creation nor its
  // size shows in rss_before_MB.
  small_model_path();
  const double before = resident_mb();
  double after = 0;
  for (auto _ : state) {
    // Each iteration loads a new copy, which is released when the iteration ends; after is read
    // while that copy is still alive.
    auto model = oxel::load_speech_model_file(small_model_path(), "fr");
    if (!model) state.SkipWithError(model.message().c_str());
    after = resident_mb();
  }
  state.counters["rss_before_MB"] = before;
  state.counters["rss_after_load_MB"] = after;
}
BENCHMARK(BM_LoadSmallModel)->Iterations(3)->Unit(benchmark::kMillisecond);

// transcribe against the bare engine call, interleaved so both see the same machine,
// each going first every other time, after one untimed pass of each (the first pass
// pays for the model's pages and the compute buffers).
void BM_TranscribeVsBareWhisper(benchmark::State& state) {
  const auto& model = small_model();
  const auto& samples = five_seconds_of_french();
  (void)oxel::transcribe(model, samples);
  bare_whisper(model, samples);
  // Seconds summed over all iterations, divided by the iteration count at the end.
  double ours = 0, bare = 0;
  std::string text;
  bool ours_first = true;
  for (auto _ : state) {
    // A failed transcription flags the run but its time still counts in ours; text keeps the last
    // transcript that succeeded, for the print below.
    const auto time_ours = [&] {
      const auto t0 = Clock::now();
      auto r = oxel::transcribe(model, samples);
      ours += std::chrono::duration<double>(Clock::now() - t0).count();
      if (!r)
        state.SkipWithError(r.message().c_str());
      else
        text = *r;
    };
    const auto time_bare = [&] {
      const auto t0 = Clock::now();
      bare_whisper(model, samples);
      bare += std::chrono::duration<double>(Clock::now() - t0).count();
    };
    if (ours_first) {
      time_ours();
      time_bare();
    } else {
      time_bare();
      time_ours();
    }
    // With 6 iterations each side goes first 3 times, so any advantage of running second falls
    // equally on both.
    ours_first = !ours_first;
  }
  // Per-call means: with 6 iterations, transcribe_s is ours / 6. The ratio needs no n, because
  // both sums cover the same iterations.
  const double n = static_cast<double>(state.iterations());
  state.counters["transcribe_s"] = ours / n;
  state.counters["bare_whisper_s"] = bare / n;
  state.counters["ratio"] = ours / bare;
  state.counters["threads"] = oxel::whisper_thread_count(oxel::processor_count());
  state.counters["rss_MB"] = resident_mb();
  std::printf("transcribe / bare whisper_full_with_state = %.4f (%.3f s vs %.3f s), transcript [%s]\n",
              ours / bare, ours / n, bare / n, text.c_str());
}
BENCHMARK(BM_TranscribeVsBareWhisper)->Iterations(6)->Unit(benchmark::kMillisecond);

// A page command that reads the state (get_config) while the listening loop
// transcribes 5 s of speech with the small model: the time it waits.
void BM_GetConfigDuringTranscription(benchmark::State& state) {
  // Samples and model are prepared before the loop, so their first-use cost never falls inside a
  // timed iteration.
  const auto& samples = five_seconds_of_french();
  small_model();
  // Probe is both the event sink (emit discards every event) and the meeting point: the flags,
  // guarded by mutex and signalled through cv, tell the benchmark thread when transcription has
  // begun and when it has ended.
  struct Probe : oxel::EventSink {
    std::mutex mutex;
    std::condition_variable_any cv;
    bool transcribing = false, transcribed = false, captured = false;
    oxel::Result<void> emit(std::string_view, nlohmann::json) override { return {}; }
  };
  for (auto _ : state) {
    oxel::Runtime runtime(2);
    Probe probe;
    oxel::CopilotServices s;
    // The first call hands over the five seconds of speech. Every later call blocks until its stop
    // token fires (the predicate is always false) and then fails, so the loop transcribes exactly
    // once before stop_listening.
    s.capture = [&](const std::optional<std::string>&, float, float,
                    std::stop_token stop) -> oxel::Result<std::vector<float>> {
      std::unique_lock lock(probe.mutex);
      if (!probe.captured) {
        probe.captured = true;
        return samples;
      }
      probe.cv.wait(lock, stop, [] { return false; });
      return oxel::make_error("Capture annulée");
    };
    // Wraps the real transcribe with the two flags, notifying after each so the waits below wake
    // up.
    s.transcribe = [&](const oxel::SpeechModel& model, std::span<const float> audio) {
      {
        std::lock_guard lock(probe.mutex);
        probe.transcribing = true;
      }
      probe.cv.notify_all();
      auto r = oxel::transcribe(model, audio);
      {
        std::lock_guard lock(probe.mutex);
        probe.transcribed = true;
      }
      probe.cv.notify_all();
      return r;
    };
    // Points the state at the shared model instead of loading one, so no model load is timed or
    // repeated.
    s.load_model = [](oxel::AppState& st) -> oxel::Result<void> {
      st.speech_model = small_model_handle();
      return {};
    };
    s.query_uex = [](const std::string&) { return std::optional<std::string>(); };
    s.send_command = [](const std::string&, const std::string&, const std::string&) {
      return oxel::Result<oxel::CommandResponse>(oxel::CommandResponse{});
    };
    s.client_log = [](oxel::Runtime&, const std::string&, const std::string&, oxel::ClientLogEvent,
                      std::string) {};
    auto app = std::make_shared<oxel::CopilotApp>(oxel::CopilotApp{runtime, probe, nullptr, std::move(s)});
    auto app_state = oxel::make_app_state();
    oxel::lock_state(app_state)->api_token = "bench";
    if (!oxel::start_listening(app, app_state)) state.SkipWithError("start failed");
    {
      std::unique_lock lock(probe.mutex);
      // Waits until transcription has begun, so the get_config below overlaps it.
      probe.cv.wait(lock, [&] { return probe.transcribing; });
    }
    const auto t0 = Clock::now();
    benchmark::DoNotOptimize(oxel::get_config(app_state));
    // Manual time: only the get_config call is counted, not the start-up, the waits or the
    // shutdown.
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
    {
      std::unique_lock lock(probe.mutex);
      // Waits for the transcription to end before stopping, so no iteration begins while the
      // previous one is still decoding.
      probe.cv.wait(lock, [&] { return probe.transcribed; });
    }
    oxel::stop_listening(app, app_state);
    // Bounded at 30 s so that a loop which never ends marks the run as failed instead of hanging
    // it.
    if (!oxel::wait_for_listening_loops(*app, std::chrono::seconds(30)))
      state.SkipWithError("loop did not end");
  }
}
BENCHMARK(BM_GetConfigDuringTranscription)->Iterations(5)->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_CollapseRepetitions200Words(benchmark::State& state) {
  std::string text;
  // 200 words cycling through 37 distinct ones; a word whose index is a multiple of 11 (0, 11,
  // 22…) is followed by two spaces instead of one.
  for (int i = 0; i < 200; ++i) text += "mot" + std::to_string(i % 37) + (i % 11 ? " " : "  ");
  for (auto _ : state) benchmark::DoNotOptimize(oxel::collapse_repetitions(text));
}
BENCHMARK(BM_CollapseRepetitions200Words);

}  // namespace
