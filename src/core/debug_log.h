#pragma once
#include <string_view>

namespace oxel {

// Appends one line to oxel_debug.txt in the temporary folder. Never fails
// towards its caller; a line that cannot be written is lost.
void debug_log(std::string_view message);

}  // namespace oxel
