#include "platform/processes.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <future>
#include <mutex>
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

// argv[0] looked up in PATH, resolved before the fork: the child may only make
// async-signal-safe calls. An empty PATH entry is not read as the current folder.
// Empty when it is nowhere.
std::string find_program(const std::string& name) {
  if (name.find('/') != std::string::npos) return ::access(name.c_str(), X_OK) == 0 ? name : std::string();
  const char* path = std::getenv("PATH");
  const std::string p = path ? path : "/usr/local/bin:/usr/bin:/bin";
  std::size_t start = 0;
  while (start <= p.size()) {
    std::size_t end = p.find(':', start);
    if (end == std::string::npos) end = p.size();
    if (end > start) {
      std::string candidate = p.substr(start, end - start) + "/" + name;
      if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    start = end + 1;
  }
  return {};
}

std::vector<std::string> environment_for(const std::map<std::string, std::string>& additions) {
  std::vector<std::string> parent;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry(*e);
    const auto eq = entry.find('=');
    if (eq != std::string_view::npos && additions.contains(std::string(entry.substr(0, eq)))) continue;
    parent.emplace_back(entry);
  }
  std::vector<std::string> env = child_environment(parent);
  for (const auto& [name, value] : additions) env.push_back(name + "=" + value);
  return env;
}

std::vector<char*> c_strings(std::vector<std::string>& v) {
  std::vector<char*> out;
  out.reserve(v.size() + 1);
  for (auto& s : v) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// Everything the child needs, made before the fork.
struct Launch {
  std::string program;
  std::vector<std::string> argv, env;
  std::vector<char*> cargv, cenv;
  ProcessOptions options;
  int pipe_fd = -1;  // the write end for captured streams
};

struct Started {
  pid_t pid = -1;
  int pidfd = -1;
  int error = 0;
};

// Tells the parent why the child could not start, then ends it.
[[noreturn]] void fail_child(int error_fd) {
  const int e = errno;
  (void)!::write(error_fd, &e, sizeof e);
  ::_exit(127);
}

// `fd` as the child's descriptor `target`, kept across the exec. A parent without
// its standard streams can hand out the target number itself, where dup2 would
// leave close-on-exec set.
bool place(int fd, int target) {
  if (fd < 0) return false;
  if (fd == target) return ::fcntl(fd, F_SETFD, 0) == 0;
  return ::dup2(fd, target) >= 0;
}

bool redirect(int target, OutputTo to, const std::string& path, int pipe_fd) {
  int fd = -1;
  switch (to) {
    case OutputTo::kCapture:
      return place(pipe_fd, target);
    case OutputTo::kFile:
      fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      break;
    case OutputTo::kNothing:
      fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
      break;
  }
  return place(fd, target);
}

// In the child: system calls only from here on.
[[noreturn]] void exec_child(const Launch& l, pid_t parent, int error_fd) {
  if (l.options.die_with_parent) {
    // The death signal fires when the forking thread ends: see Spawner.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail_child(error_fd);
    if (::getppid() != parent) ::_exit(127);  // the parent died before it was armed
  }
  if (l.options.own_process_group) ::setpgid(0, 0);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  ::sigaction(SIGPIPE, &dfl, nullptr);  // libraries of ours ignore it; the child must not
  const char* input = l.options.input_path.empty() ? "/dev/null" : l.options.input_path.c_str();
  const int in = ::open(input, O_RDONLY | O_CLOEXEC);
  if (!place(in, 0)) fail_child(error_fd);
  if (!redirect(1, l.options.output, l.options.output_path, l.pipe_fd)) fail_child(error_fd);
  if (!redirect(2, l.options.errors, l.options.errors_path, l.pipe_fd)) fail_child(error_fd);
  // Close-on-exec is not set everywhere (libraries open descriptors of their own);
  // the error pipe stays open until the exec.
  if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) fail_child(error_fd);
  ::execve(l.program.c_str(), l.cargv.data(), l.cenv.data());
  fail_child(error_fd);
}

Started fork_child(const Launch& l) {
  int errors[2];
  if (::pipe2(errors, O_CLOEXEC) != 0) return {.error = errno};
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) exec_child(l, parent, errors[1]);
  ::close(errors[1]);
  if (pid < 0) {
    const int e = errno;
    ::close(errors[0]);
    return {.error = e};
  }
  // Also here, so the group exists before anyone signals it.
  if (l.options.own_process_group) ::setpgid(pid, pid);
  // The error pipe closes on a successful exec and carries errno otherwise.
  int child_errno = 0;
  ssize_t n;
  while ((n = ::read(errors[0], &child_errno, sizeof child_errno)) < 0 && errno == EINTR) {
  }
  ::close(errors[0]);
  if (n > 0) {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return {.error = child_errno != 0 ? child_errno : ENOEXEC};
  }
  // Glibc 2.36 declares pidfd_open without C linkage.
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) {
    const int e = errno;
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return {.error = e};
  }
  return {.pid = pid, .pidfd = pidfd};
}

