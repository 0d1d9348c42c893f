/*
 * Builds and sends the backend's JSON requests and turns their answers into results or French
 * error texts. Each request comes from `json_request`, and each answer that is read goes through
 * `exchange`, which sends a 2xx body read whole to a decoder and any other status to a refusal
 * handler. Refused bodies are decoded with ICU from the charset named in their Content-Type, and
 * bad bytes become U+FFFD. Telemetry records are built here, stamped with a UTC time, and sent
 * from a background task whose failures are swallowed.
 */
#include "pipeline/backend_client.h"

#include <unicode/ucnv.h>
#include <unicode/ucnv_cb.h>

#include <array>
#include <cctype>
#include <cstdio>
#include <memory>
#include <nlohmann/json.hpp>
#include <utility>

#include "core/ascii.h"
#include "core/runtime.h"
#include "pipeline/json_skim.h"

namespace oxel {

namespace {

// Indexed by the `ClientLogEvent` value, so the order here must follow the enumerators exactly.
constexpr std::array<std::string_view, 12> kEventNames = {
    "audio_error",        "vad_empty",  "transcription_error", "too_short_filtered", "hallucination_filtered",
    "duplicate_filtered", "transcript", "api_request",         "tool_call",          "copilot_response",
    "azure_tts",          "api_error",
};

std::string dump_compact(const nlohmann::ordered_json& j) {
  // Text from the speech engine may hold broken UTF-8; it goes out repaired, never refused.
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// The one header builder of every request: an authenticated one adds the
// Bearer header, sent with an empty token when there is none.
HttpHeaders json_headers(const std::string* token) {
  HttpHeaders headers;
  if (token) headers.emplace_back("Authorization", "Bearer " + *token);
  headers.emplace_back("Content-Type", "application/json");
  return headers;
}

HttpRequest json_request(std::string method, std::string url, const std::string* token, std::string body) {
  HttpRequest request;
  request.method = std::move(method);
  request.url = std::move(url);
  request.headers = json_headers(token);
  request.body = std::move(body);
  return request;
}

// Only 200 through 299 count as success, so a 3xx answer goes to the refusal handler.
bool is_success(long status) { return status >= 200 && status <= 299; }

// The text with its first letter, an ASCII one, in capitals.
std::string capitalised(std::string text) {
  // Only the first byte is raised, so "réponse du serveur..." becomes "Réponse du serveur...".
  if (!text.empty()) text[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(text[0])));
  return text;
}

// "500 Internal Server Error", or "499 <unknown status code>".
std::string status_with_reason(long status) {
  // When `http_reason_phrase` knows no phrase for the status, kUnknownStatusText stands in.
  std::string_view reason = http_reason_phrase(status);
  if (reason.empty()) reason = kUnknownStatusText;
  return std::to_string(status) + " " + std::string(reason);
}

std::string command_error_text(long status, const std::string& body_text) {
  return "Erreur " + status_with_reason(status) + " : " + body_text;
}

// The comparison is byte by byte and ignores case. Texts of different lengths never match.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

// The charset parameter of a Content-Type value, unquoted; empty when none.
std::string charset_of(std::string_view content_type) {
  // Each pass moves past the next ';' and looks at the text up to the following one. For
  // `text/plain; charset="ISO-8859-1"` the one parameter gives ISO-8859-1 once the quotes are
  // removed. Parameters without '=' or with another name are skipped, and the first charset found
  // wins.
  std::size_t pos = content_type.find(';');
  while (pos != std::string_view::npos) {
    content_type.remove_prefix(pos + 1);
    pos = content_type.find(';');
    std::string_view param = trim_blanks(content_type.substr(0, pos));
    const auto eq = param.find('=');
    if (eq == std::string_view::npos || !iequals(trim_blanks(param.substr(0, eq)), "charset")) continue;
    std::string_view value = trim_blanks(param.substr(eq + 1));
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
      value = value.substr(1, value.size() - 2);
    return std::string(value);
  }
  return {};
}

void substitute_replacement_char(const void*, UConverterToUnicodeArgs* args, const char*, int32_t,
                                 UConverterCallbackReason reason, UErrorCode* err) {
  if (reason > UCNV_IRREGULAR) return;  // reset, close, clone: nothing to write
  static const UChar kReplacement = 0xFFFD;
  *err = U_ZERO_ERROR;
  // The error is cleared and one U+FFFD is written for each bad sequence, so the conversion goes
  // on instead of stopping.
  ucnv_cbToUWriteUChars(args, &kReplacement, 1, 0, err);
}

// The deleter lets `Converter` close its ICU handle whenever it goes out of scope.
struct ConverterCloser {
  void operator()(UConverter* c) const { ucnv_close(c); }
};
using Converter = std::unique_ptr<UConverter, ConverterCloser>;

Converter open_converter(const std::string& name) {
  UErrorCode err = U_ZERO_ERROR;
  Converter c(ucnv_open(name.c_str(), &err));
  // Only a failure code drops the converter. An ICU warning still leaves it open and in use.
  if (U_FAILURE(err)) c.reset();
  return c;
}

}  // namespace

std::string_view client_log_event_name(ClientLogEvent event) {
  // The enumerator's value is used directly as the index into kEventNames.
  return kEventNames[static_cast<std::size_t>(event)];
}

std::string client_log_text(ClientLogEvent event, std::string text) {
  // For these two events the caller's text is dropped in favour of the fixed one.
  if (event == ClientLogEvent::kVadEmpty) return std::string(kVadEmptyText);
  if (event == ClientLogEvent::kAzureTts) return std::string(kAzureTtsText);
  return text;
}

std::string format_log_timestamp(std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  const auto ns = time_point_cast<nanoseconds>(time);
  // Flooring to days, and not truncating, keeps times before 1970 on the right calendar day.
  const auto day = floor<days>(ns);
  const year_month_day ymd{day};
  const hh_mm_ss hms{floor<seconds>(ns - day)};
  // The nanoseconds past the whole second, always from 0 up to 999999999.
  const auto fraction = (ns - floor<seconds>(ns)).count();
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(ymd.year()),
                        static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                        static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                        static_cast<int>(hms.seconds().count()));
  std::string out(buf, static_cast<std::size_t>(n));
  if (fraction != 0) {
    // The fraction gets 3, 6 or 9 digits, whichever is fewest. 500000000 ns gives ".500" and
    // 1234000 ns gives ".001234".
    if (fraction % 1000000 == 0) {
      n = std::snprintf(buf, sizeof buf, ".%03lld", static_cast<long long>(fraction / 1000000));
    } else if (fraction % 1000 == 0) {
      n = std::snprintf(buf, sizeof buf, ".%06lld", static_cast<long long>(fraction / 1000));
    } else {
      n = std::snprintf(buf, sizeof buf, ".%09lld", static_cast<long long>(fraction));
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out + "+00:00";
}

std::string command_request_body(std::string_view message) {
  nlohmann::ordered_json j;
  j["text"] = message;
  return dump_compact(j);
}

// With ordered_json the members go out as event, text, ts, in the order they are set.
std::string client_log_body(std::string_view event, std::string_view text, std::string_view ts) {
  nlohmann::ordered_json j;
  j["event"] = event;
  j["text"] = text;
  j["ts"] = ts;
  return dump_compact(j);
}

std::string decode_body_text(std::string_view content_type, std::string_view body) {
  Converter source = open_converter(charset_of(content_type));
  // When no charset is named, or the one named cannot be opened, the body is read as UTF-8.
  if (!source) source = open_converter("UTF-8");
  Converter target = open_converter("UTF-8");
  // The result is empty only when no UTF-8 converter can be opened.
  if (!source || !target) return {};
  UErrorCode err = U_ZERO_ERROR;
  ucnv_setToUCallBack(source.get(), substitute_replacement_char, nullptr, nullptr, nullptr, &err);

  // The first guess is 1.5 times the input plus 16 bytes, so a 100-byte body starts with 166. The
  // loop below grows the buffer when it runs short.
  std::string out(body.size() + body.size() / 2 + 16, '\0');
  std::array<UChar, 1024> pivot;
  UChar* pivot_source = pivot.data();
  UChar* pivot_target = pivot.data();
  const char* src = body.data();
  char* dst = out.data();
  bool reset = true;
  for (;;) {
    err = U_ZERO_ERROR;
    // Flush is true on every call. On overflow the buffer doubles, the write pointer moves to the
    // same offset, and the call resumes from `src` and the pivot pointers it left. `reset` is
    // false after the first call so the converters keep their state.
    ucnv_convertEx(target.get(), source.get(), &dst, out.data() + out.size(), &src, body.data() + body.size(),
                   pivot.data(), &pivot_source, &pivot_target, pivot.data() + pivot.size(), reset, true,
                   &err);
    reset = false;
    // Success and every other error both leave the loop here.
    if (err != U_BUFFER_OVERFLOW_ERROR) break;
    const auto used = static_cast<std::size_t>(dst - out.data());
    out.resize(out.size() * 2);
    dst = out.data() + used;
  }
  if (U_FAILURE(err)) return {};
  // The buffer is cut to the bytes actually written.
  out.resize(static_cast<std::size_t>(dst - out.data()));
  return out;
}

namespace {

// The body of a refused answer as text: empty when it was not read whole, and
// a note of its size when it was over the bound of `request`.
std::string answer_text(const HttpRequest& request, const HttpResponse& response) {
  // The over-bound note is checked before completeness because such a body is also incomplete.
  if (response.body_too_large) return answer_too_long_text(request.max_body);
  if (!response.body_complete) return {};
  return decode_body_text(response.header("content-type").value_or(""), response.body);
}

// The one reader of every answer that is looked at: a 2xx body read whole goes
// to `decode`, one over the bound fails saying so, one cut off otherwise fails
// as undecodable, another status goes to `refuse`.
template <typename Decode, typename Refuse>
auto exchange(const HttpRequest& request, Decode decode, Refuse refuse)
    -> decltype(decode(std::declval<const std::string&>())) {
  // A transport failure is returned as it is. The status is checked before any body state, so a
  // refused answer's body is handled by `refuse`, which here goes through `answer_text`.
  auto response = http_request(request);
  if (!response) return response.error();
  if (!is_success(response->status)) return refuse(*response);
  if (response->body_too_large)
    return make_error(capitalised(answer_too_long_text(request.max_body)), response->transfer_error);
  if (!response->body_complete) return make_error(std::string(kDecodeErrorText), response->transfer_error);
  return decode(response->body);
}

// Sends {"name": name} with the Bearer header and the account bound on the answer. A 2xx answer is
// read by `decode_name_answer` with the given member and fallback.
Result<std::string> send_name(const std::string& server_url, const std::string& token, const char* path,
                              const char* member, const std::string& name, const std::string& fallback) {
  nlohmann::ordered_json body;
  body["name"] = name;
  HttpRequest request = json_request("PUT", server_url + path, &token, dump_compact(body));
  request.max_body = kAccountMaxBody;
  return exchange(
      request, [&](const std::string& answer_body) { return decode_name_answer(answer_body, member, fallback); },
      [&](const HttpResponse& response) { return make_error("Erreur : " + answer_text(request, response)); });
}

}  // namespace

std::string answer_too_long_text(std::uint64_t limit) {
  // 1 << 20 is 1048576. A limit of 32 << 20 gives "plus de 32 Mo)" and a limit of 1000 gives "plus
  // de 1000 octets)".
  const bool whole_mib = limit % (1u << 20) == 0;
  return "réponse du serveur trop longue (plus de " + std::to_string(whole_mib ? limit >> 20 : limit) +
         (whole_mib ? " Mo)" : " octets)");
}

Result<std::string> decode_name_answer(std::string_view body, std::string_view member,
                                       const std::string& fallback) {
  // Any JSON value, only blanks around it; of a repeated member the last holds.
  const JsonRules rules{.members =
                            [member](std::span<const JsonStep> path, std::string_view key) {
                              // Only the member named `member` at the top level is kept, and a
                              // repeated one keeps its last value. Every other member is skipped.
                              return path.empty() && key == member ? JsonMember::last : JsonMember::skip;
                            },
                        .convert_skipped = true};
  const auto read = read_json(body, rules);
  if (!read) return make_error(std::string(kDecodeErrorText));
  const nlohmann::json& name = json_member(read->value, member);
  // When the member is missing or is not a string, the fallback is the answer.
  if (name.is_string()) return name.get<std::string>();
  return fallback;
}

std::string status_error_text(long status, std::string_view content_type, std::string_view body) {
  return command_error_text(status, decode_body_text(content_type, body));
}

std::string server_error_text(long status) { return "Erreur serveur (" + status_with_reason(status) + ")"; }

// A null token leaves out the Authorization header. No timeout is set, so the request uses
// HttpRequest's default.
Result<TokenResponse> send_login(const std::string& server_url, const std::string& email,
                                 const std::string& password) {
  nlohmann::ordered_json body;
  body["email"] = email;
  body["password"] = password;
  HttpRequest request = json_request("POST", server_url + "/auth/token", nullptr, dump_compact(body));
  request.max_body = kAccountMaxBody;
  // The refusal texts depend only on the status, so a refused login's body is never decoded.
  return exchange(request, decode_token_response, [](const HttpResponse& response) {
    if (response.status == 401) return make_error(std::string(kWrongCredentialsText));
    return make_error(server_error_text(response.status));
  });
}

Result<std::string> send_ai_name(const std::string& server_url, const std::string& token,
                                 const std::string& name) {
  // The fallback is the name sent, so a 2xx answer without a string `ai_name` keeps the name the
  // user asked for.
  return send_name(server_url, token, "/auth/ai-name", "ai_name", name, name);
}

Result<std::string> send_pilot_name(const std::string& server_url, const std::string& token,
                                    const std::string& name) {
  // The fallback is empty, so a 2xx answer without a string `pilot_name` gives an empty callsign.
  return send_name(server_url, token, "/auth/pilot-name", "pilot_name", name, std::string());
}

Result<CommandResponse> send_command(const std::string& server_url, const std::string& token,
                                     const std::string& message, std::chrono::milliseconds timeout,
                                     std::uint64_t max_body) {
  // The body is {"text": message}, and the caller's timeout and body bound replace the request's
  // defaults.
  HttpRequest request = json_request("POST", server_url + "/command", &token, command_request_body(message));
  request.timeout = timeout;
  request.max_body = max_body;
  return exchange(request, decode_command_response, [&](const HttpResponse& response) {
    // The refused body goes through `answer_text`, so it is decoded text, empty when cut off, or
    // the over-bound note.
    return make_error(command_error_text(response.status, answer_text(request, response)));
  });
}

void send_client_log(const std::string& server_url, const std::string& token, std::string_view event,
                     std::string_view text, std::chrono::milliseconds timeout) {
  try {
    // The timestamp is taken when this runs, in the background thread, and not when the task was
    // handed over.
    HttpRequest request =
        json_request("POST", server_url + "/client-log", &token,
                     client_log_body(event, text, format_log_timestamp(std::chrono::system_clock::now())));
    request.timeout = timeout;
    // The answer is never looked at: its bytes are dropped as they come.
    request.on_body = [](std::string_view) { return true; };
    (void)http_request(request);
  } catch (...) {
    // Telemetry never fails towards its caller.
  }
}

void client_log_task(Runtime& runtime, std::string server_url, std::string token, ClientLogEvent event,
                     std::string text) {
  try {
    // The caller (the listening loop, between the capture and the keys) only
    // hands the record over; the record's own thread starts at once, beside the
    // other records, each with its own connection and time limit.
    runtime.spawn_background([server_url = std::move(server_url), token = std::move(token), event,
                              text = client_log_text(event, std::move(text))] {
      // The fixed texts were applied before the spawn, and the event name is looked up inside the
      // thread. The lambda holds its own copies of every string, so the caller's strings may go
      // away at once.
      send_client_log(server_url, token, client_log_event_name(event), text);
    });
  } catch (...) {
  }
}

}  // namespace oxel
