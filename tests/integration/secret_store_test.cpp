// The credential store over a real Secret Service: a private bus and an
// unlocked gnome-keyring started by the test. A "second program start" is this
// test binary run again as a child process, reading what the first one stored.
#include <gtest/gtest.h>
#include <libsecret/secret.h>
#include <stdlib.h>

#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "app/account.h"
#include "app/login_store.h"
#include "platform/credentials.h"
#include "standin/account_routes.h"
#include "support/keyring.h"
#include "support/standin.h"

namespace oxel {
namespace {

using json = nlohmann::json;

constexpr const char* kChildMode = "OXEL_KEYRING_CHILD";
constexpr const char* kChildOut = "OXEL_KEYRING_CHILD_OUT";
constexpr const char* kChildServer = "OXEL_KEYRING_CHILD_SERVER";

std::string slurp(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

json load_answer() {
  auto record = load_token();
  return record ? json::parse(encode_token_response(*record)) : json(nullptr);
}

// What a second start of the program sees and does: this binary run again with
// OXEL_KEYRING_CHILD set does only this, before any test, and exits.
int run_as_second_start(const std::string& mode) {
  json out;
  if (mode == "load") {
    out = load_answer();
  } else {
    // The store is out of reach: every write says so, the load finds nothing, the program goes on.
    out["save"] = save_token({"a@b.c", "secret-token", "N", "P"}).message();
    out["save_ai_name"] = save_ai_name("N").message();
    out["delete"] = delete_token().message();
    out["load"] = load_answer();
    auto state = make_app_state();
    lock_state(state)->server_url = ::getenv(kChildServer);
    auto login_answer = login(state, standin::kDefaultEmail, standin::kDefaultPassword);
    out["login"] = login_answer.ok() ? "ok" : login_answer.message();
    out["get_auth"] = json::parse(*get_auth(state));
    auto logout_answer = logout(state);
    out["logout"] = logout_answer.ok() ? "ok" : logout_answer.message();
  }
  std::ofstream file(::getenv(kChildOut));
  file << out.dump();
  return file.good() ? 0 : 1;
}

[[maybe_unused]] const int kSecondStart = [] {
  if (const char* mode = ::getenv(kChildMode)) std::exit(run_as_second_start(mode));
  return 0;
}();

class SecretStore : public ::testing::Test {
 public:
  void SetUp() override {
    test::shared_keyring();
    ASSERT_TRUE(delete_token().ok());
  }

  // Runs this binary again as the program's next start; answers what it wrote.
  json second_start(const std::string& mode, std::map<std::string, std::string> env = {}) {
    const auto out = dir.path() / "child.json";
    std::filesystem::remove(out);
    env[kChildMode] = mode;
    env[kChildOut] = out.string();
    std::string output;
    const int status = test::run_command({"/proc/self/exe"}, &output, env, std::chrono::seconds(30));
    EXPECT_EQ(status, 0) << output;
    return json::parse(slurp(out), nullptr, false);
  }

  test::TempDir dir;
  CredentialStore& store = *default_credential_store();
};

TEST_F(SecretStore, SecretsRoundTrip) {
  auto entry = store.entry("OXEL", "api_token");
  ASSERT_TRUE(entry.ok()) << entry.message();
  std::string long_text;
  for (int i = 0; i < 2000; ++i) long_text += "é€😀x";
  for (const std::string& secret : {std::string(""), std::string("abc"), std::string("é€😀"), long_text,
                                    std::string("a\0b", 3), std::string("ligne\nsuivante")}) {
    auto written = store.write(*entry, secret);
    ASSERT_TRUE(written.ok()) << written.message();
    auto back = store.read(*entry);
    ASSERT_TRUE(back.ok()) << back.message();
    EXPECT_EQ(*back, secret);
  }
  ASSERT_TRUE(store.remove(*entry).ok());
  EXPECT_EQ(store.read(*entry).message(), kNoEntryText);
  EXPECT_EQ(store.remove(*entry).message(), kNoEntryText);
}

TEST_F(SecretStore, EntriesAreItemsWithServiceAndKeyAttributes) {
  ASSERT_TRUE(save_token({"a@b.c", "tok", "Nova", ""}).ok());
  // Looked up by the attributes alone, as any other client of the store would.
  static const SecretSchema kByAttributes = {"any.schema",
                                             SECRET_SCHEMA_DONT_MATCH_NAME,
                                             {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                              {"key", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                              {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
                                             0,
                                             nullptr,
                                             nullptr,
                                             nullptr,
                                             nullptr,
                                             nullptr,
                                             nullptr,
                                             nullptr};
  for (const auto& [key, value] : std::map<std::string, std::string>{
           {"api_token", "tok"}, {"email", "a@b.c"}, {"ai_name", "Nova"}, {"pilot_name", ""}}) {
    GError* error = nullptr;
    gchar* found = secret_password_lookup_sync(&kByAttributes, nullptr, &error, "service", "OXEL", "key",
                                               key.c_str(), nullptr);
    ASSERT_EQ(error, nullptr) << error->message;
    ASSERT_NE(found, nullptr) << key;
    EXPECT_EQ(std::string(found), value);
    secret_password_free(found);
  }
  auto other = store.entry("OTHER", "api_token");
  ASSERT_TRUE(other.ok());
  EXPECT_EQ(store.read(*other).message(), kNoEntryText);
}

TEST_F(SecretStore, RefusesWhatItCannotHold) {
  EXPECT_EQ(store.entry("OXEL", "").message(), "Attribute key is invalid: cannot be empty");
  EXPECT_EQ(store.entry("", "k").message(), "Attribute service is invalid: cannot be empty");
  EXPECT_EQ(store.entry("OXEL", "\xFF").message(), "Attribute key is invalid: not a UTF-8 text");
  auto entry = store.entry("OXEL", "email");
  ASSERT_TRUE(entry.ok());
  ASSERT_TRUE(store.write(*entry, "\xFF\xFE").ok());
  EXPECT_EQ(store.read(*entry).message(), kNotUtf8Text);
  // A secret that is not UTF-8 reads as no e-mail; the token still loads.
  ASSERT_TRUE(save_ai_name("").ok());
  auto token = store.entry("OXEL", "api_token");
  ASSERT_TRUE(store.write(*token, "").ok());
  EXPECT_EQ(load_token(), (TokenResponse{"", "", std::nullopt, std::nullopt}));
}

TEST_F(SecretStore, APasswordLoginIsReadBackByASecondStart) {
  test::Standin standin;
  auto state = make_app_state();
  lock_state(state)->server_url = standin.server_url();
  EXPECT_EQ(second_start("load"), nullptr);

  auto answer = login(state, standin::kDefaultEmail, standin::kDefaultPassword);
  ASSERT_TRUE(answer.ok()) << answer.message();
  EXPECT_EQ(second_start("load"), json::parse(*answer));

  ASSERT_TRUE(set_ai_name(state, "Nova").ok());
  ASSERT_TRUE(set_pilot_name(state, "").ok());
  const json named = {{"email", standin::kDefaultEmail},
                      {"api_token", test::Standin::kToken},
                      {"ai_name", "Nova"},
                      {"pilot_name", ""}};
  EXPECT_EQ(second_start("load"), named);

  // A login whose answer has no names keeps the stored ones for the next start.
  standin.script({{"path", "/api/auth/token"}, {"body", R"({"email":"z@y.x","api_token":"t2"})"}});
  ASSERT_TRUE(login(state, "z@y.x", "pw").ok());
  EXPECT_EQ(*get_ai_name(state), nullptr);
  EXPECT_EQ(second_start("load"),
            json({{"email", "z@y.x"}, {"api_token", "t2"}, {"ai_name", "Nova"}, {"pilot_name", ""}}));

  ASSERT_TRUE(logout(state).ok());
  EXPECT_EQ(second_start("load"), nullptr);
}

// No bus at all, or a bus with no Secret Service on it (no keyring running).
TEST_F(SecretStore, AStoreOutOfReachFailsWritesAndTheProgramRunsOnLoggedOut) {
  test::Standin standin;
  test::SessionBus bare_bus;
  const std::pair<const char*, std::string> cases[] = {
      {"no bus", test::unreachable_bus_address(dir)},
      {"no Secret Service on the bus", bare_bus.address()},
  };
  const TokenResponse kept{"pilote@oxel.test", "kept-token", "Nova", ""};
  ASSERT_TRUE(save_token(kept).ok());
  for (const auto& [what, bus] : cases) {
    SCOPED_TRACE(what);
    const json out = second_start("unreachable",
                                  {{"DBUS_SESSION_BUS_ADDRESS", bus}, {kChildServer, standin.server_url()}});
    ASSERT_TRUE(out.is_object()) << out;
    const std::string prefix = "Couldn't access platform secure storage: ";
    // Deleting ignores what cannot be deleted: logout still logs out.
    EXPECT_EQ(out["delete"], "");
    EXPECT_EQ(out["logout"], "ok");
    for (const char* key : {"save", "save_ai_name", "login"}) {
      const std::string text = out[key];
      EXPECT_EQ(text.rfind(prefix, 0), 0u) << key << ": " << text;
      EXPECT_GT(text.size(), prefix.size()) << key;
      EXPECT_EQ(text.find("secret-token"), std::string::npos);
      EXPECT_EQ(text.find(standin::kDefaultPassword), std::string::npos);
    }
    EXPECT_EQ(out["load"], nullptr);
    EXPECT_EQ(out["get_auth"], nullptr);
    // The record stored before is untouched.
    EXPECT_EQ(second_start("load"), json::parse(encode_token_response(kept)));
  }
  ASSERT_TRUE(delete_token().ok());
}

}  // namespace
}  // namespace oxel
