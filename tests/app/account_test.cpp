/*
 * Tests the account commands (login, set_ai_name, set_pilot_name, logout) and the readers
 * get_auth, get_ai_name and get_pilot_name. They run against the server StandinSuite starts and an
 * in-memory credential store. Each test scripts the server's next answer with script(), runs a
 * command, and then compares four things: the returned text or error, the shared app state, the
 * store's secrets and the requests the server recorded. Failures must leave the record that
 * hold_old_record set, compared through held() and kOld. A last fixture test reads the debug log
 * to check that no password or token appears there.
 */
#include "app/account.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "pipeline/token_response.h"
#include "standin/account_routes.h"
#include "support/memory_credentials.h"
#include "support/standin.h"

namespace oxel {
namespace {

using json = nlohmann::json;
using test::MemoryCredentials;

constexpr const char* kEmail = standin::kDefaultEmail;
constexpr const char* kPassword = standin::kDefaultPassword;
// A complete account answer, used wherever a well-formed body is needed.
const std::string kRecordBody = R"({"email":"x@y.z","api_token":"tok-299","ai_name":"Nova"})";
// A valid answer of 1.5 MiB: over the bound of what an account answer may weigh.
const std::string kLongJson = R"({"email":"x@y.z","api_token":"t","ai_name":"Stella","pad":")" +
                              std::string(3u << 19, 'p') + "\"}";
// Expected after "Erreur : " when an error body is too long. It starts in lower case, unlike the
// success-path text.
const std::string kTooLong = "réponse du serveur trop longue (plus de 1 Mo)";

class Account : public test::StandinSuite {
 public:
  // Runs the suite's own SetUp, then points the fresh state at the server so every command in the
  // test reaches it.
  void SetUp() override {
    StandinSuite::SetUp();
    lock_state(state)->server_url = standin().server_url();
  }
  // A record held before the command, to see that a failure leaves it.
  void hold_old_record() {
    auto s = lock_state(state);
    s->api_token = "old-token";
    s->email = "old@b.c";
    s->ai_name = "Old";
    s->pilot_name = "Prev";
  }
  TokenResponse held() {
    auto s = lock_state(state);
    return {s->email.value_or("<none>"), s->api_token.value_or("<none>"), s->ai_name, s->pilot_name};
  }
  // The cases that set `drop` expect no body text to reach the client.
  void script(int status, const std::string& body, const char* path = "/api/auth/token", bool drop = false) {
    standin().script({{"path", path}, {"status", status}, {"body", body}, {"drop", drop}});
  }

  // gtest builds a new fixture for each test, so every test starts from a fresh state and an empty
  // store.
  AppStateHandle state = make_app_state();
  MemoryCredentials store;
};

// The record that hold_old_record writes, as held() reads it back.
const TokenResponse kOld{"old@b.c", "old-token", "Old", "Prev"};

// The command's error; none when it succeeded.
template <typename T>
std::optional<Error> failure(const Result<T>& result) {
  // Lets commands with different result types be compared through their Error alone.
  if (result.ok()) return std::nullopt;
  return result.error();
}

TEST_F(Account, LoginWithTheTestAccountStoresThenFillsTheState) {
  hold_old_record();
  auto answer = login(state, store, kEmail, kPassword);
  ASSERT_TRUE(answer.ok()) << answer.message();
  // The scripted account has no names, so both come back as JSON null.
  const std::string expected = std::string(R"({"email":")") + kEmail + R"(","api_token":")" +
                               test::Standin::kToken + R"(","ai_name":null,"pilot_name":null})";
  EXPECT_EQ(*answer, expected);
  // Names the answer lacks replace the old ones with none; the store keeps its old names.
  EXPECT_EQ(held(), (TokenResponse{kEmail, test::Standin::kToken, std::nullopt, std::nullopt}));
  EXPECT_EQ(store.secrets["api_token"], test::Standin::kToken);
  EXPECT_EQ(store.secrets["email"], kEmail);
  EXPECT_EQ(*get_auth(state), expected);
  // A login leaves listening off.
  EXPECT_FALSE(lock_state(state)->listening);

  const auto sent = standin().requests().back();
  EXPECT_EQ(sent["method"], "POST");
  EXPECT_EQ(sent["path"], "/api/auth/token");
  EXPECT_EQ(sent["body"], std::string(R"({"email":")") + kEmail + R"(","password":")" + kPassword + "\"}");
  EXPECT_EQ(sent["headers"]["Content-Type"], "application/json");
  // Login sends no bearer header at all.
  EXPECT_FALSE(sent["bearer"]);
}

