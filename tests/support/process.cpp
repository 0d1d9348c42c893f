/*
 * Owns test children through the platform Process and adds helpers to poll and to run commands.
 * Every start here goes through test_options, so each child gets its own process group and the
 * die-with-parent option. A ChildProcess stops its process when destroyed or moved over, and
 * listed_as polls the process list through wait_until.
 */
#include "support/process.h"

#include <signal.h>

#include <stdexcept>
#include <thread>

namespace oxel::test {

namespace {

// Every child of a test has a group of its own, so that a stop reaches a daemon's
// children as well, and dies with the test process, however that dies.
ProcessOptions test_options(const std::map<std::string, std::string>& env) {
  ProcessOptions options;
  options.environment = env;
  options.own_process_group = true;
  options.die_with_parent = true;
  return options;
}

}  // namespace

ChildProcess::ChildProcess(const std::vector<std::string>& argv,
                           const std::map<std::string, std::string>& env, const std::string& stdout_path,
                           const std::string& stderr_path, const std::string& stdin_path) {
  ProcessOptions options = test_options(env);
  options.input_path = stdin_path;
  options.output = stdout_path.empty() ? OutputTo::kNothing : OutputTo::kFile;
  options.output_path = stdout_path;
  options.errors = stderr_path.empty() ? OutputTo::kNothing : OutputTo::kFile;
  options.errors_path = stderr_path;
  // An empty argv becomes an error here instead of reaching start_process, so the constructor
  // throws "no program".
  auto started = argv.empty() ? Result<Process>(make_error("no program")) : start_process(argv, options);
  if (!started) throw std::runtime_error(started.message());
  process_ = std::move(*started);
}

// The destructor allows a 3 s grace, shorter than the 5 s default of stop().
ChildProcess::~ChildProcess() { stop(SIGTERM, std::chrono::seconds(3)); }

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    // The process held so far is stopped first, with stop()'s defaults, so overwriting this object
    // does not leave it running unowned.
    stop();
    process_ = std::move(other.process_);
  }
  return *this;
}

int ChildProcess::stop(int signal, std::chrono::milliseconds grace) { return process_.stop(signal, grace); }

bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds bound,
                std::chrono::milliseconds step) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (true) {
    // The condition is tested before the deadline, so even a zero bound calls it once. The call
    // after the last sleep may also fall past the deadline.
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(step);
  }
}

std::optional<ProcessEntry> listed_as(pid_t pid, const std::string& name, std::size_t* count) {
  std::optional<ProcessEntry> found;
  // Uses wait_until's defaults: up to 10 s, polling every 5 ms, with a fresh process list read on
  // each poll.
  wait_until([&] {
    auto processes = process_list();
    if (!processes) return false;
    if (count != nullptr) *count = processes->size();
    for (auto& p : *processes)
      if (p.pid == pid && p.name == name && !p.argv0.empty()) found = std::move(p);
    return found.has_value();
  });
  return found;
}

int run_command(const std::vector<std::string>& argv, std::string* output,
                const std::map<std::string, std::string>& env, std::chrono::milliseconds limit) {
  ProcessOptions options = test_options(env);
  options.output = OutputTo::kCapture;
  options.errors = OutputTo::kCapture;
  options.time_limit = limit;
  auto result = run_process(argv, options);
  if (!result) return -1;
  // Output is appended, not assigned, and it is kept even when the command timed out.
  if (output) *output += result->output;
  return result->timed_out ? -1 : result->exit_status;
}

bool have_program(const std::string& name) { return program_in_path(name); }

}  // namespace oxel::test
