/*
 * Finds, replaces and re-executes the running program on Linux. running_program_path reads the
 * /proc/self/exe link. replace_program_file gives a staged file the target's permission bits,
 * flushes it and renames it over the target, then flushes the directory so the rename lasts.
 * restart_program rebuilds the argument vector from /proc/self/cmdline and execs the given program
 * in place of this process, returning only when that fails.
 */
#include "platform/program_file.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

namespace oxel {

namespace {

// Turns an errno value into its generic-category message; every error text in this file is built
// with it.
std::string errno_text(int err) { return std::error_code(err, std::generic_category()).message(); }

}  // namespace

Result<std::filesystem::path> running_program_path() {
  std::error_code ec;
  // On failure ec carries the reason, which becomes the error's detail.
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return make_error("Could not find the running program", ec.message());
  return path;
}

Result<void> replace_program_file(const std::filesystem::path& staged, const std::filesystem::path& target) {
  struct stat st {};
  // The target is examined before anything is touched: a missing target fails here, and its mode
  // is copied onto the staged file below.
  if (::stat(target.c_str(), &st) != 0) return make_error("Could not install the update: " + errno_text(errno));
  const int fd = ::open(staged.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return make_error("Could not install the update: " + errno_text(errno));
  // Masking with 07777 keeps the permission, setuid, setgid and sticky bits and drops the
  // file-type bits. The fsync only runs when fchmod succeeded, and it puts the data on disk before
  // the rename can expose the new file.
  const bool flushed = ::fchmod(fd, st.st_mode & 07777) == 0 && ::fsync(fd) == 0;
  // errno is saved before close, which may overwrite it.
  const int err = errno;
  ::close(fd);
  if (!flushed) return make_error("Could not install the update: " + errno_text(err));
  if (::rename(staged.c_str(), target.c_str()) != 0)
    return make_error("Could not install the update: " + errno_text(errno));
  // Syncing the parent directory makes the rename itself durable; failing to open or sync it is
  // ignored because the new file is already in place.
  const int dir = ::open(target.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return {};
}

Result<void> restart_program(const std::filesystem::path& program) {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  // Arguments are NUL-separated, as in "prog\0-v\0": start 0 finds end 4 and takes "prog", start 5
  // finds end 7 and takes "-v", then start 8 equals the size and the loop ends. Without a trailing
  // NUL, find gives npos, substr takes the rest and the loop breaks.
  const std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  for (std::size_t start = 0; start < cmdline.size();) {
    const std::size_t end = cmdline.find('\0', start);
    args.push_back(cmdline.substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  // An unreadable or empty cmdline falls back to the program path as the only argument.
  if (args.empty()) args.push_back(program.string());
  std::vector<char*> argv;
  // argv points into the strings in args, so args must stay unchanged until execv.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // Buffered output would be lost with this process image.
  std::fflush(nullptr);
  // The new image starts afresh: no listener, socket or file of this one (not all
  // of them are opened close-on-exec, this function's own stream among them).
  if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0)
    return make_error("Could not restart the program: " + errno_text(errno));
  ::execv(program.c_str(), argv.data());
  // execv only returns on failure.
  return make_error("Could not restart the program: " + errno_text(errno));
}

}  // namespace oxel
