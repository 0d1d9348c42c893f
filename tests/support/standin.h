#pragma once
// The stand-in server (tools/standin) as a child process on a free loopback port,
// with its URLs and its scripting hook.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/process.h"
#include "support/temp_dir.h"

namespace oxel::test {

class Standin {
 public:
  static constexpr const char* kToken = "standin-token";

  // Starts `oxel_standin --port <port>` (0: a free one; plus `args`) and waits for
  // the port it took. Throws std::runtime_error when it does not come up.
  explicit Standin(const std::vector<std::string>& args = {}, int port = 0);
  ~Standin();

  // The stand-in program's path.
  static std::string program();

  int port() const { return port_; }
  std::string base_url() const;      // http://127.0.0.1:<port>
  std::string server_url() const;    // the backend's "/api" base
  std::string uex_base_url() const;  // the trade-data "/2.0" base
  std::string uex_site_url() const;  // stands for the trade-data site

  // POST /_script: {"path", "status", "body", "content_type", "delay_ms", "drop", "count"}.
  void script(const nlohmann::json& answer);
  // The same with a body of any bytes.
  void script(nlohmann::json answer, std::string_view raw_body);
  void reset();
  // GET /api/client-logs with the default token.
  nlohmann::json client_logs();
  // GET /_requests: every service request seen, oldest first.
  nlohmann::json requests();

 private:
  TempDir dir_{"oxel-standin"};
  ChildProcess process_;
  int port_ = 0;
};

// A test suite sharing one stand-in, reset before every test.
class StandinSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { standin_ = new Standin(); }
  static void TearDownTestSuite() {
    delete standin_;
    standin_ = nullptr;
  }
  void SetUp() override { standin_->reset(); }
  static Standin& standin() { return *standin_; }

 private:
  static inline Standin* standin_ = nullptr;
};

}  // namespace oxel::test
