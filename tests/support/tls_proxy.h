#pragma once
// HTTPS on the loopback interface: a certificate authority made for the test,
// a cpp-httplib TLS server holding a certificate it signed for 127.0.0.1, and a
// CONNECT proxy that tunnels to loopback ports and counts its tunnels.
#include <httplib.h>

#include <atomic>
#include <filesystem>
#include <initializer_list>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace oxel::test {

struct TestCertificates {
  std::filesystem::path ca;    // PEM certificate of the authority, to be trusted
  std::filesystem::path cert;  // PEM server certificate for 127.0.0.1 and localhost
  std::filesystem::path key;   // PEM private key of the server certificate
};

// Writes a fresh authority and server certificate into `dir`. Throws std::runtime_error.
TestCertificates write_test_certificates(const std::filesystem::path& dir);

class LoopbackTlsServer {
 public:
  LoopbackTlsServer();
  ~LoopbackTlsServer();
  LoopbackTlsServer(const LoopbackTlsServer&) = delete;
  LoopbackTlsServer& operator=(const LoopbackTlsServer&) = delete;

  httplib::Server& server() { return *server_; }
  const TestCertificates& certificates() const { return certs_; }
  std::string url(const std::string& path) const {
    return "https://127.0.0.1:" + std::to_string(port_) + path;
  }

 private:
  TempDir dir_{"oxel-tls"};
  TestCertificates certs_;
  std::unique_ptr<httplib::SSLServer> server_;
  int port_ = 0;
  std::thread thread_;
};

// Answers "CONNECT 127.0.0.1:<port>" with "200 Connection established" and relays
// the bytes both ways; any other request or target gets a 403.
class ConnectProxy {
 public:
  ConnectProxy();
  ~ConnectProxy();
  ConnectProxy(const ConnectProxy&) = delete;
  ConnectProxy& operator=(const ConnectProxy&) = delete;

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int tunnels() const { return tunnels_; }  // tunnels opened so far

 private:
  void accept_loop();
  void serve(int client);

  int listener_ = -1;
  int stop_[2] = {-1, -1};  // a pipe: readable once the proxy stops
  int port_ = 0;
  std::atomic<int> tunnels_{0};
  std::thread acceptor_;
  std::mutex mutex_;
  std::vector<std::thread> connections_;
};

// HTTPS requests go through `proxy`, as libcurl reads it from the environment,
// and trust the certificate authority in `ca`.
class ScopedHttpsProxy {
 public:
  ScopedHttpsProxy(const ConnectProxy& proxy, const std::filesystem::path& ca)
      : url_(proxy.url()), ca_(ca.string()), env_{{"https_proxy", url_.c_str()},  {"HTTPS_PROXY", nullptr},
                                                  {"all_proxy", nullptr},         {"ALL_PROXY", nullptr},
                                                  {"no_proxy", nullptr},          {"NO_PROXY", nullptr},
                                                  {"CURL_CA_BUNDLE", ca_.c_str()}} {}

 private:
  std::string url_;
  std::string ca_;
  ScopedEnv env_;
};

}  // namespace oxel::test
