#pragma once
// Where the program keeps its files.
#include <filesystem>

#include "core/result.h"

namespace oxel {

// The application identifier, the name of the program's folder in the data folder.
inline constexpr const char* kAppIdentifier = "com.oxel.desktop";

// The user's roaming application-data folder joined with `kAppIdentifier`.
// Nothing is created. Fails when the system names no such folder.
Result<std::filesystem::path> app_data_dir();

// The system's folder for temporary files.
Result<std::filesystem::path> temp_dir();

}  // namespace oxel
