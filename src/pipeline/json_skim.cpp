/*
 * Checks JSON text in one pass and rewrites it holding only the members a JsonRules callback
 * keeps, then lets nlohmann parse that smaller text. A Skimmer walks the input with a frame stack
 * and a parallel path of steps: value opens a container or copies a scalar, step moves to the next
 * item or closes the container, and item reads a member name and asks rules_.members whether to
 * skip it, keep it once (a repeat fails) or keep it as the last. Skipped parts are still checked
 * for grammar, and for convertibility when asked. read_json parses the kept text;
 * drop_unread_members returns it unparsed.
 */
#include "pipeline/json_skim.h"

#include <unicode/utf8.h>

#include <algorithm>
#include <cstdint>
#include <vector>

namespace oxel {

namespace {

using json = nlohmann::json;

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// One pass over the text with an explicit stack, so deep nesting costs no
// recursion; what it writes is bounded by JsonRules::max_depth.
class Skimmer {
 public:
  Skimmer(std::string_view text, const JsonRules& rules, JsonRead* read = nullptr)
      : in_(text), rules_(rules), read_(read) {
    // The kept text never exceeds the input: blanks are dropped and a comma is written only
    // between two kept items.
    out_.reserve(text.size());
  }

  std::optional<std::string> run() {
    // Without the allowance a byte-order mark reaches value, where it fails as a number.
    if (rules_.allow_byte_order_mark && in_.starts_with("\xEF\xBB\xBF")) pos_ = 3;
    skip_blanks();
    // The top value is always emitted; a container here is only opened, and the loop below
    // completes it.
    if (!value(true)) return std::nullopt;
    while (!frames_.empty()) {
      if (!step()) return std::nullopt;
    }
    skip_blanks();
    // Any non-blank text after the top value fails the read.
    if (pos_ != in_.size()) return std::nullopt;
    return std::move(out_);
  }

 private:
  // A frame with emit false belongs to a skipped subtree, and everything under it is skipped too;
  // `once` holds decoded names, per object.
  struct Frame {
    bool is_array;
    bool emit;
    bool after_value = false;
    std::size_t count = 0;          // values seen
    std::size_t kept = 0;           // values written
    std::string key;                // the member being read
    std::vector<std::string> once;  // the members read once, so far
  };

  // A value at pos_: a scalar is read whole, a container only opened.
  bool value(bool emit) {
    if (pos_ >= in_.size()) return false;
    const char c = in_[pos_];
    if (c == '{' || c == '[') {
      // Only emitted containers count, and max_depth 0 means no limit: with 128, the 129th nested
      // emitted container sees depth_ 128 and fails, while a skipped subtree may nest deeper.
      if (emit && rules_.max_depth != 0 && depth_++ >= rules_.max_depth) return false;
      // path_ gets the container's place in its parent, so it always holds one step fewer than
      // frames_.
      if (!frames_.empty()) path_.push_back(current_step());
      frames_.push_back(Frame{c == '[', emit, false, 0, 0, {}, {}});
      if (emit) out_ += c;
      ++pos_;
      return true;
    }
    const std::size_t start = pos_;
    if (!scalar()) return false;
    const std::string_view token = in_.substr(start, pos_ - start);
    // A skipped scalar only needs valid grammar unless convert_skipped asks for the conversion
    // test too.
    if (!emit) return !rules_.convert_skipped || converts(token);
    out_.append(token);
    // read_ must not be null when number_texts is set; the text is stored under the number's JSON
    // pointer.
    if (rules_.number_texts && c != '"' && c != 't' && c != 'f' && c != 'n') {
      read_->number_texts[pointer()] = std::string(token);
    }
    return true;
  }

  // The step from the innermost container to its current value.
  JsonStep current_step() const {
    const Frame& f = frames_.back();
    // count is raised before the value is read, so the current index is count - 1; array steps
    // carry an empty key.
    return JsonStep{f.is_array ? std::string() : f.key, f.count - 1, f.is_array};
  }

