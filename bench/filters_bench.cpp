#include <benchmark/benchmark.h>

#include <string>

#include "pipeline/filters.h"

namespace {

// 30 words, with accents, as a pilot's request comes out of transcription.
const std::string kTranscript =
    "Alors mets les boucliers \u00e0 l'avant puis passe la puissance aux armes et cible la menace la "
    "plus proche avant qu'on arrive sur la station de ravitaillement s'il te pla\u00eet";
const std::string kPrevious =
    "Bon alors mets les boucliers \u00e0 l'arri\u00e8re puis passe la puissance aux moteurs et cible le "
    "vaisseau ami le plus proche avant qu'on arrive sur la station s'il te pla\u00eet";

void BM_LetterTest(benchmark::State& st) {
  for (auto _ : st) benchmark::DoNotOptimize(oxel::has_enough_letters(kTranscript));
}
BENCHMARK(BM_LetterTest);

void BM_IsHallucination(benchmark::State& st) {
  for (auto _ : st) benchmark::DoNotOptimize(oxel::is_hallucination(kTranscript));
}
BENCHMARK(BM_IsHallucination);

void BM_TranscriptSimilarity(benchmark::State& st) {
  for (auto _ : st) benchmark::DoNotOptimize(oxel::transcript_similarity(kTranscript, kPrevious));
}
BENCHMARK(BM_TranscriptSimilarity);

// The three tests in the order the listening loop runs them, on an accepted transcript.
void BM_AllFilters(benchmark::State& st) {
  for (auto _ : st) {
    benchmark::DoNotOptimize(oxel::has_enough_letters(kTranscript) && !oxel::is_hallucination(kTranscript) &&
                             !oxel::is_duplicate(kTranscript, kPrevious));
  }
}
BENCHMARK(BM_AllFilters);

}  // namespace
