#include "core/debug_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <system_error>

namespace oxel {

bool append_private_line(const std::filesystem::path& path, std::string_view message) {
  // The folder may be shared with other users: never follow a planted link,
  // never wait on a planted FIFO (that would hold the caller, start-up or the
  // page's calls), keep a new file private, and do not leak the descriptor to children.
  const int fd =
      ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  // Only a regular file of our own takes the lines: one another user planted
  // there, readable or writable by them, would be given what we write.
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
    ::close(fd);
    return false;
  }
  std::string line;
  line.reserve(message.size() + 1);
  line.append(message);
  line.push_back('\n');
  // One write per line: O_APPEND makes it land whole even with two writers.
  const ssize_t written = ::write(fd, line.data(), line.size());
  ::close(fd);
  return written == static_cast<ssize_t>(line.size());
}

void debug_log(std::string_view message) {
  std::error_code ec;
  const auto dir = std::filesystem::temp_directory_path(ec);
  if (ec) return;
  (void)append_private_line(dir / "oxel_debug.txt", message);
}

}  // namespace oxel
