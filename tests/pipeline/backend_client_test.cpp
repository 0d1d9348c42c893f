/*
 * Exercises the backend client's pure helpers (log timestamps, request bodies, event names, status
 * error texts, name-answer decoding), then its HTTP calls against a scripted local server from
 * test::StandinSuite, a TLS backend reached through a CONNECT proxy, and a HeldBackend that holds
 * every answer. is_log_timestamp checks the shape that format_log_timestamp must produce, and it
 * is reused on the telemetry records the server receives. send_scripted scripts one answer on
 * /api/command and then sends a command, so each faulty-answer case is a single round trip.
 */
#include "pipeline/backend_client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <set>

#include "core/runtime.h"
#include "support/held_backend.h"
#include "support/log_time.h"
#include "support/standin.h"
#include "support/tls_proxy.h"

namespace oxel {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// "dddd-dd-ddTdd:dd:dd", an optional fraction of 3, 6 or 9 digits, "+00:00".
bool is_log_timestamp(std::string_view ts) {
  // shaped compares character by character: 'd' in the shape accepts any ASCII digit, every other
  // shape character must match exactly, and the lengths must be equal.
  auto shaped = [](std::string_view s, std::string_view shape) {
    if (s.size() != shape.size()) return false;
    for (std::size_t i = 0; i < s.size(); ++i) {
      // The cast to unsigned char keeps std::isdigit defined for bytes above 0x7F.
      if (shape[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(s[i])) : s[i] != shape[i]) return false;
    }
    return true;
  };
  // 25 is the 19 characters of date and time plus the 6 of "+00:00", so the shortest valid stamp
  // has no fraction at all.
  if (ts.size() < 25 || !shaped(ts.substr(0, 19), "dddd-dd-ddTdd:dd:dd") || !ts.ends_with("+00:00")) return false;
  // The fraction is whatever lies between the seconds and the suffix; for
  // "2024-05-01T12:34:56.250+00:00" (29 characters) it is the 4 characters ".250".
  const std::string_view fraction = ts.substr(19, ts.size() - 25);
  return fraction.empty() || shaped(fraction, ".ddd") || shaped(fraction, ".dddddd") ||
         shaped(fraction, ".ddddddddd");
}

// Builds a time point from seconds plus nanoseconds since the epoch; a negative seconds value with
// a positive fraction, as in at(-1, 500000000), lands half a second before the epoch.
std::chrono::system_clock::time_point at(long long seconds, long long nanoseconds) {
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::seconds(seconds) +
                                                                      std::chrono::nanoseconds(nanoseconds)));
}

TEST(LogTimestamp, FractionHasTheFewestExactDigits) {
  // The fraction is trimmed to the fewest of 3, 6 or 9 digits that hold it exactly: 123400 ns
  // needs nine, 123000 ns needs six, 1000000 ns needs three, and a whole second gets none.
  const std::pair<std::chrono::system_clock::time_point, const char*> cases[] = {
      {at(0, 0), "1970-01-01T00:00:00+00:00"},
      {at(1714566896, 250000000), "2024-05-01T12:34:56.250+00:00"},
      {at(1714566896, 123400), "2024-05-01T12:34:56.000123400+00:00"},
      {at(1714566896, 123000), "2024-05-01T12:34:56.000123+00:00"},
      {at(1714566896, 1000000), "2024-05-01T12:34:56.001+00:00"},
      {at(1709251199, 999999900), "2024-02-29T23:59:59.999999900+00:00"},
      {at(-1, 500000000), "1969-12-31T23:59:59.500+00:00"},
  };
  for (const auto& [time, text] : cases) {
    EXPECT_EQ(format_log_timestamp(time), text);
    // Each expected text also goes through is_log_timestamp, so the checker accepts everything the
    // formatter is required to emit.
    EXPECT_TRUE(is_log_timestamp(text));
  }
}

