// Faults of the outside services while the copilot runs: the backend gone and
// back, the trade-data service slow or answering garbage, a stray request on the
// browser-login callback port. Each runs the real parts (the listening loop with
// its backend client, telemetry and trade-data queries against the stand-in, the
// callback listener) and checks that the program goes on, tells the pilot and
// loses nothing.
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/browser_login.h"
#include "pipeline/capture.h"
#include "pipeline/copilot.h"
#include "pipeline/market_data.h"
#include "pipeline/speech_engine.h"
#include "standin/standin_server.h"
#include "support/fake_audio.h"
#include "support/loopback_server.h"
#include "support/process.h"
#include "support/recording_shell.h"
#include "support/standin.h"

namespace oxel {
namespace {

using test::RecordingShell;

using namespace std::chrono_literals;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

// What the page would see (events in order) and the tray.
struct EventLog : EventSink, TrayControl {
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<std::pair<std::string, json>> events;

  Result<void> emit(std::string_view event, json payload) override {
    std::lock_guard lock(mutex);
    events.emplace_back(std::string(event), std::move(payload));
    cv.notify_all();
    return {};
  }
  bool set_tooltip(std::string_view, std::string_view) override { return true; }

  // The number of oxel_log lines of `kind` (or of events named `kind`).
  std::size_t count_locked(const std::string& kind) const {
    return std::count_if(events.begin(), events.end(), [&](const auto& e) {
      return e.first == kind || (e.first == "oxel_log" && e.second["kind"] == kind);
    });
  }
  std::size_t count(const std::string& kind) {
    std::lock_guard lock(mutex);
    return count_locked(kind);
  }
  bool wait_count(const std::string& kind, std::size_t n, std::chrono::milliseconds bound) {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, bound, [&] { return count_locked(kind) >= n; });
  }
  // The oxel_log lines from `from` on, as "kind: text".
  std::vector<std::string> lines(std::size_t from = 0) {
    std::lock_guard lock(mutex);
    std::vector<std::string> out;
    for (std::size_t i = from; i < events.size(); ++i) {
      const auto& [event, payload] = events[i];
      out.push_back(event == "oxel_log"
                        ? payload["kind"].get<std::string>() + ": " + payload["text"].get<std::string>()
                        : event);
    }
    return out;
  }
  std::size_t size() {
    std::lock_guard lock(mutex);
    return events.size();
  }
};

// The key batches the loop pressed.
struct RecordingKeys : KeyInjector {
  std::mutex mutex;
  std::vector<std::vector<InputRecord>> batches;
  Result<void> send(const std::vector<InputRecord>& records) override {
    std::lock_guard lock(mutex);
    batches.push_back(records);
    return {};
  }
  std::size_t count() {
    std::lock_guard lock(mutex);
    return batches.size();
  }
};

// The pilot at the microphone. Each utterance the test releases is half a
// second of tone then silence, cut out by the real capture and voice detector
// from a scripted audio device. The speech engine stands in with the words the
// test gave, since a generated model's words are meaningless and the backend's
// rules and the trade-data choice read them.
class Pilot {
 public:
  Pilot() {
    test::FakeDeviceScript script;
    script.name = std::string("Micro de test");
    std::vector<float> tone(160);
    for (std::size_t i = 0; i < tone.size(); ++i) tone[i] = (i / 20) % 2 ? 0.5f : -0.5f;
    script.chunks.assign(50, tone);  // 0.5 s at 16 kHz
    host_.default_input = std::make_shared<test::FakeDevice>(script);
    host_.devices = {host_.default_input};
  }

  void say(std::string words) {
    std::lock_guard lock(mutex_);
    waiting_.push_back(std::move(words));
    cv_.notify_all();
  }

  Result<std::vector<float>> capture(float vad, float silence, std::stop_token stop) {
    {
      std::unique_lock lock(mutex_);
      if (!cv_.wait(lock, stop, [&] { return !waiting_.empty(); })) return make_error(kCaptureCancelled);
      heard_.push_back(std::move(waiting_.front()));
      waiting_.pop_front();
    }
    return capture_utterance(host_, std::nullopt, vad, silence, stop);
  }

  Result<std::string> transcribe(std::span<const float> samples) {
    std::lock_guard lock(mutex_);
    if (heard_.empty() || samples.size() < MIN_UTTERANCE_SAMPLES) return make_error("Transcription failed");
    std::string words = std::move(heard_.front());
    heard_.pop_front();
    return words;
  }

