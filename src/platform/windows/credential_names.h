#pragma once
// What the Windows credential manager expects of one generic credential: its
// target name and user name, and the limits it puts on them and on the secret.
// Pure, built and checked on every platform.
#include <cstddef>
#include <string>
#include <string_view>

#include "core/result.h"

namespace oxel {

// The manager's limits, in UTF-16 units (the blob in bytes).
inline constexpr std::size_t kWindowsTargetNameLimit = 32767;
inline constexpr std::size_t kWindowsUserNameLimit = 513;
inline constexpr std::size_t kWindowsSecretBlobLimit = 2560;

struct WindowsCredentialTarget {
  std::string target_name;  // "<key>.<service>": unique per entry
  std::string user_name;    // the key
  friend bool operator==(const WindowsCredentialTarget&, const WindowsCredentialTarget&) = default;
};

// Addresses (service, key); an empty or over-long part is refused with the
// store's attribute texts.
Result<WindowsCredentialTarget> windows_credential_target(std::string_view service, std::string_view key);
// The secret is stored as its UTF-8 bytes; refused when over the blob limit.
Result<void> check_windows_secret(std::string_view secret);

}  // namespace oxel
