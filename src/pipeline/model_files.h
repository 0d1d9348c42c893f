#pragma once
// The speech model file on disk: where it lives, whether it is there, and its
// download from the model host with progress events for the page.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>

#include "platform/events.h"
#include "core/result.h"

namespace oxel {

// Bounds the connection and the answer's head; the body then runs as long as it
// brings at least kModelMinRate bytes per second over every kModelStallWindow.
inline constexpr std::chrono::seconds MODEL_DOWNLOAD_TIMEOUT{300};
inline constexpr std::chrono::seconds kModelStallWindow{30};
inline constexpr std::uint64_t kModelMinRate = 1024;
// Largest model file taken: more than twice the real small model (about 466 MiB),
// so a re-issued file has room, while a host that sends without end stops here
// rather than filling the disk.
inline constexpr std::uint64_t kModelMaxBytes = 1ull << 30;
inline constexpr const char* kModelProgressEvent = "model_progress";

// <data folder>/models/ggml-small.bin, the model that is downloaded and loaded.
std::filesystem::path model_path(const std::filesystem::path& data_dir);
// <data folder>/models/ggml-base.bin, an older model that is only ever removed.
std::filesystem::path legacy_model_path(const std::filesystem::path& data_dir);

// True when the model file exists. Removes a leftover legacy file when the model is absent.
Result<bool> model_ready();

struct ModelDownload {
  std::string url;  // the OXEL_MODEL_URL setting by default
  std::chrono::milliseconds timeout = MODEL_DOWNLOAD_TIMEOUT;
  std::chrono::milliseconds stall_window = kModelStallWindow;
  std::uint64_t max_bytes = kModelMaxBytes;
  ModelDownload();
};

// Fetches the model into `model_path`, emitting model_progress [0,total] once the
// answer is in and [n,max(total,n)] once the body is. The body goes to a temporary
// file beside the model, renamed over it only when complete and flushed, so a
// failure leaves the previous state of the folder untouched. A body that is no
// whole model file (a portal's page, a cut answer) is never installed.
// Errors: "Download failed", "Failed to read model bytes", model_too_large_text
// for a body over `max_bytes` (announced or sent), or the path resolver's or the
// file system's own text.
Result<void> download_model(EventSink& events, const ModelDownload& options = {});

// "Model file larger than 1024 MiB".
std::string model_too_large_text(std::uint64_t max_bytes);

// One model_progress event, payload [downloaded,total].
Result<void> emit_model_progress(EventSink& events, std::uint64_t downloaded, std::uint64_t total);

}  // namespace oxel
