#pragma once
// The loopback stand-in server: the copilot backend's command and telemetry
// requests, the trade-data requests, the update feed, the speech model, and a scripting hook for
// tests (POST /_script, POST /_reset, GET /_requests).
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "standin/account_routes.h"

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace oxel::standin {

inline constexpr const char* kDefaultToken = "standin-token";
// The record the browser-login page sends back (with the first token).
inline constexpr const char* kOauthEmail = "pilote+oauth@example.com";
inline constexpr const char* kOauthAiName = "Étoile du Nord";

// An answer forced onto the next `count` requests to one path.
struct ScriptedAnswer {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  int delay_ms = 0;   // wait before the answer
  bool drop = false;  // send the headers and half the body, then close the connection
  int count = 1;
};

// {"path": "/api/command", "status": 500, "body": "boom", ...}; "body_b64" carries
// a body that is not UTF-8. None when malformed.
std::optional<std::pair<std::string, ScriptedAnswer>> parse_script(const nlohmann::json& script);

// Origins that may read the diagnostic records from a page: the program's own
// page ("oxel://localhost") and pages served over the loopback interface
// ("http://127.0.0.1:PORT", "http://localhost:PORT", "http://[::1]:PORT").
bool cors_origin_allowed(std::string_view origin);

// "2024-05-01T12:34:56.789Z"
std::string server_timestamp();

// Files of the update feed: GET /downloads/latest.json answers the manifest
// file, GET /downloads/<package's file name> the package. Read at each request.
struct UpdateFeedFiles {
  std::string manifest;
  std::string package;
};

class StandinServer {
 public:
  explicit StandinServer(std::vector<std::string> tokens = {kDefaultToken}, StandinAccount account = {});
  ~StandinServer();
  StandinServer(const StandinServer&) = delete;
  StandinServer& operator=(const StandinServer&) = delete;

  // Binds 127.0.0.1:`port` (0: any free port) for this server alone; returns the
  // port, or -1 and bind_error() says why.
  int bind(int port);
  const std::string& bind_error() const { return bind_error_; }
  // Serves until stop(); call after bind().
  void run();
  void stop();
  // bind() and run() on a thread of its own; returns the port, or -1.
  int start_in_background(int port = 0);
  void set_update_feed(UpdateFeedFiles files);
  // GET /models/ggml-small.bin answers this file (read at each request).
  void set_model_file(std::string path);

 private:
  void install_routes();
  void install_update_routes(const std::function<std::function<void(const httplib::Request&, httplib::Response&)>(
                                 std::function<void(const httplib::Request&, httplib::Response&)>)>& route);
  void install_browser_login_routes();
  bool authorized(const std::string& authorization) const;
  std::optional<ScriptedAnswer> take_script(const std::string& path);
  void record(const httplib::Request& req);
  void play(const ScriptedAnswer& script, httplib::Response& res);
  // Waits `ms`, or less when the server is reset or stopped.
  void pause(int ms);

  std::vector<std::string> tokens_;
  UpdateFeedFiles update_feed_;
  std::string model_file_;
  std::string bind_error_;
  std::unique_ptr<httplib::Server> server_;
  AccountRoutes account_;
  std::thread thread_;

  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  unsigned generation_ = 0;
  std::vector<std::pair<std::string, ScriptedAnswer>> scripts_;
  nlohmann::ordered_json client_logs_ = nlohmann::ordered_json::array();
  nlohmann::ordered_json requests_ = nlohmann::ordered_json::array();
};

}  // namespace oxel::standin