 private:
  test::FakeHost host_;
  std::mutex mutex_;
  std::condition_variable_any cv_;
  std::deque<std::string> waiting_, heard_;
};

// The listening loop with the program's own backend client, telemetry and
// trade-data queries, pointed at a stand-in on a port of its own.
class LoopFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    standin_.emplace();
    CopilotServices services;
    services.capture = [this](const std::optional<std::string>&, float vad, float silence,
                              std::stop_token stop) { return pilot_.capture(vad, silence, std::move(stop)); };
    services.transcribe = [this](const SpeechModel&, std::span<const float> samples) {
      return pilot_.transcribe(samples);
    };
    services.load_model = [](AppState& s) -> Result<void> {
      s.speech_model = std::make_shared<SpeechModel>();
      return {};
    };
    const UexService uex{standin_->uex_base_url(), standin_->uex_site_url()};
    services.query_uex = [uex](const std::string& text) { return query_uex(text, uex); };
    services.keys = keys_;
    app_ = std::make_shared<CopilotApp>(CopilotApp{runtime_, log_, &log_, std::move(services)});
    auto s = lock_state(state_);
    s->api_token = test::Standin::kToken;
    s->server_url = standin_->server_url();
    s->keybindings = parse_keybindings(DEFAULT_KEYBINDINGS);
    s->silence_secs = 0.2f;
  }
  void TearDown() override {
    if (app_) {
      stop_listening(app_, state_);
      EXPECT_TRUE(wait_for_listening_loops(*app_, 30s)) << "the loop did not end";
    }
  }

  // Says `words` and waits for the pass to end at the next "status" line; the
  // lines of that pass, the status excluded.
  std::vector<std::string> pass(const std::string& words, std::chrono::milliseconds bound = 30s) {
    const std::size_t from = log_.size();
    const std::size_t statuses = log_.count("status");
    pilot_.say(words);
    EXPECT_TRUE(log_.wait_count("status", statuses + 1, bound)) << testing::PrintToString(log_.lines(from));
    auto lines = log_.lines(from);
    if (!lines.empty() && lines.back().starts_with("status: ")) lines.pop_back();
    return lines;
  }
  void start() {
    const std::size_t statuses = log_.count("status");
    ASSERT_TRUE(start_listening(app_, state_));
    ASSERT_TRUE(log_.wait_count("status", statuses + 1, 10s));
  }
  // The events of the records that reached the stand-in, sorted; those of a
  // failed pass (`failed_transcript`, and its api_error) are left out, as they
  // may still be on their way when the stand-in comes back.
  std::vector<std::string> records(std::size_t at_least, const std::string& failed_transcript = {}) {
    std::vector<std::string> events;
    test::wait_until(
        [&] {
          events.clear();
          for (const auto& r : standin_->client_logs()) {
            if (r["event"] == "api_error" || (!failed_transcript.empty() && r["text"] == failed_transcript))
              continue;
            events.push_back(r["event"]);
          }
          return events.size() >= at_least;
        },
        20s);
    std::sort(events.begin(), events.end());
    return events;
  }
  // The bodies of the /api/command requests the stand-in saw.
  std::vector<std::string> commands_sent() {
    std::vector<std::string> texts;
    for (const auto& r : standin_->requests())
      if (r["path"] == "/api/command") texts.push_back(json::parse(r["body"].get<std::string>())["text"]);
    return texts;
  }

  Runtime runtime_{2};
  std::optional<test::Standin> standin_;
  Pilot pilot_;
  EventLog log_;
  std::shared_ptr<RecordingKeys> keys_ = std::make_shared<RecordingKeys>();
  CopilotHandle app_;
  AppStateHandle state_ = make_app_state();
};

const std::vector<std::string> kShieldsPass = {"transcript: Boucliers à l'avant", "action: set_shields ✓",
                                               "copilot: Boucliers renforcés à l'avant.", "oxel_speak"};
const std::vector<std::string> kShieldsAgainPass = {"transcript: Bouclier avant, vite",
                                                    "action: set_shields ✓",
                                                    "copilot: Boucliers renforcés à l'avant.", "oxel_speak"};
const std::vector<std::string> kPassRecords = {"api_request", "copilot_response", "tool_call", "transcript"};

