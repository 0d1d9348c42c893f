// From the microphone to text: French speech played into a private PulseAudio
// daemon is captured as one utterance and transcribed with the generated model.
#include <gtest/gtest.h>

#include <future>

#include "pipeline/capture.h"
#include "pipeline/speech_engine.h"
#include "pipeline/transcript_text.h"
#include "support/pulse_daemon.h"

namespace oxel {
namespace {

using namespace std::chrono_literals;

TEST(TranscribeCapture, SpokenFrenchCapturedAndTranscribed) {
  auto model = load_speech_model_file(OXEL_TINY_MODEL, "fr");
  ASSERT_TRUE(model) << model.message();
  test::PulseDaemon daemon;
  const auto wav = daemon.dir() / "commande.wav";
  test::speak_to_wav("Active les boucliers et lance le quantum.", wav);

  std::stop_source stop;
  auto capture = std::async(std::launch::async,
                            [token = stop.get_token()] { return capture_utterance(std::nullopt, 0.02f, 1.2f, token); });
  const bool recording = test::wait_until([&] { return daemon.has_record_stream(); }, 15s);
  auto player = daemon.play(wav);
  if (!recording || capture.wait_for(60s) != std::future_status::ready) {
    stop.request_stop();  // ends the capture so the test fails cleanly
    capture.wait_for(10s);
    FAIL() << (recording ? "the capture did not end" : "the capture never recorded");
  }
  auto samples = capture.get();
  ASSERT_TRUE(samples) << samples.message();
  ASSERT_GE(samples->size(), 6400u);  // what the listening loop would keep

  auto text = transcribe(**model, *samples);
  ASSERT_TRUE(text) << text.message();
  EXPECT_EQ(trim_unicode_space(*text), *text);
  EXPECT_TRUE(valid_utf8(*text));
}

}  // namespace
}  // namespace oxel
