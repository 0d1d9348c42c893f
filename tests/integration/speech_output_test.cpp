// The reply is heard: the synthesiser plays into the test daemon's null sink,
// whose monitor the virtual microphone records.
#include <gtest/gtest.h>

#include <future>

#include "pipeline/capture.h"
#include "pipeline/speech.h"
#include "support/pulse_daemon.h"

namespace oxel {
namespace {

using namespace std::chrono_literals;

std::size_t heard_samples(const test::PulseDaemon& daemon, const std::string& text) {
  std::stop_source stop;
  auto capture = std::async(std::launch::async,
                            [token = stop.get_token()] { return capture_utterance(std::nullopt, 0.01f, 0.8f, token); });
  EXPECT_TRUE(test::wait_until([&] { return daemon.has_record_stream(); }, 15s));
  const auto argv = speech_command(text);
  EXPECT_FALSE(argv.empty());
  EXPECT_EQ(argv.back(), text);
  run_speech_script(argv);
  if (capture.wait_for(30s) != std::future_status::ready) {
    ADD_FAILURE() << "nothing was heard for: " << text;
    stop.request_stop();  // ends the capture
    if (capture.wait_for(10s) != std::future_status::ready) std::abort();
  }
  auto r = capture.get();
  return r ? r->size() : 0;
}

TEST(SpeechOutput, TheReplyIsHeardInFrench) {
  test::PulseDaemon daemon;
  EXPECT_GT(heard_samples(daemon, "Boucliers à l'avant"), 16000u / 2);
}

TEST(SpeechOutput, ShellAndOptionCharactersAreSpokenAsText) {
  test::PulseDaemon daemon;
  // A leading "-" would be an option, "$" and quotes would matter to a shell.
  EXPECT_GT(heard_samples(daemon, "-h \"l'avant\" $HOME\nfin"), 16000u / 2);
}

}  // namespace
}  // namespace oxel
