#include "standin/standin_server.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "standin/command_rules.h"
#include "standin/json_answers.h"
#include "standin/uex_data.h"

namespace oxel::standin {

namespace {

using json = nlohmann::ordered_json;

// Request headers recorded for tests; Authorization is recorded only as its shape.
constexpr std::array<const char*, 8> kRecordedHeaders = {"User-Agent",
                                                         "Accept",
                                                         "Accept-Language",
                                                         "Origin",
                                                         "Referer",
                                                         "Content-Type",
                                                         "Access-Control-Request-Method",
                                                         "Access-Control-Request-Headers"};

constexpr std::string_view kPageOrigin = "oxel://localhost";

// Lets an allowed origin read the answer; says whether it was allowed.
bool allow_origin(const httplib::Request& req, httplib::Response& res) {
  // Vary is set even for refused origins, because the answer differs by Origin either way.
  res.set_header("Vary", "Origin");
  const std::string origin = req.get_header_value("Origin");
  if (!cors_origin_allowed(origin)) return false;
  res.set_header("Access-Control-Allow-Origin", origin);
  return true;
}

}  // namespace

bool cors_origin_allowed(std::string_view origin) {
  if (origin == kPageOrigin) return true;
  for (std::string_view host : {"http://127.0.0.1", "http://localhost", "http://[::1]"}) {
    if (origin.substr(0, host.size()) != host) continue;
    const std::string_view rest = origin.substr(host.size());
    if (rest.empty()) return true;
    const std::string_view port = rest.substr(1);
    return rest[0] == ':' && !port.empty() && port.size() <= 5 &&
           std::all_of(port.begin(), port.end(), [](unsigned char c) { return std::isdigit(c); });
  }
  return false;
}

std::optional<std::pair<std::string, ScriptedAnswer>> parse_script(const nlohmann::json& script) {
  // A script needs a string path. Every other member keeps its ScriptedAnswer default when absent,
  // and a member of the wrong type throws and yields none.
  if (!script.is_object() || !script.contains("path") || !script["path"].is_string()) return std::nullopt;
  ScriptedAnswer a;
  try {
    a.status = script.value("status", a.status);
    a.body = script.value("body", a.body);
    a.content_type = script.value("content_type", a.content_type);
    a.delay_ms = script.value("delay_ms", a.delay_ms);
    a.drop = script.value("drop", a.drop);
    a.count = script.value("count", a.count);
    // Bodies that are not UTF-8 travel in base64.
    if (script.contains("body_b64")) {
      const auto b64 = script["body_b64"].get<std::string>();
      // Decoded data is never longer than its base64 text, so this buffer is large enough.
      std::string raw(b64.size(), '\0');
      const int n =
          EVP_DecodeBlock(reinterpret_cast<unsigned char*>(raw.data()),
                          reinterpret_cast<const unsigned char*>(b64.data()), static_cast<int>(b64.size()));
      if (n < 0) return std::nullopt;
      // EVP_DecodeBlock counts padding as zero bytes: "YQ==" gives n = 3 for one real byte, so the
      // trailing '=' characters (at most two) are subtracted.
      raw.resize(static_cast<std::size_t>(n) -
                 std::count(b64.end() - std::min<std::size_t>(2, b64.size()), b64.end(), '='));
      a.body = std::move(raw);
    }
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
  // Status must be three digits and count at least 1, since take_script erases a script when its
  // count reaches 0.
  if (a.status < 100 || a.status > 999 || a.delay_ms < 0 || a.count < 1) return std::nullopt;
  return std::make_pair(script["path"].get<std::string>(), std::move(a));
}

std::string server_timestamp() {
  const auto now = std::chrono::system_clock::now();
  // Milliseconds within the current second, appended after the UTC seconds that gmtime_r fills in.
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[96];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms));
  return buf;
}

// tokens_ is declared before account_, so it is built first. The login token is its first entry,
// and the account's rename check calls back into authorized().
StandinServer::StandinServer(std::vector<std::string> tokens, StandinAccount account)
    : tokens_(std::move(tokens)),
      server_(std::make_unique<httplib::Server>()),
      account_(std::move(account), tokens_.empty() ? std::string(kDefaultToken) : tokens_.front(),
               [this](const std::string& authorization) { return authorized(authorization); }) {
  install_routes();
}

