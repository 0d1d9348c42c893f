#pragma once
// The one strict JSON reader of the decoders: a decoder names the members it
// reads, each once (a second one makes the text invalid) or the last one
// holding, as the JSON library has it. Every other member is skipped whatever
// its value, never built, however deep it goes.
#include <cstddef>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace oxel {

// One step from a container down to one of its values.
struct JsonStep {
  std::string key;        // the member name, in an object
  std::size_t index = 0;  // the position, in an array
  bool in_array = false;
};

enum class JsonMember {
  skip,  // not read: dropped, its value checked (JsonRules::convert_skipped)
  once,  // read; a second one makes the text invalid
  last,  // read; of several, the last one holds (as the JSON library reads it)
};

// What becomes of the member `key` of the object found at `path` (empty for
// the root). Members of a skipped value are not asked about; arrays are read whole.
using MemberRule = std::function<JsonMember(std::span<const JsonStep> path, std::string_view key)>;

struct JsonRules {
  MemberRule members;
  // Skipped values converted as the JSON library would: a number beyond the
  // double range or a lone surrogate escape refuses the text. Otherwise they are
  // checked against the JSON grammar and UTF-8 only.
  bool convert_skipped = false;
  bool allow_byte_order_mark = false;  // the JSON library skips one
  std::size_t max_depth = 0;           // nested containers read, the root included; 0: unbounded
  bool number_texts = false;           // keep the text of each number read
};

struct JsonRead {
  nlohmann::json value;  // the read members only, converted by the JSON library
  // The texts of the numbers read, as written, by JSON pointer ("/vad_threshold",
  // "/0"); of a member given twice, the last number's. The library's double of a
  // non-integer is one rounding away from the float it was written for.
  std::map<std::string, std::string, std::less<>> number_texts;

  // The number text at `pointer`; empty when there is none.
  std::string_view number_text(std::string_view pointer) const;
};

// None when the text is no JSON text, breaks a rule, or is refused by the JSON
// library where it converts.
std::optional<JsonRead> read_json(std::string_view text, const JsonRules& rules);

// The member `key` of `object`; null when absent or when `object` is no object.
const nlohmann::json& json_member(const nlohmann::json& object, std::string_view key);

// Null is none, a string is its text; false for a value of another kind.
bool read_optional_text(const nlohmann::json& value, std::optional<std::string>& out);

// The grammar-only pass alone: the JSON text without the members `keep`
// refuses, blanks removed; everything kept is copied unchanged.
using KeepMember = bool (*)(std::span<const JsonStep> path, std::string_view key);
std::optional<std::string> drop_unread_members(std::string_view text, KeepMember keep);

}  // namespace oxel
