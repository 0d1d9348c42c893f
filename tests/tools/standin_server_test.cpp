#include "standin/standin_server.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <fstream>
#include <initializer_list>

#include "support/process.h"
#include "support/standin.h"
#include "support/temp_dir.h"

namespace oxel::standin {
namespace {

using nlohmann::json;

TEST(StandinScript, ParsedWithDefaults) {
  // Only path is required. Status defaults to 200, the content type to JSON, and count to 1.
  auto s = parse_script(json{{"path", "/api/command"}});
  ASSERT_TRUE(s);
  EXPECT_EQ(s->first, "/api/command");
  EXPECT_EQ(s->second.status, 200);
  EXPECT_EQ(s->second.content_type, "application/json");
  EXPECT_EQ(s->second.count, 1);
  // body_b64 is decoded into body byte for byte, including a byte that is not valid text.
  auto b64 = parse_script(json{{"path", "/x"}, {"body_b64", "Y2Fm6Q=="}});
  ASSERT_TRUE(b64);
  EXPECT_EQ(b64->second.body, "caf\xe9");
  // Each of these is rejected: no path, a non-string path, a string status, count 0, a negative
  // delay, and a value that is not an object.
  for (const json& bad :
       {json{{"status", 500}}, json{{"path", 1}}, json{{"path", "/x"}, {"status", "500"}},
        json{{"path", "/x"}, {"count", 0}}, json{{"path", "/x"}, {"delay_ms", -1}}, json(5)}) {
    EXPECT_FALSE(parse_script(bad)) << bad.dump();
  }
}

TEST(StandinServer, TokensScriptsAndRecords) {
  test::Standin standin({"--token", "alpha", "--token", "beta"});
  httplib::Client client("127.0.0.1", standin.port());
  const httplib::Headers beta = {{"Authorization", "Bearer beta"}};
  auto answer = client.Post("/api/command", beta, R"({"text":"bouclier avant"})", "application/json");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
  // The default token is not known when others are given; the refusal has an empty body.
  auto refused =
      client.Post("/api/command", {{"Authorization", "Bearer standin-token"}}, "{}", "application/json");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 401);
  EXPECT_EQ(refused->body, "");
  // 422 when the body has no "text" key; here the key is misspelt.
  auto no_text = client.Post("/api/command", beta, R"({"texte":"x"})", "application/json");
  EXPECT_EQ(no_text->status, 422);

  // A script holds for `count` requests to its path, then the normal answer comes back.
  standin.script({{"path", "/api/command"}, {"status", 503}, {"body", "plus tard"}, {"count", 2}});
  // These bodies have no "text" at all yet get 503, so a script answers before the body is
  // checked. With count 2, the third request gets the normal answer.
  for (int i = 0; i < 2; ++i)
    EXPECT_EQ(client.Post("/api/command", beta, "{}", "application/json")->status, 503);
  EXPECT_EQ(client.Post("/api/command", beta, R"({"text":"x"})", "application/json")->status, 200);

  // Records are kept in the order posted. They are read below with the other token, so the log is
  // shared between tokens.
  for (const char* text : {"un", "deux", "trois"}) {
    json rec = {{"event", "transcript"}, {"text", text}, {"ts", "2024-05-01T12:34:56+00:00"}};
    EXPECT_EQ(client.Post("/api/client-log", beta, rec.dump(), "application/json")->status, 200);
  }
  EXPECT_EQ(client.Post("/api/client-log", beta, R"({"event":"x"})", "application/json")->status, 422);
  auto logs = client.Get("/api/client-logs", {{"Authorization", "Bearer alpha"}});
  ASSERT_TRUE(logs);
  const json records = json::parse(logs->body);
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0]["text"], "un");
  EXPECT_EQ(records[2]["text"], "trois");
  // The server adds a timestamp of its own to each record, always 24 characters long.
  EXPECT_EQ(records[0]["server_ts"].get<std::string>().size(), 24u);
  EXPECT_EQ(client.Get("/api/client-logs")->status, 401);

  const json seen = standin.requests();
  // seen[0] is the first beta request; seen[1] is the refused request with the default token.
  EXPECT_EQ(seen[0]["authorized"], true);
  EXPECT_EQ(seen[1]["authorized"], false);
  EXPECT_EQ(seen.dump().find("beta"), std::string::npos);  // tokens are never recorded

  // reset() clears both the request log and the client-log records.
  standin.reset();
  EXPECT_TRUE(standin.requests().empty());
  EXPECT_TRUE(json::parse(client.Get("/api/client-logs", beta)->body).empty());
}

