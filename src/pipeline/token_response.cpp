#include "pipeline/token_response.h"

#include <algorithm>
#include <array>
#include <nlohmann/json.hpp>

#include "pipeline/command_response.h"
#include "pipeline/json_skim.h"

namespace oxel {

namespace {

using json = nlohmann::json;

constexpr std::array<std::string_view, 4> kMembers = {"email", "api_token", "ai_name", "pilot_name"};

// The four members, each once, directly in the body's object; skipped values
// are converted like read ones (a number beyond the double range refuses the
// body), but walked, never built, however deep they go.
JsonMember token_member(std::span<const JsonStep> path, std::string_view key) {
  const bool read = path.empty() && std::find(kMembers.begin(), kMembers.end(), key) != kMembers.end();
  return read ? JsonMember::once : JsonMember::skip;
}

Error decode_error() { return make_error(std::string(kDecodeErrorText)); }

}  // namespace

Result<TokenResponse> decode_token_response(std::string_view body) {
  // Only blanks may stand around the object: a byte-order mark is refused.
  static const JsonRules kRules{.members = token_member, .convert_skipped = true, .max_depth = 1};
  const auto read = read_json(body, kRules);
  if (!read || !read->value.is_object()) return decode_error();
  const json& email = json_member(read->value, "email");
  const json& api_token = json_member(read->value, "api_token");
  TokenResponse record;
  if (!email.is_string() || !api_token.is_string() ||
      !read_optional_text(json_member(read->value, "ai_name"), record.ai_name) ||
      !read_optional_text(json_member(read->value, "pilot_name"), record.pilot_name))
    return decode_error();
  record.email = email.get<std::string>();
  record.api_token = api_token.get<std::string>();
  return record;
}

std::string encode_token_response(const TokenResponse& record) {
  nlohmann::ordered_json j;
  j["email"] = record.email;
  j["api_token"] = record.api_token;
  j["ai_name"] = record.ai_name ? nlohmann::ordered_json(*record.ai_name) : nlohmann::ordered_json(nullptr);
  j["pilot_name"] =
      record.pilot_name ? nlohmann::ordered_json(*record.pilot_name) : nlohmann::ordered_json(nullptr);
  // A record from outside may carry broken UTF-8: it goes out repaired, never refused.
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace oxel
