// The browser-login listener while another user of the machine holds a crowd of
// silent connections to it: how long the browser's real callback then waits for
// its answer. Runs as root (the crowd's process takes the id 65534).
//
//   oxel_oauth_crowd_bench [--crowd N]... [--limit SECONDS]
//
// One line per crowd size; the default sizes are 500, 2000 and 5000, the default
// limit on each wait 60 s.
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "app/browser_login.h"
#include "support/loopback_server.h"
#include "support/recording_shell.h"
#include "support/silent_crowd.h"
#include "support/temp_dir.h"

namespace {

using namespace oxel;
using Clock = std::chrono::steady_clock;

constexpr uid_t kOtherUser = 65534;

// The port the opener was asked to send the browser back to.
int callback_port(const std::string& page) {
  const auto query = parse_query(page.substr(page.find('?') + 1));
  return std::stoi(query.at("port"));
}

// Milliseconds from the callback's connection to the end of its answer; a
// negative value when the crowd could not be set up, or no answer came in time.
double measure(int crowd_size, std::chrono::seconds limit, std::string& note) {
  Runtime runtime;
  auto shell = std::make_shared<test::RecordingShell>();
  auto state = make_app_state();
  lock_state(state)->server_url = "http://127.0.0.1:9/api";
  auto started =
      start_oauth(runtime, shell, state, "discord", [](const TokenResponse&) -> Result<void> { return {}; });
  if (!started) {
    note = started.message();
    return -1;
  }
  const int port = callback_port(shell->opened().at(0));

  test::SilentCrowd crowd(kOtherUser, port, crowd_size);
  if (!crowd.wait_connected(limit)) {
    note = crowd.failure();
    return -1;
  }
  const auto start = Clock::now();
  const int fd = test::connect_loopback(port);
  if (fd < 0) {
    note = "the callback's connection was refused";
    return -1;
  }
  const timeval bound{static_cast<time_t>(limit.count()), 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
  const std::string request = "GET /?token=bench&email=e HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  ::shutdown(fd, SHUT_WR);
  std::string answer;
  char buf[1024];
  ssize_t n;
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) answer.append(buf, static_cast<std::size_t>(n));
  const auto end = Clock::now();
  ::close(fd);
  if (answer != OAUTH_SUCCESS_PAGE || shell->emitted().empty()) {
    note = "not served within " + std::to_string(limit.count()) + " s";
    return -1;
  }
  return std::chrono::duration<double, std::milli>(end - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> sizes;
  std::chrono::seconds limit(60);
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--crowd" && i + 1 < argc) {
      sizes.push_back(std::atoi(argv[++i]));
    } else if (arg == "--limit" && i + 1 < argc) {
      limit = std::chrono::seconds(std::atoi(argv[++i]));
    } else {
      std::fprintf(stderr, "usage: %s [--crowd N]... [--limit SECONDS]\n", argv[0]);
      return 1;
    }
  }
  if (sizes.empty()) sizes = {500, 2000, 5000};
  if (::geteuid() != 0) {
    std::fprintf(stderr, "%s: run as root: the crowd's process takes another user's id\n", argv[0]);
    return 1;
  }
  test::TempDir tmp("oxel-oauth-crowd");
  tmp.set_as_tmpdir();  // the listener's debug-log lines go there
  int status = 0;
  for (const int size : sizes) {
    std::string note;
    const double ms = measure(size, limit, note);
    if (ms < 0) {
      std::printf("crowd %5d: %s\n", size, note.c_str());
      status = 2;
    } else {
      std::printf("crowd %5d: callback answered in %.1f ms\n", size, ms);
    }
    std::fflush(stdout);
  }
  return status;
}
