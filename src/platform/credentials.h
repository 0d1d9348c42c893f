#pragma once
// The system's credential store: entries addressed by (service, key), each
// holding one secret text. Every failure is a text the pilot can be shown;
// a secret never appears in one.
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "core/result.h"

namespace oxel {

struct CredentialEntry {
  std::string service;
  std::string key;
};

class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  // Fails for an entry the store cannot name.
  virtual Result<CredentialEntry> entry(std::string_view service, std::string_view key) = 0;
  // Creates the entry or replaces its secret.
  virtual Result<void> write(const CredentialEntry& entry, std::string_view secret) = 0;
  // Fails for a missing entry and for a secret that is not UTF-8.
  virtual Result<std::string> read(const CredentialEntry& entry) = 0;
  // Fails for a missing entry.
  virtual Result<void> remove(const CredentialEntry& entry) = 0;
};

// The platform's store (the Secret Service on Linux), shared by the process.
std::shared_ptr<CredentialStore> default_credential_store();

// The store's failures, in the words the pilot sees.
inline constexpr std::string_view kNoEntryText = "No matching entry found in secure storage";
inline constexpr std::string_view kNotUtf8Text = "Data is not UTF-8 encoded";
Error store_failure_error(std::string_view cause);
Error store_unreachable_error(std::string_view cause);
Error attribute_too_long_error(std::string_view attribute, std::size_t limit);
Error attribute_invalid_error(std::string_view attribute, std::string_view reason);
Error ambiguous_entry_error(std::size_t count, std::string_view list);

// True when `text` is well-formed UTF-8 (no surrogates, no overlong forms).
bool is_utf8(std::string_view text);

}  // namespace oxel
