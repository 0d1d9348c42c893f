/*
 * Resolves the per-user application data folder, from XDG_DATA_HOME or else HOME/.local/share, and
 * the system temporary folder, reporting failures as error results instead of throwing.
 */
#include "platform/paths.h"

#include <cstdlib>
#include <system_error>

namespace oxel {

namespace {

// Only absolute values count: a relative XDG_DATA_HOME is invalid by the XDG rules.
std::filesystem::path absolute_env(const char* name) {
  const char* value = std::getenv(name);
  if (!value || value[0] != '/') return {};
  return value;
}

}  // namespace

Result<std::filesystem::path> app_data_dir() {
  std::filesystem::path base = absolute_env("XDG_DATA_HOME");
  if (base.empty()) {
    const std::filesystem::path home = absolute_env("HOME");
    if (home.empty()) return make_error("could not resolve the application data folder", "HOME is not set");
    // With XDG_DATA_HOME unset or relative and HOME=/home/u, base becomes /home/u/.local/share; a
    // relative HOME also fails above.
    base = home / ".local" / "share";
  }
  return base / kAppIdentifier;
}

Result<std::filesystem::path> temp_dir() {
  std::error_code ec;
  auto dir = std::filesystem::temp_directory_path(ec);
  if (ec) return make_error("could not resolve the temporary folder", ec.message());
  return dir;
}

}  // namespace oxel
