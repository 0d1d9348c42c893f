#include "pipeline/command_response.h"

#include <algorithm>
#include <array>
#include <span>

#include "pipeline/json_skim.h"

namespace oxel {

namespace {

using json = nlohmann::json;

constexpr std::array<std::string_view, 3> kAnswerMembers = {"tool_call", "copilot_message", "audio_b64"};
constexpr std::array<std::string_view, 2> kToolCallMembers = {"tool_name", "parameters"};
// Deeper answers are refused rather than risking the stack in later consumers.
constexpr std::size_t kMaxDepth = 128;

Error decode_error() { return make_error(std::string(kDecodeErrorText)); }

bool is_one_of(std::string_view key, std::span<const std::string_view> names) {
  return std::find(names.begin(), names.end(), key) != names.end();
}

// The answer's own members and its tool call's are read once each; what else
// they hold is skipped whatever its value. Inside `parameters` everything is
// kept, a repeated name as JSON has it: the last one holds.
JsonMember answer_member(std::span<const JsonStep> path, std::string_view key) {
  if (path.empty()) return is_one_of(key, kAnswerMembers) ? JsonMember::once : JsonMember::skip;
  const bool in_tool_call =
      path.size() == 1 && (path[0].in_array ? path[0].index == 0 : path[0].key == "tool_call");
  if (!in_tool_call) return JsonMember::last;
  return is_one_of(key, kToolCallMembers) ? JsonMember::once : JsonMember::skip;
}

bool read_tool_call(const json& v, std::optional<ToolCall>& out) {
  if (v.is_null()) return true;
  const json* name = nullptr;
  const json* parameters = nullptr;
  if (v.is_object()) {
    auto n = v.find("tool_name");
    auto p = v.find("parameters");
    if (n == v.end() || p == v.end()) return false;
    name = &*n;
    parameters = &*p;
  } else if (v.is_array() && v.size() == 2) {
    name = &v[0];
    parameters = &v[1];
  } else {
    return false;
  }
  if (!name->is_string()) return false;
  out = ToolCall{name->get<std::string>(), *parameters};
  return true;
}

}  // namespace

Result<CommandResponse> decode_command_response(std::string_view body) {
  // Also refuses a byte-order mark, which the JSON reader would skip.
  static const JsonRules kRules{.members = answer_member, .max_depth = kMaxDepth};
  const auto read = read_json(body, kRules);
  if (!read) return decode_error();
  const json& root = read->value;
  const json *tool_call, *message, *audio;
  if (root.is_object()) {
    tool_call = &json_member(root, "tool_call");
    message = &json_member(root, "copilot_message");
    audio = &json_member(root, "audio_b64");
  } else if (root.is_array() && root.size() == 3) {
    tool_call = &root[0];
    message = &root[1];
    audio = &root[2];
  } else {
    return decode_error();
  }
  CommandResponse out;
  if (!read_tool_call(*tool_call, out.tool_call) || !read_optional_text(*message, out.copilot_message) ||
      !read_optional_text(*audio, out.audio_b64)) {
    return decode_error();
  }
  return out;
}

}  // namespace oxel
