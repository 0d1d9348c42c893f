/*
 * Runs the oxel_standin program as a child process and talks to it over loopback HTTP. The
 * constructor sends the program's stdout to a file and takes the port it chose from the first
 * complete line there. script, reset, client_logs and requests each open a fresh httplib client on
 * that port and throw on any answer other than 200.
 */
#include "support/standin.h"
#include "support/temp_dir.h"

#include <httplib.h>
#include <openssl/evp.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace oxel::test {

// OXEL_STANDIN_PATH is a macro the build must define.
std::string Standin::program() { return OXEL_STANDIN_PATH; }

Standin::Standin(const std::vector<std::string>& args, int port) {
  std::vector<std::string> argv = {program(), "--port", std::to_string(port)};
  argv.insert(argv.end(), args.begin(), args.end());
  const auto out = dir_.path() / "stdout";
  process_ = ChildProcess(argv, {}, out.string(), (dir_.path() / "stderr").string());
  std::string line;
  // Also stops waiting when the process exits, so a failed start is reported with its stderr
  // without waiting out the 30 seconds.
  const bool up = wait_until([&] {
    line = read_file(out);
    return line.find('\n') != std::string::npos || !process_.running();
  }, std::chrono::seconds(30));
  // Covers both a timeout and an early exit: without a full line there is no port.
  if (!up || line.find('\n') == std::string::npos) {
    throw std::runtime_error("oxel_standin did not start: " + read_file(dir_.path() / "stderr"));
  }
  // stoi reads the leading digits and stops at the line end, so "41235\n" gives 41235.
  port_ = std::stoi(line);
}

Standin::~Standin() { process_.stop(); }

std::string Standin::base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
std::string Standin::server_url() const { return base_url() + "/api"; }
std::string Standin::uex_base_url() const { return base_url() + "/2.0"; }
std::string Standin::uex_site_url() const { return "https://uex.standin.test"; }

void Standin::script(const nlohmann::json& answer) {
  httplib::Client client("127.0.0.1", port_);
  auto res = client.Post("/_script", answer.dump(), "application/json");
  if (!res || res->status != 200) throw std::runtime_error("script refused: " + answer.dump());
}

void Standin::script(nlohmann::json answer, std::string_view raw_body) {
  // Base64 takes 4 characters per 3 bytes, rounded up, plus one for the NUL that EVP_EncodeBlock
  // writes; 5 bytes need 4*((5+2)/3)+1 = 9. The resize then drops the NUL.
  std::string b64(4 * ((raw_body.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()),
                                reinterpret_cast<const unsigned char*>(raw_body.data()),
                                static_cast<int>(raw_body.size()));
  b64.resize(static_cast<std::size_t>(n));
  answer["body_b64"] = b64;
  script(answer);
}

void Standin::reset() {
  httplib::Client client("127.0.0.1", port_);
  auto res = client.Post("/_reset");
  if (!res || res->status != 200) throw std::runtime_error("reset failed");
}

nlohmann::json Standin::client_logs() {
  httplib::Client client("127.0.0.1", port_);
  // Unlike the underscore control paths, this path sits under /api and needs the bearer token.
  auto res = client.Get("/api/client-logs", {{"Authorization", std::string("Bearer ") + kToken}});
  if (!res || res->status != 200) throw std::runtime_error("client-logs failed");
  return nlohmann::json::parse(res->body);
}

nlohmann::json Standin::requests() {
  httplib::Client client("127.0.0.1", port_);
  auto res = client.Get("/_requests");
  if (!res || res->status != 200) throw std::runtime_error("requests failed");
  return nlohmann::json::parse(res->body);
}

}  // namespace oxel::test
