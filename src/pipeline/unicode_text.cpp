/*
 * Implements the Unicode rules with ICU by walking UTF-8 one code point at a time; the checked
 * walk turns ill-formed bytes into U+FFFD and hands each code point its byte range. Counting,
 * splitting, trimming and replacing all build on that walk, so the views they return point into
 * the caller's text. Lower-casing instead converts to UTF-16 and back.
 */
#include "pipeline/unicode_text.h"

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

#include <cstdint>
#include <limits>

namespace oxel {
namespace {

// Calls `visit(code_point, start, end)` for each code point; ill-formed bytes give
// a negative code point.
template <typename Visit>
void for_each_raw_code_point(std::string_view text, Visit visit) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  const auto length = static_cast<int64_t>(text.size());
  int64_t i = 0;
  while (i < length) {
    const int64_t start = i;
    UChar32 c;
    // U8_NEXT moves i past at least one byte, so the loop always ends, and start..i frames exactly
    // the bytes visited.
    U8_NEXT(bytes, i, length, c);
    visit(c, static_cast<std::size_t>(start), static_cast<std::size_t>(i));
  }
}

// The same with ill-formed bytes read as U+FFFD.
template <typename Visit>
void for_each_code_point(std::string_view text, Visit visit) {
  for_each_raw_code_point(
      text, [&](UChar32 c, std::size_t start, std::size_t end) { visit(c < 0 ? 0xFFFD : c, start, end); });
}

// Lower-cases through UTF-16 so that ill-formed input is replaced, never copied through.
std::string lower_case_checked(std::string_view text) {
  UErrorCode status = U_ZERO_ERROR;
  int32_t utf16_length = 0;
  const auto length = static_cast<int32_t>(text.size());
  u_strFromUTF8WithSub(nullptr, 0, &utf16_length, text.data(), length, 0xFFFD, nullptr, &status);
  // The preflight's U_BUFFER_OVERFLOW_ERROR only reports the needed length; any other failure
  // returns an empty string.
  if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) return {};
  std::u16string utf16(static_cast<std::size_t>(utf16_length), u'\0');
  status = U_ZERO_ERROR;
  u_strFromUTF8WithSub(utf16.data(), utf16_length, nullptr, text.data(), length, 0xFFFD, nullptr, &status);
  if (U_FAILURE(status)) return {};

  // Lower case can outgrow its source (U+0130 becomes two UTF-16 units); on overflow n holds the
  // needed size and the loop retries with a buffer of that size.
  std::u16string lower(utf16.size() + 16, u'\0');
  for (;;) {
    status = U_ZERO_ERROR;
    const int32_t n = u_strToLower(lower.data(), static_cast<int32_t>(lower.size()), utf16.data(),
                                   utf16_length, "root", &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      lower.assign(static_cast<std::size_t>(n), u'\0');
      continue;
    }
    if (U_FAILURE(status)) return {};
    lower.resize(static_cast<std::size_t>(n));
    break;
  }

  // A UTF-16 unit gives at most three UTF-8 bytes and a surrogate pair gives four, so this size
  // always fits.
  std::string out(lower.size() * 3, '\0');
  int32_t out_length = 0;
  status = U_ZERO_ERROR;
  u_strToUTF8(out.data(), static_cast<int32_t>(out.size()), &out_length, lower.data(),
              static_cast<int32_t>(lower.size()), &status);
  if (U_FAILURE(status)) return {};
  out.resize(static_cast<std::size_t>(out_length));
  return out;
}

bool is_alphabetic(UChar32 c) { return c >= 0 && u_hasBinaryProperty(c, UCHAR_ALPHABETIC); }

// The code point ending just before `pos`; a character is at most 4 bytes long.
bool alphabetic_before(std::string_view text, std::size_t pos) {
  if (pos == 0) return false;
  // The window reaches at most four bytes back and never past the start; ill-formed bytes before
  // pos decode to a negative value and count as not alphabetic.
  const std::size_t from = pos >= 4 ? pos - 4 : 0;
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data() + from);
  int32_t i = static_cast<int32_t>(pos - from);
  UChar32 c;
  U8_PREV(bytes, 0, i, c);
  return is_alphabetic(c);
}

