/*
 * Sends one HTTP request through libcurl's easy interface and blocks until it ends, returning
 * either a response or an error. http_request checks the URL's scheme and the headers, sets up a
 * handle, and runs it. on_header, on_write and on_progress share one Transfer through curl's user
 * pointers. on_header finds the final header block and applies the size limit and the on_response
 * hook; on_write streams or buffers the body; on_progress bounds the head's wait and the body's
 * rate. After the transfer, the flags in Transfer decide which result is returned.
 */
#include <curl/curl.h>

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>

#include "core/ascii.h"
#include "platform/http_client.h"

namespace oxel {

namespace {

// libcurl must be set up before any handle is made; call_once stops two first requests on
// different threads from both running the set-up.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

using Clock = std::chrono::steady_clock;

// State of one http_request call, kept on its stack while curl_easy_perform runs; request points
// at the caller's request for that time only.
struct Transfer {
  const HttpRequest* request = nullptr;
  HttpResponse response;
  bool headers_done = false;
  bool aborted_by_caller = false;
  bool too_large = false;
  bool timed_out = false;  // our own head limit or stall check ended it
  std::uint64_t body_bytes = 0;
  // The latest 3xx block that carried a Location, returned only when no final block follows.
  std::optional<HttpResponse> last_redirect;
  CURL* curl = nullptr;
  Clock::time_point started;
  // Body progress samples (time, bytes) covering the last stall window.
  std::deque<std::pair<Clock::time_point, std::uint64_t>> samples;
};

// Strips leading spaces and tabs, and trailing spaces, tabs, CR and LF, so a raw line such as "
// text/html\r\n" becomes "text/html".
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// Headers arrive one line per call; a redirect starts a new block.
size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  std::string_view line(data, n);
  // Each block (interim, redirect, final) opens with a status line, so the previous block's
  // headers are dropped; the status itself is read from curl at the block's blank line.
  if (line.rfind("HTTP/", 0) == 0) {
    t->response.headers.clear();
    return n;
  }
  if (trim(line).empty()) {
    // The blank line after chunked trailers is no new answer.
    if (t->headers_done) return n;
    long status = 0;
    curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &status);
    // Interim and redirect blocks are not the final answer. Curl follows any 3xx
    // carrying a Location (CURLINFO_REDIRECT_URL stays empty while it follows).
    const bool redirect = status >= 300 && status < 400 && t->response.header("location").has_value();
    if (redirect) {
      // Kept in case curl does not follow it (a refused scheme, an empty target).
      t->last_redirect = HttpResponse{status, t->response.headers, {}, true, {}, false};
      return n;
    }
    // Interim answers such as 100 Continue are skipped; another block follows.
    if (status >= 100 && status < 200) return n;
    t->response.status = status;
    t->headers_done = true;
    // The stall check measures from here, the end of the final head, with zero body bytes.
    t->samples.assign(1, {Clock::now(), 0});
    curl_off_t length = -1;
    curl_easy_getinfo(t->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    // max_body 0 means no limit. Returning fewer bytes than given makes curl abort; e.g. max_body
    // 1000 with a Content-Length of 5000 ends before any body arrives.
    if (t->request->max_body > 0 && length > 0 && static_cast<std::uint64_t>(length) > t->request->max_body) {
      t->too_large = true;
      return 0;
    }
    if (t->request->on_response) {
      std::optional<std::uint64_t> len;
      // Curl reports -1 when the length is unknown, and the hook then gets none.
      if (length >= 0) len = static_cast<std::uint64_t>(length);
      if (!t->request->on_response(status, len)) {
        t->aborted_by_caller = true;
        return 0;
      }
    }
    return n;
  }
  // Lines without a colon are dropped. Names are stored lower-case, so header() must be asked with
  // a lower-case name.
  const auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    t->response.headers.emplace_back(ascii_lower(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1))));
  }
  return n;
}

size_t on_write(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  t->body_bytes += n;
  // Counted before delivery: with max_body 100, chunks of 60 and 60 give 120 on the second, which
  // is refused, while the first 60 were already delivered.
  if (t->request->max_body > 0 && t->body_bytes > t->request->max_body) {
    t->too_large = true;
    return 0;
  }
  if (t->request->on_body) {
    if (!t->request->on_body(std::string_view(data, n))) {
      t->aborted_by_caller = true;
      return 0;
    }
  } else {
    // Without an on_body sink, the whole body is collected in the response.
    t->response.body.append(data, n);
  }
  return n;
}

// Stands in for CURLOPT_TIMEOUT when only the head is bounded, and watches the
// body's rate. libcurl's own low-speed check would also run while the head is
// awaited, cutting the head's limit down to the stall window.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  const HttpRequest& r = *t->request;
  const auto now = Clock::now();
  if (!t->headers_done) {
    // A non-zero return aborts the transfer; timed_out lets http_request report it as a timeout
    // rather than an abort.
    if (r.timeout.count() > 0 && now - t->started > r.timeout) t->timed_out = true;
    return t->timed_out ? 1 : 0;
  }
  auto& samples = t->samples;
  // A sample every eighth of the window is enough; libcurl calls far more often on a fast body.
  if (now - samples.back().first >= r.body_stall_window / 8) samples.emplace_back(now, t->body_bytes);
  // Keep one sample at least a window old: the base the rate is measured from.
  while (samples.size() > 1 && now - samples[1].first >= r.body_stall_window) samples.pop_front();
  // Example: window 10 s, minimum 100 B/s, front sample 12 s old at 500 bytes, now 1500 bytes:
  // 1000 < 1200, so the body counts as stalled.
  const auto [since, bytes] = samples.front();
  const auto span = now - since;
  // No verdict until a whole window has passed since the head.
  if (span < r.body_stall_window) return 0;
  const double seconds = std::chrono::duration<double>(span).count();
  if (static_cast<double>(t->body_bytes - bytes) < static_cast<double>(r.body_min_rate) * seconds) {
    t->timed_out = true;
    return 1;
  }
  return 0;
}

