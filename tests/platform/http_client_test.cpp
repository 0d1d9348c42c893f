/*
 * Drives http_request against loopback servers and checks each outcome to the exact text. A
 * request that cannot be built fails with "builder error". One that gets no connection, or no
 * headers in time, fails with a text naming the URL. Once a status has arrived the result
 * succeeds, and a body that is cut, stalled, aborted or over the size cap shows as body_complete
 * false with a transfer_error. on_response sees the final status and announced length, and with
 * on_body set the body goes there instead of into the result. Proxy and trusted authority come
 * from the environment.
 */
#include "platform/http_client.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <thread>

#include "support/loopback_server.h"
#include "support/tls_proxy.h"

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
  // Header lookup ignores case: the server sent X-Extra.
  EXPECT_EQ(r->header("x-extra"), "yes");
  EXPECT_TRUE(had_auth);
  EXPECT_EQ(seen_auth, "Bearer");  // the server trims the trailing blank of "Bearer "
  EXPECT_EQ(seen_type, "application/json");
  EXPECT_EQ(seen_body, R"({"text":"bonjour"})");
}

TEST(HttpClient, RequestsThatCannotBeBuilt) {
  // Each of these is refused with the same text before anything is sent. So is a header value
  // holding CR LF, which fails with "builder error" rather than a sending error.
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
  // A refused connection gets the same text as a time-out, naming only the URL.
  EXPECT_EQ(r.message(), "error sending request for url (" + req.url + ")");
}

TEST(HttpClient, TimeLimitBeforeTheAnswer) {
  LoopbackServer srv;
  srv.server().Get("/slow", [&](const httplib::Request&, httplib::Response& res) {
    // hang() keeps the handler from answering until release(), so the 200 ms limit passes before
    // any header; release() comes only after http_request has returned.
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
    // A length of 1000 is announced but only 10 bytes are written before the provider fails, so
    // the status arrives and the body does not.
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
  // A body cut short still gives a successful result: its completeness and transfer error are
  // fields of it, not a failure.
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
  // With on_body set, nothing is collected into the result's body.
  EXPECT_TRUE(r->body.empty());

  // on_body returning false aborts the transfer; the result still succeeds, with body_complete
  // false.
  req.on_body = [](std::string_view) { return false; };
  auto aborted = http_request(req);
  ASSERT_TRUE(aborted);
  EXPECT_FALSE(aborted->body_complete);
}

TEST(HttpClient, ARedirectThatIsNotFollowedIsTheAnswer) {
  test::LoopbackServer srv;
  // Neither Location can be followed, an ftp address nor an empty one, so the 301 and the 302 come
  // back as the answers themselves.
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

// HTTPS through a proxy taken from the environment, as libcurl reads it: the
// proxy's own "200 Connection established" is no answer of the server.
TEST(HttpClient, HttpsThroughAConnectProxy) {
  test::LoopbackTlsServer srv;
  srv.server().Get("/ok", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("secure", "text/plain");
  });
  srv.server().Post("/missing", [](const httplib::Request&, httplib::Response& res) {
    res.status = 404;
    res.set_content("nothing here", "text/plain");
  });
  test::ConnectProxy proxy;
  // For this scope the requests go through `proxy` and trust the server's test authority.
  test::ScopedHttpsProxy env(proxy, srv.certificates().ca);
  struct Case {
    const char* method;
    const char* path;
    long status;
    const char* body;
  };
  const Case cases[] = {{"GET", "/ok", 200, "secure"}, {"POST", "/missing", 404, "nothing here"}};
  for (const auto& c : cases) {
    // Each request must add exactly one tunnel, which shows it went through the proxy.
    const int tunnels_before = proxy.tunnels();
    std::vector<long> answers;
    HttpRequest req;
    req.method = c.method;
    req.url = srv.url(c.path);
    req.timeout = 10s;
    req.on_response = [&](long status, std::optional<std::uint64_t>) {
      answers.push_back(status);
      return true;
    };
    auto r = http_request(req);
    ASSERT_TRUE(r) << c.path << ": " << r.message() << " (" << r.error().cause << ")";
    EXPECT_EQ(r->status, c.status) << c.path;
    EXPECT_EQ(r->body, c.body) << c.path;
    EXPECT_TRUE(r->body_complete) << c.path;
    EXPECT_EQ(r->header("content-type"), "text/plain") << c.path;
    EXPECT_FALSE(r->header("via")) << c.path;  // the proxy's header stays out
    // on_response saw the server's status alone, never the proxy's 200.
    EXPECT_EQ(answers, std::vector<long>{c.status}) << c.path;
    EXPECT_EQ(proxy.tunnels(), tunnels_before + 1) << c.path;
  }

  // The test authority is trusted only through CURL_CA_BUNDLE.
  test::ScopedEnv untrusted{{"CURL_CA_BUNDLE", nullptr}};
  // With CURL_CA_BUNDLE unset, the server's certificate is not trusted and the request fails like
  // a refused connection.
  HttpRequest req;
  req.url = srv.url("/ok");
  req.timeout = 10s;
  auto r = http_request(req);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.message(), "error sending request for url (" + req.url + ")");
}

// A body that dribbles in: `chunks` pieces of `chunk` bytes, one every `pause`,
// after which it hangs (when `hang`) until the server is released.
struct Dribble {
  const char* path;
  size_t chunk;
  int chunks;
  std::chrono::milliseconds pause;
  bool hang;
};

void serve_dribble(LoopbackServer& srv, const Dribble& d) {
  // d is captured by value, so the handler keeps its own copy after the caller's Dribble is gone;
  // srv is held by reference for hang().
  srv.server().Get(d.path, [&srv, d](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/octet-stream",
                                     [&srv, d](size_t offset, httplib::DataSink& sink) {
                                       // offset counts bytes already sent. Once it reaches chunk ×
                                       // chunks the body is whole, and a hanging dribble blocks
                                       // here before ending it.
                                       if (offset >= d.chunk * static_cast<size_t>(d.chunks)) {
                                         if (d.hang) srv.hang();
                                         sink.done();
                                         return true;
                                       }
                                       // There is no pause before the first piece, so headers and
                                       // the first bytes go out together.
                                       if (offset > 0)
                                         std::this_thread::sleep_for(d.pause);  // the pace of a slow link
                                       const std::string piece(d.chunk, 'd');
                                       return sink.write(piece.data(), piece.size());
                                     });
  });
}

