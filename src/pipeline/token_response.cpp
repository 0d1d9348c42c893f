#include "pipeline/token_response.h"

#include <array>
#include <nlohmann/json.hpp>

#include "pipeline/command_response.h"

namespace oxel {

namespace {

using json = nlohmann::json;

enum Field { kEmail, kApiToken, kAiName, kPilotName, kFieldCount, kSkipped };
constexpr std::array<std::string_view, kFieldCount> kFieldNames = {"email", "api_token", "ai_name", "pilot_name"};

// Reads the four members straight off the parser; skipped values are walked,
// never built, however deep they go.
class TokenSax : public nlohmann::json_sax<json> {
 public:
  std::array<std::optional<std::string>, kFieldCount> fields;
  std::array<bool, kFieldCount> seen{};

  bool null() override {
    if (depth_ != 1) return depth_ > 1;
    return current_ == kSkipped || current_ == kAiName || current_ == kPilotName;
  }
  bool boolean(bool) override { return scalar(); }
  bool number_integer(number_integer_t) override { return scalar(); }
  bool number_unsigned(number_unsigned_t) override { return scalar(); }
  bool number_float(number_float_t, const string_t&) override { return scalar(); }
  bool binary(binary_t&) override { return false; }
  bool string(string_t& v) override {
    if (depth_ != 1) return depth_ > 1;
    if (current_ != kSkipped) fields[current_] = std::move(v);
    return true;
  }
  bool start_object(std::size_t) override { return open(); }
  bool start_array(std::size_t) override { return depth_ != 0 && open(); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }
  bool key(string_t& k) override {
    if (depth_ != 1) return true;
    current_ = kSkipped;
    for (std::size_t i = 0; i < kFieldCount; ++i) {
      if (k != kFieldNames[i]) continue;
      if (seen[i]) return false;  // a repeated member makes the body undecodable
      seen[i] = true;
      current_ = static_cast<Field>(i);
    }
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  // A number or boolean may stand only in a skipped member.
  bool scalar() const { return depth_ > 1 || (depth_ == 1 && current_ == kSkipped); }
  bool open() {
    if (depth_ == 1 && current_ != kSkipped) return false;
    ++depth_;
    return true;
  }
  bool close() {
    --depth_;
    return true;
  }

  int depth_ = 0;
  Field current_ = kSkipped;
};

Error decode_error() { return make_error(std::string(kDecodeErrorText)); }

}  // namespace

Result<TokenResponse> decode_token_response(std::string_view body) {
  TokenSax sax;
  bool ok = false;
  try {
    ok = json::sax_parse(body.begin(), body.end(), &sax, json::input_format_t::json, true);
  } catch (const json::exception&) {
    ok = false;
  }
  if (!ok || !sax.fields[kEmail] || !sax.fields[kApiToken]) return decode_error();
  return TokenResponse{std::move(*sax.fields[kEmail]), std::move(*sax.fields[kApiToken]),
                       std::move(sax.fields[kAiName]), std::move(sax.fields[kPilotName])};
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
