// Browser login: the query rules, the callback's checks, and the listener played
// by a real HTTP client through the stand-in's redirect, by raw sockets and by
// another user's processes.
#include "app/browser_login.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "platform/linux/socket_diag.h"
#include "standin/standin_server.h"
#include "support/loopback_server.h"
#include "support/process.h"
#include "support/silent_crowd.h"
#include "support/standin.h"
#include "support/temp_dir.h"

namespace oxel {
namespace {

using Query = std::map<std::string, std::string>;
using namespace std::string_literals;
// The bytes that each invalid or incomplete UTF-8 sequence in a value decodes to, as the cases
// below expect.
constexpr const char* kReplacement = "\xEF\xBF\xBD";

// Traced rules: "+" becomes a space and "%XX" decodes with either letter case, while a malformed
// escape stays literal. In "%%41%4%41", for example, the first "%" stays because "%4" is not two
// hex digits, "%41" gives "A", "%4%" stays, and the last "%41" gives "A", which makes "%A%4A".
// Only "&" splits pairs, the first "=" splits key from value, a piece without "=" is dropped, keys
// are kept raw, and a repeated key keeps its last value.
TEST(ParseQuery, DecodesByTheFormRules) {
  struct Case {
    std::string query;
    Query expected;
  };
  const std::string long_value(5000, 'a');
  // The invalid-byte cases: a lone byte or a cut sequence becomes one replacement, such as "a"
  // followed by a two-byte cut of a three-byte sequence. The three-byte surrogate form becomes
  // three replacements, one per byte, and an escaped zero byte is kept as a real NUL.
  const Case cases[] = {
      {"v=a+b%20c", {{"v", "a b c"}}},
      {"v=%41", {{"v", "A"}}},
      {"v=%2B", {{"v", "+"}}},
      {"v=%C3%A9&w=%c3%a9&x=\xC3\xA9", {{"v", "\xC3\xA9"}, {"w", "\xC3\xA9"}, {"x", "\xC3\xA9"}}},
      {"v=%zz", {{"v", "%zz"}}},
      {"v=%4", {{"v", "%4"}}},
      {"v=%", {{"v", "%"}}},
      {"v=%%41%4%41", {{"v", "%A%4A"}}},
      {"k=1&k=2&k=3", {{"k", "3"}}},
      {"x=1?token=t&email=e", {{"x", "1?token=t"}, {"email", "e"}}},
      {"token&email=e", {{"email", "e"}}},
      {"", {}},
      {"&&&", {}},
      {"=v&k=", {{"", "v"}, {"k", ""}}},
      {"k=a=b==", {{"k", "a=b=="}}},
      {"a+b%41=1", {{"a+b%41", "1"}}},  // keys are not decoded
      {"v=%FF&w=\xFF&x=a%E2%82&y=%C3",
       {{"v", kReplacement},
        {"w", kReplacement},
        {"x", std::string("a") + kReplacement},
        {"y", kReplacement}}},
      {"v=%ED%A0%80", {{"v", std::string(kReplacement) + kReplacement + kReplacement}}},  // a surrogate
      {"v=%00", {{"v", std::string(1, '\0')}}},
      {"v=" + long_value, {{"v", long_value}}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_query(c.query), c.expected) << c.query;

  // There are 2000 pairs, well past 4096 bytes, so parse_query itself has no size limit; size
  // limits apply only at the listener.
  std::string many;
  for (int i = 0; i < 2000; ++i) many += "k" + std::to_string(i) + "=%41&";
  ASSERT_GT(many.size(), 4096u);
  const Query parsed = parse_query(many);
  EXPECT_EQ(parsed.size(), 2000u);
  EXPECT_EQ(parsed.at("k1999"), "A");
}

// Only the first line counts. It is split on ASCII or Unicode white space, and the result is the
// target's text after its first "?" up to the next blank. "GET /? HTTP/1.1" gives an empty query
// rather than none. A target with no "?", a missing target and a request that begins with a line
// break all give none.
TEST(CallbackQuery, TakesTheTargetsTextAfterItsFirstMark) {
  struct Case {
    std::string request;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"GET /?a=1 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", "a=1"},
      {"GET /?a=1", "a=1"},
      {"GET   /cb?a=1\tHTTP/1.1\n", "a=1"},
      {"GET\xC2\xA0/?a=1\xE2\x80\x83HTTP/1.1", "a=1"},  // Unicode white space separates too
      {"POST /x/y?a=1&b=2 HTTP/1.0", "a=1&b=2"},
      {"GET /p?x=1?token=t", "x=1?token=t"},
      {"GET /? HTTP/1.1", ""},
      {"GET / HTTP/1.1\r\nReferer: /?a=1", std::nullopt},
      {"GET /path HTTP/1.1", std::nullopt},
      {"GET", std::nullopt},
      {"", std::nullopt},
      {"\r\nGET /?a=1", std::nullopt},
      {"\nGET /?a=1", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(callback_query(c.request), c.expected) << c.request;
}

// Token and e-mail must be present but may be empty, and empty names become none. A missing state
// is accepted because the backend sends none. A state that is present must equal the expected one
// exactly: one character changed, cut to 21 or grown to 23 all fail.
TEST(CallbackRecord, NeedsTokenEmailAndNoOtherState) {
  const std::string st = "AbCdEfGhIjKlMnOpQrStUv";
  struct Case {
    const char* what;
    Query query;
    std::optional<TokenResponse> expected;
  };
  const Case cases[] = {
      {"full record",
       {{"token", "t"}, {"email", "e"}, {"ai_name", "A"}, {"pilot_name", "P"}, {"state", st}},
       TokenResponse{"e", "t", "A", "P"}},
      {"empty names are none",
       {{"token", "t"}, {"email", "e"}, {"ai_name", ""}, {"pilot_name", ""}, {"state", st}},
       TokenResponse{"e", "t", std::nullopt, std::nullopt}},
      {"empty token and e-mail count",
       {{"token", ""}, {"email", ""}, {"state", st}},
       TokenResponse{"", "", {}, {}}},
      {"no token", {{"email", "e"}, {"state", st}}, std::nullopt},
      {"no e-mail", {{"token", "t"}, {"state", st}}, std::nullopt},
      {"no state, as the backend sends it",
       {{"token", "t"}, {"email", "e"}},
       TokenResponse{"e", "t", {}, {}}},
      {"no state, no e-mail", {{"token", "t"}}, std::nullopt},
      {"empty state", {{"token", "t"}, {"email", "e"}, {"state", ""}}, std::nullopt},
      {"other state", {{"token", "t"}, {"email", "e"}, {"state", "AbCdEfGhIjKlMnOpQrStUw"}}, std::nullopt},
      {"state cut short", {{"token", "t"}, {"email", "e"}, {"state", st.substr(0, 21)}}, std::nullopt},
      {"state too long", {{"token", "t"}, {"email", "e"}, {"state", st + "x"}}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(callback_record(c.query, st), c.expected) << c.what;
  // An empty expected state matches nothing, not even a state that is equally empty.
  EXPECT_EQ(callback_record({{"token", "t"}, {"email", "e"}, {"state", ""}}, ""), std::nullopt);
}

// A callback is refused when the browser says a page asked for it itself.
TEST(FetchMetadata, RefusesWhatAPageRequestsItself) {
  // Accepted when neither Sec-Fetch-Mode nor Sec-Fetch-Dest is present. Otherwise the mode must be
  // exactly "navigate" in lower case and the destination "document", both present and each given
  // once. Header names fold case, values lose surrounding spaces and tabs, Sec-Fetch-Site is
  // ignored, and anything after the blank line is body.
  struct Case {
    const char* what;
    std::string head;  // after the request line
    bool accepted;
  };
  const Case cases[] = {
      {"no headers", "\r\n", true},
      {"a tool's headers", "Host: 127.0.0.1\r\nUser-Agent: curl/7.88\r\nAccept: */*\r\n\r\n", true},
      {"a top-level navigation",
       "Sec-Fetch-Site: cross-site\r\nSec-Fetch-Mode: navigate\r\nSec-Fetch-Dest: document\r\n\r\n", true},
      {"names in any case", "sec-fetch-mode: navigate\r\nSEC-FETCH-DEST: document\r\n\r\n", true},
      {"blanks around the value", "Sec-Fetch-Mode:navigate \t\r\nSec-Fetch-Dest: \tdocument\r\n\r\n", true},
      {"line feeds alone", "Sec-Fetch-Mode: navigate\nSec-Fetch-Dest: document\n\n", true},
      {"only the site", "Sec-Fetch-Site: same-origin\r\n\r\n", true},
      {"a script's fetch", "Sec-Fetch-Mode: cors\r\nSec-Fetch-Dest: empty\r\n\r\n", false},
      {"an image", "Sec-Fetch-Mode: no-cors\r\nSec-Fetch-Dest: image\r\n\r\n", false},
      {"a frame", "Sec-Fetch-Mode: navigate\r\nSec-Fetch-Dest: iframe\r\n\r\n", false},
      {"a mode alone", "sec-fetch-MODE: no-cors\r\n\r\n", false},
      {"a destination alone", "Sec-Fetch-Dest: script\r\n\r\n", false},
      {"an empty mode", "Sec-Fetch-Mode:\r\n\r\n", false},
      {"a mode in capitals", "Sec-Fetch-Mode: NAVIGATE\r\n\r\n", false},
      {"a second mode", "Sec-Fetch-Mode: navigate\r\nSec-Fetch-Mode: cors\r\n\r\n", false},
      {"a line without a colon before it", "Garbage\r\nSec-Fetch-Mode: cors\r\n\r\n", false},
      {"after the blank line: the body", "Host: x\r\n\r\nSec-Fetch-Mode: cors\r\n", true},
  };
  for (const auto& c : cases) {
    const std::string request = "GET /?token=t&email=e HTTP/1.1\r\n" + c.head;
    EXPECT_EQ(accepts_fetch_metadata(request_headers(request)), c.accepted) << c.what;
  }
  // request_headers lowercases names, keeps an empty value, skips a line without a colon and stops
  // at the first blank line. A lone request line with no line break yields no headers.
  EXPECT_EQ(request_headers("GET / HTTP/1.1\r\nSec-Fetch-Mode: cors\r\nX-Empty:\r\nno colon\r\n\r\nY: z"),
            (std::vector<std::pair<std::string, std::string>>{{"sec-fetch-mode", "cors"}, {"x-empty", ""}}));
  EXPECT_TRUE(request_headers("GET /?token=t&email=e").empty());
}

// 16 random bytes in unpadded URL-safe Base64 need ceil(128 / 6) = 22 characters. Two calls must
// differ.
TEST(OauthState, IsFresh128BitsUrlSafe) {
  auto a = make_oauth_state();
  auto b = make_oauth_state();
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  for (const auto& s : {*a, *b}) {
    EXPECT_EQ(s.size(), 22u);  // 128 bits in unpadded Base64
    EXPECT_EQ(s.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos);
  }
  // The address is the server URL, "/auth/", the provider, then desktop, port and state in that
  // order.
  EXPECT_EQ(oauth_page_address("https://h/api", "discord", 40123, "S-_1"),
            "https://h/api/auth/discord?desktop=1&port=40123&state=S-_1");
}

// 322 bytes are a 59-byte status and header block plus a 263-byte body. The body has no CR or LF,
// so the page is one line after the blank line, and its script closes the window after 1500 ms.
TEST(OauthSuccessPage, IsTheFixedAnswer) {
  EXPECT_EQ(OAUTH_SUCCESS_PAGE.size(), 322u);
  const std::string_view head = "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\n\r\n";
  ASSERT_TRUE(OAUTH_SUCCESS_PAGE.starts_with(head));
  const std::string_view body = OAUTH_SUCCESS_PAGE.substr(head.size());
  EXPECT_EQ(body.size(), 263u);
  EXPECT_EQ(body.find_first_of("\r\n"), std::string_view::npos);
  EXPECT_NE(body.find("<h2 style='color:#22c55e'>\xE2\x9C\x93 Connexion r\xC3\xA9ussie</h2>"),
            std::string_view::npos);
  EXPECT_TRUE(body.starts_with("<!DOCTYPE html><html><body style='font-family:sans-serif;"));
  EXPECT_TRUE(body.ends_with("<script>setTimeout(()=>window.close(),1500)</script></body></html>"));
}

// The address is always one argv element after the opener, so spaces, semicolons and backquotes
// reach it unchanged. An address that starts with "-" is refused with kDashAddressText before
// anything runs; a leading space avoids that.
TEST(LinkOpener, PassesTheAddressAsOneArgumentAndRefusesOptions) {
  struct Case {
    std::string url;
    std::optional<std::vector<std::string>> argv;
  };
  const Case cases[] = {
      {"https://h/api/auth/google?desktop=1&port=1",
       std::vector<std::string>{"xdg-open", "https://h/api/auth/google?desktop=1&port=1"}},
      {"a b; rm -rf $HOME `x`", std::vector<std::string>{"xdg-open", "a b; rm -rf $HOME `x`"}},
      {" -x", std::vector<std::string>{"xdg-open", " -x"}},
      {"-", std::nullopt},
      {"--help", std::nullopt},
      {"-x https://h", std::nullopt},
  };
  for (const auto& c : cases) {
    auto argv = link_opener_argv(c.url);
    if (c.argv) {
      ASSERT_TRUE(argv) << c.url;
      EXPECT_EQ(*argv, *c.argv);
    } else {
      ASSERT_FALSE(argv) << c.url;
      EXPECT_EQ(argv.message(), kDashAddressText);
    }
  }
}

// The shell as the listener sees it: every call recorded in order.
class FakeShell : public Shell, public EventSink, public LinkOpener, public ShellWindow {
 public:
  EventSink& events() override { return *this; }
  LinkOpener& link_opener() override { return *this; }
  std::shared_ptr<ShellWindow> window(std::string_view label) override {
    if (label != "main" || !has_main) return nullptr;
    // Aliasing constructor with an empty owner: the returned pointer shares no ownership, so
    // dropping it never deletes this fake, which must outlive any window handed out.
    return std::shared_ptr<ShellWindow>(std::shared_ptr<void>{}, this);
  }
  Result<void> emit(std::string_view event, nlohmann::json payload) override {
    add(std::string(event) + " " + payload.dump());
    return make_error("no page listens");  // ignored by the listener
  }
  // Records every address, including those it fails on, so tests can read the port and state even
  // when opening fails.
  Result<void> open(const std::string& url) override {
    std::lock_guard lock(mutex_);
    opened_.push_back(url);
    return open_result;
  }
  Result<void> show() override {
    add("show");
    return {};
  }
  Result<void> set_focus() override {
    add("focus");
    return {};
  }
  Result<void> minimize() override {
    add("minimize");
    return {};
  }
  Result<void> hide() override {
    add("hide");
    return {};
  }
  std::string label() const override { return "main"; }
  std::vector<std::string> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  std::vector<std::string> opened() {
    std::lock_guard lock(mutex_);
    return opened_;
  }

  // has_main = false makes window("main") return null. open_result starts as success and is
  // returned by every open.
  bool has_main = true;
  Result<void> open_result;

 private:
  void add(std::string call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
  }
  std::mutex mutex_;
  std::vector<std::string> calls_;
  std::vector<std::string> opened_;
};

// The credential store's write, recorded.
struct FakeStore {
  std::mutex mutex;
  std::vector<TokenResponse> saved;
  std::optional<std::string> failure;
  // The record is kept even when failure is set, so tests see what was offered to the store as
  // well as the error returned.
  SaveRecord function() {
    return [this](const TokenResponse& r) -> Result<void> {
      std::lock_guard lock(mutex);
      saved.push_back(r);
      if (failure) return make_error(*failure);
      return {};
    };
  }
  std::vector<TokenResponse> records() {
    std::lock_guard lock(mutex);
    return saved;
  }
};

// Stays at port 0 and an empty state when no new address was opened.
struct Login {
  int port = 0;
  std::string state;
};

// The port and state of the page address the opener was asked to open.
Login login_of(const std::string& url) {
  // Reads the query after the first "?". at() throws if port or state is missing, which fails the
  // test loudly.
  const auto query = parse_query(url.substr(url.find('?') + 1));
  return {std::stoi(query.at("port")), query.at("state")};
}

// Connections are refused once the listener is closed (one accepted in the
// meantime sits in the backlog and is reset).
bool listener_closed(int port) {
  // A connect that succeeds is closed at once. Polling stops only when a connect is refused.
  return test::wait_until([&] {
    const int fd = test::connect_loopback(port);
    if (fd >= 0) ::close(fd);
    return fd < 0;
  });
}

class BrowserLogin : public ::testing::Test {
 protected:
  // Old values are seeded so each test can see which fields a login replaces or clears and which
  // stay untouched.
  void SetUp() override {
    tmp_.set_as_tmpdir();  // the debug log goes here
    auto s = lock_state(app_);
    s->server_url = "http://127.0.0.1:9/api";
    s->api_token = "old-token";
    s->email = "old@example.com";
    s->ai_name = "Ancien";
    s->pilot_name = "Vieux";
  }
  // Succeeds only when this call opened exactly one new address; otherwise it returns an empty
  // Login after recording the failure.
  Login start(std::string_view provider = "discord") {
    const auto before = shell_->opened().size();
    auto started = start_oauth(runtime_, shell_, app_, provider, store_.function());
    EXPECT_TRUE(started) << (started ? "" : started.message());
    const auto opened = shell_->opened();
    if (opened.size() != before + 1) return {};
    return login_of(opened.back());
  }
  std::string debug_log_text() {
    std::ifstream in(tmp_.path() / "oxel_debug.txt");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // The check that no request changed anything: nothing saved, no shell calls, and the seeded
  // token and pilot name still in place.
  void expect_untouched() {
    EXPECT_TRUE(store_.records().empty());
    EXPECT_TRUE(shell_->calls().empty());
    auto s = lock_state(app_);
    EXPECT_EQ(s->api_token, "old-token");
    EXPECT_EQ(s->pilot_name, "Vieux");
  }

  test::TempDir tmp_{"oxel-oauth"};
  std::shared_ptr<FakeShell> shell_ = std::make_shared<FakeShell>();
  FakeStore store_;
  AppStateHandle app_ = make_app_state();
  Runtime runtime_{2};
};

// The curl write callback for both body and headers. It must return size * n, because a shorter
// count makes curl abort the transfer.
size_t collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

TEST_F(BrowserLogin, BrowserFollowsTheRedirectToOurListener) {
  test::Standin standin;
  { lock_state(app_)->server_url = standin.server_url(); }
  const Login first = start("discord");
  const Login second = start("google");
  const auto opened = shell_->opened();
  ASSERT_EQ(opened.size(), 2u);
  EXPECT_TRUE(opened[1].starts_with(standin.server_url() + "/auth/google?desktop=1&port=")) << opened[1];
  EXPECT_NE(first.port, second.port);
  EXPECT_NE(first.state, second.state);

  // The browser: the login page, its redirect, our page.
  CURL* curl = curl_easy_init();
  ASSERT_NE(curl, nullptr);
  std::string body, headers;
  curl_easy_setopt(curl, CURLOPT_URL, opened[1].c_str());
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 20L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, collect);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &headers);
  const CURLcode rc = curl_easy_perform(curl);
  long status = 0, redirects = 0;
  char* final_url = nullptr;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_getinfo(curl, CURLINFO_REDIRECT_COUNT, &redirects);
  curl_easy_getinfo(curl, CURLINFO_EFFECTIVE_URL, &final_url);
  const std::string landed = final_url ? final_url : "";
  curl_easy_cleanup(curl);
  ASSERT_EQ(rc, CURLE_OK) << curl_easy_strerror(rc);
  EXPECT_EQ(status, 200);
  EXPECT_EQ(redirects, 1);
  EXPECT_TRUE(landed.starts_with("http://127.0.0.1:" + std::to_string(second.port) + "/?token=")) << landed;
  EXPECT_EQ(landed.find("state="), std::string::npos) << "the backend sends no state back: " << landed;
  // Skips the four bytes of the blank line, so only the body is compared.
  EXPECT_EQ(body, OAUTH_SUCCESS_PAGE.substr(OAUTH_SUCCESS_PAGE.find("\r\n\r\n") + 4));
  EXPECT_NE(headers.find("Content-Type: text/html; charset=utf-8\r\n"), std::string::npos);

  // The browser saw the end of the page only after everything was done.
  const TokenResponse expected{standin::kOauthEmail, test::Standin::kToken, standin::kOauthAiName,
                               std::nullopt};
  EXPECT_EQ(store_.records(), std::vector<TokenResponse>{expected});
  EXPECT_EQ(shell_->calls(), (std::vector<std::string>{"oauth_complete null", "show", "focus"}));
  {
    auto s = lock_state(app_);
    EXPECT_EQ(s->api_token, expected.api_token);
    EXPECT_EQ(s->email, expected.email);
    EXPECT_EQ(s->ai_name, expected.ai_name);
    // The record has no pilot name, so the seeded one is cleared rather than kept.
    EXPECT_EQ(s->pilot_name, std::nullopt);
  }
  EXPECT_NE(debug_log_text().find("save_token OK\n"), std::string::npos);
  EXPECT_TRUE(listener_closed(second.port));
}

// "{S}" in a request stands for the listener's state.
std::string with_state(std::string request, const std::string& state) {
  // Only the first "{S}" is replaced.
  if (auto at = request.find("{S}"); at != std::string::npos) request.replace(at, 3, state);
  return request;
}

// A request line of exactly `size` bytes, its line feed included, carrying a record.
std::string request_line_of(std::size_t size) {
  // The pad fills the line to exactly size bytes. The head is 31 bytes and the tail 11, so size
  // 100 takes 58 pad bytes; size must be at least 42.
  const std::string head = "GET /?token=t-long&email=e&pad=";
  const std::string tail = " HTTP/1.1\r\n";
  return head + std::string(size - head.size() - tail.size(), 'p') + tail;
}

// Each case starts a fresh login, gets the success page, saves exactly its expected record,
// mirrors it into the app state and closes the listener. The header case sums to the limit: 3 +
// (limit − 7) + 2 bytes for the header line, plus 2 for the blank line.
TEST_F(BrowserLogin, CallbacksThatLogIn) {
  struct Case {
    const char* what;
    std::string request;
    TokenResponse expected;
  };
  const std::string long_token(5000, 't');
  const Case cases[] = {
      {"no state, as the backend sends it",
       "GET /?token=t0&email=e&ai_name=A HTTP/1.1\r\nHost: x\r\n\r\n",
       {"e", "t0", "A", {}}},
      {"plus sign in the e-mail, no names",
       "GET /?token=t1&email=a%2Bb%40x.fr&state={S} HTTP/1.1\r\n\r\n",
       {"a+b@x.fr", "t1", {}, {}}},
      {"empty names clear the old ones",
       "GET /?token=t2&email=e&ai_name=&pilot_name=&state={S} HTTP/1.1\r\n\r\n",
       {"e", "t2", {}, {}}},
      {"empty token and e-mail", "GET /?token=&email= HTTP/1.1\r\n\r\n", {"", "", {}, {}}},
      {"last piece counts",
       "GET /?token=a&token=b&email=e&pilot_name=Cap%C3%A9&state={S} HTTP/1.1\r\n\r\n",
       {"e", "b", {}, "Cap\xC3\xA9"}},
      {"a 5,000-character token",
       "GET /?token=" + long_token + "&email=e HTTP/1.1\r\nHost: x\r\n\r\n",
       {"e", long_token, {}, {}}},
      {"state beyond the first 4096 bytes",
       "GET /?pad=" + std::string(4100, 'p') + "&token=t3&email=e&state={S} HTTP/1.1\r\n\r\n",
       {"e", "t3", {}, {}}},
      {"a request line of the whole limit",
       request_line_of(kOauthRequestLineLimit) + "\r\n",
       {"e", "t-long", {}, {}}},
      {"a browser's navigation",
       "GET /?token=t4&email=e HTTP/1.1\r\nHost: 127.0.0.1\r\nSec-Fetch-Site: cross-site\r\n"
       "Sec-Fetch-Mode: navigate\r\nSec-Fetch-Dest: document\r\n\r\n",
       {"e", "t4", {}, {}}},
      {"headers of the whole limit",
       "GET /?token=t5&email=e HTTP/1.1\r\nX: " + std::string(kOauthHeaderLimit - 7, 'h') + "\r\n\r\n",
       {"e", "t5", {}, {}}},
      {"a request line alone, the peer ending its side", "GET /?token=t6&email=e", {"e", "t6", {}, {}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Login login = start();
    EXPECT_EQ(test::send_and_read(login.port, with_state(c.request, login.state)), OAUTH_SUCCESS_PAGE);
    ASSERT_FALSE(store_.records().empty());
    EXPECT_EQ(store_.records().back(), c.expected);
    auto s = lock_state(app_);
    EXPECT_EQ(s->api_token, c.expected.api_token);
    EXPECT_EQ(s->email, c.expected.email);
    EXPECT_EQ(s->ai_name, c.expected.ai_name);
    EXPECT_EQ(s->pilot_name, c.expected.pilot_name);
    // The state lock is released before polling, so the listener is not kept waiting on it while
    // the port is probed.
    s.unlock();
    EXPECT_TRUE(listener_closed(login.port));
  }
  EXPECT_EQ(store_.records().size(), std::size(cases));
}

// The listener's own end of the connection from `client` to `port` has read
// everything the client sent.
bool listener_read_all(int client, int port) {
  // Waits until the client socket holds no unacknowledged sent bytes and the listener's end of
  // this connection has an empty receive queue, as seen through socket_diag. Only then has the
  // listener itself read everything sent so far.
  sockaddr_in address{};
  socklen_t size = sizeof address;
  if (::getsockname(client, reinterpret_cast<sockaddr*>(&address), &size) != 0) return false;
  const asio::ip::tcp::endpoint client_end(asio::ip::address_v4(ntohl(address.sin_addr.s_addr)),
                                           ntohs(address.sin_port));
  const asio::ip::tcp::endpoint listener_end(asio::ip::address_v4::loopback(),
                                             static_cast<unsigned short>(port));
  return test::wait_until([&] {
    int unacknowledged = -1;
    if (::ioctl(client, SIOCOUTQ, &unacknowledged) != 0 || unacknowledged != 0) return false;
    const auto socket = socket_diag(listener_end, client_end);
    return socket && socket->receive_queue == 0;
  });
}

// The key "email" is split across two writes, and the second write is sent only after the listener
// has read the first. So a listener that parsed a single read would miss the e-mail and refuse the
// login.
TEST_F(BrowserLogin, RequestLineInTwoWritesLogsIn) {
  const Login login = start();
  const int fd = test::connect_loopback(login.port);
  ASSERT_GE(fd, 0);
  const std::string first = "GET /?token=split&em";
  const std::string second = "ail=e%40x.fr&state=" + login.state + " HTTP/1.1\r\n\r\n";
  ASSERT_EQ(::send(fd, first.data(), first.size(), MSG_NOSIGNAL), static_cast<ssize_t>(first.size()));
  ASSERT_TRUE(listener_read_all(fd, login.port));
  (void)::send(fd, second.data(), second.size(), MSG_NOSIGNAL);
  ::shutdown(fd, SHUT_WR);
  std::string answer;
  char buf[1024];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) answer.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  EXPECT_EQ(answer, OAUTH_SUCCESS_PAGE);
  EXPECT_EQ(store_.records(), (std::vector<TokenResponse>{{"e@x.fr", "split", {}, {}}}));
  EXPECT_TRUE(listener_closed(login.port));
}

// Saving fails and there is no main window, yet the token is still set for this run. Only the
// event is emitted, and the log gets the failure text but never the token.
TEST_F(BrowserLogin, StoreFailureStillLogsInForThisRun) {
  store_.failure = "Couldn't access platform secure storage: locked";
  shell_->has_main = false;
  const Login login = start();
  EXPECT_EQ(test::send_and_read(login.port,
                                "GET /?token=secret-t&email=e&state=" + login.state + " HTTP/1.1\r\n\r\n"),
            OAUTH_SUCCESS_PAGE);
  EXPECT_EQ(lock_state(app_)->api_token, "secret-t");
  EXPECT_EQ(shell_->calls(), std::vector<std::string>{"oauth_complete null"});  // no window to show
  const std::string log = debug_log_text();
  EXPECT_NE(log.find("save_token FAILED: Couldn't access platform secure storage: locked\n"),
            std::string::npos);
  EXPECT_EQ(log.find("secret-t"), std::string::npos);
}

// A request that does not log in is answered and changes nothing: the listener
// waits on for the browser's callback.
TEST_F(BrowserLogin, UnusableCallbacksAreAnsweredAndRefused) {
  // Each case is answered, by default with the success page and for oversize input with a too-long
  // page. A plain request afterwards must still get the success page, showing the listener did not
  // stop, and the seeded state stays as it was.
  struct Case {
    const char* what;
    std::string request;
    std::string_view answer = OAUTH_SUCCESS_PAGE;
  };
  const Case cases[] = {
      {"another state", "GET /?token=t&email=e&state=AAAAAAAAAAAAAAAAAAAAAA HTTP/1.1\r\n\r\n"},
      {"state cut short", "GET /?token=t&email=e&state={S}x HTTP/1.1\r\n\r\n"},
      {"empty state", "GET /?token=t&email=e&state= HTTP/1.1\r\n\r\n"},
      {"empty request", ""},
      {"no query", "GET /favicon.ico HTTP/1.1\r\n\r\n"},
      {"query on a later line", "GET / HTTP/1.1\r\nX: /?token=t&email=e&state={S}\r\n\r\n"},
      {"no target", "GET\r\n\r\n"},
      {"token without a value mark", "GET /?token&email=e&state={S} HTTP/1.1\r\n\r\n"},
      {"second question mark", "GET /p?x=1?token=t&email=e HTTP/1.1\r\n\r\n"},
      {"no e-mail", "GET /?token=t&state={S} HTTP/1.1\r\n\r\n"},
      {"a request line past the limit", request_line_of(kOauthRequestLineLimit + 1) + "\r\n",
       OAUTH_TOO_LONG_PAGE},
      {"far past the limit, no line feed", "GET /?token=t&email=e&pad=" + std::string(200000, 'p'),
       OAUTH_TOO_LONG_PAGE},
      {"a page's fetch",
       "GET /?token=t&email=e HTTP/1.1\r\nSec-Fetch-Mode: cors\r\nSec-Fetch-Dest: empty\r\n\r\n"},
      {"a page's image",
       "GET /?token=t&email=e HTTP/1.1\r\nSec-Fetch-Mode: no-cors\r\nSec-Fetch-Dest: image\r\n\r\n"},
      {"a page's frame, state and all",
       "GET /?token=t&email=e&state={S} HTTP/1.1\r\nSec-Fetch-Mode: navigate\r\nSec-Fetch-Dest: "
       "iframe\r\n\r\n"},
      {"the fetch's marks after a long header",
       "GET /?token=t&email=e HTTP/1.1\r\nX: " + std::string(5000, 'h') + "\r\nSec-Fetch-Mode: cors\r\n\r\n"},
      {"headers past the limit",
       "GET /?token=t&email=e HTTP/1.1\r\nX: " + std::string(kOauthHeaderLimit, 'h') + "\r\n\r\n",
       OAUTH_HEADERS_TOO_LONG_PAGE},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Login login = start();
    // send_and_read gives none when no answer came, shown here as "<no connection>" so a dropped
    // connection reads as a plain mismatch.
    EXPECT_EQ(test::send_and_read(login.port, with_state(c.request, login.state)).value_or("<no connection>"),
              c.answer);
    EXPECT_EQ(test::send_and_read(login.port, "GET / HTTP/1.1\r\n\r\n"), OAUTH_SUCCESS_PAGE)
        << "the login stopped waiting";
    expect_untouched();
  }
}

// Connections are served side by side: silent ones, each given up only after the
// read limit, do not hold up the browser's callback.
TEST_F(BrowserLogin, SilentConnectionsDoNotHoldUpTheCallback) {
  const Login login = start();
  std::vector<int> silent;
  for (int i = 0; i < 12; ++i) {
    silent.push_back(test::connect_loopback(login.port));
    ASSERT_GE(silent.back(), 0);
  }
  // Each read of this client is bounded at two read limits; the silent
  // connections' sum would be a minute.
  EXPECT_EQ(test::send_and_read(login.port, "GET /?token=t&email=e HTTP/1.1\r\n\r\n"), OAUTH_SUCCESS_PAGE);
  EXPECT_EQ(store_.records(), (std::vector<TokenResponse>{{"e", "t", {}, {}}}));
  for (const int s : silent) ::close(s);
  EXPECT_TRUE(listener_closed(login.port));
}

// Sends `request` to the loopback `port` from a child process running as `uid`;
// the child's exit status: 0 when the connection was closed without an answer,
// 1 when an answer came, 2 when it could not connect or change user.
int send_as_user(uid_t uid, int port, const std::string& request) {
  // In the child, supplementary groups are dropped first, then the gid and then the uid, because
  // once the uid is not root the groups and gid can no longer change. _exit skips the exit
  // handlers the parent's copy would otherwise run.
  const pid_t child = ::fork();
  if (child == 0) {
    // Only plain system calls here: the parent runs other threads.
    if (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(2);
    const int fd = test::connect_loopback(port);
    if (fd < 0) ::_exit(2);
    (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    ::shutdown(fd, SHUT_WR);
    char buf[64];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    ::_exit(n > 0 ? 1 : 0);
  }
  if (child < 0) return -1;
  int status = -1;
  // Polls for the child for up to 30 s, then kills and reaps it, so a hung child yields -1 instead
  // of blocking the test.
  if (!test::wait_until([&] { return ::waitpid(child, &status, WNOHANG) == child; },
                        std::chrono::seconds(30))) {
    ::kill(child, SIGKILL);
    ::waitpid(child, &status, 0);
    return -1;
  }
  // -1 also covers a failed fork and a child that did not exit normally.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The port and state are in the opener's command line, which any user may read.
TEST_F(BrowserLogin, AnotherUsersCallbackIsClosedUnread) {
  // Both the stateless request and the one carrying the right state, sent from another uid, must
  // be closed without a reply. The listener then still accepts this user's own callback.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a client as another user";
  const Login login = start();
  for (const std::string& request :
       {"GET /?token=stranger&email=e HTTP/1.1\r\n\r\n"s,
        "GET /?token=stranger&email=e&state=" + login.state + " HTTP/1.1\r\n\r\n"}) {
    SCOPED_TRACE(request);
    EXPECT_EQ(send_as_user(65534, login.port, request), 0);
  }
  expect_untouched();
  EXPECT_EQ(test::send_and_read(login.port, "GET /?token=ours&email=e HTTP/1.1\r\n\r\n"), OAUTH_SUCCESS_PAGE);
  EXPECT_EQ(store_.records(), (std::vector<TokenResponse>{{"e", "ours", {}, {}}}));
  EXPECT_TRUE(listener_closed(login.port));
}

// Another user's crowd of silent connections, each closed as soon as it is
// accepted, does not keep the browser's callback waiting; every read of this
// client is bounded at 10 s.
TEST_F(BrowserLogin, AnotherUsersCrowdDoesNotHoldUpTheCallback) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a client as another user";
  const Login login = start();
  // 2000 silent connections from another uid must all be connected within 60 s before the real
  // callback is sent.
  test::SilentCrowd crowd(65534, login.port, 2000);
  ASSERT_TRUE(crowd.wait_connected(std::chrono::seconds(60))) << crowd.failure();
  EXPECT_EQ(test::send_and_read(login.port, "GET /?token=ours&email=e HTTP/1.1\r\n\r\n"), OAUTH_SUCCESS_PAGE);
  EXPECT_EQ(store_.records(), (std::vector<TokenResponse>{{"e", "ours", {}, {}}}));
  EXPECT_TRUE(listener_closed(login.port));
}

// When the opener fails, start_oauth returns its message, and the address, which was still handed
// over once, points to a port that already refuses connections. open_url passes the shell's result
// straight through.
TEST_F(BrowserLogin, OpenerFailureFailsAndClosesTheListener) {
  shell_->open_result = make_error("no browser");
  auto started = start_oauth(runtime_, shell_, app_, "google", store_.function());
  ASSERT_FALSE(started);
  EXPECT_EQ(started.message(), "no browser");
  ASSERT_EQ(shell_->opened().size(), 1u);
  EXPECT_EQ(test::connect_loopback(login_of(shell_->opened()[0]).port), -1);

  EXPECT_EQ(open_url(*shell_, "https://example.org/x").message(), "no browser");
  shell_->open_result = {};
  EXPECT_TRUE(open_url(*shell_, "mailto:a@b"));
  EXPECT_EQ(shell_->opened().back(), "mailto:a@b");
  // The system's opener refuses what it could read as an option, before starting anything.
  auto opener = default_link_opener();
  EXPECT_EQ(opener->open("--help").message(), kDashAddressText);
}

}  // namespace
}  // namespace oxel