TEST_F(Account, LoginFailuresLeaveStateAndStoreAlone) {
  struct Case {
    int status;
    std::string body;
    bool drop;
    std::string text;
  };
  // Only 2xx counts as success: 300 and 302 fail like 500, and 499 gets the unknown-status text. A
  // 200 still fails in six cases: ai_name is not a string or null, a key repeats, api_token is
  // missing, the body is not JSON, the body is dropped, or three extra bytes come before the
  // record.
  const Case cases[] = {
      {401, kRecordBody, false, "Email ou mot de passe incorrect"},
      {500, "boom", false, "Erreur serveur (500 Internal Server Error)"},
      {300, kRecordBody, false, "Erreur serveur (300 Multiple Choices)"},
      {302, "", false, "Erreur serveur (302 Found)"},
      {499, "", false, "Erreur serveur (499 <unknown status code>)"},
      {200, R"({"email":"a","api_token":"t","ai_name":3})", false, "error decoding response body"},
      {200, R"({"email":"a","email":"b","api_token":"t"})", false, "error decoding response body"},
      {200, R"({"email":"a"})", false, "error decoding response body"},
      {200, "pas du json", false, "error decoding response body"},
      {200, kRecordBody, true, "error decoding response body"},
      {200, "\xEF\xBB\xBF" + kRecordBody, false, "error decoding response body"},
      {200, kLongJson, false, "Réponse du serveur trop longue (plus de 1 Mo)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.body.substr(0, 60));
    // Re-held every round, so any change a failing command made would show in that round.
    hold_old_record();
    script(c.status, c.body, "/api/auth/token", c.drop);
    auto answer = login(state, store, kEmail, kPassword);
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.message(), c.text);
    EXPECT_EQ(held(), kOld);
    // The store starts empty and must stay so, because the record is stored only after a good
    // answer.
    EXPECT_TRUE(store.secrets.empty());
  }
}

TEST_F(Account, LoginEdgeAnswers) {
  // 299 is still within 2xx, so it succeeds.
  script(299, kRecordBody);
  auto answer = login(state, store, "", "");  // sent as given, empty too
  ASSERT_TRUE(answer.ok()) << answer.message();
  EXPECT_EQ(*answer, R"({"email":"x@y.z","api_token":"tok-299","ai_name":"Nova","pilot_name":null})");
  EXPECT_EQ(standin().requests().back()["body"], R"({"email":"","password":""})");
  EXPECT_EQ(store.secrets["ai_name"], "Nova");

  // Unknown keys such as extra are ignored, and a null ai_name clears the state's name.
  script(200, R"({"email":"a","api_token":"t","ai_name":null,"extra":12})");
  ASSERT_TRUE(login(state, store, kEmail, kPassword).ok());
  EXPECT_EQ(held(), (TokenResponse{"a", "t", std::nullopt, std::nullopt}));
  EXPECT_EQ(store.secrets["ai_name"], "Nova");  // absent names leave their entry

  // After the successful logins, a wrong password still gets the 401 text.
  auto wrong = login(state, store, kEmail, "mauvais");
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.message(), "Email ou mot de passe incorrect");
}

TEST_F(Account, UnreachableBackendGivesTheClientText) {
  // Nothing is expected to listen on loopback port 1, so each command fails while sending.
  lock_state(state)->server_url = "http://127.0.0.1:1/api";
  hold_old_record();
  // The unary + turns each captureless lambda into a function pointer, so the braced list has a
  // single element type to loop over.
  for (auto* command : {+[](Account* t) { return failure(login(t->state, t->store, kEmail, kPassword)); },
                        +[](Account* t) { return failure(set_ai_name(t->state, t->store, "N")); },
                        +[](Account* t) { return failure(set_pilot_name(t->state, t->store, "N")); }}) {
    const auto error = command(this);
    ASSERT_TRUE(error);
    // rfind(prefix, 0) == 0 checks that the message starts with the URL of an auth route.
    EXPECT_EQ(error->message.rfind("error sending request for url (http://127.0.0.1:1/api/auth/", 0), 0u)
        << error->message;
  }
  EXPECT_EQ(held(), kOld);
}

