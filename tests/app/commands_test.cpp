// The dispatcher: every command name reaches its command with its arguments,
// refused arguments stop the command before it runs, unknown names are not
// taken, and the threads the answers come from.
#include "app/commands.h"

#include <gtest/gtest.h>

#include <set>
#include <stdexcept>
#include <thread>

#include "app/updates.h"
#include "standin/account_routes.h"
#include "support/desktop_harness.h"
#include "support/fake_audio.h"
#include "support/scoped_env.h"
#include "support/standin.h"
#include "support/temp_dir.h"

namespace oxel {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using test::Answer;
using test::rejected;
using test::resolved;

// The exact text `get_config` is expected to return from a fresh harness. Keys are compared in
// this order. Matching it after refused calls shows that no `set_config` changed anything.
constexpr const char* kInitialConfig = R"({"vad_threshold":0.02,"silence_secs":1.2,"language":"fr"})";

// Each test gets its own temporary folder and two environment overrides. These live as long as the
// fixture, and `standin()` comes from the base suite.
class Commands : public test::StandinSuite {
 protected:
  // `dir_` is declared before `data_` and `path_`. It is therefore built first and destroyed last,
  // so both variables are restored before the folder goes away.
  Commands() {
    // The data folder (the model file) is the test's own, and no speech
    // synthesiser is found, so `speak` starts no program.
    data_.emplace("XDG_DATA_HOME", dir_.path().c_str());
    // `PATH` is replaced rather than extended, so only that one folder is searched for programs.
    path_.emplace("PATH", (dir_.path() / "no-programs").c_str());
  }

  // One fresh application per call, pointed at the stand-in.
  std::unique_ptr<test::DesktopHarness> harness(bool logged_in) {
    // Each case gets a new application, so a logout, config change or stored secret from one case
    // never reaches the next.
    auto h = std::make_unique<test::DesktopHarness>();
    auto& app = *h->app;
    {
      // The braces end the state lock before the rest of the setup and before any dispatch, which
      // may take the same lock.
      auto s = lock_state(app.state);
      s->server_url = standin().server_url();
      // The token and email are set together. When `logged_in` is false the state has neither,
      // which is why `get_auth` answers `null`.
      if (logged_in) {
        s->api_token = test::Standin::kToken;
        s->email = standin::kDefaultEmail;
      }
    }
    app.updater.endpoint = standin().base_url() + "/downloads/latest.json";
    app.model_download.url = standin().base_url() + "/models/absent.bin";
    // The probe always reports true, which is why `sc_running` resolves `true`. One test swaps it
    // to see which thread calls it.
    app.watch.probe = [] { return true; };
    // The one fake microphone is shared by every host the factory makes. Each host lists it as its
    // only device and its default, hence `Fake mic` twice in the devices answer.
    auto mic = std::make_shared<test::FakeDevice>(test::FakeDeviceScript{});
    app.audio_host = [mic] {
      auto host = std::make_shared<test::FakeHost>();
      host->devices = {mic};
      host->default_input = mic;
      return host;
    };
    // With this load error set, `start_listening` rejects with that text instead of loading a
    // model.
    h->load_error = "Failed to load Whisper model";
    return h;
  }

  // Dispatches one call; none when the dispatcher did not take it.
  static std::optional<Answer> call(test::DesktopHarness& h, const std::string& name, json args) {
    auto responder = std::make_shared<test::RecordingResponder>();
    // The `main` field is the same text that open_url refusals quote as their second part.
    if (!dispatch_command(*h.app, CommandCall{"main", name, std::move(args)}, responder)) {
      // A name the dispatcher does not take must leave the responder untouched, not answered with
      // an error.
      EXPECT_FALSE(responder->settled()) << "a call not taken was answered: " << name;
      return std::nullopt;
    }
    auto answer = responder->answer();
    EXPECT_TRUE(answer) << name << " never answered";
    // A missing answer becomes a rejection that matches no case. An empty optional would instead
    // be mistaken for a call that was not taken.
    return answer.value_or(rejected("(no answer)"));
  }

  std::vector<std::string> backend_paths() {
    std::vector<std::string> paths;
    for (const auto& r : standin().requests()) paths.push_back(r["path"].get<std::string>());
    return paths;
  }

