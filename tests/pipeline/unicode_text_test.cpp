#include "pipeline/unicode_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace oxel {
namespace {

TEST(LowerCaseFull, FullMappingWithContext) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"MERCI D'AVOIR REGARD\u00c9 !", "merci d'avoir regard\u00e9 !"},
      {"NUMPAD5", "numpad5"},
      // Capital sigma becomes final sigma at the end of a word only.
      {"\u039f\u0394\u039f\u03a3", "\u03bf\u03b4\u03bf\u03c2"},
      {"\u03a3\u0391\u03a3 \u03a3", "\u03c3\u03b1\u03c2 \u03c3"},
      // Full mapping: one code point can become two; no Turkish dotless rule in the root locale.
      {"\u0130", "i\u0307"},
      {"I", "i"},
      // KELVIN SIGN lower-cases to an ASCII letter.
      {"\u212a", "k"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(lower_case_full(c.in), c.out) << c.in;
}

TEST(LowerCaseFull, IllFormedBytesBecomeReplacementCharacters) {
  EXPECT_EQ(lower_case_full("A\xffZ"), "a\uFFFDz");
  EXPECT_EQ(lower_case_full("\xc3"), "\uFFFD");  // truncated two-byte sequence
  EXPECT_EQ(lower_case_full(std::string("A\0B", 3)), std::string("a\0b", 3));
}

TEST(CountAlphabetic, UnicodeProperty) {
  struct Case {
    std::string text;
    std::size_t letters;
  } cases[] = {
      {"ok", 2},
      {"oui", 3},
      {"\u00e0 \u00e9", 2},
      {"12345", 0},
      {"!?., -'", 0},
      {"\u65e5\u672c\u8a9e", 3},  // ideographs are Alphabetic
      {"\u0394\u03b9", 2},
      {"ab\xe9"
       "c",
       3},            // a Latin-1 byte is ill-formed
      {"\u2160", 1},  // ROMAN NUMERAL ONE: Alphabetic, not a letter category
      {"", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(count_alphabetic(c.text), c.letters) << c.text;
}

TEST(SplitWhiteSpace, RunsOfWhiteSpace) {
  using Words = std::vector<std::string_view>;
  struct Case {
    std::string text;
    Words words;
  } cases[] = {
      {"scan  la\tzone\n", {"scan", "la", "zone"}},
      {"  ", {}},
      {"", {}},
      {"a\u00a0b\u3000c\u0085d\u2029e", {"a", "b", "c", "d", "e"}},  // NBSP, ideographic, NEL, para sep
      {"a\u200bb", {"a\u200bb"}},                                    // zero-width space is not White_Space
      {"scan. Scan", {"scan.", "Scan"}},
      {"x\xff y", {"x\xff", "y"}},
  };
  for (const auto& c : cases) EXPECT_EQ(split_white_space(c.text), c.words) << c.text;
}

TEST(ContainsWord, NoLetterJustBeforeOrAfter) {
  struct Case {
    std::string text, word, suffix;
    bool found;
  } cases[] = {
      {"or", "or", "s", true},
      {"l'or", "or", "s", true},
      {"l\u2019or, enfin", "or", "s", true},
      {"de l'or.", "or", "", true},
      {"les ors", "or", "s", true},
      {"les ors", "or", "", false},
      {"orss", "or", "s", false},
      {"encore", "or", "s", false},
      {"alors", "or", "s", false},  // "or" then "s", but a letter before
      {"porte", "or", "s", false},
      {"lorville", "or", "s", false},
      {"orison", "or", "s", false},
      {"\u00e9or", "or", "s", false},  // letters beyond ASCII count
      {"or\u00e9e", "or", "s", false},
      {"\u03c9or", "or", "s", false},
      {"or2", "or", "s", true},  // digits are no letters
      {"_or_", "or", "s", true},
      {"encore l'or", "or", "s", true},  // a later occurrence
      {"tungst\u00e8nes", "tungst\u00e8ne", "s", true},
      {"\xffor\xff", "or", "s", true},  // ill-formed bytes read as U+FFFD
      {"\xc3or", "or", "s", true},
      {"", "or", "s", false},
      {"or", "", "s", false},
  };
  for (const auto& c : cases) EXPECT_EQ(contains_word(c.text, c.word, c.suffix), c.found) << c.text;
}

TEST(ReplaceInvalidUtf8, EachMaximalSubpartBecomesOneReplacement) {
  const std::string r = "\xEF\xBF\xBD";
  struct Case {
    std::string bytes, text;
  };
  const Case cases[] = {
      {"", ""},
      {"caf\xC3\xA9 \xE2\x9C\x93", "caf\xC3\xA9 \xE2\x9C\x93"},
      {"a\xFF" "b", "a" + r + "b"},
      {"\xE2\x82", r},                       // a cut-off sequence is one
      {"\xC3\xC3\xA9", r + "\xC3\xA9"},     // a lead byte without its tail
      {"\xC0\xAF", r + r},                   // an overlong form, byte by byte
      {"\xED\xA0\x80", r + r + r},           // a surrogate
      {std::string("a\0b", 3), std::string("a\0b", 3)},
  };
  for (const auto& c : cases) EXPECT_EQ(replace_invalid_utf8(c.bytes), c.text) << c.bytes;
}

}  // namespace
}  // namespace oxel