// The one thread that forks children that must die with this program. It is never
// joined: it lives as long as the process, so their death signal fires exactly when
// the process ends, not when some short-lived thread that asked for them does.
class Spawner {
 public:
  static Spawner& instance() {
    static Spawner* spawner = new Spawner();  // leaked on purpose: outlives static destructors
    return *spawner;
  }

  Started spawn(const Launch& launch) {
    std::packaged_task<Started()> task([&launch] { return fork_child(launch); });
    auto result = task.get_future();
    {
      std::lock_guard lock(mutex_);
      queue_.push_back(std::move(task));
    }
    ready_.notify_one();
    return result.get();
  }

 private:
  Spawner() { std::thread([this] { run(); }).detach(); }

  [[noreturn]] void run() {
    while (true) {
      std::packaged_task<Started()> task;
      {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [this] { return !queue_.empty(); });
        task = std::move(queue_.front());
        queue_.pop_front();
      }
      task();
    }
  }

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::packaged_task<Started()>> queue_;
};

Result<Started> launch(const std::vector<std::string>& argv, const ProcessOptions& options, int pipe_fd) {
  if (argv.empty()) return make_error("no program");
  Launch l;
  l.program = find_program(argv[0]);
  if (l.program.empty()) return make_error("cannot start " + argv[0] + ": " + std::strerror(ENOENT));
  l.argv = argv;
  l.env = environment_for(options.environment);
  l.cargv = c_strings(l.argv);
  l.cenv = c_strings(l.env);
  l.options = options;
  l.pipe_fd = pipe_fd;
  const Started s = options.die_with_parent ? Spawner::instance().spawn(l) : fork_child(l);
  if (s.pid < 0) return make_error("cannot start " + argv[0] + ": " + std::strerror(s.error));
  return s;
}

int wait_blocking(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

void kill_child(pid_t pid, bool group, int signal) {
  if (group) ::kill(-pid, signal);
  ::kill(pid, signal);
}

int exit_status_of(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

}  // namespace

Result<ProcessResult> run_process(const std::vector<std::string>& argv, const ProcessOptions& options) {
  const bool capture = options.output == OutputTo::kCapture || options.errors == OutputTo::kCapture;
  int out[2] = {-1, -1};
  if (capture && ::pipe2(out, O_CLOEXEC) != 0) return make_error(std::strerror(errno));
  auto started = launch(argv, options, out[1]);
  if (capture) ::close(out[1]);
  if (!started) {
    if (capture) ::close(out[0]);
    return make_error(started.message());
  }
  const pid_t pid = started->pid;
  const int pidfd = started->pidfd;
  const auto deadline = std::chrono::steady_clock::now() + options.time_limit.value_or(std::chrono::milliseconds(0));
  int read_fd = capture ? out[0] : -1;
  bool exited = false;
  bool timed_out = false;
  int status = 0;
  ProcessResult result;
  char buf[4096];
  // Until the child has ended and every holder of the pipe has closed it.
  while (read_fd >= 0 || !exited) {
    pollfd fds[2];
    nfds_t n = 0;
    if (read_fd >= 0) fds[n++] = {read_fd, POLLIN, 0};
    if (!exited) fds[n++] = {pidfd, POLLIN, 0};
    int timeout = -1;
    if (options.time_limit) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
      timeout = static_cast<int>(std::max<long long>(left, 0));
    }
    const int ready = ::poll(fds, n, timeout);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) {
      timed_out = true;
      break;
    }
    for (nfds_t i = 0; i < n; ++i) {
      if (fds[i].revents == 0) continue;
      if (fds[i].fd == read_fd) {
        const ssize_t got = ::read(read_fd, buf, sizeof buf);
        if (got > 0) {
          result.output.append(buf, static_cast<std::size_t>(got));
        } else if (got == 0 || errno != EINTR) {
          ::close(read_fd);
          read_fd = -1;
        }
      } else if (::waitpid(pid, &status, WNOHANG) == pid) {
        exited = true;
      }
    }
  }
  if (read_fd >= 0) ::close(read_fd);
  if (timed_out) {
    // The whole group when it has one: a shell's children hold the pipe as well.
    kill_child(pid, options.own_process_group, SIGKILL);
    if (!exited) wait_blocking(pid);
  }
  ::close(pidfd);
  result.timed_out = timed_out;
  if (!timed_out) result.exit_status = exit_status_of(status);
  return result;
}

