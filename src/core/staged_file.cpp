#include "core/staged_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

namespace oxel {

std::string errno_text(int err) { return std::error_code(err, std::generic_category()).message(); }

StagedFile::~StagedFile() {
  if (fd_ >= 0) ::close(fd_);
  if (!path_.empty()) ::unlink(path_.c_str());
}

Result<void> StagedFile::create(const std::filesystem::path& name_template) {
  std::string templ = name_template.string();
  fd_ = ::mkostemp(templ.data(), O_CLOEXEC);
  if (fd_ < 0) return make_error(errno_text(errno));
  path_ = templ;
  return {};
}

Result<void> StagedFile::write(std::string_view chunk) {
  while (!chunk.empty()) {
    const ssize_t n = ::write(fd_, chunk.data(), chunk.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return make_error(errno_text(errno));
    chunk.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Result<void> StagedFile::close(bool sync) {
  if (sync && ::fsync(fd_) != 0) return make_error(errno_text(errno));
  const int rc = ::close(fd_);
  fd_ = -1;
  if (rc != 0) return make_error(errno_text(errno));
  return {};
}

}  // namespace oxel
