/*
 * Serves the test account's password login and its two renames on an httplib server, with each
 * handler wrapped by the caller's `route`. Login compares the posted email and password with the
 * fixed account, then answers with the token given at construction and the current names. The
 * renames check the bearer header through the `authorized` callback and store a name that later
 * logins return. The names sit under `mutex_` because the server can run handlers on several
 * threads, and reset() clears them.
 */
#include "standin/account_routes.h"

#include <httplib.h>

#include <nlohmann/json.hpp>

#include "standin/json_answers.h"

namespace oxel::standin {

namespace {

using json = nlohmann::ordered_json;

// A name that was never set becomes JSON null, so a login answer always carries both name members.
json optional_text(const std::optional<std::string>& text) { return text ? json(*text) : json(nullptr); }

}  // namespace

AccountRoutes::AccountRoutes(StandinAccount account, std::string token,
                             std::function<bool(const std::string&)> authorized)
    : account_(std::move(account)), token_(std::move(token)), authorized_(std::move(authorized)) {}

void AccountRoutes::install(httplib::Server& server, const Wrap& route) {
  server.Post("/api/auth/token", route([this](const httplib::Request& req, httplib::Response& res) {
                const json body = json::parse(req.body, nullptr, false);
                const auto email = string_member(body, "email");
                const auto password = string_member(body, "password");
                // A body that is not JSON parses to a discarded value, which string_member turns
                // into no value, so it also gets the 422.
                if (!email || !password) return send_json(res, {{"detail", "email ou mot de passe manquant"}}, 422);
                if (*email != account_.email || *password != account_.password)
                  return send_json(res, {{"detail", "identifiants invalides"}}, 401);
                std::lock_guard lock(mutex_);
                send_json(res, {{"email", account_.email},
                                {"api_token", token_},
                                {"ai_name", optional_text(ai_name_)},
                                {"pilot_name", optional_text(pilot_name_)}});
              }));
  server.Put("/api/auth/ai-name", route([this](const httplib::Request& req, httplib::Response& res) {
               rename(req, res, "ai_name");
             }));
  server.Put("/api/auth/pilot-name", route([this](const httplib::Request& req, httplib::Response& res) {
               rename(req, res, "pilot_name");
             }));
}

void AccountRoutes::reset() {
  std::lock_guard lock(mutex_);
  ai_name_.reset();
  pilot_name_.reset();
}

void AccountRoutes::rename(const httplib::Request& req, httplib::Response& res, const char* member) {
  if (!authorized_(req.get_header_value("Authorization"))) return send_json(res, {{"detail", "non autorisé"}}, 401);
  const auto name = string_member(json::parse(req.body, nullptr, false), "name");
  if (!name) return send_json(res, {{"detail", "name manquant"}}, 422);
  // Any member other than "ai_name" writes the pilot name; the lock covers the write because
  // logins read the names concurrently.
  std::lock_guard lock(mutex_);
  (std::string_view(member) == "ai_name" ? ai_name_ : pilot_name_) = *name;
  send_json(res, {{member, *name}});
}

}  // namespace oxel::standin
