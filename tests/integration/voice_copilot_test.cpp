// The whole road with the real parts: French speech played into a private
// PulseAudio daemon's virtual microphone, whisper.cpp with a generated model,
// the stand-in backend over HTTP, and key events at a focused X window.
//
// The generated model's words are meaningless but made of letters, so the
// filters accept them; the stand-in's fall-back rule answers any text with a
// `set_shields` front tool call and a copilot message.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <future>
#include <mutex>
#include <optional>

#include "pipeline/copilot.h"
#include "pipeline/key_actions.h"
#include "pipeline/market_data.h"
#include "pipeline/speech_engine.h"
#include "support/pulse_daemon.h"
#include "support/standin.h"
#include "support/x_display.h"

namespace oxel {
namespace {

using namespace std::chrono_literals;

struct EventLog : EventSink, TrayControl {
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<std::pair<std::string, nlohmann::json>> events;

  Result<void> emit(std::string_view event, nlohmann::json payload) override {
    std::lock_guard lock(mutex);
    events.emplace_back(std::string(event), std::move(payload));
    cv.notify_all();
    return {};
  }
  bool set_tooltip(std::string_view, std::string_view) override { return true; }

  // The kinds of oxel_log lines and the names of other events, in order.
  std::vector<std::string> names() {
    std::lock_guard lock(mutex);
    std::vector<std::string> out;
    for (const auto& [event, payload] : events)
      out.push_back(event == "oxel_log" ? payload["kind"].get<std::string>() : event);
    return out;
  }
  bool wait_for(const std::string& name, std::chrono::seconds bound) {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, bound, [&] {
      for (const auto& [event, payload] : events)
        if (event == name || (event == "oxel_log" && payload["kind"] == name)) return true;
      return false;
    });
  }
  std::string text_of(const std::string& kind) {
    std::lock_guard lock(mutex);
    for (const auto& [event, payload] : events)
      if (event == "oxel_log" && payload["kind"] == kind) return payload["text"];
    return {};
  }
};

// The real parts around one copilot: daemon, X server with a recording window,
// stand-in backend, and the loop wired to them.
class VoiceCopilot : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(x_.start()) << "Xvfb did not start";
    ::setenv("DISPLAY", x_.display.c_str(), 1);
    keys_.emplace(x_.display);
    ASSERT_TRUE(keys_->ready());
    standin_.emplace();
    CopilotServices services;
    services.load_model = [](AppState& s) { return load_speech_model(s, OXEL_TINY_MODEL); };
    const UexService uex{standin_->uex_base_url(), standin_->uex_site_url()};
    services.query_uex = [uex](const std::string& text) { return query_uex(text, uex); };
    app_ = std::make_shared<CopilotApp>(CopilotApp{runtime_, log_, &log_, std::move(services)});
    auto s = lock_state(state_);
    s->api_token = test::Standin::kToken;
    s->server_url = standin_->server_url();
    s->keybindings = parse_keybindings(DEFAULT_KEYBINDINGS);
  }
  void TearDown() override {
    // Whatever failed above, the stop releases the microphone and the loop ends.
    if (app_) {
      stop_listening(app_, state_);
      EXPECT_TRUE(wait_for_listening_loops(*app_, 30s)) << "the loop did not end";
    }
  }

  std::filesystem::path clip(const std::string& name, const std::string& text) {
    const auto path = daemon_.dir() / name;
    test::speak_to_wav(text, path);
    return path;
  }
  bool recording() {
    return test::wait_until([&] { return daemon_.has_record_stream(); }, 15s);
  }

  test::PulseDaemon daemon_;
  test::Xvfb x_;
  std::optional<test::KeyRecorder> keys_;
  std::optional<test::Standin> standin_;
  Runtime runtime_{2};
  EventLog log_;
  CopilotHandle app_;
  AppStateHandle state_ = make_app_state();
};

TEST_F(VoiceCopilot, SpokenCommandEndsAsKeyEventsLogAndSpeech) {
  const auto wav = clip("commande.wav", "Boucliers à l'avant, s'il te plaît.");
  ASSERT_TRUE(start_listening(app_, state_));
  ASSERT_TRUE(recording());
  auto player = daemon_.play(wav);

  ASSERT_TRUE(log_.wait_for("oxel_speak", 90s)) << testing::PrintToString(log_.names());
  // The next pass's "status" follows on the loop's own thread.
  EXPECT_TRUE(test::wait_until([&] { return log_.names().size() >= 6; }, 10s));
  EXPECT_EQ(log_.names(),
            (std::vector<std::string>{"status", "transcript", "action", "copilot", "oxel_speak", "status"}));
  EXPECT_FALSE(log_.text_of("transcript").empty());
  std::printf("transcript: %s\ncopilot: %s\n", log_.text_of("transcript").c_str(),
              log_.text_of("copilot").c_str());
  EXPECT_EQ(log_.text_of("action"), "set_shields ✓");
  EXPECT_FALSE(log_.text_of("copilot").empty());
  // numpad 8: scan code 0x48, X keycode 0x48 + 8.
  EXPECT_EQ(keys_->wait_for(2), (std::vector<test::KeyEvent>{{80, true}, {80, false}}));

  // The records reach the backend on their own tasks.
  std::vector<std::string> records;
  EXPECT_TRUE(test::wait_until(
      [&] {
        records.clear();
        for (const auto& r : standin_->client_logs()) records.push_back(r["event"]);
        return records.size() >= 4;
      },
      20s));
  std::sort(records.begin(), records.end());
  EXPECT_EQ(records,
            (std::vector<std::string>{"api_request", "copilot_response", "tool_call", "transcript"}));

  // Stop while the next capture waits: the microphone is released and the loop ends.
  stop_listening(app_, state_);
  EXPECT_TRUE(wait_for_listening_loops(*app_, 10s));
  EXPECT_FALSE(is_listening(state_).get<bool>());
}

// After a stop nothing the pilot says is heard: no stream stays open on the
// microphone, and speech reaches neither the backend nor the game.
TEST_F(VoiceCopilot, StopReleasesTheMicrophoneAndHearsNothingMore) {
  const auto wav = clip("apres.wav", "Boucliers à l'avant, s'il te plaît.");
  ASSERT_TRUE(start_listening(app_, state_));
  ASSERT_TRUE(recording());

  const auto stopped_at = std::chrono::steady_clock::now();
  stop_listening(app_, state_);
  // Bounded well above the capture's own 10 ms look at the stop; without the
  // stop reaching the capture, the loop would wait for speech for ever.
  ASSERT_TRUE(wait_for_listening_loops(*app_, 5s)) << "the capture did not end on the stop";
  const auto loop_ended = std::chrono::steady_clock::now() - stopped_at;
  EXPECT_FALSE(daemon_.has_record_stream()) << "a record stream stayed open on the microphone";
  std::printf("stop -> loop ended and stream closed: %.1f ms\n",
              std::chrono::duration<double, std::milli>(loop_ended).count());

  auto player = daemon_.play(wav);
  ASSERT_TRUE(test::wait_until([&] { return !player.running(); }, 30s)) << "the clip did not finish playing";
  EXPECT_FALSE(daemon_.has_record_stream());
  for (const auto& r : standin_->requests()) EXPECT_NE(r.value("path", ""), "/api/command") << r.dump();
  EXPECT_TRUE(keys_->wait_for(1, 500ms).empty());
  EXPECT_EQ(log_.names(), (std::vector<std::string>{"status"}));
  EXPECT_FALSE(is_listening(state_).get<bool>());
}

}  // namespace
}  // namespace oxel