// stop() wakes any delayed answer and stops the listener, so the thread from start_in_background()
// can be joined.
StandinServer::~StandinServer() {
  stop();
  if (thread_.joinable()) thread_.join();
}

namespace {

// SO_REUSEADDR alone: a restarted stand-in gets its port back while the last
// run's connections linger, but a port another socket listens on is refused.
// (cpp-httplib's default sets SO_REUSEPORT, which lets a second server bind
// beside the first and has the kernel split the connections between them.)
void exclusive_socket_options(socket_t sock) {
  int yes = 1;
  ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
}

// Why 127.0.0.1:`port` could not be bound, asked again of the kernel with the
// server's own options.
std::string bind_failure(int port) {
  // With port 0 the server asked for any free port, so there is no single port to probe again.
  if (port == 0) return "no free port";
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::strerror(errno);
  exclusive_socket_options(fd);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const int rc = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  const int err = errno;
  ::close(fd);
  // The probe bound the port, so it was taken only between the two attempts.
  if (rc == 0) return "the port was busy for a moment and is free now; try again";
  if (err == EADDRINUSE) return "the port is already in use (another stand-in, or another program, listens on it)";
  return std::strerror(err);
}

}  // namespace

int StandinServer::bind(int port) {
  // The socket layer would take the port modulo 65536.
  if (port < 0 || port > 65535) {
    bind_error_ = "not a port number";
    return -1;
  }
  server_->set_socket_options(exclusive_socket_options);
  // bind_to_any_port returns the chosen port or a negative value, while bind_to_port only says yes
  // or no, hence the mapping to `port` or -1.
  const int bound = port == 0 ? server_->bind_to_any_port("127.0.0.1")
                              : (server_->bind_to_port("127.0.0.1", port) ? port : -1);
  if (bound < 0) bind_error_ = bind_failure(port);
  return bound;
}

void StandinServer::run() { server_->listen_after_bind(); }

void StandinServer::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  server_->stop();
}

int StandinServer::start_in_background(int port) {
  const int bound = bind(port);
  if (bound < 0) return -1;
  thread_ = std::thread([this] { run(); });
  return bound;
}

bool StandinServer::authorized(const std::string& authorization) const {
  constexpr std::string_view kBearer = "Bearer ";
  // The header must begin with exactly "Bearer ", and the rest must equal one of the accepted
  // tokens in full.
  if (authorization.rfind(kBearer, 0) != 0) return false;
  const std::string token = authorization.substr(kBearer.size());
  return std::find(tokens_.begin(), tokens_.end(), token) != tokens_.end();
}

std::optional<ScriptedAnswer> StandinServer::take_script(const std::string& path) {
  std::lock_guard lock(mutex_);
  // The earliest queued script for the path wins, so several scripts for one path play in the
  // order they were posted.
  auto it = std::find_if(scripts_.begin(), scripts_.end(), [&](const auto& s) { return s.first == path; });
  if (it == scripts_.end()) return std::nullopt;
  // The answer is copied before the decrement, so the caller still gets it when this was its last
  // use and the entry is erased.
  ScriptedAnswer answer = it->second;
  if (--it->second.count == 0) scripts_.erase(it);
  return answer;
}

void StandinServer::pause(int ms) {
  std::unique_lock lock(mutex_);
  // Remembering the generation lets /_reset, which bumps it, end this wait early even though
  // nothing else changed.
  const unsigned generation = generation_;
  wake_.wait_for(lock, std::chrono::milliseconds(ms), [&] { return stopping_ || generation_ != generation; });
}

