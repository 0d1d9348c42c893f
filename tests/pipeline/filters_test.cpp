/*
 * Tests the transcript filters: has_enough_letters, is_hallucination with its phrase table,
 * transcript_similarity, and is_duplicate, which compares that similarity strictly against
 * DUPLICATE_THRESHOLD.
 */
#include "pipeline/filters.h"

#include <gtest/gtest.h>

#include <string>

namespace oxel {
namespace {

// "w1 w2 ... wN"
std::string words(int first, int last) {
  std::string out;
  // For words(1, 3) the loop gives "w1 w2 w3", so similarities between two ranges are exact
  // word-count fractions.
  for (int i = first; i <= last; ++i) out += (out.empty() ? "w" : " w") + std::to_string(i);
  return out;
}

// The cases fit a count of at least three alphabetic characters in the whole text: "a 1 b 2 c"
// passes with three, while "O.K" and "à é" fail with two.
TEST(LetterTest, CountsAlphabeticCharactersOfTheWholeText) {
  struct Case {
    std::string text;
    bool passes;
  } cases[] = {
      {"ok", false},       {"oui", true},           {"\u00e0 \u00e9", false}, {"1 2 3 4 5 6", false},
      {"a 1 b 2 c", true}, {"\u00e9t\u00e9", true}, {"...", false},           {"O.K", false},
  };
  for (const auto& c : cases) EXPECT_EQ(has_enough_letters(c.text), c.passes) << c.text;
}

// Phrases match inside longer words and ignore case, even for É, but not apostrophe or accent
// variants; two asterisks, or a leading one touching a letter, also mark a transcript.
TEST(IsHallucination, PhrasesAndAsterisks) {
  struct Case {
    std::string text;
    bool dropped;
  } cases[] = {
      {"MERCI D'AVOIR REGARD\u00c9!", true},
      {"[Musique]", true},
      {"Ah [MUSIC] ah", true},
      {"*rire* *applaudissements*", true},  // two asterisks
      {"a * b * c", true},
      {"*porte", true},
      {"* porte", false},
      {"boucliers \u00e0 l'avant", false},
      {"unsubscribed", true},  // inside a longer word
      {"Sous-Titres r\u00e9alis\u00e9s par", true},
      {"like and SUBSCRIBE", true},
      {"Thanks for watching!", true},
      {"merci d\u2019avoir regard\u00e9", false},  // another apostrophe
      {"merci d'avoir regarde", false},            // no accent
      {"scan de la zone", false},
      {"[SILENCE]", true},
      {"*", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_hallucination(c.text), c.dropped) << c.text;
}

TEST(IsHallucination, PhraseTable) {
  // The table repeats entries at 1 and 18 and at 5 and 22; every entry must still be caught when
  // wrapped in other words.
  EXPECT_EQ(HALLUCINATION_PHRASES[7], "merci d'avoir regard\xc3\xa9");
  EXPECT_EQ(HALLUCINATION_PHRASES[1], HALLUCINATION_PHRASES[18]);
  EXPECT_EQ(HALLUCINATION_PHRASES[5], HALLUCINATION_PHRASES[22]);
  for (auto phrase : HALLUCINATION_PHRASES) {
    EXPECT_TRUE(is_hallucination(std::string("x ") + std::string(phrase) + " y")) << phrase;
  }
}

// Expected values fit the share of the text's distinct words found in previous, sensitive to case
// and punctuation, split on any whitespace including a no-break space; blank text on either side
// gives 0.
TEST(TranscriptSimilarity, Values) {
  struct Case {
    std::string text, previous;
    float similarity;
  } cases[] = {
      {"scan", "scan", 1.0f},
      {"go go go", "go", 1.0f},
      {"Scan", "scan", 0.0f},
      {"scan.", "scan", 0.0f},
      {"scan", "", 0.0f},
      {"scan", "  \t ", 0.0f},
      {"  ", "scan", 0.0f},
      {"a b", "b c", 0.5f},
      {" scan  zone ", "zone\u00a0scan", 1.0f},
      {words(1, 7), words(1, 6), 6.0f / 7.0f},
      {words(1, 6), words(1, 5), 5.0f / 6.0f},
      {words(1, 20), words(1, 17), 17.0f / 20.0f},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(transcript_similarity(c.text, c.previous), c.similarity) << c.text << " | " << c.previous;
  }
}

TEST(DuplicateTest, StrictlyGreaterThanThreshold) {
  // 17/20 computed in float equals this threshold and so is no duplicate, while 6/7 passes.
  EXPECT_FLOAT_EQ(DUPLICATE_THRESHOLD, 0.8500000238f);
  EXPECT_TRUE(is_duplicate(words(1, 7), words(1, 6)));     // 0.857...
  EXPECT_FALSE(is_duplicate(words(1, 6), words(1, 5)));    // 0.833...
  EXPECT_FALSE(is_duplicate(words(1, 20), words(1, 17)));  // exactly the threshold's float
  EXPECT_TRUE(is_duplicate("boucliers avant", "boucliers avant"));
  EXPECT_FALSE(is_duplicate("boucliers avant", ""));  // first transcript of a run
}

}  // namespace
}  // namespace oxel
