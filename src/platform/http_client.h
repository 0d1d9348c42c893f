#pragma once
// A small HTTP client over libcurl. Every call builds its own handle and
// connection; nothing is reused between requests.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.h"

namespace oxel {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  HttpHeaders headers;
  std::string body;
  // Limit on the whole exchange; zero means none. With `body_stall_window` set it
  // bounds only the connection and the answer's head.
  std::chrono::milliseconds timeout{0};
  // When non-zero, the body runs as long as it needs but ends as timed out once
  // it brings fewer than `body_min_rate` bytes per second over this window.
  std::chrono::milliseconds body_stall_window{0};
  std::uint64_t body_min_rate = 1024;
  // Largest body accepted, in bytes; zero means none. A larger answer, or one
  // announcing a larger Content-Length, is cut off after its headers.
  std::uint64_t max_body = 0;
  // Called once the status line and headers are in; returning false aborts.
  std::function<bool(long status, std::optional<std::uint64_t> content_length)> on_response;
  // When set, body bytes are handed here instead of being collected;
  // returning false aborts the transfer.
  std::function<bool(std::string_view chunk)> on_body;
};

struct HttpResponse {
  long status = 0;
  HttpHeaders headers;         // names lower-cased, in arrival order
  std::string body;            // empty when `on_body` took the bytes
  bool body_complete = true;   // false when the transfer broke off after the headers
  std::string transfer_error;  // the transport's text when body_complete is false
  bool body_too_large = false;  // cut off at `max_body`, or announced larger

  // The first header of that (lower-case) name.
  std::optional<std::string> header(std::string_view name) const;
};

// Failures before any response arrived:
//  - "builder error": the URL or a header cannot form a request;
//  - "error sending request for url (<url>)": connect, send or time-out before the headers.
// A failure after the headers gives a response with body_complete false.
// Proxies come from the environment as libcurl reads them (https_proxy, ...);
// CURL_CA_BUNDLE, when set, names the PEM file trusted in place of libcurl's
// default bundle; the certificate folder libcurl was built with (Debian's:
// /etc/ssl/certs) is still read beside it.
Result<HttpResponse> http_request(const HttpRequest& request);

// The transfer_error of an answer cut off at `max_body`.
inline constexpr std::string_view kBodyTooLargeText = "response body larger than the limit";

// True when a header value can stand in a request (no control bytes but tab).
bool valid_header_value(std::string_view value);

// The standard reason phrase of a status ("Internal Server Error"), empty when none.
std::string_view http_reason_phrase(long status);

}  // namespace oxel