TEST(BackendBodies, CompactJsonInWireOrder) {
  // The body escapes the embedded double quotes but leaves the apostrophe as it is.
  EXPECT_EQ(command_request_body("Prix de l'or \"vite\""), R"({"text":"Prix de l'or \"vite\""})");
  EXPECT_EQ(client_log_body("transcript", "bouclier avant", "2024-05-01T12:34:56+00:00"),
            R"({"event":"transcript","text":"bouclier avant","ts":"2024-05-01T12:34:56+00:00"})");
  // Broken UTF-8 from the speech engine goes out repaired instead of failing the request.
  EXPECT_EQ(command_request_body("a\xff"), "{\"text\":\"a\xEF\xBF\xBD\"}");
}

TEST(BackendBodies, EventNamesAndFixedTexts) {
  const std::pair<ClientLogEvent, const char*> names[] = {
      {ClientLogEvent::kAudioError, "audio_error"},
      {ClientLogEvent::kVadEmpty, "vad_empty"},
      {ClientLogEvent::kTranscriptionError, "transcription_error"},
      {ClientLogEvent::kTooShortFiltered, "too_short_filtered"},
      {ClientLogEvent::kHallucinationFiltered, "hallucination_filtered"},
      {ClientLogEvent::kDuplicateFiltered, "duplicate_filtered"},
      {ClientLogEvent::kTranscript, "transcript"},
      {ClientLogEvent::kApiRequest, "api_request"},
      {ClientLogEvent::kToolCall, "tool_call"},
      {ClientLogEvent::kCopilotResponse, "copilot_response"},
      {ClientLogEvent::kAzureTts, "azure_tts"},
      {ClientLogEvent::kApiError, "api_error"},
  };
  // Each ClientLogEvent maps to its snake_case wire name.
  for (const auto& [event, name] : names) EXPECT_EQ(client_log_event_name(event), name);
  // kVadEmpty and kAzureTts send fixed texts that replace whatever text is passed, while
  // kTranscript passes its text through unchanged.
  EXPECT_EQ(client_log_text(ClientLogEvent::kVadEmpty, "ignored"), "audio capturé mais transcription vide");
  EXPECT_EQ(client_log_text(ClientLogEvent::kAzureTts, ""), "audio reçu");
  EXPECT_EQ(client_log_text(ClientLogEvent::kTranscript, "bonjour"), "bonjour");
}

TEST(StatusErrorText, StatusReasonAndBodyInItsCharset) {
  struct Case {
    long status;
    const char* content_type;
    std::string body;
    const char* expected;
  };
  // A status missing from the table reads "<unknown status code>"; the charset parameter is found
  // whatever its case and with or without quotes; an odd trailing UTF-16 byte or an incomplete
  // multibyte sequence becomes U+FFFD; invalid bytes under no charset are each replaced by U+FFFD;
  // and an unknown charset falls back to reading the body as UTF-8.
  const Case cases[] = {
      {500, "text/plain", "boom", "Erreur 500 Internal Server Error : boom"},
      {401, "", "", "Erreur 401 Unauthorized : "},
      {599, "", "x", "Erreur 599 <unknown status code> : x"},
      {503, "text/plain; charset=ISO-8859-1", "caf\xe9", "Erreur 503 Service Unavailable : café"},
      {502, "text/html;Charset=\"windows-1252\"", "\x80", "Erreur 502 Bad Gateway : €"},
      {400, "text/plain; charset=utf-16le", std::string("o\0k\0", 4), "Erreur 400 Bad Request : ok"},
      {400, "text/plain; charset=utf-16le", std::string("o\0k", 3), "Erreur 400 Bad Request : o\uFFFD"},
      {400, "text/plain; charset=shift_jis", "\x82\xa0\x82", "Erreur 400 Bad Request : \u3042\uFFFD"},
      {500, "text/html", "\xff ok \xe9t\xe9", "Erreur 500 Internal Server Error : \uFFFD ok \uFFFDt\uFFFD"},
      {500, "text/plain; charset=no-such-charset", "d\xc3\xa9j\xc3\xa0",
       "Erreur 500 Internal Server Error : déjà"},
  };
  for (const auto& c : cases) EXPECT_EQ(status_error_text(c.status, c.content_type, c.body), c.expected);
}

// One stand-in for the suite; every test starts from a reset.
class BackendClient : public test::StandinSuite {
 protected:
  // send_command appends "/command" to this base URL, as the expected text of the timeout test
  // shows.
  static std::string url() { return standin().server_url(); }
  static constexpr const char* kToken = test::Standin::kToken;

  // Sends one command against an answer scripted for it.
  static Result<CommandResponse> send_scripted(const json& answer,
                                               std::chrono::milliseconds timeout = kCommandTimeout) {
    // The answer is copied and given the path, so the script applies to the command endpoint only.
    json script = answer;
    script["path"] = "/api/command";
    standin().script(script);
    return send_command(url(), kToken, "bouclier avant", timeout);
  }
};

TEST_F(BackendClient, AnswerDecodedIntoToolCallReplyAndAudio) {
  // With nothing scripted, the server answers these two texts itself: one with a tool call and no
  // audio, the other with audio and a message.
  auto shields = send_command(url(), kToken, "Bouclier avant !");
  ASSERT_TRUE(shields) << shields.message();
  ASSERT_TRUE(shields->tool_call);
  EXPECT_EQ(shields->tool_call->tool_name, "set_shields");
  EXPECT_EQ(shields->tool_call->parameters, json({{"preset", "front"}}));
  EXPECT_EQ(shields->copilot_message, "Boucliers renforcés à l'avant.");
  EXPECT_FALSE(shields->audio_b64);

  auto hello = send_command(url(), kToken, "Bonjour copilote");
  ASSERT_TRUE(hello) << hello.message();
  EXPECT_FALSE(hello->tool_call);
  ASSERT_TRUE(hello->audio_b64);
  EXPECT_EQ(hello->audio_b64->rfind("UklGR", 0), 0u);  // base64 of "RIFF"
  EXPECT_TRUE(hello->copilot_message);

  // requests() lists every request the server saw, in order, with its method, path, headers, raw
  // body, and whether a bearer header was present and accepted.
  const json seen = standin().requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0]["method"], "POST");
  EXPECT_EQ(seen[0]["path"], "/api/command");
  EXPECT_EQ(seen[0]["headers"]["Content-Type"], "application/json");
  EXPECT_EQ(seen[0]["authorized"], true);
  EXPECT_EQ(seen[0]["body"], R"({"text":"Bouclier avant !"})");
}

