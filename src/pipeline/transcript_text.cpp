#include "pipeline/transcript_text.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdint>
#include <cstring>

namespace oxel {

namespace {

// Calls `visit(code_point, begin, end)` for each code point of valid UTF-8 text.
template <typename Visit>
void for_each_code_point(std::string_view text, Visit&& visit) {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const auto length = static_cast<int32_t>(text.size());
  int32_t i = 0;
  while (i < length) {
    const int32_t begin = i;
    UChar32 c;
    U8_NEXT(s, i, length, c);
    visit(c, static_cast<size_t>(begin), static_cast<size_t>(i));
  }
}

std::vector<std::string_view> split_words(std::string_view text) {
  std::vector<std::string_view> words;
  size_t word_begin = std::string_view::npos;
  for_each_code_point(text, [&](UChar32 c, size_t begin, size_t) {
    if (u_isUWhiteSpace(c)) {
      if (word_begin != std::string_view::npos) words.push_back(text.substr(word_begin, begin - word_begin));
      word_begin = std::string_view::npos;
    } else if (word_begin == std::string_view::npos) {
      word_begin = begin;
    }
  });
  if (word_begin != std::string_view::npos) words.push_back(text.substr(word_begin));
  return words;
}

}  // namespace

bool valid_utf8(std::string_view text) {
  bool ok = true;
  for_each_code_point(text, [&](UChar32 c, size_t, size_t) { ok = ok && c >= 0; });
  return ok;
}

std::string_view trim_unicode_space(std::string_view text) {
  size_t first = text.size();
  size_t last = 0;
  for_each_code_point(text, [&](UChar32 c, size_t begin, size_t end) {
    if (u_isUWhiteSpace(c)) return;
    if (first == text.size()) first = begin;
    last = end;
  });
  if (first == text.size()) return {};
  return text.substr(first, last - first);
}

std::string assemble_transcript(const std::vector<const char*>& segments) {
  std::string text;
  for (const char* segment : segments) {
    if (!segment) continue;
    const std::string_view view(segment, std::strlen(segment));
    if (!valid_utf8(view)) continue;
    text.append(trim_unicode_space(view));
    text.push_back(' ');
  }
  return std::string(trim_unicode_space(text));
}

std::string collapse_repetitions(std::string_view text) {
  const std::vector<std::string_view> words = split_words(text);
  const size_t n = words.size();
  if (n < 4) return std::string(text);
  for (size_t p = 2; p <= n / 2; ++p) {
    size_t count = 1;
    size_t pos = p;
    while (pos + p <= n && std::equal(words.begin(), words.begin() + p, words.begin() + pos)) {
      ++count;
      pos += p;
    }
    if (count >= 2 && pos >= n - 1) {
      std::string block(words[0]);
      for (size_t i = 1; i < p; ++i) {
        block.push_back(' ');
        block.append(words[i]);
      }
      return block;
    }
  }
  return std::string(text);
}

}  // namespace oxel
