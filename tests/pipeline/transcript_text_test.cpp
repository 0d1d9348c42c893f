/*
 * Tests the cleanup applied to transcript text: joining segments, dropping repeated word blocks,
 * trimming Unicode white space and checking UTF-8 validity.
 */
#include "pipeline/transcript_text.h"

#include <gtest/gtest.h>

namespace oxel {
namespace {

TEST(AssembleTranscript, JoinsTrimmedSegmentsWithOneSpace) {
  struct Case {
    std::vector<const char*> segments;
    std::string expected;
  };
  // Each segment is trimmed and then joined with one space, so a blank segment still adds a
  // separator. Null or ill-formed segments are dropped with no separator of their own.
  const Case cases[] = {
      {{"  Bonjour ", "à tous"}, "Bonjour à tous"},
      {{"un", "  ", "deux"}, "un  deux"},  // a blank segment leaves two spaces
      {{"un", "", "deux"}, "un  deux"},
      {{"  espaces   internes  gardés "}, "espaces   internes  gardés"},
      {{}, ""},
      {{" ", "\t\n"}, ""},
      {{"\u00a0insécable\u3000", "\u2003fin\u2028"}, "insécable fin"},  // Unicode white space, not only ASCII
      {{"avant", nullptr, "après"}, "avant après"},
      {{"avant", "\xff\xfe cassé", "après"}, "avant après"},  // not UTF-8: left out whole
      {{"avant", "\xc3", "après"}, "avant après"},            // cut-off sequence
      {{"avant", "\xed\xa0\x80", "après"}, "avant après"},    // encoded surrogate
  };
  for (const auto& c : cases) EXPECT_EQ(assemble_transcript(c.segments), c.expected) << c.expected;
}

TEST(CollapseRepetitions, KeepsTheSmallestRepeatedBlock) {
  // A block of two or more words repeated from the start is kept once when at most one word
  // follows the repeats. So a b a b c gives a b, a b a b c d is kept whole, and four merci give
  // two. A collapsed result is rejoined with single spaces.
  const std::pair<const char*, const char*> cases[] = {
      {"a b a b", "a b"},
      {"a b a b c", "a b"},
      {"a b a b c d", "a b a b c d"},
      {"a b c a b c", "a b c"},
      {"merci merci merci merci", "merci merci"},
      {"Scan scan Scan scan", "Scan scan"},
      {"a b a", "a b a"},
      {"a  b  a  b", "a b"},
      {"a b A b", "a b A b"},  // case-sensitive
      {"a b a b a b a", "a b"},
      {"a b c a b c a b", "a b c a b c a b"},  // two words left over
      {"  bouclier  ", "  bouclier  "},
      {"", ""},
      {"active les boucliers active les boucliers", "active les boucliers"},
      {"a\u00a0b a\u2003b", "a b"},
  };
  for (auto [in, out] : cases) EXPECT_EQ(collapse_repetitions(in), out) << in;
}

TEST(UnicodeText, TrimAndValidity) {
  EXPECT_EQ(trim_unicode_space("\u2009 mot \u00a0"), "mot");
  EXPECT_EQ(trim_unicode_space(" \t "), "");
  EXPECT_TRUE(valid_utf8("énergie — ✓"));
  EXPECT_FALSE(valid_utf8("\xc0\xaf"));          // overlong
  EXPECT_FALSE(valid_utf8("\xf4\x90\x80\x80"));  // past U+10FFFF
}

}  // namespace
}  // namespace oxel
