#include "app/browser_login.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <asio/buffer.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/write.hpp>
#include <system_error>
#include <utility>
#include <vector>

#include "core/debug_log.h"
#include "pipeline/unicode_text.h"

namespace oxel {
namespace {

using asio::ip::tcp;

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
  return replace_invalid_utf8(bytes);
}

std::optional<std::string> non_empty(const std::map<std::string, std::string>& query, const char* key) {
  auto it = query.find(key);
  if (it == query.end() || it->second.empty()) return std::nullopt;
  return it->second;
}

}  // namespace

std::map<std::string, std::string> parse_query(std::string_view query) {
  std::map<std::string, std::string> out;
  std::size_t start = 0;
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

Result<std::string> make_oauth_state() {
  std::array<unsigned char, 16> raw{};
  if (RAND_bytes(raw.data(), static_cast<int>(raw.size())) != 1)
    return make_error("could not draw a random login state");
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

bool carries_login_state(const std::map<std::string, std::string>& query, std::string_view expected_state) {
  const auto state = query.find("state");
  return state != query.end() && !expected_state.empty() && state->second.size() == expected_state.size() &&
         CRYPTO_memcmp(state->second.data(), expected_state.data(), expected_state.size()) == 0;
}

std::optional<TokenResponse> callback_record(const std::map<std::string, std::string>& query,
                                             std::string_view expected_state) {
  if (!carries_login_state(query, expected_state)) return std::nullopt;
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

Result<void> emit_oauth_complete(EventSink& events) { return events.emit("oauth_complete", nullptr); }

std::shared_ptr<ShellWindow> get_main_window(Shell& shell) { return shell.window("main"); }

Result<void> open_url(Shell& shell, const std::string& url) { return shell.link_opener().open(url); }

namespace {

// One read into the request buffer, bounded in time; a failed or late read
// counts as zero bytes.
asio::awaitable<std::size_t> read_request(tcp::socket& socket, std::vector<char>& buffer) {
  using namespace asio::experimental::awaitable_operators;
  const auto kAsTuple = asio::experimental::as_tuple(asio::use_awaitable);
  asio::steady_timer limit(socket.get_executor(), kOauthReadLimit);
  auto outcome = co_await (socket.async_read_some(asio::buffer(buffer), kAsTuple) || limit.async_wait(kAsTuple));
  if (outcome.index() != 0) co_return 0;
  const auto [ec, received] = std::get<0>(outcome);
  co_return ec ? 0 : received;
}

}  // namespace

asio::awaitable<void> serve_oauth_callback(tcp::acceptor listener, std::shared_ptr<Shell> shell,
                                           AppStateHandle app_state, SaveRecord save, std::string state) {
  std::error_code ignored;
  // A request without this login's state is not its callback (another page, a
  // port scan, a forged record): it gets the page and the login waits on.
  for (;;) {
    std::error_code ec;
    tcp::socket socket = co_await listener.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;  // the listener closes as it goes out of scope

    std::vector<char> buffer(kOauthRequestBufferSize);
    const std::size_t received = co_await read_request(socket, buffer);
    const std::string request = replace_invalid_utf8(std::string_view(buffer.data(), received));
    co_await asio::async_write(socket, asio::buffer(OAUTH_SUCCESS_PAGE.data(), OAUTH_SUCCESS_PAGE.size()),
                               asio::redirect_error(asio::use_awaitable, ec));

    std::map<std::string, std::string> query;
    if (auto text = callback_query(request)) query = parse_query(*text);
    const bool ours = carries_login_state(query, state);
    if (auto record = callback_record(query, state)) {
      if (auto saved = save(*record)) {
        debug_log("save_token OK");
      } else {
        debug_log("save_token FAILED: " + saved.message());
      }
      {
        auto s = lock_state(app_state);
        s->api_token = record->api_token;
        s->email = record->email;
        s->ai_name = record->ai_name;
        s->pilot_name = record->pilot_name;
      }
      (void)emit_oauth_complete(shell->events());
      if (auto window = get_main_window(*shell)) {
        (void)window->show();
        (void)window->set_focus();
      }
    }

    // Our side of the page is sent; the browser reads it up to the close.
    socket.shutdown(tcp::socket::shutdown_send, ignored);
    socket.close(ignored);
    if (ours) break;
  }
  listener.close(ignored);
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
  if (auto opened = shell->link_opener().open(address); !opened) return opened.error();

  runtime.spawn(serve_oauth_callback(std::move(listener), std::move(shell), std::move(app_state),
                                     std::move(save), std::move(*state)));
  return {};
}

}  // namespace oxel