TEST_F(Account, StoreFailuresFailTheCommandAndLeaveTheState) {
  hold_old_record();
  store.unwritable = {"email"};
  auto r = login(state, store, kEmail, kPassword);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.message(), MemoryCredentials::kWriteText);
  // With email unwritable, the failure comes after api_token was written. The store is therefore
  // written before the state, and a failure partway keeps the earlier secrets.
  EXPECT_EQ(store.secrets.count("api_token"), 1u);  // written before the failure, stays
  EXPECT_EQ(held(), kOld);

  store.unwritable = {"ai_name", "pilot_name"};
  // A token the server issued, so the renames reach the store write, which is the step that fails.
  // Neither name in the state changes.
  lock_state(state)->api_token = test::Standin::kToken;
  EXPECT_EQ(set_ai_name(state, store, "N").message(), MemoryCredentials::kWriteText);
  EXPECT_EQ(set_pilot_name(state, store, "N").message(), MemoryCredentials::kWriteText);
  EXPECT_EQ(held(), (TokenResponse{"old@b.c", test::Standin::kToken, "Old", "Prev"}));
}

TEST_F(Account, RenamesStoreThenSetTheFinalName) {
  hold_old_record();
  // Gives the rename requests a token the server accepts.
  lock_state(state)->api_token = test::Standin::kToken;
  auto ai = set_ai_name(state, store, "Nova");
  ASSERT_TRUE(ai.ok()) << ai.message();
  EXPECT_EQ(*ai, "Nova");
  auto pilot = set_pilot_name(state, store, "Kit");
  ASSERT_TRUE(pilot.ok()) << pilot.message();
  EXPECT_EQ(*pilot, "Kit");
  EXPECT_EQ(store.secrets["ai_name"], "Nova");
  EXPECT_EQ(store.secrets["pilot_name"], "Kit");
  EXPECT_EQ(*get_ai_name(state), "Nova");
  EXPECT_EQ(*get_pilot_name(state), "Kit");
  const auto sent = standin().requests();
  EXPECT_EQ(sent[0]["method"], "PUT");
  EXPECT_EQ(sent[0]["path"], "/api/auth/ai-name");
  EXPECT_EQ(sent[0]["body"], R"({"name":"Nova"})");
  EXPECT_TRUE(sent[0]["authorized"]);
  EXPECT_EQ(sent[1]["path"], "/api/auth/pilot-name");
  // The stand-in's account keeps the names for the next login.
  auto again = login(state, store, kEmail, kPassword);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(json::parse(*again)["ai_name"], "Nova");
  EXPECT_EQ(json::parse(*again)["pilot_name"], "Kit");
}

