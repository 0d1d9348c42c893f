#pragma once
// Outside answers carry members we never read. Their values must not make an
// answer fail where the JSON reader would refuse to convert them (a number
// beyond the double range, a lone surrogate escape), so they are taken out of
// the text, checked for grammar only, before the reader sees it.
#include <cstddef>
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

// Whether the member `key` of the object found at `path` (empty for the root)
// is read. Members of a dropped value are not asked about.
using KeepMember = bool (*)(std::span<const JsonStep> path, std::string_view key);

// The JSON text without the members `keep` refuses, blanks removed; everything
// kept is copied unchanged, for the JSON reader to convert as strictly as ever.
// Dropped values are checked against the JSON grammar and UTF-8 only. None when
// the text is no JSON text (a byte-order mark included).
std::optional<std::string> drop_unread_members(std::string_view text, KeepMember keep);

}  // namespace oxel