TEST_F(BackendClient, EmptyTokenStillSendsBearerAndGetsTheRefusal) {
  // An empty token still yields a bearer Authorization header, which the server refuses, so the
  // client never leaves the header out.
  auto r = send_command(url(), "", "bouclier avant");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.message(), "Erreur 401 Unauthorized : ");
  const json seen = standin().requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0]["bearer"], true);
  EXPECT_EQ(seen[0]["authorized"], false);
}

// The account's requests and the pipeline's share one header builder: a fault
// there shows on every request, not only on the command's.
TEST_F(BackendClient, EveryRequestCarriesTheSameHeaders) {
  struct Case {
    const char* path;
    bool bearer;
    void (*send)(const std::string& token);
  };
  // Login is the only call sent without a bearer header; each lambda discards its result because
  // only the recorded request is checked.
  const Case cases[] = {
      {"/api/auth/token", false, [](const std::string&) { (void)send_login(url(), "a@b.c", "pw"); }},
      {"/api/auth/ai-name", true, [](const std::string& token) { (void)send_ai_name(url(), token, "Nova"); }},
      {"/api/auth/pilot-name", true,
       [](const std::string& token) { (void)send_pilot_name(url(), token, "Kit"); }},
      {"/api/command", true,
       [](const std::string& token) { (void)send_command(url(), token, "bouclier avant"); }},
      {"/api/client-log", true,
       [](const std::string& token) { send_client_log(url(), token, "transcript", "x"); }},
  };
  // Each case runs with the valid token and then with an empty one; with the empty token the
  // bearer header is present but not authorized.
  for (const std::string& token : {std::string(kToken), std::string()}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.path) + " token '" + token + "'");
      // Resetting inside the loop clears the recorded requests, so each case sees exactly one.
      standin().reset();
      c.send(token);
      const json seen = standin().requests();
      ASSERT_EQ(seen.size(), 1u);
      EXPECT_EQ(seen[0]["path"], c.path);
      EXPECT_EQ(seen[0]["headers"]["Content-Type"], "application/json");
      EXPECT_EQ(seen[0]["bearer"], c.bearer);
      EXPECT_EQ(seen[0]["authorized"], c.bearer && !token.empty());
    }
  }
}

