#pragma once
// The login record in the system's credential store: service "OXEL", one entry
// per field, keyed by the field's name. Never touches AppState: callers do.
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "pipeline/token_response.h"
#include "platform/credentials.h"

namespace oxel {

// Read once at start-up; nothing when the token (or the e-mail's entry) cannot be had.
std::optional<TokenResponse> load_token();
// The first failure ends it and is returned; entries written before it stay.
Result<void> save_token(const TokenResponse& record);
Result<void> save_ai_name(const std::string& name);
Result<void> save_pilot_name(const std::string& name);
Result<void> delete_token();

// The same over a given store (the ones above use the platform's).
inline constexpr std::string_view kCredentialService = "OXEL";
std::optional<TokenResponse> load_token(CredentialStore& store);
Result<void> save_token(CredentialStore& store, const TokenResponse& record);
Result<void> save_ai_name(CredentialStore& store, const std::string& name);
Result<void> save_pilot_name(CredentialStore& store, const std::string& name);
Result<void> delete_token(CredentialStore& store);

}  // namespace oxel