TEST_F(Account, RenameAnswersTable) {
  struct Case {
    bool pilot;
    std::string sent;
    int status;
    std::string body;
    bool drop;
    std::optional<std::string> final_name;  // none: fails with `text`
    std::string text;
  };
  // For the ai name, a string ai_name in an object body replaces the sent name. An empty object, a
  // non-string value, an array or a bare string keep the sent name, and 201 and 299 succeed like
  // 200. Whitespace around the JSON is accepted, but leading extra bytes are not. A non-2xx status
  // fails with "Erreur : " followed by the body, replaced by kTooLong past 1 MiB.
  const Case cases[] = {
      {false, "Nova", 200, "{}", false, "Nova", ""},
      {true, "Kit", 200, "{}", false, "", ""},
      {true, "", 200, R"({"pilot_name":""})", false, "", ""},
      {false, "Nova", 200, R"({"ai_name":"Stella"})", false, "Stella", ""},
      {false, "Nova", 200, R"({"ai_name":5})", false, "Nova", ""},
      {true, "Kit", 200, R"({"pilot_name":null})", false, "", ""},
      {false, "Nova", 201, R"(["ai_name"])", false, "Nova", ""},
      {true, "Kit", 299, R"("Kat")", false, "", ""},
      {false, "Nova", 200, "pas du json", false, std::nullopt, "error decoding response body"},
      {true, "Kit", 200, "", false, std::nullopt, "error decoding response body"},
      {false, "Nova", 404, "nope", false, std::nullopt, "Erreur : nope"},
      {true, "Kit", 500, "en panne", false, std::nullopt, "Erreur : en panne"},
      {false, "Nova", 404, "nope nope nope", true, std::nullopt, "Erreur : "},
      {false, "Nova", 200, " \r\n{\"ai_name\":\"Stella\"}\t\n", false, "Stella", ""},
      {false, "Nova", 200, "\xEF\xBB\xBF{\"ai_name\":\"Stella\"}", false, std::nullopt,
       "error decoding response body"},
      {false, "Nova", 200, kLongJson, false, std::nullopt, "Réponse du serveur trop longue (plus de 1 Mo)"},
      {true, "Kit", 422, std::string(3u << 19, 'x'), false, std::nullopt, "Erreur : " + kTooLong},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.substr(0, 60) + " " + std::to_string(c.status));
    hold_old_record();
    // Cleared every round so that a failure can be checked as writing nothing.
    store.secrets.clear();
    script(c.status, c.body, c.pilot ? "/api/auth/pilot-name" : "/api/auth/ai-name", c.drop);
    auto r = c.pilot ? set_pilot_name(state, store, c.sent) : set_ai_name(state, store, c.sent);
    // Read after the command, from the field of the side being renamed.
    const auto name = c.pilot ? lock_state(state)->pilot_name : lock_state(state)->ai_name;
    if (c.final_name) {
      ASSERT_TRUE(r.ok()) << r.message();
      EXPECT_EQ(*r, *c.final_name);
      EXPECT_EQ(name, c.final_name);
      EXPECT_EQ(store.secrets[c.pilot ? "pilot_name" : "ai_name"], *c.final_name);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.message(), c.text);
      // A failure keeps the name hold_old_record set.
      EXPECT_EQ(name, c.pilot ? "Prev" : "Old");
      EXPECT_TRUE(store.secrets.empty());
    }
  }
}

TEST_F(Account, RenameWhileLoggedOutSendsAnEmptyBearer) {
  // No login has happened, so no token is held.
  auto r = set_ai_name(state, store, "Nova");
  ASSERT_FALSE(r.ok());  // the stand-in refuses it
  EXPECT_EQ(r.message().rfind("Erreur : ", 0), 0u);
  const auto sent = standin().requests().back();
  // The bearer header is still sent, but the server does not accept it.
  EXPECT_TRUE(sent["bearer"]);
  EXPECT_FALSE(sent["authorized"]);
  EXPECT_EQ(lock_state(state)->ai_name, std::nullopt);
}

TEST_F(Account, ReadersBeforeAnyLoginAnswerNull) {
  // get_auth answers JSON text, so a missing record is the text null, while the name readers
  // answer a JSON null.
  EXPECT_EQ(*get_auth(state), "null");
  EXPECT_EQ(*get_ai_name(state), nullptr);
  EXPECT_EQ(*get_pilot_name(state), nullptr);
  // An empty callsign is a text, not null; a missing e-mail reads as empty.
  {
    auto s = lock_state(state);
    s->api_token = "t";
    s->pilot_name = "";
  }
  EXPECT_EQ(*get_pilot_name(state), "");
  // With a token held, the record is shown: the absent email as "" and the absent ai_name as null.
  EXPECT_EQ(*get_auth(state), R"({"email":"","api_token":"t","ai_name":null,"pilot_name":""})");
}

TEST_F(Account, LogoutDeletesThenClearsRecordAndListening) {
  ASSERT_TRUE(login(state, store, kEmail, kPassword).ok());
  // Taken before logout so the test can see the stop request that logout makes.
  std::stop_token capture;
  {
    auto s = lock_state(state);
    s->listening = true;
    s->server_url = "http://keep.example/api";
    capture = s->listening_stop.get_token();
  }
  auto r = logout(state, store);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, nullptr);
  EXPECT_TRUE(store.secrets.empty());
  EXPECT_EQ(*get_auth(state), "null");
  EXPECT_FALSE(lock_state(state)->listening);
  // logout requests a stop on listening_stop, so anything holding a token from it can see the
  // request.
  EXPECT_TRUE(capture.stop_requested());
  // The server URL is not part of the record and survives logout.
  EXPECT_EQ(lock_state(state)->server_url, "http://keep.example/api");

  MemoryCredentials empty;
  // Logging out with nothing stored still succeeds.
  EXPECT_TRUE(logout(state, empty).ok());
}

