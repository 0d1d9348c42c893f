#pragma once
// The login record: what the backend answers to a login, what the credential
// store keeps and what the page is told.
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace oxel {

struct TokenResponse {
  std::string email;
  std::string api_token;
  std::optional<std::string> ai_name;
  std::optional<std::string> pilot_name;  // empty: the pilot skipped naming
  friend bool operator==(const TokenResponse&, const TokenResponse&) = default;
};

// The login answer's body: one JSON object, only blanks around it (no
// byte-order mark); email and api_token required strings,
// the names absent, null or strings; other keys skipped; a repeated key refused.
Result<TokenResponse> decode_token_response(std::string_view body);
// Compact, the four keys in order, none as null.
std::string encode_token_response(const TokenResponse& record);

}  // namespace oxel
