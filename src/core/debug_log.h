#pragma once
#include <filesystem>
#include <string_view>

namespace oxel {

// Appends one line to oxel_debug.txt in the temporary folder. Never fails
// towards its caller; a line that cannot be written is lost.
void debug_log(std::string_view message);

// Appends `message` and a line feed, in one write, to `path` when it is a
// regular file of our own user, made with mode 0600 when missing. A link, a
// FIFO, a device or another user's file there is left alone and the line is
// dropped, without waiting. False when the line was not written.
bool append_private_line(const std::filesystem::path& path, std::string_view message);

}  // namespace oxel
