#include "pipeline/model_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <system_error>

#include "core/staged_file.h"
#include "pipeline/speech_engine.h"
#include "platform/http_client.h"
#include "platform/paths.h"
#include "core/service_urls.h"

namespace oxel {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kPartialPrefix = "ggml-small.bin.part-";

bool path_exists(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

// The download, in a temporary file of the models folder removed unless installed.
class PartialFile {
 public:
  Result<void> create(const fs::path& dir) {
    return file_.create(dir / (std::string(kPartialPrefix) + "XXXXXX"));
  }
  Result<void> write(std::string_view chunk) { return file_.write(chunk); }

  // Flushes the bytes to disk and checks they make a whole model: installed, a
  // bad file would make every start fail until removed by hand.
  Result<void> finish() {
    // The model is read by the program only; the usual file mode rather than mkstemp's 0600.
    ::fchmod(file_.fd(), 0644);
    if (auto closed = file_.close(true); !closed) return closed;
    if (!model_file_complete(file_.path()))
      return make_error("Failed to read model bytes", "not a whole model file");
    return {};
  }

  // Renames the finished file over `target`.
  Result<void> install(const fs::path& target) {
    if (::rename(file_.path().c_str(), target.c_str()) != 0) return make_error(errno_text(errno));
    file_.keep();
    // Make the rename itself durable.
    const int dir = ::open(target.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
      ::fsync(dir);
      ::close(dir);
    }
    return {};
  }

  bool open() const { return file_.open(); }

 private:
  StagedFile file_;
};

}  // namespace

fs::path model_path(const fs::path& data_dir) { return data_dir / "models" / "ggml-small.bin"; }
fs::path legacy_model_path(const fs::path& data_dir) { return data_dir / "models" / "ggml-base.bin"; }

ModelDownload::ModelDownload() : url(service_model_url()) {}

std::string model_too_large_text(std::uint64_t max_bytes) {
  const bool whole_mib = max_bytes % (1u << 20) == 0;
  return "Model file larger than " + std::to_string(whole_mib ? max_bytes >> 20 : max_bytes) +
         (whole_mib ? " MiB" : " bytes");
}

Result<void> emit_model_progress(EventSink& events, std::uint64_t downloaded, std::uint64_t total) {
  return events.emit(kModelProgressEvent, nlohmann::json::array({downloaded, total}));
}

Result<bool> model_ready() {
  auto data_dir = app_data_dir();
  if (!data_dir) return data_dir.error();
  const fs::path model = model_path(*data_dir);
  const fs::path legacy = legacy_model_path(*data_dir);
  if (path_exists(legacy) && !path_exists(model)) ::unlink(legacy.c_str());
  return path_exists(model);
}

Result<void> download_model(EventSink& events, const ModelDownload& options) {
  auto data_dir = app_data_dir();
  if (!data_dir) return data_dir.error();
  const fs::path target = model_path(*data_dir);
  const fs::path models = target.parent_path();
  const fs::path legacy = legacy_model_path(*data_dir);
  if (path_exists(legacy)) ::unlink(legacy.c_str());

  std::error_code ec;
  fs::create_directories(models, ec);
  if (ec) return make_error(ec.message());
  // A download killed outright leaves its temporary file behind.
  remove_stale_staged_files(models, kPartialPrefix, std::max(options.timeout, options.stall_window));

  PartialFile file;
  std::optional<Error> file_error;  // a file-system failure while the body streams in
  std::uint64_t total = 0;
  std::uint64_t received = 0;
  bool success_status = false;

  HttpRequest request;
  request.url = options.url;
  request.timeout = options.timeout;
  request.body_stall_window = options.stall_window;
  request.body_min_rate = kModelMinRate;
  request.max_body = options.max_bytes;
  request.on_response = [&](long status, std::optional<std::uint64_t> length) {
    success_status = status >= 200 && status < 300;
    if (!success_status) return false;
    if (auto created = file.create(models); !created) {
      file_error = created.error();
      return false;
    }
    total = length.value_or(0);
    (void)emit_model_progress(events, 0, total);  // a failed event is no failure of the download
    return true;
  };
  request.on_body = [&](std::string_view chunk) {
    if (auto written = file.write(chunk); !written) {
      file_error = written.error();
      return false;
    }
    received += chunk.size();
    return true;
  };

  auto response = http_request(request);
  if (!response) return make_error("Download failed", response.message());
  if (file_error) return *file_error;
  // Announced over the bound, the answer is cut before the status is handed on.
  if (response->body_too_large && response->status >= 200 && response->status < 300)
    return make_error(model_too_large_text(options.max_bytes), response->transfer_error);
  if (!success_status)
    return make_error("Download failed", "HTTP status " + std::to_string(response->status));
  if (!response->body_complete) return make_error("Failed to read model bytes", response->transfer_error);

  if (auto finished = file.finish(); !finished) return finished.error();
  (void)emit_model_progress(events, received, std::max(total, received));
  return file.install(target);
}

}  // namespace oxel