void StandinServer::record(const httplib::Request& req) {
  json record;
  record["method"] = req.method;
  record["path"] = req.path;
  record["query"] = json::object();
  for (const auto& [k, v] : req.params) record["query"][k] = v;
  record["headers"] = json::object();
  for (const char* h : kRecordedHeaders)
    if (req.has_header(h)) record["headers"][h] = req.get_header_value(h);
  const std::string authorization = req.get_header_value("Authorization");
  // `bearer` only reports that the header starts with "Bearer", while `authorized` also checks the
  // token, so tests can tell a wrong token from a missing scheme.
  record["bearer"] = req.has_header("Authorization") && authorization.rfind("Bearer", 0) == 0;
  record["authorized"] = authorized(authorization);
  record["body"] = req.body;
  std::lock_guard lock(mutex_);
  requests_.push_back(std::move(record));
}

void StandinServer::play(const ScriptedAnswer& script, httplib::Response& res) {
  if (script.delay_ms > 0) pause(script.delay_ms);
  res.status = script.status;
  if (!script.drop) return res.set_content(script.body, script.content_type.c_str());
  // A drop sends only the first half of the body, rounded down: for a 5-byte body, 2 bytes go out
  // against a declared length of 5.
  const std::string head = script.body.substr(0, script.body.size() / 2);
  // The declared length is at least 1, so even an empty body is cut short instead of completing.
  res.set_content_provider(std::max<std::size_t>(script.body.size(), 1), script.content_type.c_str(),
                           [head](size_t offset, size_t, httplib::DataSink& sink) {
                             if (offset == 0 && !head.empty()) sink.write(head.data(), head.size());
                             return false;  // closes the connection before the rest
                           });
}

void StandinServer::install_routes() {
  auto& srv = *server_;

  // Every service route records its request, then plays a scripted answer when
  // one waits for the path, else answers for itself.
  auto route = [this](httplib::Server::Handler handler) {
    return [this, handler](const httplib::Request& req, httplib::Response& res) {
      record(req);
      // A scripted answer replaces the handler completely, including its authorization check.
      if (auto script = take_script(req.path)) return play(*script, res);
      handler(req, res);
    };
  };

  srv.Post("/api/command", route([this](const httplib::Request& req, httplib::Response& res) {
             // This 401 has no body, unlike the account routes' JSON refusals.
             if (!authorized(req.get_header_value("Authorization"))) {
               res.status = 401;
               return;
             }
             const auto text = string_member(json::parse(req.body, nullptr, false), "text");
             if (!text) return send_json(res, {{"detail", "text manquant"}}, 422);
             send_json(res, command_answer(*text));
           }));

  srv.Post("/api/client-log", route([this](const httplib::Request& req, httplib::Response& res) {
             if (!authorized(req.get_header_value("Authorization"))) {
               res.status = 401;
               return;
             }
             const json body = json::parse(req.body, nullptr, false);
             json record;
             // All three members must be strings. The first missing one is named in the 422, and
             // nothing is stored.
             for (const char* key : {"event", "text", "ts"}) {
               auto v = string_member(body, key);
               if (!v) return send_json(res, {{"detail", std::string(key) + " manquant"}}, 422);
               record[key] = *v;
             }
             record["server_ts"] = server_timestamp();
             {
               std::lock_guard lock(mutex_);
               client_logs_.push_back(std::move(record));
             }
             send_json(res, {{"status", "ok"}});
           }));

  // The diagnostic records are read by the page itself, from another origin
  // and with an Authorization header: a preflight first, then the read, both
  // answered for the allowed origins only (scripted answers and refusals too,
  // so that the page sees their status).
  const auto read_logs = route([this](const httplib::Request& req, httplib::Response& res) {
    if (!authorized(req.get_header_value("Authorization"))) {
      res.status = 401;
      return;
    }
    std::lock_guard lock(mutex_);
    send_json(res, client_logs_);
  });
  srv.Get("/api/client-logs", [read_logs](const httplib::Request& req, httplib::Response& res) {
    allow_origin(req, res);
    read_logs(req, res);
  });
  srv.Options("/api/client-logs", [this](const httplib::Request& req, httplib::Response& res) {
    // The preflight is recorded but never scripted; its answer depends only on the origin check.
    record(req);
    if (!allow_origin(req, res)) {
      res.status = 403;
      return;
    }
    res.set_header("Access-Control-Allow-Methods", "GET");
    res.set_header("Access-Control-Allow-Headers", "Authorization");
    // Browsers may cache this preflight for 600 seconds.
    res.set_header("Access-Control-Max-Age", "600");
    res.status = 204;
  });

  srv.Get("/2.0/commodities_prices", route([](const httplib::Request& req, httplib::Response& res) {
            if (!req.has_param("commodity_name")) {
              // A missing commodity_name gets 400 with an empty data array instead of the price
              // answer.
              return send_json(res, {{"status", "missing_commodity_name"}, {"data", json::array()}}, 400);
            }
            send_json(res, commodity_prices_answer(req.get_param_value("commodity_name")));
          }));

  srv.Get("/2.0/commodities_routes", route([](const httplib::Request&, httplib::Response& res) {
            send_json(res, commodity_routes_answer());
          }));

  // The account routes use the same wrapper, so their requests are recorded and can be scripted
  // too.
  install_update_routes(route);
  account_.install(srv, route);
  install_browser_login_routes();

  // The test hooks bypass the wrapper, so they are never recorded in /_requests and never
  // overridden by scripts.
  srv.Post("/_script", [this](const httplib::Request& req, httplib::Response& res) {
    const auto body = nlohmann::json::parse(req.body, nullptr, false);
    auto parsed = parse_script(body);
    if (!parsed) return send_json(res, {{"detail", "script invalide"}}, 400);
    std::lock_guard lock(mutex_);
    scripts_.push_back(std::move(*parsed));
    send_json(res, {{"status", "ok"}});
  });

  srv.Post("/_reset", [this](const httplib::Request&, httplib::Response& res) {
    {
      std::lock_guard lock(mutex_);
      scripts_.clear();
      client_logs_ = json::array();
      requests_ = json::array();
      // Bumping the generation under the lock and then notifying ends every pause() that started
      // before the reset.
      ++generation_;
    }
    // The account has its own lock, so its names are cleared after this server's lock is released.
    account_.reset();
    wake_.notify_all();
    send_json(res, {{"status", "ok"}});
  });

  srv.Get("/_requests", [this](const httplib::Request&, httplib::Response& res) {
    std::lock_guard lock(mutex_);
    send_json(res, requests_);
  });
}

