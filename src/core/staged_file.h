#pragma once
// A file written under a temporary name and removed unless it was moved into
// place: a download cut at any byte leaves nothing behind.
#include <chrono>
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
  void keep();

  bool created() const { return !path_.empty(); }
  bool open() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  const std::string& path() const { return path_; }

 private:
  int fd_ = -1;
  std::string path_;
};

// Removes the files of `dir` whose names begin with `prefix` and that nothing has
// written for longer than `unwritten_for`: the staged files of a process that was
// killed. A download writes at least once in each of its time limits, so a file
// left unwritten for longer than they are belongs to none.
void remove_stale_staged_files(const std::filesystem::path& dir, std::string_view prefix,
                               std::chrono::milliseconds unwritten_for);

// For a process that ends without unwinding (std::_Exit): removes every staged file
// not yet moved into place, and refuses new ones from then on.
void remove_staged_files_at_exit();

// The text of a system error number.
std::string errno_text(int err);

}  // namespace oxel
