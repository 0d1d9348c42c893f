/*
 * Records one utterance from an input device and returns it as mono float samples at
 * TARGET_SAMPLE_RATE. The stream's data callback turns each chunk into floats and runs `feed_vad`
 * under the `SharedCaptureState` lock. That step drops quiet audio before speech, appends later
 * chunks to the shared samples, and sets the shared done flag on enough silence or the frame
 * limit. The calling thread polls the done flag and its stop token, stops the stream, then
 * downmixes and resamples what was stored. The callbacks hold shared_ptrs to the three shared
 * records, so those records live as long as the stream can call back.
 */
#include "pipeline/capture.h"

#include <cmath>
#include <limits>
#include <thread>

namespace oxel {

namespace {

// Truncation toward zero with saturation: NaN and negatives give 0.
template <typename F>
std::uint64_t saturating_u64(F value) {
  // Written as a negated comparison so that NaN, which compares false, also gives 0.
  if (!(value > F(0))) return 0;
  // 2^64 is exact in both float and double, so any value at or above it saturates instead of
  // overflowing the cast.
  if (value >= F(18446744073709551616.0)) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(value);
}

void append(SharedSamples& shared, std::span<const float> chunk) {
  std::lock_guard lock(shared.mutex);
  shared.samples.insert(shared.samples.end(), chunk.begin(), chunk.end());
}

// The first device whose name matches exactly is used. No match, or a failed listing, falls back
// to the default input device rather than failing.
audio::DevicePtr choose_device(audio::Host& host, const std::optional<std::string>& wanted) {
  if (wanted) {
    auto devices = host.input_devices();
    if (devices) {
      for (const auto& device : *devices) {
        auto name = device->name();
        if (name && *name == *wanted) return device;
      }
    }
  }
  return host.default_input_device();
}

}  // namespace

Error no_audio_config_error(std::string cause) { return make_error(kNoAudioConfigError, std::move(cause)); }
Error mic_open_error(std::string cause) { return make_error(kMicOpenError, std::move(cause)); }

std::uint64_t silence_limit_frames(std::uint32_t sample_rate, float silence_secs) {
  // The product is taken in float. For example, 44100 × 0.5 gives 22050 frames.
  const float frames = static_cast<float>(sample_rate) * silence_secs;
  return saturating_u64(frames);
}

std::vector<float> downmix_to_mono(std::span<const float> samples, std::uint64_t channels) {
  if (channels == 0) return {};  // no frame layout to fold by
  if (channels == 1) return {samples.begin(), samples.end()};
  std::vector<float> mono;
  // The frame count is rounded up, so a trailing partial frame still gets a mono sample.
  mono.reserve((samples.size() + channels - 1) / channels);
  const float divisor = static_cast<float>(channels);
  // Each frame is averaged over the full channel count, even a short last frame. With 2 channels,
  // [0.2, 0.4, 0.6] gives [0.3, 0.3].
  for (std::size_t i = 0; i < samples.size(); i += channels) {
    const std::size_t end = std::min<std::size_t>(samples.size(), i + channels);
    float sum = 0.0f;
    for (std::size_t j = i; j < end; ++j) sum += samples[j];
    mono.push_back(sum / divisor);
  }
  return mono;
}

std::vector<float> resample_to_16k(std::span<const float> mono, std::uint32_t rate) {
  if (rate == 0) return {};  // no time base: nothing meaningful to produce
  // `ratio` is input samples per output sample. At three times TARGET_SAMPLE_RATE it is 3, so 300
  // input samples give 100 output samples.
  const double ratio = static_cast<double>(rate) / TARGET_SAMPLE_RATE;
  const std::uint64_t out_len = saturating_u64(static_cast<double>(mono.size()) / ratio);
  std::vector<float> out;
  out.reserve(out_len);
  for (std::uint64_t i = 0; i < out_len; ++i) {
    const double pos = static_cast<double>(i) * ratio;
    const std::uint64_t idx = static_cast<std::uint64_t>(pos);
    const float frac = static_cast<float>(pos - static_cast<double>(idx));
    const float s0 = idx < mono.size() ? mono[idx] : 0.0f;
    // This is linear interpolation between neighbours. Past the last input sample the next sample
    // repeats the current one, and past the end both are 0.
    const float s1 = idx + 1 < mono.size() ? mono[idx + 1] : s0;
    out.push_back((s1 - s0) * frac + s0);
  }
  return out;
}

void feed_vad(CaptureState& state, std::span<const float> chunk) {
  const std::vector<float> mono = downmix_to_mono(chunk, state.channels);
  float loudness = 0.0f;
  if (!mono.empty()) {
    float sum = 0.0f;
    for (float v : mono) sum += v * v;
    // Loudness is the RMS of the downmixed chunk, and an empty chunk counts as silent.
    loudness = std::sqrt(sum / static_cast<float>(mono.size()));
  }
  const bool loud = loudness > state.threshold;
  // Quiet chunks before the first loud one are dropped, so leading silence is never stored.
  if (!loud && !state.speech_started) return;
  if (loud) {
    state.speech_started = true;
    state.silence_frames = 0;
  } else {
    // Silence is counted in mono frames. At 48 kHz with a limit of 72000, that is 150 quiet chunks
    // of 480 frames.
    state.silence_frames += mono.size();
  }
  // The interleaved chunk is stored as it arrived, while `stored_frames` counts mono frames.
  // Nothing here checks `done`, so chunks keep being stored until the stream is stopped.
  append(*state.samples, chunk);
  state.stored_frames += mono.size();
  // Only a quiet chunk can end the utterance on silence. The frame limit ends it whatever the
  // loudness.
  if ((!loud && state.silence_frames >= state.silence_limit) || state.stored_frames >= state.frame_limit) {
    std::lock_guard lock(state.done->mutex);
    state.done->done = true;
  }
}

void on_audio_chunk(SharedCaptureState& shared, std::span<const float> chunk) {
  std::lock_guard lock(shared.mutex);
  feed_vad(shared.state, chunk);
}

void on_audio_chunk(SharedCaptureState& shared, std::span<const std::int16_t> chunk) {
  std::vector<float> converted(chunk.size());
  // Scaling by 2^-15 maps -32768 to -1.0 and 32767 to just under 1.0. The conversion runs before
  // the lock, so the lock covers only `feed_vad`.
  for (std::size_t i = 0; i < chunk.size(); ++i) converted[i] = static_cast<float>(chunk[i]) * 0x1p-15f;
  std::lock_guard lock(shared.mutex);
  feed_vad(shared.state, converted);
}

void on_audio_chunk(SharedCaptureState& shared, std::span<const std::uint16_t> chunk) {
  std::vector<float> converted(chunk.size());
  // The unsigned midpoint 32768 maps to 0.0 and 0 maps to -1.0.
  for (std::size_t i = 0; i < chunk.size(); ++i) converted[i] = static_cast<float>(chunk[i]) * 0x1p-15f - 1.0f;
  std::lock_guard lock(shared.mutex);
  feed_vad(shared.state, converted);
}

Result<std::vector<float>> capture_utterance(audio::Host& host, const std::optional<std::string>& input_device,
                                             float vad_threshold, float silence_secs, std::stop_token stop) {
  audio::DevicePtr device = choose_device(host, input_device);
  if (!device) return make_error(kNoMicError);

  auto config = device->default_input_config();
  if (!config) return no_audio_config_error(config.error().message);
  const audio::InputConfig cfg = *config;

  auto samples = std::make_shared<SharedSamples>();
  auto done = std::make_shared<SharedDone>();
  auto shared = std::make_shared<SharedCaptureState>();
  shared->state.samples = samples;
  shared->state.done = done;
  shared->state.silence_limit = silence_limit_frames(cfg.sample_rate, silence_secs);
  shared->state.channels = cfg.channels;
  shared->state.threshold = vad_threshold;
  // Computed in 64 bits. At 48000 Hz the limit is 1440000 frames.
  shared->state.frame_limit = std::uint64_t{kMaxUtteranceSecs} * cfg.sample_rate;

  // A device without channels or rate has no frames to fold or time to count.
  if (cfg.channels == 0 || cfg.sample_rate == 0) return mic_open_error("device reports no channels or rate");

  audio::SampleType type;
  audio::DataCallback data;
  // Any format other than F32 and I16 is requested as U16.
  switch (cfg.format) {
    case audio::SampleFormat::F32:
      type = audio::SampleType::F32;
      data = audio::F32Callback([shared](std::span<const float> c) { on_audio_chunk(*shared, c); });
      break;
    case audio::SampleFormat::I16:
      type = audio::SampleType::I16;
      data = audio::I16Callback([shared](std::span<const std::int16_t> c) { on_audio_chunk(*shared, c); });
      break;
    default:
      type = audio::SampleType::U16;
      data = audio::U16Callback([shared](std::span<const std::uint16_t> c) { on_audio_chunk(*shared, c); });
      break;
  }
  // A stream that fails after its start delivers nothing more: end the capture
  // rather than wait for ever.
  // An utterance that had already ended before the failure is kept.
  audio::ErrorCallback on_error = [done](const std::string& message) {
    std::lock_guard lock(done->mutex);
    // Once the utterance has ended, a later stream error records no failure.
    if (done->done) return;
    done->failure = message;
    done->done = true;
  };

  // The data and error callbacks are moved into the stream, and their shared_ptr copies keep the
  // shared records alive while it runs.
  auto stream = device->build_input_stream(cfg.channels, cfg.sample_rate, type, std::move(data), std::move(on_error));
  if (!stream) return mic_open_error(stream.error().message);

  if (auto started = (*stream)->play(); !started) {
    // A stream that failed while starting lost its device: say so in the pilot's words.
    std::lock_guard lock(done->mutex);
    // A failure recorded by the error callback during `play` is reported as a lost microphone.
    // Otherwise the start error's own message is used.
    if (done->failure) return make_error(kMicLostError, *done->failure);
    return make_error(started.message());
  }

  std::optional<std::string> failure;
  bool cancelled = false;
  while (true) {
    // The loop sleeps before each check. Done is tested before stop under the same lock, so an
    // utterance that has already ended wins over a stop request.
    std::this_thread::sleep_for(CAPTURE_POLL_INTERVAL);
    std::lock_guard lock(done->mutex);
    if (done->done) {
      failure = done->failure;
      break;
    }
    // An utterance that ended before the stop is still handed over.
    if (stop.stop_requested()) {
      cancelled = true;
      break;
    }
  }
  stream->reset();  // returns once the stream thread no longer calls back
  if (cancelled) return make_error(kCaptureCancelled);
  // A stream failure recorded before the utterance ended discards what was captured.
  if (failure) return make_error(kMicLostError, *failure);

  std::vector<float> recorded;
  {
    std::lock_guard lock(samples->mutex);
    // The samples are copied under their lock before being folded to mono.
    recorded = samples->samples;
  }
  std::vector<float> mono = downmix_to_mono(recorded, cfg.channels);
  // When the device already runs at the target rate, no resampling is done.
  if (cfg.sample_rate == TARGET_SAMPLE_RATE) return mono;
  return resample_to_16k(mono, cfg.sample_rate);
}

Result<std::vector<float>> capture_utterance(const std::optional<std::string>& input_device, float vad_threshold,
                                             float silence_secs, std::stop_token stop) {
  // This overload uses the platform's default host and lends it to the version above for the
  // length of the capture.
  auto host = audio::default_host();
  return capture_utterance(*host, input_device, vad_threshold, silence_secs, std::move(stop));
}

}  // namespace oxel
