/*
 * Keeps one process-wide registry of staged files not yet moved into place, so the destructor,
 * keep and the exit sweep agree on what to delete. create registers a file under the registry
 * lock. keep and destruction unregister it. Once the exit sweep has run, new files are refused.
 */
#include "core/staged_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <set>
#include <system_error>

namespace oxel {

namespace {

// The staged files of the process that are still to be moved into place or dropped.
struct Registry {
  std::mutex mutex;
  std::set<std::string> paths;
  // Set by remove_staged_files_at_exit, after which create refuses, so no file can appear after
  // the sweep.
  bool closed = false;
};

Registry& registry() {
  static Registry* r = new Registry();  // leaked on purpose: used until the process ends
  return *r;
}

void forget(const std::string& path) {
  if (path.empty()) return;
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  r.paths.erase(path);
}

}  // namespace

std::string errno_text(int err) { return std::error_code(err, std::generic_category()).message(); }

StagedFile::~StagedFile() {
  if (fd_ >= 0) ::close(fd_);
  if (!path_.empty()) ::unlink(path_.c_str());
  forget(path_);
}

Result<void> StagedFile::create(const std::filesystem::path& name_template) {
  std::string templ = name_template.string();
  Registry& r = registry();
  // The lock covers both mkostemp and the insert, so the exit sweep cannot run between them and
  // miss the new file.
  std::lock_guard lock(r.mutex);
  if (r.closed) return make_error("the program is ending");
  fd_ = ::mkostemp(templ.data(), O_CLOEXEC);
  if (fd_ < 0) return make_error(errno_text(errno));
  path_ = templ;
  r.paths.insert(path_);
  return {};
}

void StagedFile::keep() {
  forget(path_);
  path_.clear();
}

void remove_stale_staged_files(const std::filesystem::path& dir, std::string_view prefix,
                               std::chrono::milliseconds unwritten_for) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const auto now = fs::file_time_type::clock::now();
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    if (!entry.path().filename().string().starts_with(prefix)) continue;
    const auto written = entry.last_write_time(ec);
    // A file whose write time cannot be read is kept. With a 60000 ms limit, a file last written
    // 61 s ago is removed.
    if (!ec && now - written > unwritten_for) fs::remove(entry.path(), ec);
  }
}

void remove_staged_files_at_exit() {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  r.closed = true;
  for (const auto& path : r.paths) ::unlink(path.c_str());
  r.paths.clear();
}

Result<void> StagedFile::write(std::string_view chunk) {
  while (!chunk.empty()) {
    const ssize_t n = ::write(fd_, chunk.data(), chunk.size());
    // An interrupted write is retried, and a short write loops on the rest of the chunk.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return make_error(errno_text(errno));
    chunk.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Result<void> StagedFile::close(bool sync) {
  if (sync && ::fsync(fd_) != 0) return make_error(errno_text(errno));
  const int rc = ::close(fd_);
  // Cleared even when close fails, so the destructor never closes the descriptor again.
  fd_ = -1;
  if (rc != 0) return make_error(errno_text(errno));
  return {};
}

}  // namespace oxel
