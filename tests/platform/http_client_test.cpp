#include "platform/http_client.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include "support/loopback_server.h"

namespace oxel {
namespace {

using namespace std::chrono_literals;

using test::LoopbackServer;

TEST(HttpClient, PostSendsBodyAndHeadersAndReadsAnswer) {
  LoopbackServer srv;
  std::string seen_auth, seen_type, seen_body;
  bool had_auth = false;
  srv.server().Post("/api/command", [&](const httplib::Request& req, httplib::Response& res) {
    had_auth = req.has_header("Authorization");
    seen_auth = req.get_header_value("Authorization");
    seen_type = req.get_header_value("Content-Type");
    seen_body = req.body;
    res.status = 201;
    res.set_header("X-Extra", "yes");
    res.set_content("{\"ok\":true}", "application/json");
  });
  HttpRequest req;
  req.method = "POST";
  req.url = srv.url("/api/command");
  req.headers = {{"Authorization", "Bearer "}, {"Content-Type", "application/json"}};
  req.body = R"({"text":"bonjour"})";
  auto r = http_request(req);
  ASSERT_TRUE(r) << r.message();
  EXPECT_EQ(r->status, 201);
  EXPECT_EQ(r->body, "{\"ok\":true}");
  EXPECT_TRUE(r->body_complete);
  EXPECT_EQ(r->header("x-extra"), "yes");
  EXPECT_TRUE(had_auth);
  EXPECT_EQ(seen_auth, "Bearer");  // the server trims the trailing blank of "Bearer "
  EXPECT_EQ(seen_type, "application/json");
  EXPECT_EQ(seen_body, R"({"text":"bonjour"})");
}

TEST(HttpClient, RequestsThatCannotBeBuilt) {
  const char* urls[] = {"", "not a url", "ftp://127.0.0.1/x", "file:///etc/passwd", "http://"};
  for (const char* url : urls) {
    HttpRequest req;
    req.url = url;
    auto r = http_request(req);
    ASSERT_FALSE(r) << url;
    EXPECT_EQ(r.message(), "builder error") << url;
  }
  HttpRequest req;
  req.url = "http://127.0.0.1:1/x";
  req.headers = {{"Authorization", "Bearer a\r\nX-Injected: 1"}};
  auto r = http_request(req);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.message(), "builder error");
}

TEST(HttpClient, ConnectionRefusedNamesTheUrl) {
  test::RefusingPort refusing;
  ASSERT_NE(refusing.port(), 0);
  HttpRequest req;
  req.url = refusing.url("/api/command");
  req.timeout = 5s;
  auto r = http_request(req);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.message(), "error sending request for url (" + req.url + ")");
}

TEST(HttpClient, TimeLimitBeforeTheAnswer) {
  LoopbackServer srv;
  srv.server().Get("/slow", [&](const httplib::Request&, httplib::Response& res) {
    srv.hang();
    res.set_content("late", "text/plain");
  });
  HttpRequest req;
  req.url = srv.url("/slow");
  req.timeout = 200ms;
  auto r = http_request(req);
  srv.release();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.message(), "error sending request for url (" + req.url + ")");
}

TEST(HttpClient, ConnectionDroppedMidBody) {
  LoopbackServer srv;
  srv.server().Get("/cut", [](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(1000, "application/octet-stream",
                             [](size_t offset, size_t, httplib::DataSink& sink) {
                               if (offset > 0) return false;  // drop the connection
                               sink.write("0123456789", 10);
                               return true;
                             });
  });
  HttpRequest req;
  req.url = srv.url("/cut");
  auto r = http_request(req);
  ASSERT_TRUE(r) << r.message();
  EXPECT_EQ(r->status, 200);
  EXPECT_FALSE(r->body_complete);
  EXPECT_FALSE(r->transfer_error.empty());
}

TEST(HttpClient, StreamsBodyWithLengthAndCanAbort) {
  LoopbackServer srv;
  const std::string payload(256 * 1024, 'x');
  srv.server().Get("/model", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(payload, "application/octet-stream");
  });
  srv.server().Get("/moved",
                   [&](const httplib::Request&, httplib::Response& res) { res.set_redirect("/model"); });
  std::optional<std::uint64_t> length;
  long status = 0;
  size_t received = 0;
  HttpRequest req;
  req.url = srv.url("/moved");
  int answers = 0;  // the redirect block is no answer of its own
  req.on_response = [&](long s, std::optional<std::uint64_t> len) {
    ++answers;
    status = s;
    length = len;
    return true;
  };
  req.on_body = [&](std::string_view chunk) {
    received += chunk.size();
    return true;
  };
  auto r = http_request(req);
  ASSERT_TRUE(r) << r.message();
  EXPECT_EQ(answers, 1);
  EXPECT_EQ(status, 200);
  EXPECT_EQ(length, payload.size());
  EXPECT_EQ(received, payload.size());
  EXPECT_TRUE(r->body.empty());

  req.on_body = [](std::string_view) { return false; };
  auto aborted = http_request(req);
  ASSERT_TRUE(aborted);
  EXPECT_FALSE(aborted->body_complete);
}

TEST(HttpClient, ARedirectThatIsNotFollowedIsTheAnswer) {
  test::LoopbackServer srv;
  srv.server().Post("/ftp", [](const httplib::Request&, httplib::Response& res) {
    res.status = 301;
    res.set_header("Location", "ftp://127.0.0.1/elsewhere");
  });
  srv.server().Post("/empty", [](const httplib::Request&, httplib::Response& res) {
    res.status = 302;
    res.set_header("Location", "");
  });
  for (const auto& [path, status] : {std::pair{"/ftp", 301}, std::pair{"/empty", 302}}) {
    HttpRequest req;
    req.method = "POST";
    req.url = srv.url(path);
    auto r = http_request(req);
    ASSERT_TRUE(r) << path << ": " << r.message();
    EXPECT_EQ(r->status, status) << path;
  }
}

TEST(HttpClient, ReasonPhrases) {
  EXPECT_EQ(http_reason_phrase(500), "Internal Server Error");
  EXPECT_EQ(http_reason_phrase(401), "Unauthorized");
  EXPECT_EQ(http_reason_phrase(599), "");
}

}  // namespace
}  // namespace oxel
