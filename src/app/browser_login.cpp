/*
 * Runs the browser login. start_oauth opens a loopback listener on a system-chosen port and draws
 * a random state. It then opens the provider's login page with that port and state in the address,
 * and spawns serve_oauth_callback. The accept loop and every connection run on one strand around a
 * shared CallbackListener, and connections from another user are closed as soon as they are
 * accepted. Each connection reads a bounded request head and is always answered with a page. The
 * first request that passes the state, record and fetch-metadata checks saves the record, sets the
 * login, closes the acceptor and shows the main window.
 */
#include "app/browser_login.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <asio/buffer.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/read_until.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/write.hpp>
#include <system_error>
#include <utility>
#include <vector>

#include "app/account.h"
#include "core/ascii.h"
#include "core/debug_log.h"
#include "pipeline/unicode_text.h"
#include "platform/socket_owner.h"

namespace oxel {
namespace {

using asio::ip::tcp;

// -1 marks a non-hex character, so the caller can reject an escape before decoding it.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// application/x-www-form-urlencoded value decoding, then UTF-8 with U+FFFD.
std::string form_decode(std::string_view value) {
  std::string bytes;
  bytes.reserve(value.size());
  // A '%' decodes only when two hex digits follow it: "a%41b" gives "aAb", while "%zz", or "%4" at
  // the very end, stays as written.
  for (std::size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    if (c == '+') {
      bytes += ' ';
    } else if (c == '%' && i + 2 < value.size() && hex_value(value[i + 1]) >= 0 &&
               hex_value(value[i + 2]) >= 0) {
      bytes += static_cast<char>(hex_value(value[i + 1]) * 16 + hex_value(value[i + 2]));
      i += 2;
    } else {
      bytes += c;
    }
  }
  // A decoded byte can be any octet (%FF, say), so invalid UTF-8 is replaced with U+FFFD here.
  return replace_invalid_utf8(bytes);
}

// An absent key and an empty value both give none, so "pilot_name=" yields no name.
std::optional<std::string> non_empty(const std::map<std::string, std::string>& query, const char* key) {
  auto it = query.find(key);
  if (it == query.end() || it->second.empty()) return std::nullopt;
  return it->second;
}

}  // namespace

std::map<std::string, std::string> parse_query(std::string_view query) {
  std::map<std::string, std::string> out;
  std::size_t start = 0;
  // The <= also visits the empty piece after a trailing '&'. Keys are kept raw and only values are
  // form-decoded. Pieces without '=' are dropped, and a repeated key keeps its last value:
  // "a=1&b&a=2" gives {a: "2"}.
  while (start <= query.size()) {
    std::size_t end = query.find('&', start);
    if (end == std::string_view::npos) end = query.size();
    const std::string_view piece = query.substr(start, end - start);
    const std::size_t eq = piece.find('=');
    if (eq != std::string_view::npos)
      out[std::string(piece.substr(0, eq))] = form_decode(piece.substr(eq + 1));
    start = end + 1;
  }
  return out;
}

// 16 random bytes encode to 24 Base64 characters, the last two of them '=' padding. The loop stops
// at the first '=' and maps '+' to '-' and '/' to '_', leaving 22 URL-safe characters.
Result<std::string> make_oauth_state() {
  std::array<unsigned char, 16> raw{};
  if (RAND_bytes(raw.data(), static_cast<int>(raw.size())) != 1)
    return make_error("could not draw a random login state");
  // 4 × ((16 + 2) / 3) + 1 = 25: the 24 characters plus the NUL that EVP_EncodeBlock writes after
  // them.
  std::array<unsigned char, 4 * ((raw.size() + 2) / 3) + 1> encoded{};
  const int n = EVP_EncodeBlock(encoded.data(), raw.data(), static_cast<int>(raw.size()));
  std::string state;
  for (int i = 0; i < n; ++i) {
    const char c = static_cast<char>(encoded[static_cast<std::size_t>(i)]);
    if (c == '=') break;
    state += c == '+' ? '-' : c == '/' ? '_' : c;
  }
  return state;
}

// Nothing is escaped: server_url, provider and state go in as they are, and the state's alphabet
// is already URL-safe.
std::string oauth_page_address(std::string_view server_url, std::string_view provider, unsigned short port,
                               std::string_view state) {
  std::string address(server_url);
  address += "/auth/";
  address += provider;
  address += "?desktop=1&port=";
  address += std::to_string(port);
  address += "&state=";
  address += state;
  return address;
}

std::optional<std::string> callback_query(std::string_view request) {
  // Only the first line is read; its trailing CR is dropped only when a line feed followed it. The
  // target is the second blank-separated piece, and the query is everything after its first '?':
  // "GET /?a=1 HTTP/1.1" gives "a=1".
  std::string_view line = request.substr(0, request.find('\n'));
  if (line.size() < request.size() && line.ends_with('\r')) line.remove_suffix(1);
  if (line.empty()) return std::nullopt;
  const auto pieces = split_white_space(line);
  if (pieces.size() < 2) return std::nullopt;
  const std::string_view target = pieces[1];
  const std::size_t mark = target.find('?');
  if (mark == std::string_view::npos) return std::nullopt;
  return std::string(target.substr(mark + 1));
}

bool accepts_login_state(const std::map<std::string, std::string>& query, std::string_view expected_state) {
  const auto state = query.find("state");
  // A query with no state key passes. A present state must match exactly, compared in constant
  // time, and an empty expected state rejects every state.
  if (state == query.end()) return true;
  return !expected_state.empty() && state->second.size() == expected_state.size() &&
         CRYPTO_memcmp(state->second.data(), expected_state.data(), expected_state.size()) == 0;
}

std::optional<TokenResponse> callback_record(const std::map<std::string, std::string>& query,
                                             std::string_view expected_state) {
  // Token and email must be present but may be empty; the optional names are none when empty.
  if (!accepts_login_state(query, expected_state)) return std::nullopt;
  const auto token = query.find("token");
  const auto email = query.find("email");
  if (token == query.end() || email == query.end()) return std::nullopt;
  TokenResponse record;
  record.email = email->second;
  record.api_token = token->second;
  record.ai_name = non_empty(query, "ai_name");
  record.pilot_name = non_empty(query, "pilot_name");
  return record;
}

std::vector<std::pair<std::string, std::string>> request_headers(std::string_view request) {
  std::vector<std::pair<std::string, std::string>> headers;
  // Header lines begin after the first line feed, and the scan stops at the first empty line or at
  // the end of the request. Lines without a colon are skipped. A name is lower-cased and its value
  // is trimmed with trim_blanks: "Host: a " gives ("host", "a").
  std::size_t start = request.find('\n');
  while (start != std::string_view::npos) {
    ++start;
    const std::size_t end = request.find('\n', start);
    std::string_view line = request.substr(start, end == std::string_view::npos ? end : end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.empty()) break;
    const std::size_t colon = line.find(':');
    if (colon != std::string_view::npos) {
      headers.emplace_back(ascii_lower(line.substr(0, colon)), std::string(trim_blanks(line.substr(colon + 1))));
    }
    // When end is npos the loop ends after this line.
    start = end;
  }
  return headers;
}

// Absent headers pass. Each Sec-Fetch-Mode present must be navigate and each Sec-Fetch-Dest
// document, so a script fetch or an embedded load does not log in.
bool accepts_fetch_metadata(const std::vector<std::pair<std::string, std::string>>& headers) {
  for (const auto& [name, value] : headers) {
    if (name == "sec-fetch-mode" && value != "navigate") return false;
    if (name == "sec-fetch-dest" && value != "document") return false;
  }
  return true;
}

Result<void> emit_oauth_complete(EventSink& events) { return events.emit("oauth_complete", nullptr); }

std::shared_ptr<ShellWindow> get_main_window(Shell& shell) { return shell.window("main"); }

Result<void> open_url(Shell& shell, const std::string& url) { return shell.link_opener().open(url); }

namespace {

// Completions arrive as (error, value) tuples instead of thrown exceptions.
const auto kAsTuple = asio::experimental::as_tuple(asio::use_awaitable);

// What the accept loop and its connections share; they all run on one strand.
struct CallbackListener {
  tcp::acceptor acceptor;
  std::shared_ptr<Shell> shell;
  AppStateHandle app_state;
  SaveRecord save;
  std::string state;
  // Set by the first record that logs in; later callbacks still get a page but change nothing.
  bool logged_in = false;
};

struct RequestHead {
  std::string text;        // the request line and header lines; what came when the peer ended first
  std::string_view fault;  // a failure page to answer with in place of the success page
  bool read = false;       // the whole head came, or the peer ended its side
};

// Where a request's head ends: just after the blank line that follows its
// request line (line feeds, a carriage return before each one or not).
struct HeadEnd {
  using result_type = void;  // what marks a match condition for asio
  // Matches just after the blank line. In "GET / HTTP/1.1\r\n\r\n" the first '\n' is followed by
  // '\r' then '\n', so the match ends after that last '\n'. Data ending right after a line feed
  // (or its CR) gives no match, and read_until waits for more.
  template <typename Iterator>
  std::pair<Iterator, bool> operator()(Iterator begin, Iterator end) const {
    for (Iterator at = begin; at != end; ++at) {
      if (*at != '\n') continue;
      Iterator next = at;
      if (++next != end && *next == '\r') ++next;
      if (next == end) return {at, false};  // a blank line may be on its way
      if (*next == '\n') return {++next, true};
    }
    return {end, false};
  }
};

// The login page's address (port and state) is in the opener's command line,
// which every user of the machine can read: only our own user's connections count.
bool from_our_user(const tcp::socket& socket) {
  // Failing to read either address counts as another user's connection.
  std::error_code ec;
  const tcp::endpoint ours = socket.local_endpoint(ec);
  if (ec) return false;
  const tcp::endpoint peer = socket.remote_endpoint(ec);
  if (ec) return false;
  // The owner is looked up from the connection's two endpoints; no owner found counts as someone
  // else.
  const auto owner = local_socket_owner(peer, ours);
  return owner && *owner == current_user_id();
}

// The request's head, however many writes it comes in, within
// kOauthRequestLineLimit + kOauthHeaderLimit bytes and kOauthReadLimit.
asio::awaitable<RequestHead> read_request_head(tcp::socket& socket) {
  using namespace asio::experimental::awaitable_operators;
  std::string data;
  data.reserve(4096);  // a browser's request in one read, most of the time
  // One deadline for the whole head, however slowly its bytes arrive.
  asio::steady_timer limit(socket.get_executor(), kOauthReadLimit);
  // Whichever finishes first wins and the other is cancelled. The dynamic buffer's maximum makes
  // read_until fail with not_found once that many bytes have arrived without a blank line.
  auto outcome = co_await (
      asio::async_read_until(socket, asio::dynamic_buffer(data, kOauthRequestLineLimit + kOauthHeaderLimit),
                             HeadEnd{}, kAsTuple) ||
      limit.async_wait(kAsTuple));
  // Timed out: an empty head with read false, so the success page is written, nothing logs in, and
  // the close does not wait for more bytes.
  if (outcome.index() != 0) co_return RequestHead{};
  const auto [ec, received] = std::get<0>(outcome);
  // eof means the peer ended its side before a blank line; what came is still examined.
  if (ec && ec != asio::error::eof && ec != asio::error::not_found) co_return RequestHead{};
  const std::size_t line_end = std::min(data.find('\n'), data.size());
  // The request line is measured up to the first line feed, or as all the data when there is none.
  if (line_end >= kOauthRequestLineLimit) co_return RequestHead{{}, OAUTH_TOO_LONG_PAGE, true};
  // On eof the head is all the data; on a match, received is the offset just past the blank line.
  const std::size_t head_end = ec ? data.size() : received;
  // Header bytes are those after the request line's line feed, compared with kOauthHeaderLimit;
  // not_found always means the limit was reached.
  if (ec == asio::error::not_found || head_end - std::min(line_end + 1, head_end) > kOauthHeaderLimit)
    co_return RequestHead{{}, OAUTH_HEADERS_TOO_LONG_PAGE, true};
  co_return RequestHead{std::move(data), {}, true};
}

asio::awaitable<void> discard_until_closed(tcp::socket& socket) {
  std::array<char, 4096> sink;
  // Reads until any error, end of stream included.
  for (;;) {
    const auto [ec, n] = co_await socket.async_read_some(asio::buffer(sink), kAsTuple);
    if (ec) co_return;
  }
}

// Ends the answer. What the peer still sends is read and dropped until it closes
// (bounded): unread bytes at the close would reset the connection, and the
// browser could lose the page.
asio::awaitable<void> close_after_answer(tcp::socket& socket, bool peer_may_send) {
  using namespace asio::experimental::awaitable_operators;
  std::error_code ignored;
  // Half-closes first, so the browser sees where the answer ends while its own bytes are still
  // drained.
  socket.shutdown(tcp::socket::shutdown_send, ignored);
  if (peer_may_send) {
    asio::steady_timer limit(socket.get_executor(), kOauthReadLimit);
    // Drains for at most kOauthReadLimit, then closes anyway.
    co_await (discard_until_closed(socket) || limit.async_wait(kAsTuple));
  }
  socket.close(ignored);
}

void log_in(CallbackListener& listener, const TokenResponse& record) {
  // Set first and the acceptor closed, so no later request logs in again and the accept loop ends
  // on its next accept.
  listener.logged_in = true;
  std::error_code ignored;
  listener.acceptor.close(ignored);
  // A failed save is only logged; the login still takes effect for this run.
  if (auto saved = listener.save(record)) {
    debug_log("save_token OK");
  } else {
    debug_log("save_token FAILED: " + saved.message());
  }
  set_login(*lock_state(listener.app_state), record);
  (void)emit_oauth_complete(listener.shell->events());
  if (auto window = get_main_window(*listener.shell)) {
    (void)window->show();
    (void)window->set_focus();
  }
}

asio::awaitable<void> serve_connection(std::shared_ptr<CallbackListener> listener, tcp::socket socket) {
  const RequestHead head = co_await read_request_head(socket);
  // Every connection is answered, with a failure page or the success page, including one whose
  // query does not log in.
  const std::string_view answer = head.fault.empty() ? OAUTH_SUCCESS_PAGE : head.fault;
  co_await asio::async_write(socket, asio::buffer(answer.data(), answer.size()), kAsTuple);
  // Only the first valid callback logs in; later ones get the success page and change nothing.
  if (head.fault.empty() && !listener->logged_in) {
    // The raw head may hold any bytes, so it is made valid UTF-8 before parsing.
    const std::string request = replace_invalid_utf8(head.text);
    std::map<std::string, std::string> query;
    if (auto text = callback_query(request)) query = parse_query(*text);
    if (auto record = callback_record(query, listener->state);
        record && accepts_fetch_metadata(request_headers(request)))
      log_in(*listener, *record);
  }
  // head.read is false after a timeout or a read error, and then the close does not drain.
  co_await close_after_answer(socket, head.read);
}

// Another user's connection is closed as soon as it is accepted: however many
// of them come, each costs one lookup and holds nothing while ours waits.
asio::awaitable<void> accept_connections(std::shared_ptr<CallbackListener> listener) {
  // The strand this loop was spawned on, reused for each connection.
  const auto strand = co_await asio::this_coro::executor;
  for (;;) {
    std::error_code ec;
    tcp::socket socket =
        co_await listener->acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;  // closed by the login, or accepting failed
    if (!from_our_user(socket)) {
      socket.close(ec);
      continue;
    }
    // Spawned on the same strand, so the loop and the connections never touch the listener at
    // once; an exception from a connection is dropped.
    asio::co_spawn(strand, serve_connection(listener, std::move(socket)), [](std::exception_ptr) {});
  }
  std::error_code ignored;
  // Also reached after an accept error, so the port is released in that case too.
  listener->acceptor.close(ignored);
}

}  // namespace

asio::awaitable<void> serve_oauth_callback(tcp::acceptor listener, std::shared_ptr<Shell> shell,
                                           AppStateHandle app_state, SaveRecord save, std::string state) {
  // A strand on the acceptor's executor, shared by the loop and every connection.
  auto strand = asio::make_strand(listener.get_executor());
  auto shared = std::make_shared<CallbackListener>(CallbackListener{
      std::move(listener), std::move(shell), std::move(app_state), std::move(save), std::move(state)});
  // Finishes only when the accept loop ends: after a login, or after an accept error.
  co_await asio::co_spawn(strand, accept_connections(std::move(shared)), asio::use_awaitable);
}

Result<void> start_oauth(Runtime& runtime, std::shared_ptr<Shell> shell, AppStateHandle app_state,
                         std::string_view provider, SaveRecord save) {
  tcp::acceptor listener(runtime.executor());
  std::error_code ec;
  listener.open(tcp::v4(), ec);
  if (!ec) listener.bind(tcp::endpoint(asio::ip::address_v4::loopback(), 0), ec);
  if (!ec) listener.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return make_error(ec.message());
  const tcp::endpoint local = listener.local_endpoint(ec);
  if (ec) return make_error(ec.message());

  auto state = make_oauth_state();
  if (!state) return state.error();
  std::string server_url;
  {
    auto s = lock_state(app_state);
    server_url = s->server_url;
  }
  const std::string address = oauth_page_address(server_url, provider, local.port(), *state);
  // If the page cannot be opened, nothing is spawned and the acceptor is closed as it goes out of
  // scope.
  if (auto opened = shell->link_opener().open(address); !opened) return opened.error();

  // The listener, shell, state handle and save function move into the coroutine, which keeps them
  // until a login or an accept error.
  runtime.spawn(serve_oauth_callback(std::move(listener), std::move(shell), std::move(app_state),
                                     std::move(save), std::move(*state)));
  return {};
}

}  // namespace oxel
