#include "support/process.h"

#include "platform/processes.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace oxel::test {

namespace {

std::vector<std::string> merged_env(const std::map<std::string, std::string>& extra) {
  std::map<std::string, std::string> all;
  for (char** e = environ; *e; ++e) {
    const char* eq = std::strchr(*e, '=');
    if (eq) all[std::string(*e, static_cast<size_t>(eq - *e))] = eq + 1;
  }
  for (const auto& [k, v] : extra) all[k] = v;
  std::vector<std::string> out;
  for (const auto& [k, v] : all) out.push_back(k + "=" + v);
  return out;
}

std::vector<char*> c_strings(std::vector<std::string>& v) {
  std::vector<char*> out;
  for (auto& s : v) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// argv[0] as execvp would find it, resolved before the fork (the child may only make
// async-signal-safe calls). Empty when it is nowhere.
std::string find_program(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* path = std::getenv("PATH");
  std::string p = path ? path : "/usr/local/bin:/usr/bin:/bin";
  std::size_t start = 0;
  while (start <= p.size()) {
    std::size_t end = p.find(':', start);
    if (end == std::string::npos) end = p.size();
    const std::string dir = end > start ? p.substr(start, end - start) : ".";
    const std::string candidate = dir + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return {};
}

struct SpawnRequest {
  std::vector<std::string> argv;
  std::vector<std::string> env;
  std::string out_path, err_path;
  int pipe_fd = -1;
  std::string in_path;
};

// Tells the parent why the child could not start, then ends it.
[[noreturn]] void fail_child(int error_fd) {
  const int e = errno;
  (void)!::write(error_fd, &e, sizeof e);
  ::_exit(127);
}

// In the child: only system calls from here on. The death signal ends the child
// when the thread that forked it ends, which is why one long-lived thread forks all.
[[noreturn]] void exec_child(const char* program, char* const* argv, char* const* envp, const char* out_path,
                             const char* err_path, int pipe_fd, pid_t parent, int error_fd, const char* in_path) {
  const auto fail = [error_fd] { fail_child(error_fd); };
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail();
  if (::getppid() != parent) ::_exit(127);  // the parent died before the death signal was armed
  ::setpgid(0, 0);  // own process group, so a stop reaches the daemon's children as well
  const int in = ::open(in_path, O_RDONLY);
  if (in < 0 || ::dup2(in, 0) < 0) fail();
  if (pipe_fd >= 0) {
    if (::dup2(pipe_fd, 1) < 0 || ::dup2(pipe_fd, 2) < 0) fail();
  } else {
    const int out = ::open(out_path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (out < 0 || ::dup2(out, 1) < 0) fail();
    const int err = ::open(err_path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (err < 0 || ::dup2(err, 2) < 0) fail();
  }
  ::execve(program, argv, envp);
  fail_child(error_fd);
}

pid_t fork_child(SpawnRequest& r) {
  const std::string program = find_program(r.argv.at(0));
  if (program.empty()) return -1;
  auto cargv = c_strings(r.argv);
  auto cenv = c_strings(r.env);
  const std::string out_path = r.out_path.empty() ? "/dev/null" : r.out_path;
  const std::string err_path = r.err_path.empty() ? "/dev/null" : r.err_path;
  const std::string in_path = r.in_path.empty() ? "/dev/null" : r.in_path;
  int errors[2];
  if (::pipe2(errors, O_CLOEXEC) != 0) return -1;
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(errors[0]);
    exec_child(program.c_str(), cargv.data(), cenv.data(), out_path.c_str(), err_path.c_str(), r.pipe_fd, parent,
               errors[1], in_path.c_str());
  }
  ::close(errors[1]);
  if (pid < 0) {
    ::close(errors[0]);
    return -1;
  }
  ::setpgid(pid, pid);  // also here, so the group exists before anyone signals it
  // The error pipe closes on a successful exec and carries errno otherwise.
  int child_errno = 0;
  ssize_t n;
  while ((n = ::read(errors[0], &child_errno, sizeof child_errno)) < 0 && errno == EINTR) {
  }
  ::close(errors[0]);
  if (n > 0) {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return -1;
  }
  return pid;
}

// The one thread that forks every child. It is never joined: it lives as long as
// the test process, so the children's death signal fires exactly when that ends.
class Spawner {
 public:
  static Spawner& instance() {
    static Spawner* spawner = new Spawner();  // leaked on purpose: outlives static destructors
    return *spawner;
  }

  pid_t spawn(SpawnRequest request) {
    std::packaged_task<pid_t()> task([&request] { return fork_child(request); });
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
      std::packaged_task<pid_t()> task;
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
  std::deque<std::packaged_task<pid_t()>> queue_;
};

pid_t spawn(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
            const std::string& out_path, const std::string& err_path, int pipe_fd,
            const std::string& in_path = {}) {
  if (argv.empty()) return -1;
  return Spawner::instance().spawn({argv, merged_env(env), out_path, err_path, pipe_fd, in_path});
}

}  // namespace

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                           const std::string& stdout_path, const std::string& stderr_path,
                           const std::string& stdin_path) {
  pid_ = spawn(argv, env, stdout_path, stderr_path, -1, stdin_path);
  if (pid_ < 0) throw std::runtime_error("cannot start " + argv.at(0));
}

ChildProcess::~ChildProcess() { stop(SIGTERM, std::chrono::seconds(3)); }

ChildProcess::ChildProcess(ChildProcess&& other) noexcept : pid_(other.pid_), status_(other.status_) {
  other.pid_ = -1;
}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    stop();
    pid_ = other.pid_;
    status_ = other.status_;
    other.pid_ = -1;
  }
  return *this;
}

bool ChildProcess::running() {
  if (pid_ < 0) return false;
  int status = 0;
  pid_t r = ::waitpid(pid_, &status, WNOHANG);
  if (r == pid_) {
    status_ = status;
    pid_ = -1;
    return false;
  }
  return true;
}

int ChildProcess::stop(int signal, std::chrono::milliseconds grace) {
  if (!running()) return status_;
  ::kill(-pid_, signal);
  ::kill(pid_, signal);
  if (!wait_until([&] { return !running(); }, grace)) {
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    status_ = status;
    pid_ = -1;
  }
  return status_;
}

bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds bound,
                std::chrono::milliseconds step) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (true) {
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(step);
  }
}

int run_command(const std::vector<std::string>& argv, std::string* output,
                const std::map<std::string, std::string>& env, std::chrono::milliseconds limit) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return -1;
  pid_t pid = spawn(argv, env, {}, {}, fds[1]);
  ::close(fds[1]);
  if (pid < 0) {
    ::close(fds[0]);
    return -1;
  }
  const auto deadline = std::chrono::steady_clock::now() + limit;
  bool timed_out = false;
  char buf[4096];
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timed_out = true;
      break;
    }
    pollfd p{fds[0], POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) {
      timed_out = true;
      break;
    }
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (output) output->append(buf, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  if (timed_out) {
    // The whole group: a shell's children hold the pipe as well.
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (timed_out) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool have_program(const std::string& name) { return program_in_path(name); }

}  // namespace oxel::test
