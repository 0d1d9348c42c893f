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

#include "platform/result.h"

namespace oxel {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  HttpHeaders headers;
  std::string body;
  // Limit on the whole exchange; zero means none.
  std::chrono::milliseconds timeout{0};
  // Called once the status line and headers are in; returning false aborts.
  std::function<bool(long status, std::optional<std::uint64_t> content_length)> on_response;
  // When set, body bytes are handed here instead of being collected;
  // returning false aborts the transfer.
  std::function<bool(std::string_view chunk)> on_body;
};

struct HttpResponse {
  long status = 0;
  HttpHeaders headers;          // names lower-cased, in arrival order
  std::string body;             // empty when `on_body` took the bytes
  bool body_complete = true;    // false when the transfer broke off after the headers
  std::string transfer_error;   // the transport's text when body_complete is false

  // The first header of that (lower-case) name.
  std::optional<std::string> header(std::string_view name) const;
};

// Failures before any response arrived:
//  - "builder error": the URL or a header cannot form a request;
//  - "error sending request for url (<url>)": connect, send or time-out before the headers.
// A failure after the headers gives a response with body_complete false.
Result<HttpResponse> http_request(const HttpRequest& request);

// True when a header value can stand in a request (no control bytes but tab).
bool valid_header_value(std::string_view value);

// The standard reason phrase of a status ("Internal Server Error"), empty when none.
std::string_view http_reason_phrase(long status);

}  // namespace oxel
