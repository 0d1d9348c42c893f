/*
 * Tests the capture pipeline from sample arithmetic up to whole utterances. silence_limit_frames,
 * downmix_to_mono and resample_to_16k are checked directly; feed_vad is driven through Detector,
 * which builds a CaptureState with fresh shared sample and done holders; on_audio_chunk is checked
 * for integer sample conversion; capture_utterance runs against a FakeHost whose devices replay
 * scripted configs, chunks and failures. Samples are kept only once speech starts, an
 * uninterrupted run of quiet frames or the frame limit ends an utterance, and every case inspected
 * afterwards must leave no stream alive.
 */
#include "pipeline/capture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stop_token>
#include <thread>

#include "support/fake_audio.h"
#include "support/process.h"

namespace oxel {
namespace {

// Non-finite inputs probe how the silence limit and the loudness test treat infinity and NaN.
constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

TEST(SilenceLimit, FloatProductTruncatedWithSaturation) {
  // rate times seconds is truncated toward zero; zero, negative and NaN seconds give 0, while
  // infinity and overflowing products saturate at the uint64 maximum; 0.00001 s at 16 kHz is 0.16
  // frames, truncated to 0.
  struct Case {
    std::uint32_t rate;
    float secs;
    std::uint64_t frames;
  } cases[] = {
      {48000, 1.2f, 57600}, {44100, 1.2f, 52920}, {16000, 0.0f, 0},         {16000, -1.0f, 0},
      {16000, kNaN, 0},     {16000, kInf, std::numeric_limits<std::uint64_t>::max()},
      {48000, 1e30f, std::numeric_limits<std::uint64_t>::max()},            {16000, 0.00001f, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(silence_limit_frames(c.rate, c.secs), c.frames) << c.rate << " " << c.secs;
}

TEST(Downmix, GroupsByChannelCountWithShortLastGroup) {
  const std::vector<float> in = {1, 3, 5, 7, 9};
  EXPECT_EQ(downmix_to_mono(in, 1), in);
  // Two channels: (1+3)/2 = 2, (5+7)/2 = 6, and the lone 9 is still divided by 2, giving 4.5.
  EXPECT_EQ(downmix_to_mono(in, 2), (std::vector<float>{2, 6, 4.5f}));  // 9 / 2: full divisor
  // Three channels: (1+3+5)/3 = 3 and (7+9)/3 = 16/3.
  EXPECT_EQ(downmix_to_mono(in, 3), (std::vector<float>{3, 16.0f / 3}));
  // Zero channels yields an empty result instead of a division by zero.
  EXPECT_TRUE(downmix_to_mono(in, 0).empty());
  EXPECT_TRUE(downmix_to_mono({}, 2).empty());
}

TEST(Resample, RatiosAndInterpolation) {
  std::vector<float> ramp(30);
  for (std::size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<float>(i);

  // 48000 / 16000 is exactly 3, so output i sits on input 3i with no interpolation.
  auto r48 = resample_to_16k(ramp, 48000);  // ratio 3: every third sample
  ASSERT_EQ(r48.size(), 10u);
  for (std::size_t i = 0; i < r48.size(); ++i) EXPECT_EQ(r48[i], ramp[3 * i]);

  auto r44 = resample_to_16k(ramp, 44100);  // floor(30 / 2.75625) = 10
  ASSERT_EQ(r44.size(), 10u);
  // Output 1 lands at input position 2.75625 on the ramp, where interpolating between 2 and 3
  // gives the position itself.
  EXPECT_FLOAT_EQ(r44[1], 2.75625f);

  // Upsampling from 8 kHz doubles the length; the last value repeats its neighbour.
  auto r8 = resample_to_16k(std::vector<float>{0, 2}, 8000);
  // At ratio 0.5 the positions are 0, 0.5, 1 and 1.5; 0.5 interpolates to 1, and 1.5 has no right
  // neighbour, so it takes the last value, 2.
  EXPECT_EQ(r8, (std::vector<float>{0, 1, 2, 2}));

  EXPECT_EQ(resample_to_16k(ramp, 16000), ramp);
  // A zero input rate gives an empty result.
  EXPECT_TRUE(resample_to_16k(ramp, 0).empty());
  EXPECT_TRUE(resample_to_16k({}, 48000).empty());
}

// Each Detector starts with no stored samples and not done; limit is the silence limit in frames.
struct Detector {
  explicit Detector(std::uint64_t channels = 1, float threshold = 0.1f, std::uint64_t limit = 4) {
    state.samples = std::make_shared<SharedSamples>();
    state.done = std::make_shared<SharedDone>();
    state.channels = channels;
    state.threshold = threshold;
    state.silence_limit = limit;
  }
  void feed(std::vector<float> chunk) { feed_vad(state, chunk); }
  std::size_t stored() const { return state.samples->samples.size(); }
  bool done() const { return state.done->done; }
  CaptureState state;
};

TEST(FeedVad, WaitsForSpeechThenEndsAfterUninterruptedSilence) {
  Detector d(1, 0.1f, 4);
  d.feed({0.05f, 0.05f});  // quiet before speech: dropped
  d.feed({});
  EXPECT_EQ(d.stored(), 0u);
  EXPECT_FALSE(d.state.speech_started);

  d.feed({0.5f, -0.5f});  // loud
  EXPECT_TRUE(d.state.speech_started);
  EXPECT_EQ(d.stored(), 2u);
  d.feed({0.0f, 0.0f, 0.0f});  // 3 quiet frames
  EXPECT_EQ(d.state.silence_frames, 3u);
  // A loud frame resets the silence count; stored is now 2 + 3 + 1 = 6.
  d.feed({0.3f});  // loud again: count restarts, quiet frames stay stored
  EXPECT_EQ(d.state.silence_frames, 0u);
  EXPECT_EQ(d.stored(), 6u);
  d.feed({0.0f, 0.0f, 0.0f});
  EXPECT_FALSE(d.done());
  // The 3 + 1 quiet frames since the reset reach the limit of 4.
  d.feed({0.0f});  // the 4th quiet frame reaches the limit
  EXPECT_TRUE(d.done());
  d.feed({0.9f});  // after done chunks are still kept; done stays
  EXPECT_TRUE(d.done());
  // 6 + 3 + 1 + 1 = 11 stored, so feed_vad keeps appending after done.
  EXPECT_EQ(d.stored(), 11u);
}

TEST(FeedVad, LoudnessRules) {
  struct Case {
    const char* what;
    std::uint64_t channels;
    std::vector<float> chunk;
    bool loud;
  } cases[] = {
      {"equal to threshold is quiet", 1, {0.1f, -0.1f}, false},
      {"just above", 1, {0.1001f, 0.1001f}, true},
      {"NaN is quiet", 1, {kNaN, 1.0f}, false},
      {"infinity is loud", 1, {kInf, 0.0f}, true},
      {"stereo folds before RMS", 2, {0.5f, -0.5f, 0.5f, -0.5f}, false},
      {"partial frame forms its own group", 2, {0.0f, 0.0f, 0.5f}, true},
      {"empty chunk", 1, {}, false},
  };
  // Loud means an RMS strictly above the threshold; NaN in a chunk makes it quiet, infinity makes
  // it loud, and stereo values are folded to mono before the RMS, so opposite channels cancel.
  for (const auto& c : cases) {
    Detector d(c.channels, 0.1f, 4);
    d.feed(c.chunk);
    EXPECT_EQ(d.state.speech_started, c.loud) << c.what;
  }
}

TEST(FeedVad, ZeroLimitEndsOnFirstQuietChunkAndCountsFrames) {
  Detector d(2, 0.1f, 0);
  d.feed({0.5f, 0.5f});
  EXPECT_FALSE(d.done());  // a loud chunk never ends it
  // With a limit of 0 the first quiet chunk ends the utterance, and the partial frame counts as a
  // whole one.
  d.feed({0.0f, 0.0f, 0.0f});  // 3 values, 2 channels: 2 frames
  EXPECT_EQ(d.state.silence_frames, 2u);
  EXPECT_TRUE(d.done());
}

TEST(FeedVad, EndsWithThe120thQuietChunkAt48k) {
  // silence_limit_frames(48000, 1.2f) is 57600 frames, which 120 quiet chunks of 480 reach
  // exactly, so after 119 the detector is one chunk short.
  Detector d(1, 0.02f, silence_limit_frames(48000, 1.2f));
  d.feed(std::vector<float>(480, 0.5f));
  for (int i = 1; i < 120; ++i) {
    d.feed(std::vector<float>(480, 0.0f));
    ASSERT_FALSE(d.done()) << i;
  }
  d.feed(std::vector<float>(480, 0.0f));
  EXPECT_TRUE(d.done());
}

TEST(FeedVad, SteadySoundEndsAtTheFrameLimit) {
  Detector d(2, 0.1f, 1000);
  // frame_limit caps the stored frames whatever the loudness: 6 frames plus 4 more reach 10.
  d.state.frame_limit = 10;
  d.feed(std::vector<float>(12, 0.5f));  // 6 frames
  EXPECT_FALSE(d.done());
  d.feed(std::vector<float>(8, 0.5f));  // 10 frames, still loud
  EXPECT_TRUE(d.done());
  EXPECT_EQ(d.state.stored_frames, 10u);
}

TEST(OnAudioChunk, IntegerConversions) {
  // run pushes one chunk through on_audio_chunk; with a threshold of -1 even zeros count as loud,
  // so every converted sample is stored.
  auto run = [](auto chunk) {
    SharedCaptureState shared;
    shared.state.samples = std::make_shared<SharedSamples>();
    shared.state.done = std::make_shared<SharedDone>();
    shared.state.channels = 1;
    shared.state.threshold = -1.0f;  // everything is loud, so everything is stored
    on_audio_chunk(shared, std::span(chunk));
    return shared.state.samples->samples;
  };
  // int16 is divided by 32768, so -32768 maps to -1 and 32767 falls just short of 1.
  EXPECT_EQ(run(std::vector<std::int16_t>{-32768, 0, 32767, 16384}),
            (std::vector<float>{-1.0f, 0.0f, 32767.0f / 32768.0f, 0.5f}));
  // uint16 is divided by 32768 and then shifted by -1, so 32768 becomes the centre, 0.
  EXPECT_EQ(run(std::vector<std::uint16_t>{0, 32768, 65535}),
            (std::vector<float>{-1.0f, 0.0f, 65535.0f / 32768.0f - 1.0f}));
  EXPECT_EQ(run(std::vector<float>{0.25f, -0.75f}), (std::vector<float>{0.25f, -0.75f}));
}

// --- capture_utterance with a scripted host ---

using test::FakeDevice;
using test::FakeDeviceScript;
using test::FakeHost;

// Tests later read opened_type, streams_alive and delivered on the shared device.
std::shared_ptr<FakeDevice> device(FakeDeviceScript s) { return std::make_shared<FakeDevice>(std::move(s)); }

TEST(CaptureUtterance, SixteenKilohertzMonoReturnsTheRecordedSamples) {
  FakeDeviceScript s;
  s.config = audio::InputConfig{16000, 1, audio::SampleFormat::F32};
  s.chunks = {{0.0f, 0.0f}, {0.5f, -0.5f, 0.5f}, {0.0f, 0.0f}, {0.4f}, {0.0f, 0.0f, 0.0f}};
  s.tail_repeats = 0;  // nothing after the script, so the result is exact
  FakeHost host;
  host.default_input = device(s);
  // 3 / 16000 s is 3 frames at 16 kHz: the leading quiet is dropped, the two quiet frames inside
  // the speech do not end it, and the last three do.
  auto r = capture_utterance(host, std::nullopt, 0.1f, 3.0f / 16000.0f);
  ASSERT_TRUE(r) << r.message();
  EXPECT_EQ(*r, (std::vector<float>{0.5f, -0.5f, 0.5f, 0.0f, 0.0f, 0.4f, 0.0f, 0.0f, 0.0f}));
  EXPECT_EQ(host.default_input->opened_type, audio::SampleType::F32);
  EXPECT_EQ(host.default_input->streams_alive, 0);  // the stream was dropped
}

TEST(CaptureUtterance, StereoFortyEightKilohertzIsFoldedAndResampled) {
  FakeDeviceScript s;
  s.config = audio::InputConfig{48000, 2, audio::SampleFormat::F32};
  std::vector<float> loud;
  // (i / 2) % 2 changes every two values, so each frame holds the same value on both channels and
  // the fold keeps it.
  for (int i = 0; i < 96; ++i) loud.push_back((i / 2) % 2 ? 0.5f : -0.5f);  // 48 frames
  s.chunks = {loud, std::vector<float>(96, 0.0f)};
  s.tail_repeats = 0;
  FakeHost host;
  host.default_input = device(s);
  // The silence limit is 48 frames at 48 kHz: 48 loud plus 48 quiet frames divided by 3 give 32
  // samples.
  auto r = capture_utterance(host, std::nullopt, 0.1f, 48.0f / 48000.0f);
  ASSERT_TRUE(r) << r.message();
  EXPECT_EQ(r->size(), 32u);  // 96 frames / 3
  EXPECT_EQ((*r)[0], -0.5f);
  EXPECT_EQ((*r)[1], 0.5f);
  EXPECT_EQ(r->back(), 0.0f);
}

TEST(CaptureUtterance, StreamTypeFollowsTheDefaultFormat) {
  struct Case {
    audio::SampleFormat format;
    audio::SampleType type;
    float loud;
  } cases[] = {
      {audio::SampleFormat::F32, audio::SampleType::F32, 0.5f},
      {audio::SampleFormat::I16, audio::SampleType::I16, 16384.0f},
      {audio::SampleFormat::Other, audio::SampleType::U16, 49152.0f},
  };
  for (const auto& c : cases) {
    FakeDeviceScript s;
    s.config = audio::InputConfig{16000, 1, c.format};
    // The Other format opens a U16 stream; 49152 as uint16 and 16384 as int16 both convert to 0.5,
    // matching the F32 case.
    s.chunks = {{c.loud, c.loud}};
    FakeHost host;
    host.default_input = device(s);
    auto r = capture_utterance(host, std::nullopt, 0.1f, 0.0f);
    ASSERT_TRUE(r) << r.message();
    EXPECT_EQ(host.default_input->opened_type, c.type);
    ASSERT_GE(r->size(), 2u);
    EXPECT_EQ((*r)[0], 0.5f);
  }
}

TEST(CaptureUtterance, DeviceChoiceAndFallback) {
  FakeDeviceScript unreadable;
  unreadable.name = make_error("no name");
  FakeDeviceScript usb;
  usb.name = std::string("USB Mic");
  usb.chunks = {{0.5f}};
  FakeDeviceScript fallback;
  fallback.name = std::string("Default");
  fallback.chunks = {{0.5f}};

  FakeHost host;
  host.devices = {device(unreadable), device(usb)};
  host.default_input = device(fallback);

  // A readable name that matches exactly opens that device, skipping the one whose name cannot be
  // read.
  ASSERT_TRUE(capture_utterance(host, std::string("USB Mic"), 0.1f, 0.0f));
  EXPECT_TRUE(host.devices[1]->opened_type.has_value());

  // Names match byte for byte: no trimming, no case folding.
  for (const char* name : {"usb mic", "USB Mic ", "Gone"}) {
    // A fresh fallback each round lets opened_type show only that round's choice.
    host.default_input = device(fallback);
    ASSERT_TRUE(capture_utterance(host, std::string(name), 0.1f, 0.0f));
    EXPECT_TRUE(host.default_input->opened_type.has_value()) << name;
  }
  // When enumeration fails, the default input is used even for a name that would have matched.
  host.enumeration_fails = true;
  host.default_input = device(fallback);
  ASSERT_TRUE(capture_utterance(host, std::string("USB Mic"), 0.1f, 0.0f));
  EXPECT_TRUE(host.default_input->opened_type.has_value());
}

TEST(CaptureUtterance, AFailureAfterTheUtteranceEndedKeepsIt) {
  FakeDeviceScript s;
  s.chunks = {{0.5f, 0.5f}, {0.0f, 0.0f}};  // speech, then the silence that ends it
  s.fail_after_chunks = "Connection terminated";
  FakeHost host;
  host.default_input = device(s);
  // The stream fails only after the silence that ended the utterance, so the recorded samples are
  // returned.
  auto r = capture_utterance(host, std::nullopt, 0.1f, 2.0f / 16000.0f);
  ASSERT_TRUE(r) << r.message();
  EXPECT_EQ(*r, (std::vector<float>{0.5f, 0.5f, 0.0f, 0.0f}));
}

TEST(CaptureUtterance, SteadySoundIsCutAtThirtySeconds) {
  FakeDeviceScript s;
  s.config = audio::InputConfig{16000, 1, audio::SampleFormat::F32};
  // A fan above the threshold for 31 s, then the stream fails: only an utterance
  // the frame limit ended before that failure is handed over.
  s.chunks.assign(310, std::vector<float>(1600, 0.5f));
  s.fail_after_chunks = "Connection terminated";
  FakeHost host;
  host.default_input = device(s);
  auto r = capture_utterance(host, std::nullopt, 0.1f, 1.2f);
  ASSERT_TRUE(r) << r.message();
  // 310 chunks of 1600 loud samples are 31 s at 16 kHz; the frame limit ends the utterance before
  // the stream fails, so the result holds at least the full maximum.
  EXPECT_GE(r->size(), std::size_t{kMaxUtteranceSecs} * TARGET_SAMPLE_RATE);
}

TEST(CaptureUtterance, StopEndsTheCaptureWithNoUtterance) {
  struct Case {
    const char* what;
    std::vector<std::vector<float>> chunks;
  } cases[] = {
      {"waiting for speech", {}},
      {"in the middle of speech", {std::vector<float>(160, 0.5f)}},
  };
  for (const auto& c : cases) {
    FakeDeviceScript s;
    s.chunks = c.chunks;
    s.tail_repeats = 100;  // then 1 s of silence, far short of the silence limit, and quiet
    FakeHost host;
    host.default_input = device(s);
    std::stop_source stop;
    // The stopper thread requests the stop once the device has delivered all its audio.
    std::thread stopper([&] {
      // The stop comes once the capture has had all the stream's audio.
      EXPECT_TRUE(test::wait_until([&] { return host.default_input->delivered.load(); }, std::chrono::seconds(30)))
          << c.what;
      stop.request_stop();
    });
    // A 3600 s silence limit means only the stop can end this capture.
    auto r = capture_utterance(host, std::nullopt, 0.1f, 3600.0f, stop.get_token());
    stopper.join();
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.message(), "Capture annulée") << c.what;
    // The stream is dropped on cancellation too.
    EXPECT_EQ(host.default_input->streams_alive, 0) << c.what;
  }
}

TEST(CaptureUtterance, SetUpFailures) {
  FakeHost none;
  // With no default and no devices the text is the same whether or not a name is asked for.
  EXPECT_EQ(capture_utterance(none, std::nullopt, 0.1f, 1.0f).message(), "Aucun micro détecté");
  EXPECT_EQ(capture_utterance(none, std::string("Gone"), 0.1f, 1.0f).message(), "Aucun micro détecté");

  struct Case {
    const char* what;
    FakeDeviceScript script;
    const char* message;
  };
  FakeDeviceScript no_config;
  no_config.config = make_error("device busy");
  FakeDeviceScript refuses;
  refuses.open_error = "format not supported";
  FakeDeviceScript no_channels;
  no_channels.config = audio::InputConfig{48000, 0, audio::SampleFormat::F32};
  FakeDeviceScript no_rate;
  no_rate.config = audio::InputConfig{0, 1, audio::SampleFormat::F32};
  FakeDeviceScript no_start;
  no_start.play_error = "Le périphérique est occupé";
  FakeDeviceScript lost;
  lost.chunks = {{0.5f}};
  lost.fail_after_chunks = "Connection terminated";
  // Zero channels and zero rate fail with the same text as a refused open; a start error keeps its
  // own text; a loss before the utterance ended gives "Micro déconnecté".
  const Case cases[] = {
      {"config", no_config, "Config audio introuvable"},
      {"open", refuses, "Impossible d'ouvrir le micro"},
      {"zero channels", no_channels, "Impossible d'ouvrir le micro"},
      {"zero rate", no_rate, "Impossible d'ouvrir le micro"},
      {"start", no_start, "Le périphérique est occupé"},
      {"lost mid-capture", lost, "Micro déconnecté"},
  };
  for (const auto& c : cases) {
    FakeHost host;
    host.default_input = device(c.script);
    auto r = capture_utterance(host, std::nullopt, 0.1f, 1.0f);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.message(), c.message) << c.what;
    // Every failing setup leaves no stream alive.
    EXPECT_EQ(host.default_input->streams_alive, 0) << c.what;
  }
}

}  // namespace
}  // namespace oxel
