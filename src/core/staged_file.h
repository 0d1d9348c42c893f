#pragma once
// A file written under a temporary name and removed unless it was moved into
// place: a download cut at any byte leaves nothing behind.
#include <filesystem>
#include <string>
#include <string_view>

#include "core/result.h"

namespace oxel {

class StagedFile {
 public:
  StagedFile() = default;
  ~StagedFile();
  StagedFile(const StagedFile&) = delete;
  StagedFile& operator=(const StagedFile&) = delete;

  // `name_template` ends in "XXXXXX"; the errors are the system's texts.
  Result<void> create(const std::filesystem::path& name_template);
  Result<void> write(std::string_view chunk);
  // Flushes to disk (when asked) and closes; the file stays until moved or dropped.
  Result<void> close(bool sync = false);
  // The file now lives elsewhere (renamed into place): it is no longer removed.
  void keep() { path_.clear(); }

  bool created() const { return !path_.empty(); }
  bool open() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  const std::string& path() const { return path_; }

 private:
  int fd_ = -1;
  std::string path_;
};

// The text of a system error number.
std::string errno_text(int err);

}  // namespace oxel