  test::TempDir dir_{"oxel-commands"};
  std::optional<test::ScopedEnv> data_, path_;
};

TEST_F(Commands, EveryNameReachesItsCommand) {
  standin().script({{"path", "/downloads/latest.json"},
                    {"body", R"({"version":"0.3.31","url":"http://127.0.0.1:9/p","signature":"s"})"},
                    {"count", 100}});
  // The login record reaches the page as text, its keys in the record's order.
  const std::string record = std::string(R"({"email":")") + standin::kDefaultEmail + R"(","api_token":")" +
                             test::Standin::kToken + R"(","ai_name":null,"pilot_name":null})";
  struct Case {
    const char* name;
    json args;
    bool logged_in;
    Answer expected;
  };
  // Extra keys (`ignored`, `config` on `get_config`, `anything`) are ignored. `get_auth` and
  // `login` appear twice each, to cover logged out against logged in and a right against a wrong
  // password.
  const Case cases[] = {
      {"get_auth", json::object(), false, resolved("null")},
      {"get_auth", json::object(), true, resolved(record)},
      {"login",
       {{"email", standin::kDefaultEmail}, {"password", standin::kDefaultPassword}},
       false,
       resolved(record)},
      {"login",
       {{"email", standin::kDefaultEmail}, {"password", "faux"}},
       false,
       rejected("Email ou mot de passe incorrect")},
      {"logout", json::object(), true, resolved("null")},
      {"get_ai_name", json::object(), false, resolved("null")},
      {"set_ai_name", {{"name", "Nova"}, {"ignored", json::array({1, 2})}}, true, resolved(R"("Nova")")},
      {"get_pilot_name", json::object(), false, resolved("null")},
      {"set_pilot_name", {{"name", "Faucon"}}, true, resolved(R"("Faucon")")},
      {"start_oauth", {{"provider", "discord"}}, false, resolved("null")},
      {"open_url", {{"url", "https://oxel.app/aide"}}, false, resolved("null")},
      {"get_config", {{"config", 1}}, false, resolved(kInitialConfig)},
      {"set_config", {{"config", {{"vad_threshold", 0.5}}}}, false, resolved("null")},
      {"install_update", json::object(), false, resolved("null")},
      {"sc_running", json::object(), false, resolved("true")},
      {"app_version", {{"anything", "at all"}}, false, resolved("\"" + std::string(kAppVersion) + "\"")},
      {"model_ready", json::object(), false, resolved("false")},
      {"download_model", json::object(), false, rejected("Download failed")},
      {"start_listening", json::object(), true, rejected("Failed to load Whisper model")},
      {"stop_listening", json::object(), false, resolved("null")},
      {"is_listening", json::object(), false, resolved("false")},
      {"speak", {{"text", "Bonjour"}}, false, resolved("null")},
      {"trading_query", {{"text", "prix du laranite"}}, true, resolved(R"("Cap au nord")")},
      {"get_audio_devices", json::object(), false,
       resolved(R"({"devices":["Fake mic"],"current":null,"default":"Fake mic","output_default":null})")},
      {"set_audio_device", {{"name", "Fake mic"}}, false, resolved("null")},
  };
  // The set drops repeated names: 25 cases give 23 distinct names. A new command therefore needs
  // both a case and a higher count below.
  std::set<std::string> names;
  for (const auto& c : cases) {
    auto h = harness(c.logged_in);
    // On failure the message shows the name and the arguments as JSON text.
    EXPECT_EQ(call(*h, c.name, c.args), c.expected) << c.name << " " << c.args.dump();
    names.insert(c.name);
  }
  EXPECT_EQ(names.size(), 23u);
}

