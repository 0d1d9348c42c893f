#pragma once
// Login through an outside identity provider in the system browser: the
// backend's login page sends the browser back to a listener of ours on the
// loopback interface, with the login record in the query; the listener ends
// with the first request that logs in.
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/app_state.h"
#include "core/result.h"
#include "core/runtime.h"
#include "pipeline/token_response.h"
#include "platform/shell.h"

namespace oxel {

// The listener's whole answer (322 bytes) to every request it reads, but an
// over-long one.
inline constexpr std::string_view OAUTH_SUCCESS_PAGE =
    "HTTP/1.1 200 OK\r\n"
    "Content-Type: text/html; charset=utf-8\r\n"
    "\r\n"
    "<!DOCTYPE html><html><body style='font-family:sans-serif;text-align:center;padding:60px'>"
    "<h2 style='color:#22c55e'>\u2713 Connexion r\u00e9ussie</h2>"
    "<p>Tu peux fermer cet onglet et retourner sur OXEL.</p>"
    "<script>setTimeout(()=>window.close(),1500)</script></body></html>";

// The answer to a request nothing of which was used because it is too long: the
// page must not say the login worked.
#define OXEL_OAUTH_FAILURE_PAGE(status, text)                                                 \
  "HTTP/1.1 " status                                                                          \
  "\r\n"                                                                                      \
  "Content-Type: text/html; charset=utf-8\r\n"                                                \
  "\r\n"                                                                                      \
  "<!DOCTYPE html><html><body style='font-family:sans-serif;text-align:center;padding:60px'>" \
  "<h2 style='color:#ef4444'>\u2717 Connexion \u00e9chou\u00e9e</h2>"                         \
  "<p>" text " Relance la connexion depuis OXEL.</p></body></html>"

// A request line longer than kOauthRequestLineLimit.
inline constexpr std::string_view OAUTH_TOO_LONG_PAGE =
    OXEL_OAUTH_FAILURE_PAGE("414 URI Too Long", "L'adresse de retour est trop longue.");
// Header lines longer than kOauthHeaderLimit.
inline constexpr std::string_view OAUTH_HEADERS_TOO_LONG_PAGE = OXEL_OAUTH_FAILURE_PAGE(
    "431 Request Header Fields Too Large", "La demande du navigateur est trop longue.");
#undef OXEL_OAUTH_FAILURE_PAGE

// The request line is read up to its line feed, which must come within this many bytes.
inline constexpr std::size_t kOauthRequestLineLimit = 64 * 1024;
// The header lines after it, the blank line that ends them included, within this many more.
inline constexpr std::size_t kOauthHeaderLimit = 64 * 1024;
// How long a connection may take to send its request line and headers, and to
// close once answered.
inline constexpr std::chrono::milliseconds kOauthReadLimit{5000};

// Writes the record to the credential store (save_token in the program).
using SaveRecord = std::function<Result<void>(const TokenResponse&)>;

// Query text to key -> value: pieces split on "&", each at its first "=" (pieces
// without one skipped), values form-decoded ("+" a space, %XX a byte, the bytes
// read as UTF-8 with U+FFFD for ill-formed sequences), keys unchanged, the last
// of a repeated key kept.
std::map<std::string, std::string> parse_query(std::string_view query);

// 128 random bits from the system's generator, URL-safe Base64 without padding.
Result<std::string> make_oauth_state();

// server_url + "/auth/" + provider + "?desktop=1&port=" + port + "&state=" + state.
std::string oauth_page_address(std::string_view server_url, std::string_view provider, unsigned short port,
                               std::string_view state);

// The query of the request's target: the first line (without a carriage return
// before its line feed), its second white-space-separated piece, the text after
// its first "?". None when any of them is missing.
std::optional<std::string> callback_query(std::string_view request);

// False when the query carries a `state` other than `expected_state` (compared in
// constant time). The backend may leave it out; one that is there must be ours.
bool accepts_login_state(const std::map<std::string, std::string>& query, std::string_view expected_state);

// The record a callback carries: `token` and `email` required, empty names as none,
// and a `state`, if any, equal to `expected_state`.
std::optional<TokenResponse> callback_record(const std::map<std::string, std::string>& query,
                                             std::string_view expected_state);

// The header lines of a request, up to the blank line that ends them: names
// lower-cased (ASCII), values without the blanks around them. Lines without a
// ":" are skipped.
std::vector<std::pair<std::string, std::string>> request_headers(std::string_view request);

// False when the browser marks the request as one a page made itself (a script's
// fetch, an image, a frame): a `Sec-Fetch-Mode` other than "navigate" or a
// `Sec-Fetch-Dest` other than "document". The backend's redirect is a top-level
// navigation; a request without these headers (an older browser, a tool) passes.
bool accepts_fetch_metadata(const std::vector<std::pair<std::string, std::string>>& headers);

// Sends `oauth_complete` with the null payload.
Result<void> emit_oauth_complete(EventSink& events);

// The window labelled "main"; none when it does not exist.
std::shared_ptr<ShellWindow> get_main_window(Shell& shell);

// Asks the link opener to open `url`; fails with the opener's text.
Result<void> open_url(Shell& shell, const std::string& url);

// Serves the connections on `listener` side by side until one logs in: that one
// is stored (`save`), set in AppState, `oauth_complete` emitted and the main
// window brought forward; then the listener closes. A connection from another
// user of the machine is closed unread as soon as it is accepted. Every other one
// is sent the page (a failure page when its request line or headers are too long)
// and changes nothing, a page's own request (accepts_fetch_metadata) included.
asio::awaitable<void> serve_oauth_callback(asio::ip::tcp::acceptor listener, std::shared_ptr<Shell> shell,
                                           AppStateHandle app_state, SaveRecord save, std::string state);

// Opens a listener on 127.0.0.1 at a free port, asks the link opener to open the
// backend's login page for `provider`, and starts serve_oauth_callback on `runtime`.
Result<void> start_oauth(Runtime& runtime, std::shared_ptr<Shell> shell, AppStateHandle app_state,
                         std::string_view provider, SaveRecord save);

// start_oauth storing the record with save_token (app/login_store.h).
Result<void> start_oauth_with_store(Runtime& runtime, std::shared_ptr<Shell> shell, AppStateHandle app_state,
                                    std::string_view provider);

}  // namespace oxel