  // The JSON pointer of the current value.
  std::string pointer() const {
    std::string p;
    auto append = [&p](const JsonStep& step) {
      p += '/';
      if (step.in_array) {
        p += std::to_string(step.index);
        return;
      }
      // Per JSON pointer escaping, "~" becomes "~0" and "/" becomes "~1": the key "a/b" gives
      // "/a~1b".
      for (char c : step.key) p += c == '~' ? "~0" : c == '/' ? "~1" : std::string(1, c);
    };
    for (const JsonStep& step : path_) append(step);
    if (!frames_.empty()) append(current_step());
    return p;
  }

  // Whether the JSON library would convert a scalar of valid grammar: only a
  // number out of the double range or a lone surrogate escape would not.
  static bool converts(std::string_view token) {
    const bool may_fail = token[0] == '"'
                              ? token.find("\\u") != std::string_view::npos
                              : token.size() > 18 || token.find_first_of(".eE") != std::string_view::npos;
    return !may_fail || !json::parse(token, nullptr, false).is_discarded();
  }

  // Inside the innermost container: its end, or its next item (after a comma
  // unless it is the first).
  bool step() {
    skip_blanks();
    if (pos_ >= in_.size()) return false;
    Frame& f = frames_.back();
    const char close = f.is_array ? ']' : '}';
    // After a value a comma or the close is required; a comma just before the close fails, since
    // item then finds no value, as in "[1,]".
    if (f.after_value) {
      if (in_[pos_] == close) return close_container();
      if (in_[pos_] != ',') return false;
      ++pos_;
      skip_blanks();
    } else if (in_[pos_] == close) {
      return close_container();
    }
    f.after_value = true;
    return item();
  }

  // An element, or a member with its name, of the innermost container.
  bool item() {
    Frame& f = frames_.back();
    if (f.is_array) {
      ++f.count;
      // A comma precedes every kept element but the first.
      if (f.emit && f.kept++ > 0) out_ += ',';
      return value(f.emit);
    }
    const std::size_t key_start = pos_;
    if (pos_ >= in_.size() || in_[pos_] != '"' || !string_token()) return false;
    const std::string_view key_token = in_.substr(key_start, pos_ - key_start);
    if (!decode_key(key_token, f.key)) return false;
    skip_blanks();
    if (pos_ >= in_.size() || in_[pos_] != ':') return false;
    ++pos_;
    skip_blanks();
    ++f.count;
    // Members of a skipped object are never offered to the callback.
    const JsonMember member = f.emit ? rules_.members(path_, f.key) : JsonMember::skip;
    if (member == JsonMember::once) {
      if (std::find(f.once.begin(), f.once.end(), f.key) != f.once.end()) return false;
      f.once.push_back(f.key);
    }
    const bool emit = member != JsonMember::skip;
    if (emit) {
      if (f.kept++ > 0) out_ += ',';
      out_.append(key_token);
      out_ += ':';
    }
    return value(emit);
  }

  bool close_container() {
    const Frame& f = frames_.back();
    if (f.emit) out_ += f.is_array ? ']' : '}';
    // Mirrors the increment in value, which happens only for emitted containers.
    if (f.emit && rules_.max_depth != 0) --depth_;
    ++pos_;
    frames_.pop_back();
    // Pops the step pushed when this container was opened inside another.
    if (!frames_.empty()) path_.pop_back();
    return true;
  }

  static bool decode_key(std::string_view token, std::string& key) {
    if (token.find('\\') == std::string_view::npos) {
      // Without a backslash the name is the token minus its quotes.
      key.assign(token.substr(1, token.size() - 2));
      return true;
    }
    // A name is read, so its escapes must make text.
    const auto decoded = nlohmann::json::parse(token, nullptr, false);
    // A name whose escapes do not make text, such as a lone surrogate, fails the read.
    if (!decoded.is_string()) return false;
    key = decoded.get<std::string>();
    return true;
  }

  bool scalar() {
    switch (in_[pos_]) {
      case '"':
        return string_token();
      case 't':
        return literal("true");
      case 'f':
        return literal("false");
      case 'n':
        return literal("null");
      default:
        return number_token();
    }
  }

