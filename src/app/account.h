#pragma once
// The pilot's account: password login, the commands that read the login
// record, rename the assistant and the pilot, and logout. The backend requests
// are the backend client's (pipeline/backend_client.h). Every change goes to
// the credential store first and to AppState after. Blocking: the dispatcher
// runs them as tasks.
#include <nlohmann/json.hpp>
#include <string>

#include "core/app_state.h"
#include "core/result.h"
#include "pipeline/token_response.h"
#include "platform/credentials.h"

namespace oxel {

// Sets the four fields of the record in AppState together, names the record
// lacks to none. The one setter of a login: password, browser and start-up. The
// caller holds the lock, and has written the record to the store first.
void set_login(AppState& state, const TokenResponse& record);

// The login record is answered as its encoded text (pipeline/token_response.h), so
// that its keys reach the page in their order; the other answers are JSON: a name, or null.
Result<std::string> login(const AppStateHandle& state, CredentialStore& store, const std::string& email,
                          const std::string& password);
Result<nlohmann::json> logout(const AppStateHandle& state, CredentialStore& store);
Result<nlohmann::json> set_ai_name(const AppStateHandle& state, CredentialStore& store,
                                   const std::string& name);
Result<nlohmann::json> set_pilot_name(const AppStateHandle& state, CredentialStore& store,
                                      const std::string& name);

// The same over the platform's store.
Result<std::string> login(const AppStateHandle& state, const std::string& email, const std::string& password);
Result<nlohmann::json> logout(const AppStateHandle& state);
Result<nlohmann::json> set_ai_name(const AppStateHandle& state, const std::string& name);
Result<nlohmann::json> set_pilot_name(const AppStateHandle& state, const std::string& name);

// The encoded record, or "null" when logged out.
Result<std::string> get_auth(const AppStateHandle& state);
Result<nlohmann::json> get_ai_name(const AppStateHandle& state);
Result<nlohmann::json> get_pilot_name(const AppStateHandle& state);

}  // namespace oxel
