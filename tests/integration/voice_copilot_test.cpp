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
#include <future>
#include <mutex>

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

TEST(VoiceCopilot, SpokenCommandEndsAsKeyEventsLogAndSpeech) {
  test::PulseDaemon daemon;
  test::Xvfb x;
  ASSERT_TRUE(x.start()) << "Xvfb did not start";
  ::setenv("DISPLAY", x.display.c_str(), 1);
  test::KeyRecorder keys(x.display);
  ASSERT_TRUE(keys.ready());
  test::Standin standin;

  const auto clip = daemon.dir() / "commande.wav";
  test::speak_to_wav("Boucliers à l'avant, s'il te plaît.", clip);

  Runtime runtime(2);
  EventLog log;
  CopilotServices services = default_copilot_services(runtime);
  services.load_model = [](AppState& s) { return load_speech_model(s, OXEL_TINY_MODEL); };
  const UexService uex{standin.uex_base_url(), standin.uex_site_url()};
  services.query_uex = [uex](const std::string& text) { return query_uex(text, uex); };
  auto app = std::make_shared<CopilotApp>(CopilotApp{runtime, log, &log, std::move(services)});
  auto state = make_app_state();
  {
    auto s = lock_state(state);
    s->api_token = test::Standin::kToken;
    s->server_url = standin.server_url();
    s->keybindings = parse_keybindings(DEFAULT_KEYBINDINGS);
  }

  ASSERT_TRUE(start_listening(app, state));
  ASSERT_TRUE(test::wait_until([&] { return daemon.has_record_stream(); }, 15s));
  auto player = daemon.play(clip);

  ASSERT_TRUE(log.wait_for("oxel_speak", 90s)) << testing::PrintToString(log.names());
  // The next pass's "status" follows on the loop's own thread.
  EXPECT_TRUE(test::wait_until([&] { return log.names().size() >= 6; }, 10s));
  EXPECT_EQ(log.names(),
            (std::vector<std::string>{"status", "transcript", "action", "copilot", "oxel_speak", "status"}));
  EXPECT_FALSE(log.text_of("transcript").empty());
  std::printf("transcript: %s\ncopilot: %s\n", log.text_of("transcript").c_str(), log.text_of("copilot").c_str());
  EXPECT_EQ(log.text_of("action"), "set_shields ✓");
  EXPECT_FALSE(log.text_of("copilot").empty());
  // numpad 8: scan code 0x48, X keycode 0x48 + 8.
  EXPECT_EQ(keys.wait_for(2), (std::vector<test::KeyEvent>{{80, true}, {80, false}}));

  // The records reach the backend on their own tasks.
  std::vector<std::string> records;
  EXPECT_TRUE(test::wait_until([&] {
    records.clear();
    for (const auto& r : standin.client_logs()) records.push_back(r["event"]);
    return records.size() >= 4;
  }, 20s));
  std::sort(records.begin(), records.end());
  EXPECT_EQ(records, (std::vector<std::string>{"api_request", "copilot_response", "tool_call", "transcript"}));

  // Stop: the loop waits in its next capture; taking the microphone away ends it.
  stop_listening(app, state);
  daemon.unload_microphone();
  EXPECT_TRUE(test::wait_until([&] { return app.use_count() == 1; }, 20s));
  EXPECT_FALSE(is_listening(state).get<bool>());
}

}  // namespace
}  // namespace oxel