// What the commands above did, where the answer alone does not show it.
TEST_F(Commands, CommandsActOnTheApplication) {
  // A single harness is used here so each step sees the effects of the ones before it.
  auto h = harness(true);
  // The array form fills the config fields by position, four of them even though `get_config`
  // shows three keys. Nulls leave a field as it was, so `silence_secs` stays 1.2, and the integer
  // 1 reads back as 1.0.
  EXPECT_EQ(call(*h, "set_config", {{"config", json::array({1, nullptr, "de", nullptr})}}), resolved("null"));
  EXPECT_EQ(call(*h, "get_config", json::object()),
            resolved(R"({"vad_threshold":1.0,"silence_secs":1.2,"language":"de"})"));
  // A number the page wrote reaches the state as the float it names.
  EXPECT_EQ(call(*h, "set_config", {{"config", {{"silence_secs", 0.01000281}}}}), resolved("null"));
  // The object form changes only the keys it names. The read-back prints `0.01000281` rather than
  // the longer digits of the float widened to double, so printing uses the shortest text for the
  // f32.
  EXPECT_EQ(call(*h, "get_config", json::object()),
            resolved(R"({"vad_threshold":1.0,"silence_secs":0.01000281,"language":"de"})"));

  // The name need not be among the listed devices: `Micro USB` is stored even though only `Fake
  // mic` exists.
  EXPECT_EQ(call(*h, "set_audio_device", {{"name", "Micro USB"}}), resolved("null"));
  EXPECT_EQ(lock_state(h->state)->input_device, "Micro USB");

  EXPECT_EQ(call(*h, "trading_query", {{"text", "prix du laranite"}}), resolved(R"("Cap au nord")"));
  // `sent()` lists each text the harness passed to the backend, in order.
  EXPECT_EQ(h->sent(), std::vector<std::string>{"prix du laranite"});

  EXPECT_EQ(call(*h, "open_url", {{"url", "https://oxel.app/aide"}}), resolved("null"));
  EXPECT_EQ(call(*h, "start_oauth", {{"provider", "google"}}), resolved("null"));
  // The shell records each opening as `open ` followed by the target, in call order.
  const auto calls = h->shell.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0], "open https://oxel.app/aide");
  // Only the prefix is checked, because the port that follows `port=` is not fixed.
  EXPECT_TRUE(calls[1].starts_with("open " + standin().server_url() + "/auth/google?desktop=1&port="))
      << calls[1];

  EXPECT_EQ(call(*h, "set_ai_name", {{"name", "Nova"}}), resolved(R"("Nova")"));
  // The AI name is kept among the stored secrets under `ai_name`.
  EXPECT_EQ(h->store->secrets["ai_name"], "Nova");
  EXPECT_EQ(call(*h, "logout", json::object()), resolved("null"));
  EXPECT_EQ(call(*h, "get_auth", json::object()), resolved("null"));
  // Logout empties every stored secret, the AI name included, not just the login.
  EXPECT_TRUE(h->store->secrets.empty());
}

// The page's own call to the opener and this command share its scope: the
// opener would run a file or a launcher as readily as it shows a web page.
TEST_F(Commands, OpenUrlStaysWithinTheOpenersScope) {
  auto h = harness(true);
  struct Case {
    const char* url;
    bool opened;
  };
  const Case cases[] = {
      {"https://oxel.app/aide", true},   {"http://127.0.0.1:8787/register", true},
      {"mailto:pilote@oxel.test", true}, {"tel:+33123456789", true},
      {"file:///etc/passwd", false},     {"javascript:alert(1)", false},
      {"smb://serveur/partage", false},  {"/usr/share/applications/xterm.desktop", false},
      {"HTTPS://oxel.app", false},       {"", false},
  };
  std::vector<std::string> expected_calls;
  for (const auto& c : cases) {
    // The expected shell calls are built from the opened cases alone, in table order.
    if (c.opened) expected_calls.push_back(std::string("open ") + c.url);
    EXPECT_EQ(call(*h, "open_url", {{"url", c.url}}),
              c.opened ? resolved("null") : rejected(operation_refused_text("opener:open_url", "main")))
        << c.url;
  }
  // Comparing the whole list shows that no refused URL reached the shell and that the accepted
  // ones kept their order.
  EXPECT_EQ(h->shell.calls(), expected_calls);
}