// The head limit holds until the headers; then only a body slower than the
// minimum rate over the stall window ends, with the text of a time-out.
TEST(HttpClient, HeadLimitThenStallWindowForTheBody) {
  LoopbackServer srv;
  // /steady takes about 40 × 25 ms = 1 s, past the 300 ms head limit, but sends 512 bytes per 25
  // ms, far above 1024 B/s. /trickle sends 16 bytes per 40 ms, 400 B/s. /stalled sends 4096 bytes
  // and then nothing, and /no-head never sends headers.
  const Dribble steady{"/steady", 512, 40, 25ms, false};     // ~20 kB/s for about a second
  const Dribble trickle{"/trickle", 16, 1000, 40ms, false};  // 400 B/s: below the rate
  const Dribble stalled{"/stalled", 4096, 1, 0ms, true};
  for (const auto& d : {steady, trickle, stalled}) serve_dribble(srv, d);
  srv.server().Get("/no-head", [&](const httplib::Request&, httplib::Response& res) {
    srv.hang();
    res.set_content("late", "text/plain");
  });
  struct Case {
    const char* path;
    bool answered;
    bool complete;
    size_t size;
  };
  const Case cases[] = {
      {"/steady", true, true, 512 * 40},
      {"/trickle", true, false, 0},
      {"/stalled", true, false, 0},
      {"/no-head", false, false, 0},
  };
  for (const auto& c : cases) {
    HttpRequest req;
    req.url = srv.url(c.path);
    // timeout bounds only the wait for the headers. After them, the body must keep up
    // body_min_rate bytes per second over the body_stall_window, here 1024 bytes per second over
    // 400 ms.
    req.timeout = 300ms;
    req.body_stall_window = 400ms;
    req.body_min_rate = 1024;
    const auto started = std::chrono::steady_clock::now();
    auto r = http_request(req);
    const auto took = std::chrono::steady_clock::now() - started;
    if (!c.answered) {
      ASSERT_FALSE(r) << c.path;
      EXPECT_EQ(r.message(), "error sending request for url (" + req.url + ")") << c.path;
      // With no headers the result fails; the cause carries the time-out text while the message
      // names the URL.
      EXPECT_EQ(r.error().cause, "Timeout was reached") << c.path;
      continue;
    }
    ASSERT_TRUE(r) << c.path << ": " << r.message();
    EXPECT_EQ(r->status, 200) << c.path;
    EXPECT_EQ(r->body_complete, c.complete) << c.path;
    if (c.complete) {
      EXPECT_EQ(r->body.size(), c.size) << c.path;
      EXPECT_GT(took, req.timeout) << c.path;  // the body outlasted the head limit
    } else {
      // A stalled or too-slow body still has a result, and its transfer_error is the time-out
      // text.
      EXPECT_EQ(r->transfer_error, "Timeout was reached") << c.path;
    }
  }
  // Releases the hung /stalled and /no-head handlers only after every case has run.
  srv.release();
}

