// Real PulseAudio: a private daemon with a null sink and a virtual microphone
// made from its monitor; French speech played into the sink is captured.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <functional>
#include <future>

#include "app/app_state.h"
#include "pipeline/audio_devices.h"
#include "pipeline/capture.h"
#include "support/pulse_daemon.h"

namespace oxel {
namespace {

using namespace std::chrono_literals;
using test::PulseDaemon;
using test::PulseOptions;

constexpr float kThreshold = 0.02f;
constexpr float kSilence = 1.2f;

// Span of speech in a clip as the detector sees it: from the first to the end
// of the last 10 ms window louder than the threshold.
double speech_seconds(const test::WavData& wav) {
  const std::size_t window = wav.rate / 100;
  std::size_t first = SIZE_MAX, last = 0;
  for (std::size_t at = 0; at + window <= wav.samples.size(); at += window) {
    float sum = 0;
    for (std::size_t i = at; i < at + window; ++i) sum += wav.samples[i] * wav.samples[i];
    if (std::sqrt(sum / window) > kThreshold) {
      first = std::min(first, at);
      last = at + window;
    }
  }
  return static_cast<double>(last - first) / wav.rate;
}

struct Clip {
  std::filesystem::path path;
  double speech = 0;
};

Clip make_clip(const PulseDaemon& daemon) {
  Clip clip{daemon.dir() / "phrase.wav"};
  test::speak_to_wav("Boucliers à l'avant, puissance maximale.", clip.path);
  clip.speech = speech_seconds(test::read_wav(clip.path));
  return clip;
}

// Starts the capture, waits for its record stream, plays the clip.
Result<std::vector<float>> capture_clip(const PulseDaemon& daemon, const Clip& clip,
                                        std::optional<std::string> device = std::nullopt) {
  auto capture = std::async(std::launch::async, [device] { return capture_utterance(device, kThreshold, kSilence); });
  EXPECT_TRUE(test::wait_until([&] { return daemon.has_record_stream(); }, 15s));
  auto player = daemon.play(clip.path);
  if (capture.wait_for(60s) != std::future_status::ready) {
    ADD_FAILURE() << "capture did not end";
    daemon.pactl({"unload-module", "module-remap-source"});
    std::abort();
  }
  return capture.get();
}

class PulseCapture : public ::testing::TestWithParam<PulseOptions> {};

TEST_P(PulseCapture, SpokenFrenchBecomesOneSixteenKilohertzUtterance) {
  PulseDaemon daemon(GetParam());
  const Clip clip = make_clip(daemon);
  ASSERT_GT(clip.speech, 1.0);

  auto r = capture_clip(daemon, clip);
  ASSERT_TRUE(r) << r.message();
  const double seconds = static_cast<double>(r->size()) / TARGET_SAMPLE_RATE;
  // Speech plus the trailing silence; the rest is chunking and the poll interval.
  EXPECT_NEAR(seconds, clip.speech + kSilence, 0.15) << "speech " << clip.speech;
  std::printf("utterance %.3f s for %.3f s of speech\n", seconds, clip.speech);
  float peak = 0;
  for (float v : *r) peak = std::max(peak, std::fabs(v));
  EXPECT_GT(peak, 0.1f);
  EXPECT_LE(peak, 1.0f);
}

INSTANTIATE_TEST_SUITE_P(Formats, PulseCapture,
                         ::testing::Values(PulseOptions{48000, 2, "float32le"}, PulseOptions{16000, 1, "s16le"},
                                           PulseOptions{44100, 2, "s24le"}),
                         [](const auto& info) {
                           return std::to_string(info.param.rate) + "Hz" + std::to_string(info.param.channels) +
                                  "ch_" + info.param.format;
                         });

TEST(PulseCaptureDevices, NamedDeviceAndFallback) {
  PulseDaemon daemon;
  const Clip clip = make_clip(daemon);
  auto named = capture_clip(daemon, clip, std::string(test::kTestMicName));
  ASSERT_TRUE(named) << named.message();
  EXPECT_GT(named->size(), 16000u);
  // A microphone that is gone falls back to the default input device.
  auto fallback = capture_clip(daemon, clip, std::string("Micro débranché"));
  ASSERT_TRUE(fallback) << fallback.message();
  EXPECT_GT(fallback->size(), 16000u);
}

TEST(PulseCaptureDevices, NoDefaultInputDevice) {
  // The server's default source is a monitor, which is not a microphone.
  PulseDaemon daemon(PulseOptions{48000, 2, "float32le", false, false});
  auto r = capture_utterance(std::nullopt, kThreshold, kSilence);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.message(), "Aucun micro détecté");
}

// A stream that breaks after its start ends the capture with an error
// instead of waiting for ever.
TEST(PulseCaptureFailures, StreamLostMidCapture) {
  const std::pair<const char*, std::function<void(PulseDaemon&)>> breakers[] = {
      {"microphone removed", [](PulseDaemon& d) { d.unload_microphone(); }},
      {"server gone", [](PulseDaemon& d) { d.kill(); }},
  };
  for (const auto& [what, breaker] : breakers) {
    PulseDaemon daemon;
    auto capture =
        std::async(std::launch::async, [] { return capture_utterance(std::nullopt, kThreshold, kSilence); });
    ASSERT_TRUE(test::wait_until([&] { return daemon.has_record_stream(); }, 15s)) << what;
    breaker(daemon);
    ASSERT_EQ(capture.wait_for(30s), std::future_status::ready) << what;
    auto r = capture.get();
    ASSERT_FALSE(r) << what;
    EXPECT_EQ(r.message(), "Micro déconnecté") << what;
  }
}

TEST(PulseAudioDevices, ListsMicrophonesNotMonitors) {
  PulseDaemon daemon;
  auto state = make_app_state();
  EXPECT_EQ(get_audio_devices(state).dump(),
            R"({"devices":["Micro de test"],"current":null,"default":"Micro de test","output_default":"Sortie de test"})");
  set_audio_device(state, "Micro débranché");
  EXPECT_EQ(get_audio_devices(state)["current"], "Micro débranché");
  set_audio_device(state, "");
  EXPECT_TRUE(get_audio_devices(state)["current"].is_null());
}

TEST(PulseAudioDevices, NoMicrophoneAtAll) {
  PulseDaemon daemon(PulseOptions{48000, 2, "float32le", false, false});
  auto state = make_app_state();
  EXPECT_EQ(get_audio_devices(state).dump(),
            R"({"devices":[],"current":null,"default":null,"output_default":"Sortie de test"})");
}

TEST(PulseAudioDevices, NoServer) {
  ::setenv("PULSE_SERVER", "unix:/nonexistent/native", 1);
  auto state = make_app_state();
  EXPECT_EQ(get_audio_devices(state).dump(), R"({"devices":[],"current":null,"default":null,"output_default":null})");
  auto r = capture_utterance(std::nullopt, kThreshold, kSilence);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.message(), "Aucun micro détecté");
}

}  // namespace
}  // namespace oxel
