/*
 * Tests the speech-to-text layer built on the Whisper library. It covers how the thread count is
 * chosen, the fixed decoding and context parameters, and model loading from a path or from the
 * data folder under XDG_DATA_HOME. It also covers transcription of synthesized French speech and
 * of silence. Most tests load the tiny model named by the OXEL_TINY_MODEL build definition through
 * tiny_model, then pass the returned SpeechModel to transcribe. Every load failure checked here
 * ends in the same message, so the tests compare messages and not error kinds.
 */
#include "pipeline/speech_engine.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

#include "pipeline/model_files.h"
#include "pipeline/transcript_text.h"
#include "support/speech_audio.h"
#include "support/temp_dir.h"

namespace oxel {
namespace {

using test::read_file;

namespace fs = std::filesystem;

// The model path is fixed when the tests are built, and the tests that need it fail instead of
// skipping when it cannot be loaded.
const fs::path kTinyModel = OXEL_TINY_MODEL;

// Loads the tiny model with the given language. A failed load is recorded as a non-fatal failure
// carrying the loader's message, and nullptr is returned so that callers can stop with
// ASSERT_TRUE.
std::shared_ptr<SpeechModel> tiny_model(const std::string& language = "fr") {
  auto model = load_speech_model_file(kTinyModel, language);
  EXPECT_TRUE(model) << model.message();
  return model ? *model : nullptr;
}

TEST(SpeechEngine, ThreadCount) {
  // Each pair is a processor count and the expected thread count. Counts from 1 to 4 pass through,
  // larger counts such as 8 or 128 are capped at 4, and 0 or -1 fall back to 2.
  const std::pair<long, int> cases[] = {{8, 4}, {4, 4}, {3, 3}, {2, 2}, {1, 1}, {0, 2}, {-1, 2}, {128, 4}};
  for (auto [processors, threads] : cases) EXPECT_EQ(whisper_thread_count(processors), threads) << processors;
}

TEST(SpeechEngine, InitialPromptIsTheFixedVocabulary) {
  // The size counts bytes, so each accented letter such as é counts twice, and any change to the
  // prompt's wording must be matched by a new length here.
  EXPECT_EQ(std::string_view(INITIAL_PROMPT).size(), 364u);
  EXPECT_TRUE(std::string_view(INITIAL_PROMPT).starts_with("Commande vaisseau Star Citizen : scan,"));
  EXPECT_TRUE(std::string_view(INITIAL_PROMPT).ends_with("meilleure route commerciale, prix du marché."));
}

TEST(SpeechEngine, ParametersDepartFromGreedyDefaultsOnlyWhereSet) {
  const char* language = "fr";
  // The thread count is used as given and not recomputed: 3 in gives n_threads 3 out.
  const whisper_full_params p = transcription_params(language, INITIAL_PROMPT, 3);
  const whisper_full_params d = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
  EXPECT_EQ(p.strategy, WHISPER_SAMPLING_GREEDY);
  EXPECT_EQ(p.greedy.best_of, 5);
  EXPECT_EQ(p.n_threads, 3);
  // EXPECT_EQ on these char pointers compares addresses, so the params keep the caller's own
  // language and prompt pointers, and those strings must outlive any decoding that uses them.
  EXPECT_EQ(p.language, language);
  EXPECT_EQ(p.initial_prompt, INITIAL_PROMPT);
  EXPECT_FALSE(p.print_special);
  EXPECT_FALSE(p.print_progress);
  EXPECT_FALSE(p.print_realtime);
  EXPECT_FALSE(p.print_timestamps);
  EXPECT_TRUE(p.suppress_blank);
  EXPECT_FLOAT_EQ(p.no_speech_thold, 0.6f);
  EXPECT_EQ(p.max_tokens, 80);
  // The defaults the program relies on.
  EXPECT_FALSE(p.translate);
  // no_context set means an earlier transcription is not fed back as context into the next call.
  EXPECT_TRUE(p.no_context);
  EXPECT_FALSE(p.single_segment);
  EXPECT_FALSE(p.no_timestamps);
  EXPECT_FALSE(p.detect_language);
  EXPECT_FLOAT_EQ(p.temperature, 0.0f);
  EXPECT_FLOAT_EQ(p.temperature_inc, 0.2f);
  EXPECT_FLOAT_EQ(p.entropy_thold, 2.4f);
  EXPECT_FLOAT_EQ(p.logprob_thold, -1.0f);
  EXPECT_EQ(p.offset_ms, 0);
  EXPECT_EQ(p.duration_ms, 0);
  EXPECT_EQ(p.grammar_rules, nullptr);
  EXPECT_EQ(p.new_segment_callback, nullptr);
  EXPECT_EQ(p.progress_callback, nullptr);
  EXPECT_EQ(p.abort_callback, nullptr);
  // These three are compared with the library's own greedy defaults and not with fixed values, so
  // they follow whatever the linked library chooses.
  EXPECT_EQ(p.suppress_nst, d.suppress_nst);
  EXPECT_EQ(p.n_max_text_ctx, d.n_max_text_ctx);
  EXPECT_EQ(p.vad, d.vad);
}

TEST(SpeechEngine, ContextParametersRunOnTheProcessor) {
  // GPU use, flash attention and DTW token timestamps are all off, so the context runs on the
  // processor alone.
  const whisper_context_params p = speech_context_params();
  EXPECT_FALSE(p.use_gpu);
  EXPECT_FALSE(p.flash_attn);
  EXPECT_EQ(p.gpu_device, 0);
  EXPECT_FALSE(p.dtw_token_timestamps);
  EXPECT_EQ(p.dtw_aheads_preset, WHISPER_AHEADS_NONE);
  EXPECT_EQ(p.dtw_n_top, -1);
  EXPECT_EQ(p.dtw_aheads.n_heads, 0u);
  EXPECT_EQ(p.dtw_mem_size, 134217728u);
}

TEST(SpeechEngine, TranscribesSpokenFrenchIntoATrimmedText) {
  test::TempDir dir;
  auto model = tiny_model();
  ASSERT_TRUE(model);
  // The sentence is synthesized into a WAV file in the temp folder and returned as 16 kHz samples;
  // more than 6400 samples means more than 0.4 s of audio.
  const auto samples = test::french_speech_16k("Bonjour, active les boucliers et lance le quantum.",
                                               dir.path() / "speech.wav");
  ASSERT_GT(samples.size(), 6400u);
  for (int run = 0; run < 2; ++run) {  // the shared context serves one utterance after another
    auto text = transcribe(*model, samples);
    ASSERT_TRUE(text) << text.message();
    // The trim and collapse checks are identities, so transcribe must already return the text
    // trimmed, valid as UTF-8 and with no repeated blocks.
    EXPECT_EQ(trim_unicode_space(*text), *text);
    EXPECT_TRUE(valid_utf8(*text));
    EXPECT_EQ(collapse_repetitions(*text), *text);
  }
}

// Writes the bytes unchanged in binary mode and truncates any earlier content, so each case below
// fully replaces the previous file at the same path.
void write_file(const fs::path& path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

TEST(SpeechEngine, FilesThatAreNoModelFailToLoad) {
  test::TempDir dir;
  const std::string model = read_file(kTinyModel);
  ASSERT_GT(model.size(), 1000000u);
  // Apart from the empty and plain-text files, each case is the real model cut short at a
  // different offset or given one extra byte. The size check above keeps every cut inside the
  // file, and each case must fail with the same message.
  const std::pair<const char*, std::string> cases[] = {
      {"empty", ""},
      {"text", "this is not a model\n"},
      {"magic only", model.substr(0, 4)},
      {"cut in the header", model.substr(0, 30)},
      {"cut in the vocabulary", model.substr(0, 200000)},
      {"cut in the tensors", model.substr(0, model.size() / 2)},
      {"one byte short", model.substr(0, model.size() - 1)},
      {"trailing bytes", model + "x"},
  };
  for (const auto& [name, bytes] : cases) {
    const fs::path path = dir.path() / "model.bin";
    write_file(path, bytes);
    auto loaded = load_speech_model_file(path, "fr");
    ASSERT_FALSE(loaded) << name;
    EXPECT_EQ(loaded.message(), "Failed to load Whisper model") << name;
  }
  // A missing file, and a folder given as the model path, fail with the same message as a corrupt
  // file.
  EXPECT_EQ(load_speech_model_file(dir.path() / "missing.bin", "fr").message(),
            "Failed to load Whisper model");
  EXPECT_EQ(load_speech_model_file(dir.path(), "fr").message(), "Failed to load Whisper model");
}

TEST(SpeechEngine, PathsTheEngineCannotTake) {
  using namespace std::string_literals;
  // A path whose bytes are not valid UTF-8 is turned down with its own message, not the generic
  // load failure.
  EXPECT_EQ(load_speech_model_file(fs::path("/tmp/mod\xff\xfe.bin"s), "fr").message(), "Invalid model path");
  // A NUL byte after the real model's name does not make the loader open that model; the result is
  // the generic load failure.
  EXPECT_EQ(load_speech_model_file(fs::path(kTinyModel.string() + "\0.x"s), "fr").message(),
            "Failed to load Whisper model");
}

// The model comes from the data folder, with the language of the moment; a later
// change of language does not reach it.
TEST(SpeechEngine, LoadIntoAppStateFromTheDataFolder) {
  test::TempDir dir;
  // Pointing the data folder at the empty temp folder makes the first load find nothing.
  ASSERT_EQ(::setenv("XDG_DATA_HOME", dir.path().c_str(), 1), 0);
  AppState state;
  state.language = "en";
  // The failed load leaves state.speech_model null and stores no partial model.
  auto missing = load_speech_model(state);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.message(), "Failed to load Whisper model");
  EXPECT_EQ(state.speech_model, nullptr);

  // The loader looks for ggml-small.bin under this folder, so the tiny model is copied in under
  // that name.
  const fs::path target = dir.path() / "com.oxel.desktop" / "models" / "ggml-small.bin";
  fs::create_directories(target.parent_path());
  fs::copy_file(kTinyModel, target);
  auto loaded = load_speech_model(state);
  ASSERT_TRUE(loaded) << loaded.message();
  ASSERT_NE(state.speech_model, nullptr);
  state.language = "de";
  EXPECT_EQ(state.speech_model->language, "en");
  ::unsetenv("XDG_DATA_HOME");
}

TEST(SpeechEngine, UtterancesTheEngineIsNotAskedFor) {
  auto model = tiny_model();
  ASSERT_TRUE(model);
  // Empty input is an error, not an empty transcript.
  auto empty = transcribe(*model, {});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.message(), "Transcription failed");

