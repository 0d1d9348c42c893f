/*
 * Runs Whisper speech recognition through whisper.cpp. A model file's layout is checked before it
 * is loaded into a shared context, and each utterance is decoded in a fresh state.
 * load_speech_model resolves the path, and load_speech_model_file validates it and creates the
 * context. transcribe builds the parameters, runs the decoder and joins the segments' text, and
 * the log hook is installed once, before the first context is created.
 */
#include "pipeline/speech_engine.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "pipeline/model_files.h"
#include "pipeline/transcript_text.h"
#include "platform/paths.h"
#include "platform/system_info.h"

namespace oxel {

namespace {

// `enabled` points at install_whisper_log's static flag, which lives for the whole run.
void whisper_log_line(ggml_log_level, const char* text, void* enabled) {
  if (*static_cast<bool*>(enabled) && text) std::fputs(text, stderr);
}

// Keeps a sticky failure flag: once a read or skip fails, every later one does nothing and read
// returns a zero value, so callers check ok() once after a run of reads. An unopened or
// non-regular file starts failed.
class FileReader {
 public:
  explicit FileReader(const std::filesystem::path& path) : f_(std::fopen(path.c_str(), "rb")) {
    struct stat st {};
    if (f_ && ::fstat(::fileno(f_), &st) == 0 && S_ISREG(st.st_mode))
      size_ = st.st_size;
    else
      ok_ = false;
  }
  ~FileReader() {
    if (f_) std::fclose(f_);
  }
  template <typename T>
  T read() {
    T value{};
    ok_ = ok_ && std::fread(&value, sizeof value, 1, f_) == 1;
    return value;
  }
  // Checks `n` against the bytes left, because fseeko would accept a seek past the end; skipping
  // beyond the file counts as failure.
  void skip(uint64_t n) {
    const off_t pos = ok_ ? ::ftello(f_) : -1;
    ok_ = ok_ && pos >= 0 && n <= static_cast<uint64_t>(size_ - pos) &&
          ::fseeko(f_, static_cast<off_t>(n), SEEK_CUR) == 0;
  }
  // Compares against the size taken by fstat when the file was opened.
  bool at_end() { return ok_ && ::ftello(f_) == size_; }
  bool ok() const { return ok_; }

