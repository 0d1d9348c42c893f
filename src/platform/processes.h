#pragma once
// Starting programs with an argument vector, never through a shell, and looking at
// the processes that run.
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"

namespace oxel {

// Where one of the child's output streams goes.
enum class OutputTo {
  kNothing,  // the null device
  kCapture,  // the text of run_process; the error stream joins the output there
  kFile,     // a file, created or truncated
};

struct ProcessOptions {
  // Added to (or replacing entries of) the environment of child_environment.
  std::map<std::string, std::string> environment;
  // A process group of its own, so that a stop reaches the child's own children.
  bool own_process_group = false;
  // The child is killed when this program ends, however it ends.
  bool die_with_parent = false;
  OutputTo output = OutputTo::kCapture;
  std::string output_path;
  OutputTo errors = OutputTo::kNothing;
  std::string errors_path;
  // Standard input read from this file; empty input when none.
  std::string input_path;
  // run_process only: a child still running then is killed (with its group when it
  // has its own) and the result says it timed out.
  std::optional<std::chrono::milliseconds> time_limit;
};

struct ProcessResult {
  int exit_status = -1;  // -1 when it did not exit normally
  std::string output;    // the captured streams, up to the end or the time limit
  bool timed_out = false;
};

// Runs argv[0] (looked up in PATH) to its end (standard input: see input_path). The child
// gets no descriptor of ours beyond 0-2 (sockets of the HTTP client among them) and
// the environment of child_environment plus the options' additions.
Result<ProcessResult> run_process(const std::vector<std::string>& argv, const ProcessOptions& options = {});

// A child started without waiting for it. One that is dropped while it runs goes on
// running and is reaped when it ends.
class Process {
 public:
  Process() = default;
  ~Process();
  Process(Process&& other) noexcept;
  Process& operator=(Process&& other) noexcept;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  int pid() const { return pid_; }
  // False once it has ended (it is reaped then).
  bool running();
  // Waits up to `bound` for the end; true when it has ended.
  bool wait_for(std::chrono::milliseconds bound);
  // Sends `signal` (to its group as well when it has one), waits up to `grace`, then
  // kills it. Answers the wait status.
  int stop(int signal, std::chrono::milliseconds grace);
  // The wait status once it has ended.
  int wait_status() const { return status_; }

 private:
  friend Result<Process> start_process(const std::vector<std::string>&, const ProcessOptions&);
  void reap(int status);
  void release();

  int pid_ = -1;
  int pidfd_ = -1;
  int status_ = 0;
  bool own_group_ = false;
};

// Starts argv[0] as run_process does, without waiting. Output cannot be captured.
Result<Process> start_process(const std::vector<std::string>& argv, const ProcessOptions& options = {});

// The environment a child gets from `parent` ("NAME=value" entries): the same, in
// order, without OXEL_TOKEN, so the login token goes no further than this program.
std::vector<std::string> child_environment(const std::vector<std::string>& parent);

// True when `program` is an executable found in PATH.
bool program_in_path(const std::string& program);

// One process of the system's list.
struct ProcessEntry {
  int pid = 0;
  std::string name;       // the system's name of its image (on Linux its comm: at most 15 bytes)
  std::string argv0;      // its first argument as started; empty when it has none (kernel threads)
  bool own_user = false;  // it runs as this program's (real) user
};

// The processes that run. Processes that end during the scan are left out.
Result<std::vector<ProcessEntry>> process_list();

}  // namespace oxel
