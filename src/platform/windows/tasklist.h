#pragma once
// What the Windows process probe expects: tasklist's argument list and the
// creation flag that keeps it from opening a console. Pure, checked everywhere.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace oxel {

inline constexpr std::string_view kTasklistProgram = "tasklist";
// CREATE_NO_WINDOW.
inline constexpr std::uint32_t kTasklistCreationFlags = 0x08000000;

// The processes of `image_name`, without a header line, as comma-separated values.
std::vector<std::string> tasklist_arguments(std::string_view image_name);

}  // namespace oxel