Result<Process> start_process(const std::vector<std::string>& argv, const ProcessOptions& options) {
  if (options.output == OutputTo::kCapture || options.errors == OutputTo::kCapture) {
    return make_error("the output of a process that is not waited for cannot be captured");
  }
  auto started = launch(argv, options, -1);
  if (!started) return make_error(started.message());
  Process p;
  p.pid_ = started->pid;
  p.pidfd_ = started->pidfd;
  p.own_group_ = options.own_process_group;
  return p;
}

Process::~Process() { release(); }

Process::Process(Process&& other) noexcept
    : pid_(other.pid_), pidfd_(other.pidfd_), status_(other.status_), own_group_(other.own_group_) {
  other.pid_ = -1;
  other.pidfd_ = -1;
}

Process& Process::operator=(Process&& other) noexcept {
  if (this != &other) {
    release();
    pid_ = other.pid_;
    pidfd_ = other.pidfd_;
    status_ = other.status_;
    own_group_ = other.own_group_;
    other.pid_ = -1;
    other.pidfd_ = -1;
  }
  return *this;
}

void Process::release() {
  if (pidfd_ >= 0) ::close(pidfd_);
  pidfd_ = -1;
  if (pid_ > 0) {
    // Left running: reaped when it ends, so that it never stays a zombie.
    std::thread([pid = pid_] { wait_blocking(pid); }).detach();
  }
  pid_ = -1;
}

void Process::reap(int status) {
  status_ = status;
  pid_ = -1;
  if (pidfd_ >= 0) ::close(pidfd_);
  pidfd_ = -1;
}

bool Process::running() {
  if (pid_ < 0) return false;
  int status = 0;
  if (::waitpid(pid_, &status, WNOHANG) == pid_) {
    reap(status);
    return false;
  }
  return true;
}

bool Process::wait_for(std::chrono::milliseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (running()) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) return false;
    pollfd p{pidfd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) < 0 && errno != EINTR) return !running();
  }
  return true;
}

int Process::stop(int signal, std::chrono::milliseconds grace) {
  if (!running()) return status_;
  kill_child(pid_, own_group_, signal);
  if (!wait_for(grace)) {
    kill_child(pid_, own_group_, SIGKILL);
    reap(wait_blocking(pid_));
  }
  return status_;
}

bool program_in_path(const std::string& program) { return !program.empty() && !find_program(program).empty(); }

namespace {

// The whole of a /proc file; nothing when the process has gone. Plain reads: a
// stream throws when the process ends between its open and its read (ESRCH).
std::optional<std::string> read_proc_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  char buf[4096];
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      text.append(buf, static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      ::close(fd);
      if (n < 0) return std::nullopt;
      return text;
    }
  }
}

// The real user of a process, from the "Uid:" line of its status.
std::optional<uid_t> real_user(std::string_view status) {
  static constexpr std::string_view kUid = "\nUid:";
  const auto at = status.find(kUid);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = status.substr(at + kUid.size());
  rest.remove_prefix(std::min(rest.find_first_not_of(" \t"), rest.size()));
  uid_t uid = 0;
  const auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), uid);
  if (ec != std::errc() || end == rest.data()) return std::nullopt;
  return uid;
}

}  // namespace

Result<std::vector<ProcessEntry>> process_list() {
  std::error_code ec;
  std::filesystem::directory_iterator it("/proc", ec);
  if (ec) return make_error("cannot read the process list: " + ec.message());
  const uid_t own = ::getuid();
  std::vector<ProcessEntry> processes;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const auto& dir = it->path();
    const std::string name = dir.filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    auto comm = read_proc_file(dir / "comm");
    auto cmdline = read_proc_file(dir / "cmdline");
    auto status = read_proc_file(dir / "status");
    if (!comm || !cmdline || !status || comm->empty()) continue;  // ended mid-scan
    const auto uid = real_user(*status);
    if (!uid) continue;
    ProcessEntry entry;
    entry.pid = std::stoi(name);
    entry.name = std::move(*comm);
    if (entry.name.ends_with('\n')) entry.name.pop_back();
    entry.argv0 = cmdline->substr(0, cmdline->find('\0'));
    entry.own_user = *uid == own;
    processes.push_back(std::move(entry));
  }
  if (ec) return make_error("cannot read the process list: " + ec.message());
  return processes;
}

}  // namespace oxel
