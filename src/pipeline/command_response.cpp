#include "pipeline/command_response.h"

#include <algorithm>
#include <array>
#include <span>
#include <vector>

#include "pipeline/json_skim.h"

namespace oxel {

namespace {

using json = nlohmann::json;

constexpr std::array<std::string_view, 3> kAnswerMembers = {"tool_call", "copilot_message", "audio_b64"};
constexpr std::array<std::string_view, 2> kToolCallMembers = {"tool_name", "parameters"};
// Deeper answers are refused rather than risking the stack in later consumers.
constexpr std::size_t kMaxDepth = 128;

// Builds the value like the library's own DOM parser, but refuses a second
// occurrence of a named member in the answer object and in its tool call.
class AnswerSax : public nlohmann::json_sax<json> {
 public:
  json root;

  bool null() override { return put(nullptr); }
  bool boolean(bool v) override { return put(v); }
  bool number_integer(number_integer_t v) override { return put(v); }
  bool number_unsigned(number_unsigned_t v) override { return put(v); }
  bool number_float(number_float_t v, const string_t&) override { return put(v); }
  bool string(string_t& v) override { return put(std::move(v)); }
  bool binary(binary_t&) override { return false; }

  bool start_object(std::size_t) override { return open(json::object(), strict_names_for_object()); }
  bool start_array(std::size_t) override { return open(json::array(), {}); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }

  bool key(string_t& k) override {
    Frame& f = stack_.back();
    if (std::find(f.strict_names.begin(), f.strict_names.end(), k) != f.strict_names.end()) {
      if (std::find(f.seen.begin(), f.seen.end(), k) != f.seen.end()) return false;
      f.seen.push_back(k);
    }
    f.key = std::move(k);
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  struct Frame {
    json* container;
    std::vector<std::string_view> strict_names;
    std::vector<std::string> seen;
    std::string key;
  };

  std::vector<std::string_view> strict_names_for_object() const {
    if (stack_.empty()) return {kAnswerMembers.begin(), kAnswerMembers.end()};
    if (stack_.size() == 1) {
      const Frame& top = stack_.front();
      const bool is_tool_call = top.container->is_object() ? top.key == "tool_call" : top.container->empty();
      if (is_tool_call) return {kToolCallMembers.begin(), kToolCallMembers.end()};
    }
    return {};
  }

  json* slot() {
    if (stack_.empty()) return &root;
    Frame& f = stack_.back();
    if (f.container->is_array()) {
      f.container->push_back(nullptr);
      return &f.container->back();
    }
    return &(*f.container)[f.key];
  }

  template <typename V>
  bool put(V&& v) {
    *slot() = json(std::forward<V>(v));
    return true;
  }

  bool open(json empty, std::vector<std::string_view> strict_names) {
    if (stack_.size() >= kMaxDepth) return false;
    json* s = slot();
    *s = std::move(empty);
    stack_.push_back(Frame{s, std::move(strict_names), {}, {}});
    return true;
  }

  bool close() {
    stack_.pop_back();
    return true;
  }

  std::vector<Frame> stack_;
};

Error decode_error() { return make_error(std::string(kDecodeErrorText)); }

bool is_one_of(std::string_view key, std::span<const std::string_view> names) {
  return std::find(names.begin(), names.end(), key) != names.end();
}

// The answer's own members and its tool call's are read; what else they hold
// is skipped whatever its value. Inside `parameters` everything is kept.
bool keep_answer_member(std::span<const JsonStep> path, std::string_view key) {
  if (path.empty()) return is_one_of(key, kAnswerMembers);
  const bool in_tool_call =
      path.size() == 1 && (path[0].in_array ? path[0].index == 0 : path[0].key == "tool_call");
  return !in_tool_call || is_one_of(key, kToolCallMembers);
}

// Null is none; otherwise the value must be a string.
bool read_text(const json& v, std::optional<std::string>& out) {
  if (v.is_null()) return true;
  if (!v.is_string()) return false;
  out = v.get<std::string>();
  return true;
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
  const auto read = drop_unread_members(body, keep_answer_member);
  if (!read) return decode_error();
  AnswerSax sax;
  if (!json::sax_parse(read->begin(), read->end(), &sax, nlohmann::json::input_format_t::json, true)) {
    return decode_error();
  }
  const json& root = sax.root;
  static const json kNull;
  const json *tool_call = &kNull, *message = &kNull, *audio = &kNull;
  if (root.is_object()) {
    auto member = [&](const char* name) {
      auto it = root.find(name);
      return it == root.end() ? &kNull : &*it;
    };
    tool_call = member("tool_call");
    message = member("copilot_message");
    audio = member("audio_b64");
  } else if (root.is_array() && root.size() == 3) {
    tool_call = &root[0];
    message = &root[1];
    audio = &root[2];
  } else {
    return decode_error();
  }
  CommandResponse out;
  if (!read_tool_call(*tool_call, out.tool_call) || !read_text(*message, out.copilot_message) ||
      !read_text(*audio, out.audio_b64)) {
    return decode_error();
  }
  return out;
}

}  // namespace oxel