TEST_F(BackendClient, FaultyAnswersGiveTheirTexts) {
  // long_body checks that a 500 error text carries a 200000-byte body whole, with nothing cut.
  const std::string long_body(200000, 'x');
  const std::string decode = "error decoding response body";
  struct Case {
    json answer;
    std::string expected;
  };
  // A non-JSON page, truncated JSON, a repeated member, a wrong type, a tool call without its
  // parameters, and a valid body scripted with drop all give the decode text; a 201 with trailing
  // blanks decodes; an error body scripted with drop leaves the text after the colon empty.
  const Case cases[] = {
      {{{"body", "<html><body>Maintenance</body></html>"}, {"content_type", "text/html"}}, decode},
      {{{"body", R"({"copilot_message":"Boucl)"}}, decode},
      {{{"body", R"({"copilot_message":"a","copilot_message":"b"})"}}, decode},
      {{{"body", R"({"copilot_message":5})"}}, decode},
      {{{"body", R"({"tool_call":{"tool_name":"set_shields"},"copilot_message":"ok"})"}}, decode},
      {{{"body", R"({"copilot_message":"Boucliers à l'avant."})"}, {"drop", true}}, decode},
      {{{"status", 201}, {"body", "{}  \n"}}, ""},
      {{{"status", 500}, {"body", "boom"}, {"content_type", "text/plain"}},
       "Erreur 500 Internal Server Error : boom"},
      {{{"status", 500}, {"body", long_body}, {"content_type", "text/plain"}},
       "Erreur 500 Internal Server Error : " + long_body},
      {{{"status", 500}, {"body", "tronqu\xc3\xa9 en route"}, {"drop", true}},
       "Erreur 500 Internal Server Error : "},
      {{{"status", 599}, {"body", "?"}}, "Erreur 599 <unknown status code> : ?"},
  };
  for (const auto& c : cases) {
    auto r = send_scripted(c.answer);
    // An empty expected text marks a case that must succeed.
    if (c.expected.empty()) {
      EXPECT_TRUE(r) << c.answer.dump();
      continue;
    }
    ASSERT_FALSE(r) << c.answer.dump();
    // Only the first 200 characters of the answer are printed, since the long_body case would
    // flood the output.
    EXPECT_EQ(r.message(), c.expected) << c.answer.dump().substr(0, 200);
  }
}

// An answer over the cap is not read: its text says it was too long, in place
// of the body, whatever the status.
TEST_F(BackendClient, AnswersOverTheSizeCapAreNotRead) {
  // The default cap is 32 MiB, that is 32 << 20 bytes.
  EXPECT_EQ(kCommandMaxBody, 32u << 20);
  const json reply = {{"copilot_message", std::string(3000, 'm')}};
  const std::string body = reply.dump();
  struct Case {
    long status;
    std::uint64_t cap;
    std::string expected;  // empty: the answer is read
  };
  // The cap is inclusive: a body exactly cap bytes long is read, one byte more gives the length
  // text naming the cap; under a 500 the same text, starting lower-case, follows the status line.
  const Case cases[] = {
      {200, body.size(), ""},
      {200, body.size() - 1,
       "Réponse du serveur trop longue (plus de " + std::to_string(body.size() - 1) + " octets)"},
      {200, 1000, "Réponse du serveur trop longue (plus de 1000 octets)"},
      {500, 1000, "Erreur 500 Internal Server Error : réponse du serveur trop longue (plus de 1000 octets)"},
  };
  for (const auto& c : cases) {
    standin().script({{"path", "/api/command"}, {"status", c.status}, {"body", body}});
    // The fifth argument overrides the size cap for this call only.
    auto r = send_command(url(), kToken, "bouclier avant", kCommandTimeout, c.cap);
    const std::string name = std::to_string(c.status) + " cap " + std::to_string(c.cap);
    if (c.expected.empty()) {
      ASSERT_TRUE(r) << name << ": " << r.message();
      EXPECT_EQ(r->copilot_message, reply["copilot_message"]) << name;
    } else {
      ASSERT_FALSE(r) << name;
      EXPECT_EQ(r.message(), c.expected) << name;
    }
  }
}

// The 2xx answer of a name change: any JSON value, only blanks around it.
TEST(NameAnswer, FinalNameOrTheDecodeText) {
  struct Case {
    const char* body;
    std::optional<std::string> name;  // none: undecodable
  };
  // Of a repeated member the last wins; a member that is missing, nested or not a string, or a
  // body that is not an object, gives the fallback "sent"; an out-of-range number anywhere fails
  // the decode; space, tab, CR and LF are the only blanks allowed around the value, so any other
  // leading or trailing character, a second value, or an empty body fails.
  const Case cases[] = {
      {R"({"ai_name":"Stella"})", "Stella"},
      {" \t\r\n{\"ai_name\":\"Stella\"}\n\r\t ", "Stella"},
      {R"({"ai_name":"A","ai_name":"B"})", "B"},  // of a repeated member the last holds
      {R"({"ai_name":5})", "sent"},
      {R"({"x":{"ai_name":"deep"}})", "sent"},
      {R"({"x":1e400,"ai_name":"S"})", std::nullopt},  // skipped values still convert
      {R"(["ai_name"])", "sent"},
      {R"("Stella")", "sent"},
      {"null", "sent"},
      {"\xEF\xBB\xBF{\"ai_name\":\"Stella\"}", std::nullopt},
      {" \xEF\xBB\xBF{}", std::nullopt},
      {"{}\xEF\xBB\xBF", std::nullopt},
      {"\f{}", std::nullopt},
      {"{}\v", std::nullopt},
      {"\xC2\xA0{}", std::nullopt},
      {"{} {}", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"pas du json", std::nullopt},
  };
  for (const auto& c : cases) {
    // The third argument is the name returned when the answer holds no usable string under the
    // key.
    auto r = decode_name_answer(c.body, "ai_name", "sent");
    if (c.name) {
      ASSERT_TRUE(r) << c.body << ": " << r.message();
      EXPECT_EQ(*r, *c.name) << c.body;
    } else {
      ASSERT_FALSE(r) << c.body;
      EXPECT_EQ(r.message(), "error decoding response body") << c.body;
    }
  }
}

// Behind a proxy taken from the environment, the backend's answer is the one
// read, not the proxy's "200 Connection established".
TEST(BackendClientBehindAProxy, CommandOverHttpsGetsTheBackendsAnswer) {
  test::LoopbackTlsServer backend;
  backend.server().Post("/api/command", [](const httplib::Request& req, httplib::Response& res) {
    // The backend accepts only the exact bearer token and answers 401 for anything else.
    if (req.get_header_value("Authorization") != "Bearer t0ken")
      res.status = 401;
    else
      res.set_content(R"({"copilot_message":"Cap au nord."})", "application/json");
  });
  backend.server().Post("/down/command", [](const httplib::Request&, httplib::Response& res) {
    res.status = 503;
    res.set_content("maintenance", "text/plain");
  });
  test::ConnectProxy proxy;
  // For the scope of the test the HTTPS proxy setting in the environment points at the CONNECT
  // proxy, and the backend's CA certificate is trusted.
  test::ScopedHttpsProxy env(proxy, backend.certificates().ca);
  auto ok = send_command(backend.url("/api"), "t0ken", "cap au nord");
  ASSERT_TRUE(ok) << ok.message() << " (" << ok.error().cause << ")";
  EXPECT_EQ(ok->copilot_message, "Cap au nord.");
  auto down = send_command(backend.url("/down"), "t0ken", "cap au nord");
  ASSERT_FALSE(down);
  EXPECT_EQ(down.message(), "Erreur 503 Service Unavailable : maintenance");
  // Two tunnels show that both commands, the 503 one included, went through the proxy.
  EXPECT_EQ(proxy.tunnels(), 2);
}

TEST_F(BackendClient, ErrorBodyReadInItsCharset) {
  // The second argument is the raw body sent under the declared charset; the literal is split so
  // that the "f" after "\xe9" is not read as part of the hex escape.
  standin().script(
      {{"path", "/api/command"}, {"status", 502}, {"content_type", "text/plain; charset=iso-8859-1"}},
      "passerelle d\xe9"
      "faillante \xff");
  auto r = send_command(url(), kToken, "bouclier avant");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.message(), "Erreur 502 Bad Gateway : passerelle défaillante ÿ");
}

TEST_F(BackendClient, NoAnswerWithinTheLimit) {
  // The answer is held for 5000 ms against a 150 ms limit, so the call fails with the send text
  // naming the full command URL.
  auto r = send_scripted({{"body", "{}"}, {"delay_ms", 5000}}, 150ms);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.message(), "error sending request for url (" + url() + "/command)");
  standin().reset();  // lets the delayed answer go
}

TEST_F(BackendClient, RequestsThatCannotBeMadeAndTheTokenStaysOut) {
  const std::string secret = "s3cret-t0ken-value";
  auto refused = send_command(url(), secret, "bouclier avant");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.message(), "Erreur 401 Unauthorized : ");

  // A token holding CR LF is rejected before anything is sent, with the same "builder error" as an
  // unparsable URL.
  auto bad_token = send_command(url(), secret + "\r\nX-Injected: 1", "bouclier avant");
  ASSERT_FALSE(bad_token);
  EXPECT_EQ(bad_token.message(), "builder error");

  auto bad_url = send_command("not a url", secret, "bouclier avant");
  ASSERT_FALSE(bad_url);
  EXPECT_EQ(bad_url.message(), "builder error");

  // Nothing is expected to listen on loopback port 1; the 2 s limit bounds the wait if the
  // connection is not refused at once.
  auto unreachable = send_command("http://127.0.0.1:1/api", secret, "bouclier avant", 2s);
  ASSERT_FALSE(unreachable);
  EXPECT_EQ(unreachable.message(), "error sending request for url (http://127.0.0.1:1/api/command)");

  // Neither the message nor the cause of any of the four failures may contain the token.
  for (const auto* r : {&refused, &bad_token, &bad_url, &unreachable}) {
    EXPECT_EQ(r->message().find(secret), std::string::npos);
    EXPECT_EQ(r->error().cause.find(secret), std::string::npos);
  }
  // The refused request never reached the log of requests with its token either.
  EXPECT_EQ(standin().requests().dump().find(secret), std::string::npos);
}

TEST_F(BackendClient, TelemetryRecordsArrive) {
  // The tasks run on the Runtime's two threads in the background, so the test polls the server
  // until all four records have arrived.
  Runtime rt(2);
  client_log_task(rt, url(), kToken, ClientLogEvent::kTranscript, "bouclier avant");
  client_log_task(rt, url(), kToken, ClientLogEvent::kVadEmpty);
  client_log_task(rt, url(), kToken, ClientLogEvent::kAzureTts, "not sent");
  client_log_task(rt, url(), kToken, ClientLogEvent::kApiError, std::string(10000, 'e'));  // never cut
  json logs;
  ASSERT_TRUE(test::wait_until([&] {
    logs = standin().client_logs();
    return logs.size() == 4;
  }));
  // Records may arrive in any order, so they are compared as a set of (event, text) pairs.
  std::set<std::pair<std::string, std::string>> got;
  for (const auto& rec : logs) {
    got.emplace(rec["event"], rec["text"]);
    EXPECT_TRUE(is_log_timestamp(rec["ts"].get<std::string>())) << rec["ts"];
  }
  const std::set<std::pair<std::string, std::string>> expected = {
      {"transcript", "bouclier avant"},
      {"vad_empty", "audio capturé mais transcription vide"},
      {"azure_tts", "audio reçu"},
      {"api_error", std::string(10000, 'e')},
  };
  EXPECT_EQ(got, expected);
}

TEST_F(BackendClient, TelemetryFailuresAreSilentAndNeverDelayTheCaller) {
  // The first two client-log requests are held for 10 s: the task takes one and the direct "trop
  // lent" send takes the other.
  standin().script({{"path", "/api/client-log"}, {"delay_ms", 10000}, {"count", 2}});
  Runtime rt(1);
  // The caller only starts the task; the hanging server is the task's business.
  client_log_task(rt, url(), kToken, ClientLogEvent::kTranscript, "en attente");
  // Waiting for the task's request first makes sure the direct send below gets the second held
  // slot.
  ASSERT_TRUE(test::wait_until([&] { return standin().requests().size() == 1; }));

  const auto start = std::chrono::steady_clock::now();
  send_client_log(url(), kToken, "transcript", "trop lent", 100ms);  // dropped at its limit
  // Returning well under 5 s against a 10 s hold shows the 100 ms limit, not the server, ended the
  // call.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  // These fail in turn on a bad URL, a token with a newline, a refused port and a 500 status; none
  // returns anything, so the test only needs them to come back.
  send_client_log("not a url", kToken, "transcript", "x");
  send_client_log(url(), "bad\ntoken", "transcript", "x");
  send_client_log("http://127.0.0.1:1/api", kToken, "transcript", "x");
  standin().script({{"path", "/api/client-log"}, {"status", 500}});
  send_client_log(url(), kToken, "transcript", "refusé");
  standin().reset();  // releases the hanging request
}

// A burst of records to a backend that holds every answer: all of them reach it
// side by side, none waiting for another to end, and each gives up at its own
// time limit, counted from its own start.
TEST(ClientLogTask, BurstToAHeldBackendLeavesAtOnceAndEachGivesUpAtItsOwnLimit) {
  // 24 records on a two-thread Runtime: if each record occupied a thread until it ended, only two
  // could be pending at once.
  constexpr std::size_t kRecords = 24;
  test::HeldBackend backend;
  Runtime rt(2);
  using Requests = std::vector<test::HeldBackend::Request>;
  // Counts the requests whose given_up time the HeldBackend has set.
  const auto given_up = [](const Requests& requests) {
    return std::count_if(requests.begin(), requests.end(), [](const auto& r) { return r.given_up.has_value(); });
  };
  const auto burst = std::chrono::system_clock::now();
  for (std::size_t i = 0; i < kRecords; ++i)
    client_log_task(rt, backend.url(), "tok", ClientLogEvent::kTranscript, "passe " + std::to_string(i));

  Requests arrived;
  // The first wait stops as soon as any request gives up, so reaching all 24 first proves they
  // were all in flight together.
  ASSERT_TRUE(backend.wait(
      [&](const Requests& requests) {
        arrived = requests;
        return requests.size() == kRecords || given_up(requests) > 0;
      },
      30s));
  ASSERT_EQ(arrived.size(), kRecords) << "a record gave up before the last one reached the backend";
  EXPECT_EQ(given_up(arrived), 0);

  Requests ended;
  // The second wait lasts until every request has given up.
  ASSERT_TRUE(backend.wait(
      [&](const Requests& requests) {
        ended = requests;
        return given_up(requests) == static_cast<long>(kRecords);
      },
      30s));
  std::set<std::string> texts;
  for (const auto& r : ended) {
    const json record = json::parse(r.body);
    texts.insert(record["text"].get<std::string>());
    // log_time turns the record's ts back into a time point, so each limit is measured from the
    // moment that record was stamped.
    const auto started = test::log_time(record["ts"].get<std::string>());
    EXPECT_GE(started, burst - 1ms) << record.dump();
    // Its own limit from its own start, not one shared with (or chained behind) the others.
    EXPECT_GE(*r.given_up - started, kClientLogTimeout - 20ms) << record.dump();
    // Twice the limit as an upper bound rules out a record whose wait was chained behind
    // another's.
    EXPECT_LT(*r.given_up - started, 2 * kClientLogTimeout) << record.dump();
  }
  // 24 distinct texts show that each record arrived once.
  EXPECT_EQ(texts.size(), kRecords);
}

}  // namespace
}  // namespace oxel