  bool literal(std::string_view word) {
    if (in_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }

  bool digits() {
    const std::size_t start = pos_;
    while (pos_ < in_.size() && is_digit(in_[pos_])) ++pos_;
    return pos_ > start;
  }

  // -? (0 | [1-9][0-9]*) (. [0-9]+)? ([eE] [+-]? [0-9]+)?, never converted.
  bool number_token() {
    if (pos_ < in_.size() && in_[pos_] == '-') ++pos_;
    if (pos_ >= in_.size()) return false;
    if (in_[pos_] == '0') {
      ++pos_;
    } else if (!digits()) {
      return false;
    }
    if (pos_ < in_.size() && in_[pos_] == '.') {
      ++pos_;
      if (!digits()) return false;
    }
    if (pos_ < in_.size() && (in_[pos_] == 'e' || in_[pos_] == 'E')) {
      ++pos_;
      if (pos_ < in_.size() && (in_[pos_] == '+' || in_[pos_] == '-')) ++pos_;
      if (!digits()) return false;
    }
    return true;
  }

  // A string from its opening quote; escapes are checked for form only, so a
  // lone surrogate passes.
  bool string_token() {
    // Signed 64-bit indices are what U8_NEXT takes for its position and length.
    const auto* bytes = reinterpret_cast<const uint8_t*>(in_.data());
    const auto length = static_cast<int64_t>(in_.size());
    int64_t i = static_cast<int64_t>(pos_) + 1;
    while (i < length) {
      const uint8_t b = bytes[i];
      if (b == '"') {
        pos_ = static_cast<std::size_t>(i + 1);
        return true;
      }
      // Raw control bytes are not allowed inside a string.
      if (b < 0x20) return false;
      if (b == '\\') {
        if (i + 1 >= length) return false;
        const char e = static_cast<char>(bytes[i + 1]);
        if (e == 'u') {
          if (i + 6 > length) return false;
          for (int64_t k = i + 2; k < i + 6; ++k)
            if (!is_hex(static_cast<char>(bytes[k]))) return false;
          i += 6;
        } else if (std::string_view("\"\\/bfnrt").find(e) != std::string_view::npos) {
          i += 2;
        } else {
          return false;
        }
        continue;
      }
      if (b < 0x80) {
        ++i;
        continue;
      }
      UChar32 c;
      // U8_NEXT advances over one UTF-8 sequence and yields a negative code point on malformed
      // bytes.
      U8_NEXT(bytes, i, length, c);
      if (c < 0) return false;
    }
    // Input ended before the closing quote.
    return false;
  }

  void skip_blanks() {
    while (pos_ < in_.size() && is_blank(in_[pos_])) ++pos_;
  }

  std::string_view in_;
  const JsonRules& rules_;
  JsonRead* read_;
  std::size_t pos_ = 0;
  std::size_t depth_ = 0;  // containers written
  std::string out_;
  std::vector<Frame> frames_;
  std::vector<JsonStep> path_;
};

}  // namespace

// An unrecorded pointer gives an empty view.
std::string_view JsonRead::number_text(std::string_view pointer) const {
  auto it = number_texts.find(pointer);
  return it == number_texts.end() ? std::string_view() : std::string_view(it->second);
}

std::optional<JsonRead> read_json(std::string_view text, const JsonRules& rules) {
  JsonRead out;
  const auto kept = Skimmer(text, rules, &out).run();
  if (!kept) return std::nullopt;
  // The parse still rejects what the skimmer let through in kept text, such as a lone surrogate
  // escape in a string.
  out.value = json::parse(*kept, nullptr, false);
  if (out.value.is_discarded()) return std::nullopt;
  return out;
}

// Non-objects and absent keys both give a static null, so callers read a missing member as null.
const json& json_member(const json& object, std::string_view key) {
  static const json kNull;
  if (!object.is_object()) return kNull;
  auto it = object.find(key);
  return it == object.end() ? kNull : *it;
}

// Null leaves `out` as it was; any value other than null or a string fails.
bool read_optional_text(const json& value, std::optional<std::string>& out) {
  if (value.is_null()) return true;
  if (!value.is_string()) return false;
  out = value.get<std::string>();
  return true;
}

std::optional<std::string> drop_unread_members(std::string_view text, KeepMember keep) {
  // Kept members map to last, so repeated names pass and the later one holds.
  const JsonRules rules{[keep](std::span<const JsonStep> path, std::string_view key) {
    return keep(path, key) ? JsonMember::last : JsonMember::skip;
  }};
  // No JsonRead is given, so no number texts are recorded and the kept text is returned unparsed.
  return Skimmer(text, rules).run();
}

}  // namespace oxel
