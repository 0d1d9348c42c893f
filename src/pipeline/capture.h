#pragma once
// One utterance from the microphone: energy-based voice detection on the
// device's own stream, handed over as 16 kHz mono float samples.
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

#include "pipeline/sample_rate.h"
#include "platform/audio.h"
#include "core/result.h"

namespace oxel {

inline constexpr std::chrono::milliseconds CAPTURE_POLL_INTERVAL{10};
// The speech model's own window: steady sound above the threshold (a fan, the
// game through speakers) ends the utterance here as silence would.
inline constexpr std::uint32_t kMaxUtteranceSecs = 30;

inline constexpr const char* kNoMicError = "Aucun micro détecté";
inline constexpr const char* kNoAudioConfigError = "Config audio introuvable";
inline constexpr const char* kMicOpenError = "Impossible d'ouvrir le micro";
inline constexpr const char* kMicLostError = "Micro déconnecté";
// A capture stopped before its utterance ended: nothing is returned.
inline constexpr const char* kCaptureCancelled = "Capture annulée";

// The two set-up failures that carry the audio library's error as their cause.
Error no_audio_config_error(std::string cause);
Error mic_open_error(std::string cause);

struct SharedSamples {
  std::mutex mutex;
  std::vector<float> samples;
};

struct SharedDone {
  std::mutex mutex;
  bool done = false;
  // Set when the stream failed after it started; ends the capture with this text.
  std::optional<std::string> failure;
};

struct CaptureState {
  std::shared_ptr<SharedSamples> samples;
  std::shared_ptr<SharedDone> done;
  std::uint64_t silence_frames = 0;
  std::uint64_t silence_limit = 0;
  std::uint64_t channels = 1;
  float threshold = 0.0f;
  bool speech_started = false;
  // Frames stored so far, and the count that ends the utterance whatever its loudness.
  std::uint64_t stored_frames = 0;
  std::uint64_t frame_limit = UINT64_MAX;
};

// The record shared by the capture and the stream's data callback.
struct SharedCaptureState {
  std::mutex mutex;
  CaptureState state;
};

// silence_secs x rate in 32-bit floats, truncated to frames, saturating (NaN or negative -> 0).
std::uint64_t silence_limit_frames(std::uint32_t sample_rate, float silence_secs);

// One detector step; the caller holds the CaptureState lock.
void feed_vad(CaptureState& state, std::span<const float> chunk);

// The stream's data callbacks: convert, lock, feed_vad, unlock.
void on_audio_chunk(SharedCaptureState& shared, std::span<const float> chunk);
void on_audio_chunk(SharedCaptureState& shared, std::span<const std::int16_t> chunk);
void on_audio_chunk(SharedCaptureState& shared, std::span<const std::uint16_t> chunk);

std::vector<float> downmix_to_mono(std::span<const float> samples, std::uint64_t channels);
std::vector<float> resample_to_16k(std::span<const float> mono, std::uint32_t rate);

// Blocks until the utterance has ended, a set-up step failed, the stream was lost
// or `stop` was requested; a stop before the utterance ended closes the stream
// at once and gives kCaptureCancelled.
Result<std::vector<float>> capture_utterance(audio::Host& host, const std::optional<std::string>& input_device,
                                             float vad_threshold, float silence_secs, std::stop_token stop = {});
Result<std::vector<float>> capture_utterance(const std::optional<std::string>& input_device, float vad_threshold,
                                             float silence_secs, std::stop_token stop = {});

}  // namespace oxel
