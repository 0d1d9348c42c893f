// Real PulseAudio: a private daemon with a null sink and a virtual microphone
// made from its monitor; French speech played into the sink is captured.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <optional>
#include <stop_token>

#include "core/app_state.h"
#include "pipeline/audio_devices.h"
#include "pipeline/capture.h"
#include "platform/linux/pulse_test_hook.h"
#include "support/pulse_daemon.h"

namespace oxel {
namespace {

using namespace std::chrono_literals;
using test::PulseDaemon;
using test::PulseOptions;

constexpr float kThreshold = 0.02f;
constexpr float kSilence = 1.2f;

// Where speech is in samples as the detector sees it, in seconds: from the start of
// the first to the end of the last 10 ms window louder than the threshold.
struct Span {
  double start = 0, end = 0;
  double seconds() const { return end - start; }
};

Span loud_span(const std::vector<float>& samples, int rate) {
  const std::size_t window = static_cast<std::size_t>(rate) / 100;
  std::size_t first = SIZE_MAX, last = 0;
  for (std::size_t at = 0; at + window <= samples.size(); at += window) {
    float sum = 0;
    for (std::size_t i = at; i < at + window; ++i) sum += samples[i] * samples[i];
    if (std::sqrt(sum / window) > kThreshold) {
      first = std::min(first, at);
      last = at + window;
    }
  }
  if (first == SIZE_MAX) return {};
  return {static_cast<double>(first) / rate, static_cast<double>(last) / rate};
}

struct Clip {
  std::filesystem::path path;
  double speech = 0;
};

Clip make_clip(const PulseDaemon& daemon) {
  Clip clip{daemon.dir() / "phrase.wav"};
  test::speak_to_wav("Boucliers à l'avant, puissance maximale.", clip.path);
  const auto wav = test::read_wav(clip.path);
  clip.speech = loud_span(wav.samples, static_cast<int>(wav.rate)).seconds();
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
  const Span heard = loud_span(*r, TARGET_SAMPLE_RATE);
  std::printf("utterance %.3f s, speech in it %.3f s, for %.3f s of speech, %.3f s after it\n", seconds,
              heard.seconds(), clip.speech, seconds - heard.end);
  // All of the speech, starting the utterance. A loaded machine may stall the
  // player, which stretches the speech with gaps shorter than the silence.
  EXPECT_GE(heard.seconds(), clip.speech - 0.15);
  EXPECT_LT(heard.seconds(), clip.speech + kSilence);
  EXPECT_LT(heard.start, 0.15);
  // Cut after the trailing silence. On top of it come the last chunk and what
  // arrives until the capture's poll sees the end, which a loaded machine
  // stretches; never less than the silence.
  EXPECT_GE(seconds - heard.end, kSilence - 0.05);
  EXPECT_LT(seconds - heard.end, kSilence + 0.5);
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

// Where a capture is when its microphone or its server goes away: before it
// looks for a device, at one of the stream's points, or once it records.
enum class Moment { Before, BeforeConnect, AfterConnect, Ready, BeforeUncork, Uncorked, Recording };

struct LossCase {
  const char* name;
  Moment moment;
  bool kill_server;  // false: the microphone is removed
  const char* expected;
};

void PrintTo(const LossCase& c, std::ostream* os) { *os << c.name; }

std::optional<audio::StreamPoint> point_of(Moment m) {
  switch (m) {
    case Moment::BeforeConnect: return audio::StreamPoint::BeforeConnect;
    case Moment::AfterConnect: return audio::StreamPoint::AfterConnect;
    case Moment::Ready: return audio::StreamPoint::Ready;
    case Moment::BeforeUncork: return audio::StreamPoint::BeforeUncork;
    case Moment::Uncorked: return audio::StreamPoint::Uncorked;
    case Moment::Before:
    case Moment::Recording: return std::nullopt;
  }
  return std::nullopt;
}

using Clock = std::chrono::steady_clock;

struct Outcome {
  Result<std::vector<float>> result;
  Clock::time_point ended;
};

struct HookGuard {
  ~HookGuard() { audio::set_stream_test_hook(nullptr); }
};

class PulseCaptureLoss : public ::testing::TestWithParam<LossCase> {};

TEST_P(PulseCaptureLoss, EndsWithinASecondWithTheTextOfItsMoment) {
  const LossCase& c = GetParam();
  PulseDaemon daemon;
  HookGuard unhook;

  std::atomic<bool> fired{false}, broken{false}, break_ok{false};
  Clock::time_point broken_at{};
  // Returns only once the daemon is really gone (waitpid) or has unloaded the
  // microphone (pactl answered).
  auto break_daemon = [&] {
    bool ok = true;
    if (c.kill_server) {
      daemon.kill();
    } else {
      ok = daemon.unload_microphone();
    }
    broken_at = Clock::now();
    break_ok = ok;
    broken = true;
  };
  if (const auto point = point_of(c.moment)) {
    audio::set_stream_test_hook([&, at = *point](audio::StreamPoint p) {
      if (p == at && !fired.exchange(true)) break_daemon();
    });
  }
  if (c.moment == Moment::Before) break_daemon();

  std::stop_source stop;
  auto future = std::async(std::launch::async, [token = stop.get_token()] {
    auto r = capture_utterance(std::nullopt, kThreshold, kSilence, token);
    return Outcome{std::move(r), Clock::now()};
  });
  if (c.moment == Moment::Recording) {
    EXPECT_TRUE(test::wait_until([&] { return daemon.has_record_stream(); }, 15s));
    break_daemon();
  }
  if (future.wait_for(10s) != std::future_status::ready) {
    stop.request_stop();
    if (future.wait_for(10s) != std::future_status::ready) {
      ADD_FAILURE() << "not even a stop ends the capture";
      std::abort();  // the future's destructor would wait for ever
    }
    FAIL() << "the capture never ended: " << future.get().result.message();
  }
  const Outcome out = future.get();
  ASSERT_TRUE(broken) << "the capture ended before its moment";
  ASSERT_TRUE(break_ok) << "the microphone could not be unloaded";
  ASSERT_FALSE(out.result);
  EXPECT_EQ(out.result.message(), c.expected) << "cause: " << out.result.error().cause;
  EXPECT_LT(out.ended - broken_at, OXEL_TEST_SLOWDOWN * 1s);
}

constexpr const char* kNoMic = "Aucun micro détecté";
constexpr const char* kCannotOpen = "Impossible d'ouvrir le micro";
constexpr const char* kLost = "Micro déconnecté";

// Both breakers at every moment, each with the text that belongs to it.
const LossCase kLossCases[] = {
    {"MicRemovedBeforeTheCapture", Moment::Before, false, kNoMic},
    {"ServerGoneBeforeTheCapture", Moment::Before, true, kNoMic},
    {"MicRemovedBeforeTheStreamIsRequested", Moment::BeforeConnect, false, kCannotOpen},
    {"ServerGoneBeforeTheStreamIsRequested", Moment::BeforeConnect, true, kCannotOpen},
    {"MicRemovedWhileTheStreamConnects", Moment::AfterConnect, false, kCannotOpen},
    {"ServerGoneWhileTheStreamConnects", Moment::AfterConnect, true, kCannotOpen},
    {"MicRemovedAsTheStreamBecomesReady", Moment::Ready, false, kLost},
    {"ServerGoneAsTheStreamBecomesReady", Moment::Ready, true, kLost},
    {"MicRemovedWhileCorked", Moment::BeforeUncork, false, kLost},
    {"ServerGoneWhileCorked", Moment::BeforeUncork, true, kLost},
    {"MicRemovedAsTheUncorkCompletes", Moment::Uncorked, false, kLost},
    {"ServerGoneAsTheUncorkCompletes", Moment::Uncorked, true, kLost},
    {"MicRemovedWhileRecording", Moment::Recording, false, kLost},
    {"ServerGoneWhileRecording", Moment::Recording, true, kLost},
};

INSTANTIATE_TEST_SUITE_P(Moments, PulseCaptureLoss, ::testing::ValuesIn(kLossCases),
                         [](const auto& info) { return std::string(info.param.name); });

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
