/*
 * Implements the transcript filters: a letter count, a hallucination test on the full lower-case
 * text, and a word-set similarity that the duplicate test compares with DUPLICATE_THRESHOLD.
 */
#include "pipeline/filters.h"

#include <algorithm>
#include <string>
#include <unordered_set>

#include "pipeline/unicode_text.h"

namespace oxel {

std::size_t count_letters(std::string_view transcript) { return count_alphabetic(transcript); }

bool has_enough_letters(std::string_view transcript) { return count_letters(transcript) >= MIN_LETTERS; }

bool is_hallucination(std::string_view transcript) {
  const std::string lower = lower_case_full(transcript);
  // The asterisk rule is tried first; only then is each phrase searched as a substring of the
  // lowered text.
  if (std::count(lower.begin(), lower.end(), '*') >= 2) return true;
  return std::any_of(HALLUCINATION_PHRASES.begin(), HALLUCINATION_PHRASES.end(),
                     [&](std::string_view phrase) { return lower.find(phrase) != std::string::npos; });
}

float transcript_similarity(std::string_view transcript, std::string_view previous) {
  if (previous.empty()) return 0.0f;
  const auto new_words = split_white_space(transcript);
  const auto old_words = split_white_space(previous);
  // Sets drop repeated words, so "go go go" against "go" is 1 shared over 1, a similarity of 1.0
  // and a duplicate.
  const std::unordered_set<std::string_view> a(new_words.begin(), new_words.end());
  const std::unordered_set<std::string_view> b(old_words.begin(), old_words.end());
  // A transcript with no words scores 0 and is never a duplicate.
  if (a.empty() || b.empty()) return 0.0f;
  const auto& smaller = a.size() <= b.size() ? a : b;
  const auto& larger = a.size() <= b.size() ? b : a;
  const auto shared = std::count_if(smaller.begin(), smaller.end(),
                                    [&](std::string_view word) { return larger.count(word) != 0; });
  // Example: "a b c" after "a b d" shares 2 words over a larger set of 3, about 0.667, below the
  // threshold.
  return static_cast<float>(shared) / static_cast<float>(larger.size());
}

bool is_duplicate(std::string_view transcript, std::string_view last_transcript) {
  return transcript_similarity(transcript, last_transcript) > DUPLICATE_THRESHOLD;
}

}  // namespace oxel
