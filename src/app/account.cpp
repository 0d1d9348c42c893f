/*
 * Implements the account commands over a credential store and the shared app state. Those that
 * reach the backend copy the server address (and token) under a short hold, make the request
 * without the lock, and write the result to the store. Only after the store has accepted the
 * result is AppState updated. A failed request or a failed store write returns that error and
 * leaves AppState unchanged. The overloads without a store forward to the platform's default
 * store, and the getters only read the state under the lock.
 */
#include "app/account.h"

#include <optional>
#include <utility>

#include "app/login_store.h"
#include "pipeline/backend_client.h"
#include "pipeline/token_response.h"

namespace oxel {

namespace {

using json = nlohmann::json;

// An absent name becomes JSON null, so the page receives null instead of an empty string.
json optional_text(const std::optional<std::string>& text) { return text ? json(*text) : json(nullptr); }

// The server address and token of a name request, copied under one hold.
std::pair<std::string, std::string> url_and_token(const AppStateHandle& state) {
  // Both values are read under one hold, so a concurrent login cannot pair an old address with a
  // new token.
  auto s = lock_state(state);
  return {s->server_url, s->api_token.value_or("")};
}

}  // namespace

void set_login(AppState& state, const TokenResponse& record) {
  state.api_token = record.api_token;
  state.email = record.email;
  state.ai_name = record.ai_name;
  state.pilot_name = record.pilot_name;
}

Result<std::string> login(const AppStateHandle& state, CredentialStore& store, const std::string& email,
                          const std::string& password) {
  const std::string url = lock_state(state)->server_url;  // never held across the request
  auto record = send_login(url, email, password);
  if (!record) return record.error();
  if (auto saved = save_token(store, *record); !saved) return saved.error();
  // Reached only after the store accepted the record; a failed save returns first, so AppState
  // never shows a login the store lacks.
  set_login(*lock_state(state), *record);
  return encode_token_response(*record);
}

Result<json> logout(const AppStateHandle& state, CredentialStore& store) {
  // Deleted from the store first; if that fails, AppState keeps the login.
  if (auto deleted = delete_token(store); !deleted) return deleted.error();
  auto s = lock_state(state);
  s->api_token.reset();
  s->email.reset();
  s->ai_name.reset();
  s->pilot_name.reset();
  // Runs under the same hold as the field resets, so no reader sees the login gone but the
  // listening state left in place.
  clear_listening(*s);
  return json(nullptr);
}

Result<json> set_ai_name(const AppStateHandle& state, CredentialStore& store, const std::string& name) {
  // The token is empty when logged out, and the request is sent all the same.
  const auto [url, token] = url_and_token(state);
  auto final_name = send_ai_name(url, token, name);
  if (!final_name) return final_name.error();
  if (auto saved = save_ai_name(store, *final_name); !saved) return saved.error();
  // The name the server returned, not the one requested, is what gets stored, kept in AppState and
  // answered.
  lock_state(state)->ai_name = *final_name;
  return json(*final_name);
}

Result<json> set_pilot_name(const AppStateHandle& state, CredentialStore& store, const std::string& name) {
  const auto [url, token] = url_and_token(state);
  auto final_name = send_pilot_name(url, token, name);
  if (!final_name) return final_name.error();
  if (auto saved = save_pilot_name(store, *final_name); !saved) return saved.error();
  lock_state(state)->pilot_name = *final_name;
  return json(*final_name);
}

Result<std::string> login(const AppStateHandle& state, const std::string& email,
                          const std::string& password) {
  return login(state, *default_credential_store(), email, password);
}
Result<json> logout(const AppStateHandle& state) { return logout(state, *default_credential_store()); }
Result<json> set_ai_name(const AppStateHandle& state, const std::string& name) {
  return set_ai_name(state, *default_credential_store(), name);
}
Result<json> set_pilot_name(const AppStateHandle& state, const std::string& name) {
  return set_pilot_name(state, *default_credential_store(), name);
}

Result<std::string> get_auth(const AppStateHandle& state) {
  auto s = lock_state(state);
  // Logged out: the literal text null, the same form the page gets as an encoded answer.
  if (!s->api_token) return std::string("null");
  const TokenResponse record{s->email.value_or(""), *s->api_token, s->ai_name, s->pilot_name};
  // The record is a copy, so the lock is released before encoding.
  s.unlock();
  return encode_token_response(record);
}

Result<json> get_ai_name(const AppStateHandle& state) { return optional_text(lock_state(state)->ai_name); }

Result<json> get_pilot_name(const AppStateHandle& state) {
  return optional_text(lock_state(state)->pilot_name);
}

}  // namespace oxel
