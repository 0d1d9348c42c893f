#pragma once
// Speech to text with a Whisper model run through whisper.cpp: the model is loaded
// once per run and shared; each utterance gets its own decoding state.
#include <whisper.h>

#include <filesystem>
#include <memory>
#include <span>
#include <string>

#include "core/app_state.h"
#include "core/result.h"
#include "pipeline/sample_rate.h"

namespace oxel {

// The fixed vocabulary given to the decoder as its initial prompt (364 bytes of UTF-8).
inline constexpr const char INITIAL_PROMPT[] =
    "Commande vaisseau Star Citizen : scan, boucliers, quantum, navigation, ciblage, communications, "
    "contre-mesures, énergie, moteurs, armes. Prix des commodités : Quantainium, Titanium, Laranite, "
    "Agricium, Corundum, Taranite, Hephaestanite, Beryl, Quartz, Diamant, Or, Fer, Cuivre, Aluminium, "
    "Tungstène. Route de trade, meilleure route commerciale, prix du marché.";

inline constexpr int MAX_WHISPER_THREADS = 4;

struct SpeechModel {
  std::string language;                      // AppState.language at the time of the load
  std::shared_ptr<whisper_context> context;  // freed with its last reference
};

// The engine's thread count for a reported processor count: at most
// MAX_WHISPER_THREADS, and 2 when the system reports none.
int whisper_thread_count(long processors);

// The context parameters of the load: processor only, no token timestamps.
whisper_context_params speech_context_params();

// The decoding parameters: whisper.cpp's greedy defaults with the program's fields set.
// `language` and `initial_prompt` must outlive the decoding.
whisper_full_params transcription_params(const char* language, const char* initial_prompt, int threads);

// Walks the layout of a ggml Whisper model file (header, mel filters, vocabulary,
// tensor records) without reading the weights: every part must be whole, with at
// least one tensor and nothing after the last. The engine itself accepts files cut
// before their tensors as an empty model, and a last tensor cut short.
bool model_file_complete(const std::filesystem::path& path);

// Loads the model at `path`. Errors: "Invalid model path", "Failed to load Whisper model".
Result<std::shared_ptr<SpeechModel>> load_speech_model_file(const std::filesystem::path& path,
                                                            std::string language);

// Loads <data folder>/models/ggml-small.bin with `state.language` into
// `state.speech_model`. The caller holds the AppState lock.
Result<void> load_speech_model(AppState& state);
// The same from another model file.
Result<void> load_speech_model(AppState& state, const std::filesystem::path& file);

// Decodes one utterance (mono, 16 kHz). Errors: "Failed to create state",
// "Transcription failed".
Result<std::string> transcribe(const SpeechModel& model, std::span<const float> samples);

// Routes whisper.cpp's and ggml's log lines to standard error when OXEL_WHISPER_LOG=1
// and drops them otherwise. Called by the loader; idempotent.
void install_whisper_log();

}  // namespace oxel