 private:
  std::FILE* f_;
  off_t size_ = 0;
  // Relies on f_ being declared above, so it is set before this initialiser reads it.
  bool ok_ = f_ != nullptr;
};

struct StateDeleter {
  void operator()(whisper_state* state) const { whisper_free_state(state); }
};

}  // namespace

void install_whisper_log() {
  // The static flag outlives the callback that points at it; call_once reads the environment
  // variable a single time, so later changes are ignored.
  static bool enabled = false;
  static std::once_flag once;
  std::call_once(once, [] {
    const char* value = std::getenv("OXEL_WHISPER_LOG");
    enabled = value && std::strcmp(value, "1") == 0;
    whisper_log_set(whisper_log_line, &enabled);
  });
}

// Example: 8 processors give 4 threads, 2 give 2, and 0 or -1 give 2.
int whisper_thread_count(long processors) {
  if (processors <= 0) return 2;
  return static_cast<int>(std::min<long>(processors, MAX_WHISPER_THREADS));
}

whisper_context_params speech_context_params() {
  whisper_context_params params = whisper_context_default_params();
  params.use_gpu = false;
  params.flash_attn = false;
  params.gpu_device = 0;
  params.dtw_token_timestamps = false;
  params.dtw_aheads_preset = WHISPER_AHEADS_NONE;
  params.dtw_n_top = -1;
  params.dtw_aheads = {0, nullptr};
  params.dtw_mem_size = 128u * 1024u * 1024u;
  return params;
}

whisper_full_params transcription_params(const char* language, const char* initial_prompt, int threads) {
  whisper_full_params params = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
  params.strategy = WHISPER_SAMPLING_GREEDY;
  params.greedy.best_of = 5;
  params.n_threads = threads;
  params.language = language;
  params.initial_prompt = initial_prompt;
  params.print_special = false;
  params.print_progress = false;
  params.print_realtime = false;
  params.print_timestamps = false;
  params.suppress_blank = true;
  params.no_speech_thold = 0.6f;
  params.max_tokens = 80;
  return params;
}

bool model_file_complete(const std::filesystem::path& path) {
  constexpr uint32_t kMagic = 0x67676d6c;  // "ggml"
  constexpr uint64_t kLimit = uint64_t{1} << 40;
  FileReader in(path);
  if (in.read<uint32_t>() != kMagic) return false;
  // Read only to advance; their values are not checked.
  for (int i = 0; i < 11; ++i) in.read<int32_t>();  // hyper-parameters
  const auto n_mel = in.read<int32_t>();
  const auto n_fft = in.read<int32_t>();
  // Negative counts are refused before the uint64 conversion, which would turn them into huge
  // skips. Example: 80 × 201 gives 64320 bytes of filters.
  if (n_mel < 0 || n_fft < 0) return false;
  in.skip(uint64_t(n_mel) * uint64_t(n_fft) * sizeof(float));
  const auto n_vocab = in.read<int32_t>();
  if (n_vocab < 0) return false;
  // Each vocabulary entry is a uint32 length followed by that many bytes; the loop stops as soon
  // as the reader fails.
  for (int32_t i = 0; i < n_vocab && in.ok(); ++i) in.skip(in.read<uint32_t>());
  int tensors = 0;
  // Tensor records run to the exact end of the file; reaching it with no record read returns
  // false.
  while (in.ok() && !in.at_end()) {
    const auto n_dims = in.read<int32_t>();
    const auto name_length = in.read<int32_t>();
    const auto type = in.read<int32_t>();
    if (!in.ok() || n_dims < 1 || n_dims > 4 || name_length < 1 || type < 0 || type >= GGML_TYPE_COUNT)
      return false;
    uint64_t elements = 1;
    for (int d = 0; d < n_dims; ++d) {
      const auto ne = in.read<int32_t>();
      if (ne < 1) return false;
      elements *= uint64_t(ne);
      // An element count above 2^40 ends the walk as not a model.
      if (elements > kLimit) return false;
    }
    const auto ggml = static_cast<ggml_type>(type);
    const uint64_t block = ggml_blck_size(ggml);
    // The payload is elements / block blocks of the type's size, so a count that is not a whole
    // number of blocks is refused. Example: 4096 elements, block 32, size 18 give 2304 bytes.
    if (block == 0 || ggml_type_size(ggml) == 0 || elements % block != 0) return false;
    in.skip(uint64_t(name_length));
    in.skip(elements / block * ggml_type_size(ggml));
    ++tensors;
  }
  // ok() covers every read and skip, so a record cut short fails here.
  return in.ok() && tensors > 0;
}

Result<std::shared_ptr<SpeechModel>> load_speech_model_file(const std::filesystem::path& path,
                                                            std::string language) {
  const std::string& text = path.native();
  if (!valid_utf8(text)) return make_error("Invalid model path");
  // c_str() would stop at the first NUL and pass a different path to the engine.
  if (text.find('\0') != std::string::npos) return make_error("Failed to load Whisper model", "NUL in path");
  if (!model_file_complete(path)) return make_error("Failed to load Whisper model", "incomplete model file");
  install_whisper_log();
  whisper_context* context =
      whisper_init_from_file_with_params_no_state(text.c_str(), speech_context_params());
  if (!context) return make_error("Failed to load Whisper model", text);
  auto model = std::make_shared<SpeechModel>();
  model->language = std::move(language);
  // whisper_free runs when the last SpeechModel copy and the last transcribe call holding the
  // context both drop it.
  model->context = std::shared_ptr<whisper_context>(context, whisper_free);
  return model;
}

Result<void> load_speech_model(AppState& state) {
  auto data_dir = app_data_dir();
  if (!data_dir) return data_dir.error();
  return load_speech_model(state, model_path(*data_dir));
}

// state.speech_model is replaced only on success, and a failed load keeps the previous model.
Result<void> load_speech_model(AppState& state, const std::filesystem::path& file) {
  auto model = load_speech_model_file(file, state.language);
  if (!model) return model.error();
  state.speech_model = std::move(*model);
  return {};
}

Result<std::string> transcribe(const SpeechModel& model, std::span<const float> samples) {
  // This call's own reference keeps the context alive while its state exists.
  const std::shared_ptr<whisper_context> context = model.context;
  std::unique_ptr<whisper_state, StateDeleter> state(whisper_init_state(context.get()));
  if (!state) return make_error("Failed to create state");

  // Local copies keep the C strings that params points to valid through the decoding.
  const std::string language = model.language;
  // The engine takes the language as C text; one with a NUL in it cannot be passed whole.
  if (language.find('\0') != std::string::npos) return make_error("Transcription failed", "NUL in language");
  const std::string prompt = INITIAL_PROMPT;
  const whisper_full_params params =
      transcription_params(language.c_str(), prompt.c_str(), whisper_thread_count(processor_count()));
  if (samples.empty()) return make_error("Transcription failed", "no samples");

  const int rc = whisper_full_with_state(context.get(), state.get(), params, samples.data(),
                                         static_cast<int>(samples.size()));
  if (rc != 0)
    return make_error("Transcription failed", "whisper_full_with_state returned " + std::to_string(rc));

  const int n_segments = whisper_full_n_segments_from_state(state.get());
  std::vector<const char*> segments;
  // A negative segment count is treated as zero.
  segments.reserve(static_cast<size_t>(std::max(n_segments, 0)));
  for (int i = 0; i < n_segments; ++i)
    segments.push_back(whisper_full_get_segment_text_from_state(state.get(), i));
  // The segment texts belong to `state`, so the transcript is assembled before `state` is freed on
  // return.
  return collapse_repetitions(assemble_transcript(segments));
}

}  // namespace oxel
