// Transcript filters on arbitrary bytes (a speech engine can emit ill-formed UTF-8).
// The input is split at its first NUL into a transcript and the last transcript.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "pipeline/filters.h"
#include "pipeline/key_actions.h"
#include "pipeline/unicode_text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto split = input.find('\0');
  const std::string_view transcript = input.substr(0, split);
  const std::string_view previous =
      split == std::string_view::npos ? std::string_view() : input.substr(split + 1);

  if (oxel::count_letters(transcript) > transcript.size()) std::abort();
  (void)oxel::has_enough_letters(transcript);
  (void)oxel::is_hallucination(transcript);

  const float similarity = oxel::transcript_similarity(transcript, previous);
  if (!(similarity >= 0.0f && similarity <= 1.0f)) std::abort();
  if (oxel::transcript_similarity(previous, transcript) != similarity && !previous.empty() &&
      !transcript.empty()) {
    std::abort();  // symmetric once both texts are non-empty
  }
  if (!oxel::split_white_space(transcript).empty() &&
      oxel::transcript_similarity(transcript, transcript) != 1.0f) {
    std::abort();
  }
  (void)oxel::vk_from_key_name(transcript);
  return 0;
}