// A second stand-in on the port of the first is refused and says why, and the
// first keeps every request: two servers sharing one port have the kernel split
// the connections between them.
TEST(StandinServer, PortInUseIsRefused) {
  test::Standin first;
  const std::string port = std::to_string(first.port());
  std::string output;
  // Exit code 1 means it could not listen, as against 2 for a bad argument in the next test.
  EXPECT_EQ(test::run_command({test::Standin::program(), "--port", port}, &output, {}, std::chrono::seconds(30)), 1)
      << output;
  EXPECT_NE(output.find("oxel_standin: cannot listen on 127.0.0.1:" + port +
                        ": the port is already in use (another stand-in, or another program, listens on it)"),
            std::string::npos)
      << output;

  const httplib::Headers bearer = {{"Authorization", std::string("Bearer ") + test::Standin::kToken}};
  for (int i = 0; i < 16; ++i) {
    httplib::Client client("127.0.0.1", first.port());  // a new connection each time
    auto answer = client.Post("/api/command", bearer, R"({"text":"scan"})", "application/json");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);
  }
  EXPECT_EQ(first.requests().size(), 16u);
}

// A port the socket layer would wrap round (99999 is 34463 to it) or no number
// at all is refused before anything listens.
TEST(StandinServer, PortArgumentIsAPortNumber) {
  for (const char* port : {"99999", "65536", "-1", "8787x", "", "huit"}) {
    SCOPED_TRACE(port);
    std::string output;
    // Exit code 2 and the exact message; "8787x" shows that trailing characters are refused, not
    // ignored.
    EXPECT_EQ(test::run_command({test::Standin::program(), "--port", port}, &output, {}, std::chrono::seconds(30)),
              2);
    EXPECT_EQ(output, std::string("oxel_standin: --port takes a port number from 0 to 65535, not: ") + port + "\n");
  }
}

TEST(StandinServer, UpdateFeedFromFiles) {
  test::TempDir dir("oxel-feed");
  const auto manifest = dir.path() / "latest.json";
  const auto package = dir.path() / "oxel-1.0.0.bin";
  test::Standin standin({"--update-manifest", manifest.string(), "--update-package", package.string()});
  httplib::Client client("127.0.0.1", standin.port());
  // Files are read at each request: absent, then present.
  EXPECT_EQ(client.Get("/downloads/latest.json")->status, 404);
  EXPECT_EQ(client.Get("/downloads/oxel-1.0.0.bin")->status, 404);
  std::ofstream(manifest) << R"({"version":"1.0.0"})";
  // The length-taking constructor keeps the leading zero byte, where a C-string literal would
  // stop. The Content-Length of 4 confirms the whole binary body arrived.
  std::ofstream(package, std::ios::binary) << std::string("\0pkg", 4);
  auto feed = client.Get("/downloads/latest.json");
  ASSERT_TRUE(feed);
  EXPECT_EQ(feed->status, 200);
  EXPECT_EQ(feed->body, R"({"version":"1.0.0"})");
  auto bytes = client.Get("/downloads/oxel-1.0.0.bin");
  ASSERT_TRUE(bytes);
  EXPECT_EQ(bytes->body, std::string("\0pkg", 4));
  EXPECT_EQ(bytes->get_header_value("Content-Length"), "4");
  // Only the configured package name is served; an encoded "../" and the bare folder both get 404.
  for (const char* other : {"/downloads/other.bin", "/downloads/..%2Flatest.json", "/downloads/"})
    EXPECT_EQ(client.Get(other)->status, 404) << other;
  // Scripts take precedence, as on every service route.
  standin.script({{"path", "/downloads/latest.json"}, {"status", 500}});
  EXPECT_EQ(client.Get("/downloads/latest.json")->status, 500);
}

TEST(StandinServer, BrowserLoginPageRedirectsToTheLoopbackCallback) {
  test::Standin standin;
  httplib::Client client("127.0.0.1", standin.port());
  // The desktop's state is not sent back, as the real backend does not.
  for (const char* good :
       {"/api/auth/google?desktop=1&port=40123&state=Ab-_9", "/api/auth/google?desktop=1&port=40123"}) {
    auto answer = client.Get(good);
    ASSERT_TRUE(answer) << good;
    EXPECT_EQ(answer->status, 302) << good;
    // This client hands header values over decoded; the browser-login test reads the wire form.
    EXPECT_EQ(answer->get_header_value("Location"),
              "http://127.0.0.1:40123/?token=standin-token&email=pilote+oauth@example.com"
              "&ai_name=\xC3\x89toile du Nord")
        << good;
  }
  // 400 for a missing desktop flag, a missing port, port 0, port 65536 and a non-numeric port.
  // Port 0 is refused here although --port accepts it.
  for (const char* bad :
       {"/api/auth/google?port=40123&state=S", "/api/auth/google?desktop=1&state=S",
        "/api/auth/google?desktop=1&port=0&state=S", "/api/auth/google?desktop=1&port=65536&state=S",
        "/api/auth/google?desktop=1&port=4x&state=S"}) {
    auto answer = client.Get(bad);
    ASSERT_TRUE(answer) << bad;
    EXPECT_EQ(answer->status, 400) << bad;
  }
}

