#pragma once
// Starting programs with an argument vector, never through a shell.
#include <string>
#include <vector>

#include "core/result.h"

namespace oxel {

struct ProcessResult {
  int exit_status = -1;  // -1 when it did not exit normally
  std::string output;    // standard output; standard error is dropped
};

// Runs argv[0] (looked up in PATH) to its end with standard input empty. The child
// gets no descriptor of ours beyond 0-2 (sockets of the HTTP client among them) and
// the environment of child_environment.
Result<ProcessResult> run_process(const std::vector<std::string>& argv);

// Starts argv[0] (looked up in PATH) without waiting for its end; standard
// streams on /dev/null, the same descriptors and environment as run_process.
// Fails only when it cannot be started.
Result<void> start_process(const std::vector<std::string>& argv);

// The environment a child gets from `parent` ("NAME=value" entries): the same, in
// order, without OXEL_TOKEN, so the login token goes no further than this program.
std::vector<std::string> child_environment(const std::vector<std::string>& parent);

// True when `program` is an executable found in PATH.
bool program_in_path(const std::string& program);

}  // namespace oxel
