#include "app/account.h"

#include <optional>

#include "app/login_store.h"
#include "pipeline/backend_client.h"
#include "pipeline/command_response.h"
#include "pipeline/token_response.h"
#include "platform/http_client.h"

namespace oxel {

namespace {

using json = nlohmann::json;

std::string compact(const nlohmann::ordered_json& j) {
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

json optional_text(const std::optional<std::string>& text) { return text ? json(*text) : json(nullptr); }

bool is_success(long status) { return status >= 200 && status <= 299; }

// The two PUT name requests, up to the final name. `fallback` is the name kept
// when the answer has no string member `member`.
Result<std::string> put_name(const AppStateHandle& state, const char* path, const char* member,
                             const std::string& name, const std::string& fallback) {
  HttpRequest request;
  request.method = "PUT";
  {
    auto s = lock_state(state);
    request.url = s->server_url + path;
    request.headers = {{"Authorization", "Bearer " + s->api_token.value_or("")},
                       {"Content-Type", "application/json"}};
  }
  nlohmann::ordered_json body;
  body["name"] = name;
  request.body = compact(body);
  request.max_body = kAccountMaxBody;
  auto response = http_request(request);
  if (!response) return response.error();
  if (!is_success(response->status)) {
    const std::string text =
        response->body_complete
            ? decode_body_text(response->header("content-type").value_or(""), response->body)
            : std::string();
    return make_error("Erreur : " + text);
  }
  if (!response->body_complete) return make_error(std::string(kDecodeErrorText), response->transfer_error);
  const json answer = json::parse(response->body, nullptr, false);
  if (answer.is_discarded()) return make_error(std::string(kDecodeErrorText));
  if (answer.is_object()) {
    auto it = answer.find(member);
    if (it != answer.end() && it->is_string()) return it->get<std::string>();
  }
  return fallback;
}

}  // namespace

std::string server_error_text(long status) {
  std::string_view reason = http_reason_phrase(status);
  if (reason.empty()) reason = kUnknownStatusText;
  return "Erreur serveur (" + std::to_string(status) + " " + std::string(reason) + ")";
}

Result<std::string> login(const AppStateHandle& state, CredentialStore& store, const std::string& email,
                          const std::string& password) {
  HttpRequest request;
  request.method = "POST";
  request.url = lock_state(state)->server_url + "/auth/token";
  request.headers = {{"Content-Type", "application/json"}};
  nlohmann::ordered_json body;
  body["email"] = email;
  body["password"] = password;
  request.body = compact(body);
  request.max_body = kAccountMaxBody;
  auto response = http_request(request);
  if (!response) return response.error();
  if (response->status == 401) return make_error(std::string(kWrongCredentialsText));
  if (!is_success(response->status)) return make_error(server_error_text(response->status));
  if (!response->body_complete) return make_error(std::string(kDecodeErrorText), response->transfer_error);
  auto record = decode_token_response(response->body);
  if (!record) return record.error();

  if (auto saved = save_token(store, *record); !saved) return saved.error();
  {
    auto s = lock_state(state);
    s->api_token = record->api_token;
    s->email = record->email;
    s->ai_name = record->ai_name;
    s->pilot_name = record->pilot_name;
  }
  return encode_token_response(*record);
}

Result<json> logout(const AppStateHandle& state, CredentialStore& store) {
  if (auto deleted = delete_token(store); !deleted) return deleted.error();
  auto s = lock_state(state);
  s->api_token.reset();
  s->email.reset();
  s->ai_name.reset();
  s->pilot_name.reset();
  clear_listening(*s);
  return json(nullptr);
}

Result<json> set_ai_name(const AppStateHandle& state, CredentialStore& store, const std::string& name) {
  auto final_name = put_name(state, "/auth/ai-name", "ai_name", name, name);
  if (!final_name) return final_name.error();
  if (auto saved = save_ai_name(store, *final_name); !saved) return saved.error();
  lock_state(state)->ai_name = *final_name;
  return json(*final_name);
}

Result<json> set_pilot_name(const AppStateHandle& state, CredentialStore& store, const std::string& name) {
  // No name in the answer means the naming was skipped: an empty callsign.
  auto final_name = put_name(state, "/auth/pilot-name", "pilot_name", name, std::string());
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
  if (!s->api_token) return std::string("null");
  const TokenResponse record{s->email.value_or(""), *s->api_token, s->ai_name, s->pilot_name};
  s.unlock();
  return encode_token_response(record);
}

Result<json> get_ai_name(const AppStateHandle& state) { return optional_text(lock_state(state)->ai_name); }

Result<json> get_pilot_name(const AppStateHandle& state) {
  return optional_text(lock_state(state)->pilot_name);
}

}  // namespace oxel
