// The browser-login callback's request handling on arbitrary bytes: the request
// line, the query decoding, the record check and the header lines.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "app/browser_login.h"
#include "pipeline/unicode_text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  // Values are decoded, so never longer than their piece, and always valid UTF-8
  // (a replacement character is 3 bytes for a byte of at least 1, hence the factor).
  for (const auto& [key, value] : oxel::parse_query(input)) {
    if (!oxel::valid_utf8(value)) std::abort();
    if (key.size() + value.size() > 3 * input.size()) std::abort();
    if (key.find('&') != std::string::npos || key.find('=') != std::string::npos) std::abort();
  }

  // The listener's path: bytes to text, request line, query, record.
  const std::string request =
      oxel::replace_invalid_utf8(input.substr(0, oxel::kOauthRequestLineLimit + oxel::kOauthHeaderLimit));
  if (!oxel::valid_utf8(request)) std::abort();
  if (auto query = oxel::callback_query(request)) {
    if (query->size() > request.size()) std::abort();
    const auto parsed = oxel::parse_query(*query);
    const auto record = oxel::callback_record(parsed, "AbCdEfGhIjKlMnOpQrStUv");
    const auto state = parsed.find("state");
    if (record && state != parsed.end() && state->second != "AbCdEfGhIjKlMnOpQrStUv") std::abort();
  }
  // Header names lower-cased without their colon, values without the blanks
  // around them, neither across a line end.
  const auto headers = oxel::request_headers(request);
  for (const auto& [name, value] : headers) {
    if (name.find_first_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ:\n") != std::string::npos) std::abort();
    if (value.find('\n') != std::string::npos) std::abort();
    if (!value.empty() && (value.front() == ' ' || value.front() == '\t' || value.back() == ' ' ||
                           value.back() == '\t'))
      std::abort();
  }
  (void)oxel::accepts_fetch_metadata(headers);
  return 0;
}
