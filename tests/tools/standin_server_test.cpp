#include "standin/standin_server.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <fstream>

#include "support/standin.h"
#include "support/temp_dir.h"

namespace oxel::standin {
namespace {

using nlohmann::json;

TEST(StandinScript, ParsedWithDefaults) {
  auto s = parse_script(json{{"path", "/api/command"}});
  ASSERT_TRUE(s);
  EXPECT_EQ(s->first, "/api/command");
  EXPECT_EQ(s->second.status, 200);
  EXPECT_EQ(s->second.content_type, "application/json");
  EXPECT_EQ(s->second.count, 1);
  auto b64 = parse_script(json{{"path", "/x"}, {"body_b64", "Y2Fm6Q=="}});
  ASSERT_TRUE(b64);
  EXPECT_EQ(b64->second.body, "caf\xe9");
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
  auto no_text = client.Post("/api/command", beta, R"({"texte":"x"})", "application/json");
  EXPECT_EQ(no_text->status, 422);

  // A script holds for `count` requests to its path, then the normal answer comes back.
  standin.script({{"path", "/api/command"}, {"status", 503}, {"body", "plus tard"}, {"count", 2}});
  for (int i = 0; i < 2; ++i)
    EXPECT_EQ(client.Post("/api/command", beta, "{}", "application/json")->status, 503);
  EXPECT_EQ(client.Post("/api/command", beta, R"({"text":"x"})", "application/json")->status, 200);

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
  EXPECT_EQ(records[0]["server_ts"].get<std::string>().size(), 24u);
  EXPECT_EQ(client.Get("/api/client-logs")->status, 401);

  const json seen = standin.requests();
  EXPECT_EQ(seen[0]["authorized"], true);
  EXPECT_EQ(seen[1]["authorized"], false);
  EXPECT_EQ(seen.dump().find("beta"), std::string::npos);  // tokens are never recorded

  standin.reset();
  EXPECT_TRUE(standin.requests().empty());
  EXPECT_TRUE(json::parse(client.Get("/api/client-logs", beta)->body).empty());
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
  std::ofstream(package, std::ios::binary) << std::string("\0pkg", 4);
  auto feed = client.Get("/downloads/latest.json");
  ASSERT_TRUE(feed);
  EXPECT_EQ(feed->status, 200);
  EXPECT_EQ(feed->body, R"({"version":"1.0.0"})");
  auto bytes = client.Get("/downloads/oxel-1.0.0.bin");
  ASSERT_TRUE(bytes);
  EXPECT_EQ(bytes->body, std::string("\0pkg", 4));
  EXPECT_EQ(bytes->get_header_value("Content-Length"), "4");
  for (const char* other : {"/downloads/other.bin", "/downloads/..%2Flatest.json", "/downloads/"})
    EXPECT_EQ(client.Get(other)->status, 404) << other;
  // Scripts take precedence, as on every service route.
  standin.script({{"path", "/downloads/latest.json"}, {"status", 500}});
  EXPECT_EQ(client.Get("/downloads/latest.json")->status, 500);
}

TEST(StandinServer, BrowserLoginPageRedirectsToTheLoopbackCallback) {
  test::Standin standin;
  httplib::Client client("127.0.0.1", standin.port());
  auto good = client.Get("/api/auth/google?desktop=1&port=40123&state=Ab-_9");
  ASSERT_TRUE(good);
  EXPECT_EQ(good->status, 302);
  // This client hands header values over decoded; the browser-login test reads the wire form.
  EXPECT_EQ(good->get_header_value("Location"),
            "http://127.0.0.1:40123/?token=standin-token&email=pilote+oauth@example.com"
            "&ai_name=\xC3\x89toile du Nord&state=Ab-_9");
  for (const char* bad :
       {"/api/auth/google?port=40123&state=S", "/api/auth/google?desktop=1&state=S",
        "/api/auth/google?desktop=1&port=0&state=S", "/api/auth/google?desktop=1&port=65536&state=S",
        "/api/auth/google?desktop=1&port=4x&state=S", "/api/auth/google?desktop=1&port=40123",
        "/api/auth/google?desktop=1&port=40123&state=a%26token%3Dx",
        "/api/auth/google?desktop=1&port=40123&state=a%2F"}) {
    auto answer = client.Get(bad);
    ASSERT_TRUE(answer) << bad;
    EXPECT_EQ(answer->status, 400) << bad;
  }
}

}  // namespace
}  // namespace oxel::standin