TEST(StandinCors, PageOriginsAllowed) {
  struct Case {
    const char* origin;
    bool allowed;
  };
  for (const Case& c : std::initializer_list<Case>{{"oxel://localhost", true},
                                                   {"http://127.0.0.1:41234", true},
                                                   {"http://localhost:5173", true},
                                                   {"http://[::1]:8080", true},
                                                   {"http://127.0.0.1", true},
                                                   {"", false},
                                                   {"null", false},
                                                   {"oxel://", false},
                                                   {"oxel://localhost.evil", false},
                                                   {"https://127.0.0.1:41234", false},
                                                   {"http://127.0.0.1.evil.example", false},
                                                   {"http://127.0.0.1:", false},
                                                   {"http://127.0.0.1:80x", false},
                                                   {"http://127.0.0.1:123456", false},
                                                   {"http://localhost@evil.example", false},
                                                   {"https://api.oxel.app", false}}) {
    EXPECT_EQ(cors_origin_allowed(c.origin), c.allowed) << c.origin;
  }
}

// What a web view does before and for the diagnostic read of a page on
// another origin: the preflight for the Authorization header, then the read.
TEST(StandinCors, DiagnosticReadFromThePage) {
  test::Standin standin;
  httplib::Client client("127.0.0.1", standin.port());
  const json rec = {{"event", "transcript"}, {"text", "bouclier"}, {"ts", "2024-05-01T12:34:56+00:00"}};
  const httplib::Headers bearer = {{"Authorization", "Bearer standin-token"}};
  ASSERT_EQ(client.Post("/api/client-log", bearer, rec.dump(), "application/json")->status, 200);

  // The preflight asks for "authorization" in lower case, and the grant names "Authorization".
  // Vary: Origin is sent because the answer depends on the Origin header.
  const httplib::Headers preflight = {{"Origin", "oxel://localhost"},
                                      {"Access-Control-Request-Method", "GET"},
                                      {"Access-Control-Request-Headers", "authorization"}};
  auto allowed = client.Options("/api/client-logs", preflight);
  ASSERT_TRUE(allowed);
  EXPECT_EQ(allowed->status, 204);
  EXPECT_EQ(allowed->get_header_value("Access-Control-Allow-Origin"), "oxel://localhost");
  EXPECT_EQ(allowed->get_header_value("Access-Control-Allow-Methods"), "GET");
  EXPECT_EQ(allowed->get_header_value("Access-Control-Allow-Headers"), "Authorization");
  EXPECT_EQ(allowed->get_header_value("Vary"), "Origin");

  // The read echoes the origin; the answer is the records themselves.
  httplib::Headers read = bearer;
  // This allowed origin differs from the preflight's; the read echoes its own origin, not a fixed
  // one.
  read.emplace("Origin", "http://127.0.0.1:41234");
  auto logs = client.Get("/api/client-logs", read);
  ASSERT_TRUE(logs);
  EXPECT_EQ(logs->status, 200);
  EXPECT_EQ(logs->get_header_value("Access-Control-Allow-Origin"), "http://127.0.0.1:41234");
  EXPECT_EQ(json::parse(logs->body)[0]["text"], "bouclier");

  // Refusals and scripted failures carry the header too, so the page sees their status.
  auto refused = client.Get("/api/client-logs", {{"Origin", "oxel://localhost"}});
  EXPECT_EQ(refused->status, 401);
  EXPECT_EQ(refused->get_header_value("Access-Control-Allow-Origin"), "oxel://localhost");
  // No count is given, so the default of 1 applies and only the next request fails.
  standin.script({{"path", "/api/client-logs"}, {"status", 500}, {"body", "panne"}});
  auto failing = client.Get("/api/client-logs", read);
  EXPECT_EQ(failing->status, 500);
  EXPECT_EQ(failing->get_header_value("Access-Control-Allow-Origin"), "http://127.0.0.1:41234");

  // Another origin is told nothing: no preflight grant, no header on the read.
  const httplib::Headers foreign = {{"Origin", "https://evil.example"},
                                    {"Access-Control-Request-Method", "GET"}};
  auto denied = client.Options("/api/client-logs", foreign);
  EXPECT_EQ(denied->status, 403);
  EXPECT_FALSE(denied->has_header("Access-Control-Allow-Origin"));
  httplib::Headers foreign_read = bearer;
  foreign_read.emplace("Origin", "https://evil.example");
  auto unread = client.Get("/api/client-logs", foreign_read);
  // The read itself still succeeds; only the CORS header is left out, and without it a browser
  // keeps the body from the page.
  EXPECT_EQ(unread->status, 200);
  EXPECT_FALSE(unread->has_header("Access-Control-Allow-Origin"));

  // The preflight is recorded with what it asked for.
  const json seen = standin.requests();
  // The first OPTIONS in the log is the allowed preflight, since it was made before the foreign
  // one.
  const auto first_options =
      std::find_if(seen.begin(), seen.end(), [](const json& r) { return r["method"] == "OPTIONS"; });
  ASSERT_NE(first_options, seen.end());
  EXPECT_EQ((*first_options)["headers"]["Access-Control-Request-Headers"], "authorization");
  EXPECT_EQ((*first_options)["headers"]["Origin"], "oxel://localhost");
}

}  // namespace
}  // namespace oxel::standin
