#pragma once
// The stand-in's test account: the password login and the two renames.
#include <functional>
#include <mutex>
#include <optional>
#include <string>

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace oxel::standin {

inline constexpr const char* kDefaultEmail = "pilote@oxel.test";
inline constexpr const char* kDefaultPassword = "mot-de-passe-test";

struct StandinAccount {
  std::string email = kDefaultEmail;
  std::string password = kDefaultPassword;
};

// The account as the routes see it: its names change with the renames.
class AccountRoutes {
 public:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;
  using Wrap = std::function<Handler(Handler)>;

  // `token` is issued at login; `authorized` checks a bearer header.
  AccountRoutes(StandinAccount account, std::string token,
                std::function<bool(const std::string&)> authorized);
  // POST /api/auth/token, PUT /api/auth/ai-name and /api/auth/pilot-name, each through `route`.
  void install(httplib::Server& server, const Wrap& route);
  // Back to no names, as the account started.
  void reset();

 private:
  void rename(const httplib::Request& req, httplib::Response& res, const char* member);

  StandinAccount account_;
  std::string token_;
  std::function<bool(const std::string&)> authorized_;
  std::mutex mutex_;
  std::optional<std::string> ai_name_;
  std::optional<std::string> pilot_name_;
};

}  // namespace oxel::standin
