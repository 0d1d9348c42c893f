#pragma once
// Child processes for integration tests (daemons such as pulseaudio, Xvfb,
// the stand-in backend), started with an argument vector, killed on destruction,
// and killed by the kernel when the test process dies, however it dies.
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/processes.h"

namespace oxel::test {

class ChildProcess {
 public:
  ChildProcess() = default;
  // argv[0] is looked up in PATH. `env` entries are added to (or replace) the
  // current environment. Standard output goes to `stdout_path` when given;
  // standard input comes from `stdin_path`, else it is empty.
  ChildProcess(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env = {},
               const std::string& stdout_path = {}, const std::string& stderr_path = {},
               const std::string& stdin_path = {});
  ~ChildProcess();
  ChildProcess(ChildProcess&& other) noexcept = default;
  ChildProcess& operator=(ChildProcess&& other) noexcept;

  bool running() { return process_.running(); }
  pid_t pid() const { return process_.pid(); }
  // Sends `signal`, waits for the exit (bounded), then SIGKILL. Returns the wait status.
  int stop(int signal = 15, std::chrono::milliseconds grace = std::chrono::seconds(5));

 private:
  Process process_;
};

// Polls `condition` until it holds or `bound` has passed; true when it held.
bool wait_until(const std::function<bool()>& condition,
                std::chrono::milliseconds bound = std::chrono::seconds(10),
                std::chrono::milliseconds step = std::chrono::milliseconds(5));

// Runs a command to completion; returns its exit status (-1 when it could not start,
// or when it was still running after `limit`: then its process group is killed).
// Output (standard output and error) is captured into `output` when given.
int run_command(const std::vector<std::string>& argv, std::string* output = nullptr,
                const std::map<std::string, std::string>& env = {},
                std::chrono::milliseconds limit = std::chrono::seconds(60));

// True when `name` is found in PATH.
bool have_program(const std::string& name);

// The process list's entry of `pid` once it runs the image `name` (a shell may
// still be on its way to the exec); none when it never does within 10 s. The
// kernel names the new image a moment before it lays out the new arguments,
// so an entry without argv[0] is not yet it. `count`, when given, gets the
// length of the last list read.
std::optional<ProcessEntry> listed_as(pid_t pid, const std::string& name, std::size_t* count = nullptr);

}  // namespace oxel::test