// The browser-login page: "/api/auth/<provider>?desktop=1&port=N" sends the
// browser on to the loopback callback at port N with the test record. Like the
// real backend, it does not echo the desktop's `state`.
void StandinServer::install_browser_login_routes() {
  // Only GET matches this pattern, so it does not catch POST /api/auth/token or the PUT rename
  // routes. It records requests and plays scripts itself, the same way the wrapper does.
  server_->Get(R"(/api/auth/([A-Za-z0-9_-]+))", [this](const httplib::Request& req, httplib::Response& res) {
    record(req);
    if (auto script = take_script(req.path)) return play(*script, res);
    const std::string port = req.get_param_value("port");
    // At most five digits keeps stoi from overflowing before the 1 to 65535 check. Leading zeros
    // pass, so "0080" redirects to port 80.
    const bool port_ok =
        !port.empty() && port.size() <= 5 &&
        std::all_of(port.begin(), port.end(), [](unsigned char c) { return std::isdigit(c); }) &&
        std::stoi(port) >= 1 && std::stoi(port) <= 65535;
    if (req.get_param_value("desktop") != "1" || !port_ok) {
      return send_json(res, {{"detail", "desktop ou port invalide"}}, 400);
    }
    using httplib::detail::encode_query_param;
    // The port is rewritten from its number, and each query value is percent-encoded because the
    // AI name has non-ASCII letters.
    const std::string location =
        "http://127.0.0.1:" + std::to_string(std::stoi(port)) +
        "/?token=" + encode_query_param(tokens_.empty() ? kDefaultToken : tokens_.front()) +
        "&email=" + encode_query_param(kOauthEmail) + "&ai_name=" + encode_query_param(kOauthAiName);
    res.set_redirect(location, 302);
  });
}

}  // namespace oxel::standin