TEST_F(Commands, RefusedArgumentsStopTheCommand) {
  auto h = harness(true);
  // Every refusal has the form ``invalid args `key` for command `name`: detail``, so these frames
  // are shared by the cases below.
  const std::string name_frame = "invalid args `name` for command `set_ai_name`: ";
  const std::string config_frame = "invalid args `config` for command `set_config`: ";
  struct Case {
    const char* name;
    json args;
    std::string expected;
  };
  // Key lookup is case-sensitive (`Name` counts as missing). Login checks `email` before
  // `password`, so with both wrong only `email` is reported. A short config array reports the four
  // elements the struct needs.
  const Case cases[] = {
      {"set_ai_name", json::object(), name_frame + "command set_ai_name missing required key name"},
      {"set_ai_name", {{"Name", "Nova"}}, name_frame + "command set_ai_name missing required key name"},
      {"set_ai_name", {{"name", 5}}, name_frame + "invalid type: integer `5`, expected a string"},
      {"set_ai_name", {{"name", -5}}, name_frame + "invalid type: integer `-5`, expected a string"},
      {"set_ai_name", {{"name", 1.5}}, name_frame + "invalid type: floating point `1.5`, expected a string"},
      {"set_ai_name", {{"name", true}}, name_frame + "invalid type: boolean `true`, expected a string"},
      {"set_ai_name", {{"name", nullptr}}, name_frame + "invalid type: null, expected a string"},
      {"set_ai_name",
       {{"name", json::array({"Nova"})}},
       name_frame + "invalid type: sequence, expected a string"},
      {"set_ai_name", {{"name", {{"v", "Nova"}}}}, name_frame + "invalid type: map, expected a string"},
      {"set_pilot_name",
       {{"name", false}},
       "invalid args `name` for command `set_pilot_name`: invalid type: boolean `false`, expected a string"},
      {"login",
       {{"password", "p"}},
       "invalid args `email` for command `login`: command login missing required key email"},
      {"login",
       {{"email", "e"}},
       "invalid args `password` for command `login`: command login missing required key password"},
      {"login",
       {{"email", 1}, {"password", 2}},
       "invalid args `email` for command `login`: invalid type: integer `1`, expected a string"},
      {"open_url",
       {{"url", json::array()}},
       "invalid args `url` for command `open_url`: invalid type: sequence, expected a string"},
      {"start_oauth", json::object(),
       "invalid args `provider` for command `start_oauth`: command start_oauth missing required key "
       "provider"},
      {"trading_query",
       {{"text", 7}},
       "invalid args `text` for command `trading_query`: invalid type: integer `7`, expected a string"},
      {"speak",
       {{"text", nullptr}},
       "invalid args `text` for command `speak`: invalid type: null, expected a string"},
      {"set_audio_device", json::object(),
       "invalid args `name` for command `set_audio_device`: command set_audio_device missing required key "
       "name"},
      {"set_config", json::object(), config_frame + "command set_config missing required key config"},
      {"set_config", {{"config", "x"}}, config_frame + R"(invalid type: string "x", expected struct Config)"},
      {"set_config",
       {{"config", json::array({1})}},
       config_frame + "invalid length 1, expected struct Config with 4 elements"},
      {"set_config",
       {{"config", {{"vad_threshold", "haut"}, {"silence_secs", 3}}}},
       config_frame + R"(invalid type: string "haut", expected f32)"},
  };
  // All cases run on one harness, so the checks that follow cover every refusal together.
  for (const auto& c : cases)
    EXPECT_EQ(call(*h, c.name, c.args), rejected(c.expected)) << c.name << " " << c.args.dump();

  // None of them ran.
  EXPECT_TRUE(backend_paths().empty());
  EXPECT_EQ(h->sent(), std::vector<std::string>{});
  EXPECT_TRUE(h->shell.calls().empty());
  // The config still reads as at start, so no refused `set_config` applied part of its argument.
  EXPECT_EQ(call(*h, "get_config", json::object()), resolved(kInitialConfig));
  EXPECT_EQ(lock_state(h->state)->input_device, std::nullopt);
  // No case made the store record a call, neither a read nor a write of a secret.
  EXPECT_EQ(h->store->calls, std::vector<std::string>{});
}

TEST_F(Commands, OtherNamesAreNotTaken) {
  auto h = harness(false);
  // Names must match exactly: a change of case, a space on either side, a missing or extra letter,
  // or a trailing newline each leaves the call untaken.
  for (const char* name : {"Get_auth", "GET_AUTH", "get_auth ", " get_auth", "get_aut", "get_authx", "",
                           "getauth", "app_version\n"}) {
    EXPECT_EQ(call(*h, name, json::object()), std::nullopt) << '"' << name << '"';
  }
  // The explicit length keeps the trailing NUL, which a plain C string would drop, so the match is
  // on the full text.
  EXPECT_EQ(call(*h, std::string("get_auth\0", 9), json::object()), std::nullopt);
  // The name is inserted as given, so a trailing space yields two spaces before `not found`.
  EXPECT_EQ(command_not_found_text("get_auth "), "Command get_auth  not found");
}