// The backend goes away mid-session, either before the utterance (connections
// refused) or while it holds the request (the connection breaks); the utterance
// gives an error line, the loop listens on, and once the backend is back on the
// same port the next utterance is answered and pressed, its records delivered.
TEST_F(LoopFaults, BackendDownThenBackOnTheSamePort) {
  struct Case {
    const char* what;
    bool in_flight;
  };
  for (const Case c : {Case{"refused", false}, Case{"cut during the request", true}}) {
    SCOPED_TRACE(c.what);
    start();
    EXPECT_EQ(pass("Boucliers à l'avant"), kShieldsPass);
    EXPECT_EQ(records(4), kPassRecords);
    const std::size_t keys_before = keys_->count();
    const int port = standin_->port();
    const std::string url = standin_->server_url() + "/command";

    std::vector<std::string> failed;
    if (c.in_flight) {
      standin_->script({{"path", "/api/command"}, {"delay_ms", 60000}});
      const std::size_t from = log_.size();
      const std::size_t statuses = log_.count("status");
      pilot_.say("Sors le train");
      ASSERT_TRUE(
          test::wait_until([&] { return !commands_sent().empty() && commands_sent().size() == 2; }, 20s));
      standin_.reset();  // killed with the request in its hands
      ASSERT_TRUE(log_.wait_count("status", statuses + 1, 20s)) << testing::PrintToString(log_.lines(from));
      failed = log_.lines(from);
      failed.pop_back();
    } else {
      standin_.reset();
      failed = pass("Sors le train");
    }
    ASSERT_EQ(failed.size(), 2u) << testing::PrintToString(failed);
    EXPECT_EQ(failed[0], "transcript: Sors le train");
    // Refused or cut before the answer's head: the client's text for it.
    EXPECT_EQ(failed[1], "error: error sending request for url (" + url + ")");
    EXPECT_EQ(keys_->count(), keys_before);
    EXPECT_TRUE(is_listening(state_).get<bool>());

    // Back on the same port: the next utterance is answered and acted on.
    standin_.emplace(std::vector<std::string>{}, port);
    EXPECT_EQ(pass("Bouclier avant, vite"), kShieldsAgainPass);
    EXPECT_EQ(keys_->count(), keys_before + 1);
    EXPECT_EQ(records(4, "Sors le train"), kPassRecords);
    EXPECT_EQ(lock_state(state_)->api_token, test::Standin::kToken);

    stop_listening(app_, state_);
    ASSERT_TRUE(wait_for_listening_loops(*app_, 10s));
    standin_->reset();
    lock_state(state_)->last_transcript.clear();
  }
}

// A trade question while the trade-data routes answer late or with garbage: the
// question goes to the backend alone, its answer is carried out, and nothing
// waits longer than the trade-data time limit. The typed question of the
// trading tab runs beside the spoken one.
struct UexFault {
  const char* name;
  json script;  // for the commodity-prices path
};

class UexFaults : public LoopFaults, public ::testing::WithParamInterface<UexFault> {};

TEST_P(UexFaults, TradeQuestionGoesOutAloneWithinTheTimeLimit) {
  json script = GetParam().script;
  script["path"] = "/2.0/commodities_prices";
  script["count"] = 2;
  standin_->script(script);
  start();

  const auto began = Clock::now();
  auto typed = std::async(std::launch::async, [&] { return trading_query(*app_, state_, "Prix de l'or"); });
  const auto spoken = pass("Quel est le prix de l'or ?", UEX_TIMEOUT + 20s);
  ASSERT_EQ(typed.wait_for(UEX_TIMEOUT + 20s), std::future_status::ready);
  const auto took = Clock::now() - began;
  const auto answer = typed.get();

  ASSERT_TRUE(answer.ok()) << answer.message();
  EXPECT_EQ(*answer, "Compris. Boucliers à l'avant par défaut.");
  EXPECT_EQ(spoken,
            (std::vector<std::string>{"transcript: Quel est le prix de l'or ?", "action: set_shields ✓",
                                      "copilot: Compris. Boucliers à l'avant par défaut.", "oxel_speak"}));
  EXPECT_EQ(keys_->count(), 1u);
  auto sent = commands_sent();
  std::sort(sent.begin(), sent.end());
  EXPECT_EQ(sent, (std::vector<std::string>{"Prix de l'or", "Quel est le prix de l'or ?"}));
  // Both asked for the Gold prices, once each.
  int asked = 0;
  for (const auto& r : standin_->requests())
    if (r["path"] == "/2.0/commodities_prices" && r["query"].value("commodity_name", "") == "Gold") ++asked;
  EXPECT_EQ(asked, 2);
  EXPECT_LT(took, UEX_TIMEOUT + 5s);
  if (script.value("delay_ms", 0) > 0) {
    EXPECT_GE(took, UEX_TIMEOUT - 500ms);
  }
  std::printf("%s: both answered after %.1f s\n", GetParam().name,
              std::chrono::duration<double>(took).count());

  // The loop listens on: the next utterance, which asks for no data, is answered.
  EXPECT_EQ(pass("Boucliers à l'avant"), kShieldsPass);
}

