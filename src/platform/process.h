#pragma once
// Starting programs with an argument vector, never through a shell.
#include <string>
#include <vector>

#include "platform/result.h"

namespace oxel {

struct ProcessResult {
  int exit_status = -1;  // -1 when it did not exit normally
  std::string output;    // standard output; standard error is dropped
};

// Runs argv[0] (looked up in PATH) to its end with standard input empty.
Result<ProcessResult> run_process(const std::vector<std::string>& argv);

// True when `program` is an executable found in PATH.
bool program_in_path(const std::string& program);

}  // namespace oxel