// The cap cuts an answer announced too large before its body, and one without a
// length as soon as it goes over; the status stays known.
TEST(HttpClient, AnswersOverTheSizeCapAreCutOff) {
  LoopbackServer srv;
  // /sized/N announces a length of N. /chunked/N sends 300-byte pieces with no length, so only the
  // bytes counted so far can cross the cap.
  constexpr size_t kCap = 1000;
  srv.server().Get(R"(/sized/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(std::string(std::stoul(req.matches[1]), 's'), "application/octet-stream");
  });
  srv.server().Get(R"(/chunked/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
    const size_t n = std::stoul(req.matches[1]);
    res.set_chunked_content_provider("application/octet-stream", [n](size_t offset, httplib::DataSink& sink) {
      if (offset >= n) {
        sink.done();
        return true;
      }
      // The last piece is cut to what remains: /chunked/900 sends three pieces of 300 and
      // /chunked/1200 four, and the cap of 1000 is crossed during the fourth.
      const std::string piece(std::min<size_t>(300, n - offset), 'c');
      return sink.write(piece.data(), piece.size());
    });
  });
  srv.server().Get("/error", [](const httplib::Request&, httplib::Response& res) {
    res.status = 500;
    res.set_content(std::string(5000, 'e'), "text/plain");
  });
  struct Case {
    std::string path;
    bool streamed;  // through on_body rather than collected
    long status;
    bool complete;
    size_t max_kept;  // bytes held at most when cut
  };
  // /sized/1000 sits exactly at the cap and completes. /sized/1001 and the 5000-byte /error are
  // cut on their announced length before any body, keeping 0 bytes. /chunked/1200 is cut once its
  // count passes 1000 and keeps at most 1000 bytes.
  const Case cases[] = {
      {"/sized/1000", false, 200, true, kCap},    {"/sized/1001", false, 200, false, 0},
      {"/sized/1001", true, 200, false, 0},       {"/chunked/900", false, 200, true, kCap},
      {"/chunked/1200", false, 200, false, kCap}, {"/chunked/1200", true, 200, false, kCap},
      {"/error", false, 500, false, 0},
  };
  for (const auto& c : cases) {
    const std::string name = c.path + (c.streamed ? " streamed" : "");
    size_t streamed = 0;
    int answers = 0;
    HttpRequest req;
    req.url = srv.url(c.path);
    req.timeout = 10s;
    req.max_body = kCap;
    req.on_response = [&](long, std::optional<std::uint64_t>) {
      ++answers;
      return true;
    };
    if (c.streamed) {
      req.on_body = [&](std::string_view chunk) {
        streamed += chunk.size();
        return true;
      };
    }
    auto r = http_request(req);
    ASSERT_TRUE(r) << name << ": " << r.message();
    EXPECT_EQ(r->status, c.status) << name;
    EXPECT_EQ(r->body_complete, c.complete) << name;
    const size_t kept = c.streamed ? streamed : r->body.size();
    if (c.complete) {
      // The expected size is the number at the end of the path.
      EXPECT_EQ(kept, std::stoul(c.path.substr(c.path.rfind('/') + 1))) << name;
      EXPECT_EQ(answers, 1) << name;
    } else {
      EXPECT_EQ(r->transfer_error, kBodyTooLargeText) << name;
      EXPECT_TRUE(r->body_too_large) << name;
      EXPECT_LE(kept, c.max_kept) << name;
      // An announced length over the cap ends the transfer before the caller sees the answer.
      if (c.max_kept == 0) {
        // answers stays 0 because on_response is never called, though r->status still holds the
        // status.
        EXPECT_EQ(answers, 0) << name;
      }
    }
  }
}

TEST(HttpClient, ReasonPhrases) {
  // A code with no known phrase, such as 599, gives an empty text.
  EXPECT_EQ(http_reason_phrase(500), "Internal Server Error");
  EXPECT_EQ(http_reason_phrase(401), "Unauthorized");
  EXPECT_EQ(http_reason_phrase(599), "");
}

}  // namespace
}  // namespace oxel
