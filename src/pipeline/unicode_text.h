#pragma once
// Unicode rules on UTF-8 text, all through ICU. Ill-formed UTF-8 (a speech engine
// can split a multi-byte character between tokens) reads as U+FFFD.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace oxel {

// The full Unicode lower-case mapping of the root locale (final sigma included).
std::string lower_case_full(std::string_view text);

// The number of code points with the derived property Alphabetic.
std::size_t count_alphabetic(std::string_view text);

// The words of `text` split at runs of White_Space code points; no empty words.
// The views point into `text`.
std::vector<std::string_view> split_white_space(std::string_view text);

// White_Space removed from both ends. The view points into `text`.
std::string_view trim_unicode_space(std::string_view text);

// True when `word` occurs in `text` as a whole word: the code points just before
// and after it are not Alphabetic (or are the ends of the text). The word may
// carry `optional_suffix` (a plural "s") inside those bounds.
bool contains_word(std::string_view text, std::string_view word, std::string_view optional_suffix = {});

// The bytes as UTF-8 text, each ill-formed sequence (maximal subpart) becoming U+FFFD.
std::string replace_invalid_utf8(std::string_view bytes);

// True when the bytes are well-formed UTF-8.
bool valid_utf8(std::string_view text);

}  // namespace oxel