// Let unique_ptr free the handle and the header list on every return path of http_request.
struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// The lower-case scheme of a URL that can form a request (http or https), else none.
std::optional<std::string> request_scheme(const std::string& url) {
  CURLU* u = curl_url();
  if (!u) return std::nullopt;
  std::optional<std::string> result;
  char* scheme = nullptr;
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
      curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK) {
    std::string s = ascii_lower(scheme);
    curl_free(scheme);
    // Any other scheme gives none, and http_request turns that into a builder error.
    if (s == "http" || s == "https") result = std::move(s);
  }
  curl_url_cleanup(u);
  return result;
}

}  // namespace

// Refuses control characters other than tab, and DEL, so a value cannot hold CR or LF and break
// the request's header lines; an empty value passes.
bool valid_header_value(std::string_view value) {
  return std::none_of(value.begin(), value.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return (c < 0x20 && c != '\t') || c == 0x7f;
  });
}

// Linear search in arrival order: the first of several same-named headers wins.
std::optional<std::string> HttpResponse::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (k == name) return v;
  return std::nullopt;
}

Result<HttpResponse> http_request(const HttpRequest& request) {
  global_init();
  const auto scheme = request_scheme(request.url);
  if (!scheme) return make_error("builder error", "invalid URL");
  std::unique_ptr<curl_slist, SlistDeleter> headers;
  for (const auto& [name, value] : request.headers) {
    // A name must be non-empty, have no control characters and no colon, or it would break the
    // "Name: value" line.
    if (name.empty() || !valid_header_value(name) || name.find(':') != std::string::npos ||
        !valid_header_value(value)) {
      return make_error("builder error", "invalid header");
    }
    std::string line = name + ": " + value;
    // An empty value needs curl's "Name;" form, or curl drops the header.
    if (value.empty()) line = name + ";";
    // The list is handed to curl_slist_append and owned again through its return, so the
    // unique_ptr always holds the current head.
    headers.reset(curl_slist_append(headers.release(), line.c_str()));
  }
  // Keep curl from adding "Expect: 100-continue" to larger bodies.
  headers.reset(curl_slist_append(headers.release(), "Expect:"));

  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) return make_error("builder error", "curl_easy_init failed");
  Transfer t;
  t.request = &request;
  t.curl = curl.get();
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  // Stops libcurl from using signals for its timeouts, which matters when requests run on several
  // threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  // A request made over TLS never follows a redirect to plain HTTP.
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, *scheme == "https" ? "https" : "http,https");
  // Each request opens a new connection and none is kept for reuse.
  curl_easy_setopt(c, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(c, CURLOPT_FRESH_CONNECT, 1L);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_write);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  // The CONNECT answer of a proxy tunnel is no answer of the server.
  curl_easy_setopt(c, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  // A non-empty CURL_CA_BUNDLE replaces the default CA file.
  if (const char* ca = std::getenv("CURL_CA_BUNDLE"); ca && *ca) curl_easy_setopt(c, CURLOPT_CAINFO, ca);
  // With a stall window, a total timeout would cut off long but steady bodies, so the timeout
  // bounds only the connect step here and, through on_progress, the head. Without a stall window
  // it bounds the whole transfer.
  if (request.body_stall_window.count() > 0) {
    if (request.timeout.count() > 0)
      curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.timeout.count()));
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  } else if (request.timeout.count() > 0) {
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
  }
  if (request.method == "GET") {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else {
    // Every method other than GET sends request.body; e.g. "PUT" goes out as PUT with POST's body
    // handling.
    if (request.method != "POST") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  }

  // Set just before the transfer, so the head's limit counts from here.
  t.started = Clock::now();
  CURLcode rc = curl_easy_perform(c);
  // An abort by on_progress arrives as a callback abort and is reported as a timeout instead.
  if (t.timed_out) rc = CURLE_OPERATION_TIMEDOUT;
  // A redirect that was not followed is the answer.
  if (!t.headers_done && t.last_redirect) return std::move(*t.last_redirect);
  // A malformed URL or a protocol curl cannot use is reported as a builder error, not a sending
  // error.
  if (rc == CURLE_URL_MALFORMAT || rc == CURLE_UNSUPPORTED_PROTOCOL) {
    return make_error("builder error", curl_easy_strerror(rc));
  }
  // Failed before any final head: nothing usable came back.
  if (!t.headers_done) {
    return make_error("error sending request for url (" + request.url + ")", curl_easy_strerror(rc));
  }
  // Once a final head has arrived, the status and headers stand, and only the body is marked
  // incomplete, with the reason: too large, aborted by a hook, or curl's own text.
  if (rc != CURLE_OK) {
    t.response.body_complete = false;
    t.response.body_too_large = t.too_large;
    t.response.transfer_error = t.too_large           ? std::string(kBodyTooLargeText)
                                : t.aborted_by_caller ? "aborted"
                                                      : curl_easy_strerror(rc);
  }
  return std::move(t.response);
}

// Standard phrase for a known status, and an empty view for any other (e.g. 299); the views refer
// to string literals, so they never dangle.
std::string_view http_reason_phrase(long status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return {};
  }
}

}  // namespace oxel
