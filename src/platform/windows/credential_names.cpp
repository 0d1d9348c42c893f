/*
 * Builds the Windows generic-credential target and user names for one (service, key) pair and
 * checks them against the manager's limits. It also checks the secret against the blob limit.
 */
#include "platform/windows/credential_names.h"

#include "platform/credentials.h"
#include "platform/windows/utf16.h"

namespace oxel {

Result<WindowsCredentialTarget> windows_credential_target(std::string_view service, std::string_view key) {
  if (service.empty()) return attribute_invalid_error("service", "cannot be empty");
  if (key.empty()) return attribute_invalid_error("user", "cannot be empty");
  // The key is checked on its own first, so an over-long key is reported as "user", not "target".
  if (utf16_length(key) > kWindowsUserNameLimit) return attribute_too_long_error("user", kWindowsUserNameLimit);
  // Key "k" and service "s" give the target "k.s".
  WindowsCredentialTarget target{std::string(key) + "." + std::string(service), std::string(key)};
  if (utf16_length(target.target_name) > kWindowsTargetNameLimit)
    return attribute_too_long_error("target", kWindowsTargetNameLimit);
  return target;
}

Result<void> check_windows_secret(std::string_view secret) {
  // Counted in UTF-8 bytes, not UTF-16 units, because the secret is stored as those bytes.
  if (secret.size() > kWindowsSecretBlobLimit) return attribute_too_long_error("password", kWindowsSecretBlobLimit);
  return {};
}

}  // namespace oxel
