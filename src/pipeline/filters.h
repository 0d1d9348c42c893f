#pragma once
// The three tests a transcript must pass before it is sent to the backend, in this
// order: enough letters, not a known hallucination, not a repeat of the last one.
#include <array>
#include <cstddef>
#include <string_view>

namespace oxel {

inline constexpr std::size_t MIN_LETTERS = 3;
// A similarity strictly greater than this marks a duplicate.
inline constexpr float DUPLICATE_THRESHOLD = 0.85f;

// Texts the speech engine makes of noise and silence, lower case, tried in this
// order. "[music]" and "[silence]" appear twice; both copies are kept.
inline constexpr std::array<std::string_view, 26> HALLUCINATION_PHRASES = {
    "[musique]",      "[music]",
    "[bruit]",        "[applaudissements]",
    "[rires]",        "[silence]",
    "[inaudible]",    "merci d'avoir regard\u00e9",
    "sous-titres",    "abonnez-vous",
    "like et abonne", "bruit de la fin",
    "*bruit",         "*son",
    "*porte",         "*musique",
    "*rire",          "*applaud",
    "[music]",        "[applause]",
    "[laughter]",     "[noise]",
    "[silence]",      "thanks for watching",
    "subscribe",      "like and subscribe",
};

// Code points with the Unicode property Alphabetic, over the whole transcript.
std::size_t count_letters(std::string_view transcript);

// The letter test: at least MIN_LETTERS alphabetic characters.
bool has_enough_letters(std::string_view transcript);

// True when the transcript is to be dropped: two or more asterisks, or one of
// HALLUCINATION_PHRASES anywhere in its full lower-case form.
bool is_hallucination(std::string_view transcript);

// Shared distinct words (byte-equal, split at White_Space) over the size of the
// larger word set, in 32-bit float; 0 when `previous` is empty or has no words.
float transcript_similarity(std::string_view transcript, std::string_view previous);

// The duplicate test against the last accepted transcript.
bool is_duplicate(std::string_view transcript, std::string_view last_transcript);

}  // namespace oxel