TEST_F(Commands, TwoCommandsAnswerBeforeDispatchReturnsTheOthersFromTasks) {
  auto h = harness(false);
  std::thread::id probed_on;
  h->app->watch.probe = [&] {
    probed_on = std::this_thread::get_id();
    return false;
  };
  // These two answer before `dispatch_command` returns, on the calling thread. The probe behind
  // `sc_running` runs there too, as the check after the loop shows.
  for (const char* name : {"sc_running", "app_version"}) {
    auto responder = std::make_shared<test::RecordingResponder>();
    ASSERT_TRUE(dispatch_command(*h->app, CommandCall{"main", name, json::object()}, responder));
    EXPECT_TRUE(responder->settled()) << name;
    EXPECT_EQ(responder->thread(), std::this_thread::get_id()) << name;
  }
  EXPECT_EQ(probed_on, std::this_thread::get_id());

  // These are answered from another thread. `answer()` is relied on to hold the result by the time
  // it is read.
  for (const char* name : {"get_config", "is_listening", "model_ready", "get_auth"}) {
    auto responder = std::make_shared<test::RecordingResponder>();
    ASSERT_TRUE(dispatch_command(*h->app, CommandCall{"main", name, json::object()}, responder));
    ASSERT_TRUE(responder->answer()) << name;
    EXPECT_NE(responder->thread(), std::this_thread::get_id()) << name;
  }
}

TEST_F(Commands, CallsMadeAtOnceEachAnswerWhole) {
  auto h = harness(false);
  std::vector<std::shared_ptr<test::RecordingResponder>> responders;
  // Eight calls are dispatched before any answer is read. Each must get the complete config text,
  // none mixed or lost.
  for (int i = 0; i < 8; ++i) {
    responders.push_back(std::make_shared<test::RecordingResponder>());
    ASSERT_TRUE(
        dispatch_command(*h->app, CommandCall{"main", "get_config", json::object()}, responders.back()));
  }
  for (auto& r : responders) EXPECT_EQ(r->answer(), resolved(kInitialConfig));
}

// A backend request that hangs holds up neither the other commands nor the
// workers: answers come in the order the tasks end.
TEST_F(Commands, BlockingCommandsLeaveTheWorkersFree) {
  // With a single worker, any command that held the worker during a backend wait would keep the
  // fast calls below from running.
  auto h = std::make_unique<test::DesktopHarness>(/*workers=*/1);
  h->hold_backend();
  auto slow = std::make_shared<test::RecordingResponder>();
  ASSERT_TRUE(dispatch_command(*h->app, CommandCall{"main", "trading_query", {{"text", "bonjour"}}}, slow));
  // Waiting for the sent text makes sure the slow task is already inside its held backend call
  // before the fast calls are dispatched.
  ASSERT_TRUE(test::wait_until([&] { return h->sent().size() == 1; }));

  std::vector<std::shared_ptr<test::RecordingResponder>> fast;
  for (int i = 0; i < 2; ++i) {
    fast.push_back(std::make_shared<test::RecordingResponder>());
    ASSERT_TRUE(dispatch_command(*h->app, CommandCall{"main", "get_config", json::object()}, fast.back()));
  }
  for (auto& r : fast) EXPECT_EQ(r->answer(), resolved(kInitialConfig));
  // The fast answers came while the slow one was still open, so answers follow the order in which
  // tasks end, not the order of dispatch.
  EXPECT_FALSE(slow->settled());
  h->release_backend();
  EXPECT_EQ(slow->answer(), resolved(R"("Cap au nord")"));
}

TEST_F(Commands, AFailureInsideACommandStillAnswers) {
  auto h = harness(false);
  // The host factory throws instead of returning, which stands for a failure inside the command's
  // own work.
  h->app->audio_host = []() -> std::shared_ptr<audio::Host> {
    throw std::runtime_error("serveur de son perdu");
  };
  EXPECT_EQ(call(*h, "get_audio_devices", json::object()),
            rejected("Erreur interne de la commande get_audio_devices : serveur de son perdu"));
  // A later command on the same harness still answers, so the failure left the dispatcher working.
  EXPECT_EQ(call(*h, "is_listening", json::object()), resolved("false"));
}

// What the reader hands on: texts unchanged.
TEST(ArgumentReader, HandsOnTheValues) {
  // An empty text, a quote with a newline and accents, and a text with an embedded NUL all come
  // back unchanged, and the extra key is ignored.
  for (const std::string& text : {std::string(), std::string("é\"\n"), std::string("a\0b", 3)})
    EXPECT_EQ(read_text_arg("speak", {{"text", text}, {"other", 1}}, "text").value(), text);
  EXPECT_EQ(
      read_text_arg("set_ai_name", {{"name", 123456789012345678u}}, "name").message(),
      "invalid args `name` for command `set_ai_name`: invalid type: integer `123456789012345678`, expected a "
      "string");
  EXPECT_EQ(
      read_config_arg("set_config", {{"config", json::array({1, 2, 3, 4, 5})}}).message(),
      "invalid args `config` for command `set_config`: invalid length 5, expected fewer elements in array");
}

}  // namespace
}  // namespace oxel
