/*
 * Keeps the login record as separate credential-store entries under one service name, one per
 * field key. Load reads them back and tolerates missing optional parts. Save writes the fields in
 * a fixed order and stops at the first failure, and delete removes all four keys. The overloads
 * without a store forward to the default store.
 */
#include "app/login_store.h"

#include <array>
#include <string_view>

namespace oxel {

namespace {

Result<void> write_field(CredentialStore& store, std::string_view key, const std::string& value) {
  auto entry = store.entry(kCredentialService, key);
  if (!entry) return entry.error();
  return store.write(*entry, value);
}

// Nothing when the entry cannot be addressed or read.
std::optional<std::string> read_field(CredentialStore& store, std::string_view key) {
  auto entry = store.entry(kCredentialService, key);
  if (!entry) return std::nullopt;
  auto secret = store.read(*entry);
  if (!secret) return std::nullopt;
  return std::move(secret.value());
}

}  // namespace

std::optional<TokenResponse> load_token(CredentialStore& store) {
  auto api_token = read_field(store, "api_token");
  if (!api_token) return std::nullopt;
  // The e-mail's entry must be addressable for any record to load, but a failed read of it only
  // leaves the e-mail empty.
  auto email_entry = store.entry(kCredentialService, "email");
  if (!email_entry) return std::nullopt;
  auto email = store.read(*email_entry);
  TokenResponse record;
  record.api_token = std::move(*api_token);
  record.email = email ? std::move(email.value()) : std::string();
  record.ai_name = read_field(store, "ai_name");
  // A stored empty AI name counts as none, so the record shows it as absent.
  if (record.ai_name && record.ai_name->empty()) record.ai_name.reset();
  record.pilot_name = read_field(store, "pilot_name");  // an empty callsign stays one
  return record;
}

Result<void> save_token(CredentialStore& store, const TokenResponse& record) {
  if (auto r = write_field(store, "api_token", record.api_token); !r) return r;
  if (auto r = write_field(store, "email", record.email); !r) return r;
  // Optional fields are written only when set, so an unset name leaves any older entry in the
  // store unchanged.
  if (record.ai_name)
    if (auto r = write_field(store, "ai_name", *record.ai_name); !r) return r;
  if (record.pilot_name)
    if (auto r = write_field(store, "pilot_name", *record.pilot_name); !r) return r;
  return {};
}

Result<void> save_ai_name(CredentialStore& store, const std::string& name) {
  return write_field(store, "ai_name", name);
}

Result<void> save_pilot_name(CredentialStore& store, const std::string& name) {
  return write_field(store, "pilot_name", name);
}

Result<void> delete_token(CredentialStore& store) {
  for (std::string_view key : {"api_token", "email", "ai_name", "pilot_name"}) {
    auto entry = store.entry(kCredentialService, key);
    // An entry that cannot be addressed stops the loop and returns its error; the keys after it
    // stay in the store.
    if (!entry) return entry.error();
    (void)store.remove(*entry);  // a missing entry is as good as deleted
  }
  return {};
}

std::optional<TokenResponse> load_token() { return load_token(*default_credential_store()); }
Result<void> save_token(const TokenResponse& record) { return save_token(*default_credential_store(), record); }
Result<void> save_ai_name(const std::string& name) { return save_ai_name(*default_credential_store(), name); }
Result<void> save_pilot_name(const std::string& name) { return save_pilot_name(*default_credential_store(), name); }
Result<void> delete_token() { return delete_token(*default_credential_store()); }

}  // namespace oxel