INSTANTIATE_TEST_SUITE_P(
    Answers, UexFaults,
    testing::Values(
        UexFault{"late",
                 {{"delay_ms", 30000}, {"body", R"({"data":[{"terminal_name":"Levski","price_buy":1}]})"}}},
        UexFault{"html",
                 {{"body", "<!DOCTYPE html><html><body>Attention Required</body></html>"},
                  {"content_type", "text/html"}}},
        UexFault{"cut_json", {{"body", R"({"data":[{"terminal_name":"Levski","price_bu)"}}},
        UexFault{"data_not_a_list", {{"body", R"({"data":"maintenance"})"}}},
        UexFault{"no_data", {{"body", R"({"status":"ok"})"}}},
        UexFault{"broken_off",
                 {{"body", R"({"data":[{"terminal_name":"Levski","price_buy":1}]})"}, {"drop", true}}}),
    [](const testing::TestParamInfo<UexFault>& info) { return info.param.name; });

// ---- The browser-login callback port hit by a request that is not the login's

size_t discard(char*, size_t size, size_t n, void*) { return size * n; }

// Requests that do not log in (another state than the login's, a page of another
// site, a port scan, a record without its e-mail) are answered with the fixed page
// and store nothing; the login waits on, and the browser's real callback, sent on
// by the stand-in's login page, still completes it.
TEST(CallbackPortFaults, RequestsThatDoNotLogInLeaveTheLoginWaiting) {
  test::Standin standin;
  Runtime runtime(2);
  auto shell = std::make_shared<RecordingShell>();
  auto state = make_app_state();
  std::mutex saved_mutex;
  std::vector<TokenResponse> saved;
  const SaveRecord save = [&](const TokenResponse& record) -> Result<void> {
    std::lock_guard lock(saved_mutex);
    saved.push_back(record);
    return {};
  };
  lock_state(state)->server_url = standin.server_url();
  ASSERT_TRUE(start_oauth(runtime, shell, state, "discord", save));
  ASSERT_EQ(shell->opened().size(), 1u);
  const std::string page = shell->opened()[0];
  const auto query = parse_query(page.substr(page.find('?') + 1));
  const int port = std::stoi(query.at("port"));
  const std::string login_state = query.at("state");

  const std::string strays[] = {
      "GET /?token=forged HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
      "GET /?token=forged&email=intrus%40example.com&state=AAAAAAAAAAAAAAAAAAAAAA HTTP/1.1\r\n\r\n",
      "GET /?token=forged&email=e&state=" + login_state.substr(0, login_state.size() - 1) +
          " HTTP/1.1\r\n\r\n",
      "GET /favicon.ico HTTP/1.1\r\n\r\n",
      "",
  };
  for (const auto& request : strays) {
    SCOPED_TRACE(request);
    EXPECT_EQ(test::send_and_read(port, request), std::string(OAUTH_SUCCESS_PAGE));
  }
  {
    std::lock_guard lock(saved_mutex);
    EXPECT_TRUE(saved.empty());
  }
  EXPECT_TRUE(shell->emitted().empty());
  EXPECT_EQ(lock_state(state)->api_token, std::nullopt);

  // The browser follows the login page's redirect to the listener, still waiting.
  CURL* curl = curl_easy_init();
  ASSERT_NE(curl, nullptr);
  curl_easy_setopt(curl, CURLOPT_URL, page.c_str());
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 20L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discard);
  const CURLcode rc = curl_easy_perform(curl);
  curl_easy_cleanup(curl);
  ASSERT_EQ(rc, CURLE_OK) << curl_easy_strerror(rc);

  ASSERT_TRUE(test::wait_until([&] { return !shell->emitted().empty(); }, 10s));
  EXPECT_EQ(shell->emitted(), std::vector<std::string>{"oauth_complete null"});
  const TokenResponse expected{standin::kOauthEmail, test::Standin::kToken, standin::kOauthAiName,
                               std::nullopt};
  {
    std::lock_guard lock(saved_mutex);
    EXPECT_EQ(saved, std::vector<TokenResponse>{expected});
  }
  EXPECT_EQ(lock_state(state)->api_token, expected.api_token);
  EXPECT_EQ(lock_state(state)->email, expected.email);
  // Served: the listener is gone.
  EXPECT_TRUE(test::wait_until([&] { return !test::send_and_read(port, "GET / HTTP/1.1\r\n\r\n"); }));
}

}  // namespace
}  // namespace oxel