// The code point starting at `pos`.
bool alphabetic_at(std::string_view text, std::size_t pos) {
  if (pos >= text.size()) return false;
  const std::string_view rest = text.substr(pos, 4);
  const auto* bytes = reinterpret_cast<const uint8_t*>(rest.data());
  int32_t i = 0;
  UChar32 c;
  U8_NEXT(bytes, i, static_cast<int32_t>(rest.size()), c);
  return is_alphabetic(c);
}

}  // namespace

std::string lower_case_full(std::string_view text) {
  // ICU string lengths are 32-bit; a transcript or key name is never near that.
  if (text.size() > static_cast<std::size_t>(std::numeric_limits<int32_t>::max() / 4)) return {};
  return lower_case_checked(text);
}

std::size_t count_alphabetic(std::string_view text) {
  std::size_t count = 0;
  // Ill-formed bytes arrive as U+FFFD, which is not Alphabetic, so they are never counted.
  for_each_code_point(text, [&](UChar32 c, std::size_t, std::size_t) {
    if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) ++count;
  });
  return count;
}

std::vector<std::string_view> split_white_space(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t word_start = 0;
  bool in_word = false;
  for_each_code_point(text, [&](UChar32 c, std::size_t start, std::size_t) {
    const bool blank = u_hasBinaryProperty(c, UCHAR_WHITE_SPACE);
    // A run of blanks closes a word only once, so "a  b" gives "a" and "b" with no empty word
    // between them.
    if (blank && in_word) words.push_back(text.substr(word_start, start - word_start));
    if (!blank && !in_word) word_start = start;
    in_word = !blank;
  });
  if (in_word) words.push_back(text.substr(word_start));
  return words;
}

std::string_view trim_unicode_space(std::string_view text) {
  // first stays at size() until a non-blank appears, so empty or all-blank text gives an empty
  // view.
  std::size_t first = text.size();
  std::size_t last = 0;
  for_each_code_point(text, [&](UChar32 c, std::size_t start, std::size_t end) {
    if (u_hasBinaryProperty(c, UCHAR_WHITE_SPACE)) return;
    if (first == text.size()) first = start;
    last = end;
  });
  if (first == text.size()) return {};
  return text.substr(first, last - first);
}

bool contains_word(std::string_view text, std::string_view word, std::string_view optional_suffix) {
  if (word.empty()) return false;
  // Bytes are compared, so case matters; restarting at at + 1 tries every start. In "scat cat",
  // the match at 1 follows "s" and is skipped, while the one at 5 is a whole word.
  for (std::size_t at = text.find(word); at != std::string_view::npos; at = text.find(word, at + 1)) {
    if (alphabetic_before(text, at)) continue;
    const std::size_t end = at + word.size();
    if (!alphabetic_at(text, end)) return true;
    if (!optional_suffix.empty() && text.substr(end, optional_suffix.size()) == optional_suffix &&
        !alphabetic_at(text, end + optional_suffix.size())) {
      return true;
    }
  }
  return false;
}

std::string replace_invalid_utf8(std::string_view bytes) {
  if (valid_utf8(bytes)) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size() + 8);
  for_each_code_point(bytes, [&](UChar32 c, std::size_t start, std::size_t end) {
    // A U+FFFD already in the input also lands here and is rewritten as the same bytes.
    if (c == 0xFFFD) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(bytes.substr(start, end - start));
    }
  });
  return out;
}

bool valid_utf8(std::string_view text) {
  bool ok = true;
  // There is no early exit: the walk covers the whole text even after a failure.
  for_each_raw_code_point(text, [&](UChar32 c, std::size_t, std::size_t) { ok = ok && c >= 0; });
  return ok;
}

}  // namespace oxel
