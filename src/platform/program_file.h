#pragma once
// The running program's own file: where it is, replacing it, starting it afresh.
#include <filesystem>

#include "core/result.h"

namespace oxel {

// The file the running program was started from.
Result<std::filesystem::path> running_program_path();

// Moves `staged` over `target` in one step (both in the same folder) after
// flushing it to disk, with `target`'s permission bits, then makes the rename
// durable. On failure `target` is as it was.
Result<void> replace_program_file(const std::filesystem::path& staged, const std::filesystem::path& target);

// Replaces the running process with `program`, given the arguments this process
// was started with. Returns only on failure.
Result<void> restart_program(const std::filesystem::path& program);

}  // namespace oxel
