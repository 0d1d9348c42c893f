#include "platform/processes.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <thread>

extern char** environ;

namespace oxel {

std::vector<std::string> child_environment(const std::vector<std::string>& parent) {
  static constexpr std::string_view kDropped = "OXEL_TOKEN=";
  std::vector<std::string> out;
  out.reserve(parent.size());
  for (const auto& entry : parent) {
    if (!entry.starts_with(kDropped)) out.push_back(entry);
  }
  return out;
}

namespace {

// Spawns argv[0] (looked up in PATH) with standard input and error on /dev/null and
// standard output on `out_fd` (/dev/null when negative).
Result<pid_t> spawn_child(const std::vector<std::string>& argv, int out_fd) {
  if (argv.empty()) return make_error("no program");
  std::vector<char*> cargv;
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  std::vector<std::string> parent_env;
  for (char** e = environ; *e != nullptr; ++e) parent_env.emplace_back(*e);
  std::vector<std::string> env = child_environment(parent_env);
  std::vector<char*> cenv;
  for (auto& e : env) cenv.push_back(e.data());
  cenv.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  if (out_fd >= 0) {
    posix_spawn_file_actions_adddup2(&fa, out_fd, 1);
  } else {
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  }
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  // Close-on-exec is not set everywhere (libraries open descriptors of their own).
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, cargv[0], &fa, nullptr, cargv.data(), cenv.data());
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return make_error(std::strerror(rc));
  return pid;
}

int wait_child(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

Result<ProcessResult> run_process(const std::vector<std::string>& argv) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return make_error(std::strerror(errno));
  auto pid = spawn_child(argv, out[1]);
  ::close(out[1]);
  if (!pid) {
    ::close(out[0]);
    return pid.error();
  }
  ProcessResult result;
  char buf[4096];
  while (true) {
    const ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n > 0) {
      result.output.append(buf, static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;
    }
  }
  ::close(out[0]);
  result.exit_status = wait_child(*pid);
  return result;
}

Result<void> start_process(const std::vector<std::string>& argv) {
  auto pid = spawn_child(argv, -1);
  if (!pid) return pid.error();
  // Reaped on a thread of its own, so that it never lingers as a zombie.
  std::thread([pid = *pid] { wait_child(pid); }).detach();
  return {};
}

bool program_in_path(const std::string& program) {
  if (program.find('/') != std::string::npos) return ::access(program.c_str(), X_OK) == 0;
  const char* path = std::getenv("PATH");
  if (!path) return false;
  std::string p(path);
  std::size_t start = 0;
  while (start <= p.size()) {
    std::size_t end = p.find(':', start);
    if (end == std::string::npos) end = p.size();
    const std::string dir = p.substr(start, end - start);
    if (!dir.empty() && ::access((dir + "/" + program).c_str(), X_OK) == 0) return true;
    start = end + 1;
  }
  return false;
}

}  // namespace oxel
