// The capture's per-chunk cost and the conversions after it.
#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <type_traits>

#include "pipeline/capture.h"

namespace {

std::vector<float> noise(std::size_t n, float amplitude) {
  std::mt19937 rng(42);
  std::uniform_real_distribution<float> d(-amplitude, amplitude);
  std::vector<float> v(n);
  for (auto& x : v) x = d(rng);
  return v;
}

std::unique_ptr<oxel::SharedCaptureState> make_state(std::uint64_t channels, std::uint64_t limit) {
  auto s = std::make_unique<oxel::SharedCaptureState>();
  s->state.samples = std::make_shared<oxel::SharedSamples>();
  s->state.done = std::make_shared<oxel::SharedDone>();
  s->state.channels = channels;
  s->state.threshold = 0.02f;
  s->state.silence_limit = limit;
  return s;
}

// Time per iteration as a percentage of the 10 ms the chunk lasts.
void share_of_chunk(benchmark::State& st) {
  st.counters["pct_of_chunk"] = benchmark::Counter(static_cast<double>(st.iterations()) * 1e-4,
                                                   benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// One 10 ms chunk at 48 kHz stereo through the data callback (speech: stored).
// The stored list is emptied between batches so memory stays bounded.
template <typename Sample>
void BM_OnAudioChunk_48kStereo10ms(benchmark::State& st) {
  std::vector<Sample> chunk(960);
  const auto source = noise(chunk.size(), 0.5f);
  for (std::size_t i = 0; i < chunk.size(); ++i)
    chunk[i] = std::is_floating_point_v<Sample> ? source[i] : static_cast<Sample>(source[i] * 30000.0f);
  auto s = make_state(2, 57600);
  std::size_t n = 0;
  for (auto _ : st) {
    oxel::on_audio_chunk(*s, std::span<const Sample>(chunk));
    if (++n % 4096 == 0) {
      st.PauseTiming();
      s->state.samples->samples.clear();
      st.ResumeTiming();
    }
  }
  share_of_chunk(st);
}
BENCHMARK(BM_OnAudioChunk_48kStereo10ms<float>);
BENCHMARK(BM_OnAudioChunk_48kStereo10ms<std::int16_t>);

// Quiet chunks while waiting for speech: nothing stored, only the loudness.
void BM_FeedVadWaiting_48kStereo10ms(benchmark::State& st) {
  const auto chunk = noise(960, 0.001f);
  auto s = make_state(2, 57600);
  for (auto _ : st) oxel::feed_vad(s->state, chunk);
}
BENCHMARK(BM_FeedVadWaiting_48kStereo10ms);

void BM_Downmix_10s_48kStereo(benchmark::State& st) {
  const auto in = noise(48000 * 2 * 10, 0.5f);
  for (auto _ : st) benchmark::DoNotOptimize(oxel::downmix_to_mono(in, 2));
}
BENCHMARK(BM_Downmix_10s_48kStereo)->Unit(benchmark::kMillisecond);

void BM_Resample_10s_48k(benchmark::State& st) {
  const auto mono = noise(48000 * 10, 0.5f);
  for (auto _ : st) benchmark::DoNotOptimize(oxel::resample_to_16k(mono, 48000));
}
BENCHMARK(BM_Resample_10s_48k)->Unit(benchmark::kMillisecond);

void BM_Resample_10s_44k1(benchmark::State& st) {
  const auto mono = noise(44100 * 10, 0.5f);
  for (auto _ : st) benchmark::DoNotOptimize(oxel::resample_to_16k(mono, 44100));
}
BENCHMARK(BM_Resample_10s_44k1)->Unit(benchmark::kMillisecond);

}  // namespace
