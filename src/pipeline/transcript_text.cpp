/*
 * Joins the engine's segment texts into one transcript and shrinks a transcript that only repeats
 * one block of words down to that block.
 */
#include "pipeline/transcript_text.h"

#include <algorithm>
#include <cstring>

namespace oxel {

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
  const std::vector<std::string_view> words = split_white_space(text);
  const size_t n = words.size();
  // Two copies of a two-word block need at least four words.
  if (n < 4) return std::string(text);
  for (size_t p = 2; p <= n / 2; ++p) {
    size_t count = 1;
    size_t pos = p;
    while (pos + p <= n && std::equal(words.begin(), words.begin() + p, words.begin() + pos)) {
      ++count;
      pos += p;
    }
    // For "a b a b a b c" (n = 7), p = 2 matches at 2 and 4, pos stops at 6 = n - 1, so "a b" is
    // returned.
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