TEST_F(Account, LogoutStopsWhereAnEntryCannotBeAddressed) {
  hold_old_record();
  lock_state(state)->listening = true;
  store.secrets = {{"api_token", "t"}, {"email", "e"}, {"ai_name", "N"}};
  store.unaddressable = {"email"};
  auto r = logout(state, store);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.message(), MemoryCredentials::kAddressText);
  // api_token is gone while email and ai_name remain. So api_token is deleted before email, and
  // deletion stops at the first entry that fails.
  EXPECT_EQ(store.secrets, (std::map<std::string, std::string>{{"email", "e"}, {"ai_name", "N"}}));
  EXPECT_EQ(held(), kOld);
  // The state and the listening flag change only once every entry has been deleted.
  EXPECT_TRUE(lock_state(state)->listening);
}

TEST_F(Account, SecretsNeverInErrorsOrTheDebugLog) {
  test::TempDir tmp;
  // The debug log is written under this directory, so the test reads only its own log.
  tmp.set_as_tmpdir();
  std::vector<Error> errors;
  auto keep = [&](const auto& r) {
    if (auto error = failure(r)) errors.push_back(*error);
  };
  const std::string secret_password = "pw-Secret-4242";
  // The eight failures, in order: a wrong password, a 500 whose body holds the token, a dropped
  // answer, an unwritable email, a refused rename, a dropped rename, then a login and a rename
  // with no server.
  keep(login(state, store, kEmail, secret_password));
  script(500, std::string("{\"api_token\":\"") + test::Standin::kToken + "\"}");
  keep(login(state, store, kEmail, kPassword));
  script(200, kRecordBody, "/api/auth/token", true);
  keep(login(state, store, kEmail, kPassword));
  store.unwritable = {"email"};
  keep(login(state, store, kEmail, kPassword));
  store.unwritable.clear();
  // A successful login, so the renames that follow carry the token.
  ASSERT_TRUE(login(state, store, kEmail, kPassword).ok());
  script(404, "nope", "/api/auth/ai-name");
  keep(set_ai_name(state, store, "N"));
  script(200, "{", "/api/auth/pilot-name", true);
  keep(set_pilot_name(state, store, "N"));
  lock_state(state)->server_url = "http://127.0.0.1:1/api";
  keep(login(state, store, kEmail, secret_password));
  keep(set_ai_name(state, store, "N"));
  // Every keep() call above must have failed; the one successful login is not counted.
  ASSERT_EQ(errors.size(), 8u);

  std::string log;
  std::ifstream in(tmp.path() / "oxel_debug.txt");
  std::stringstream ss;
  ss << in.rdbuf();
  log = ss.str();
  for (const std::string& secret :
       {secret_password, std::string(kPassword), std::string(test::Standin::kToken)}) {
    for (const auto& e : errors) {
      EXPECT_EQ(e.message.find(secret), std::string::npos) << e.message;
      EXPECT_EQ(e.cause.find(secret), std::string::npos) << e.cause;
    }
    EXPECT_EQ(log.find(secret), std::string::npos);
  }
}

}  // namespace
}  // namespace oxel

namespace oxel {
namespace {

TEST(StandinAccount, TakesItsAccountFromTheOptions) {
  // The options replace the default account. The password holds a space and non-ASCII bytes, to
  // show it is taken whole.
  test::Standin standin({"--email", "autre@oxel.test", "--password", "p w \xC3\xA9"});
  auto state = make_app_state();
  lock_state(state)->server_url = standin.server_url();
  test::MemoryCredentials store;
  // The default account no longer logs in.
  EXPECT_EQ(login(state, store, standin::kDefaultEmail, standin::kDefaultPassword).message(),
            "Email ou mot de passe incorrect");
  auto answer = login(state, store, "autre@oxel.test", "p w \xC3\xA9");
  ASSERT_TRUE(answer.ok()) << answer.message();
  EXPECT_EQ(json::parse(*answer)["email"], "autre@oxel.test");
}

}  // namespace
}  // namespace oxel