  // A copy of the model whose language holds an embedded NUL must fail and must not be read as fr.
  SpeechModel odd = *model;
  odd.language = std::string("fr\0en", 5);
  // One second of zeros at 16 kHz.
  const std::vector<float> silence(16000, 0.0f);
  EXPECT_EQ(transcribe(odd, silence).message(), "Transcription failed");

  // Silence is still decoded: some text or none, never an error.
  auto quiet = transcribe(*model, silence);
  ASSERT_TRUE(quiet) << quiet.message();
  EXPECT_EQ(trim_unicode_space(*quiet), *quiet);
}

// The engine's own log stays off unless asked for: nothing is printed per utterance.
TEST(SpeechEngine, EngineLogIsQuietByDefault) {
  // The test stops if the variable is set, because it turns the engine's log on and the
  // empty-output checks would then fail.
  ASSERT_EQ(std::getenv("OXEL_WHISPER_LOG"), nullptr) << "run without OXEL_WHISPER_LOG";
  const std::vector<float> samples(16000, 0.01f);
  // Capture starts before the model loads, so output printed during loading counts too, and both
  // streams are read back before any ASSERT can end the test.
  testing::internal::CaptureStderr();
  testing::internal::CaptureStdout();
  auto model = tiny_model();
  // Without a model an error result is made instead, so the captured output below is still
  // collected.
  auto text = model ? transcribe(*model, samples) : Result<std::string>(make_error("no model"));
  const std::string out = testing::internal::GetCapturedStdout();
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(text) << text.message();
  EXPECT_EQ(out, "");
  EXPECT_EQ(err, "");
}

}  // namespace
}  // namespace oxel
