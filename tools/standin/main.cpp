// oxel_standin --port N [--token T]... [--email E] [--password P] [--update-manifest FILE]
// [--update-package FILE] [--model FILE]: serves the stand-in on 127.0.0.1 and prints the port it took on one
// line of standard output.
#include <charconv>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "standin/standin_server.h"

// Parses the options, builds the server, binds, prints the bound port and serves until stopped.
// Exit status 2 means a bad command line and 1 a port that could not be bound.
int main(int argc, char** argv) {
  int port = 0;
  std::vector<std::string> tokens;
  oxel::standin::UpdateFeedFiles feed;
  oxel::standin::StandinAccount account;
  std::string model_file;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--port" && i + 1 < argc) {
      const std::string_view text = argv[++i];
      // from_chars must consume the whole text, so "80x" or an empty value is refused instead of
      // being read as a prefix.
      const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), port);
      if (error != std::errc() || end != text.data() + text.size() || port < 0 || port > 65535) {
        std::fprintf(stderr, "oxel_standin: --port takes a port number from 0 to 65535, not: %s\n", argv[i]);
        return 2;
      }
    } else if (arg == "--token" && i + 1 < argc) {
      tokens.emplace_back(argv[++i]);
    } else if (arg == "--email" && i + 1 < argc) {
      account.email = argv[++i];
    } else if (arg == "--password" && i + 1 < argc) {
      account.password = argv[++i];
    } else if (arg == "--update-manifest" && i + 1 < argc) {
      feed.manifest = argv[++i];
    } else if (arg == "--update-package" && i + 1 < argc) {
      feed.package = argv[++i];
    } else if (arg == "--model" && i + 1 < argc) {
      model_file = argv[++i];
    } else {
      // Any unknown option, or a known one missing its value, ends here.
      std::fprintf(stderr,
                   "usage: oxel_standin [--port N] [--token T]... [--email E] [--password P] [--update-manifest FILE] "
                   "[--update-package FILE] [--model FILE]\n");
      return 2;
    }
  }
  // With no --token the server accepts the default token; the first token is the one handed out at
  // login.
  if (tokens.empty()) tokens.emplace_back(oxel::standin::kDefaultToken);
  oxel::standin::StandinServer server(tokens, account);
  server.set_update_feed(feed);
  server.set_model_file(model_file);
  const int bound = server.bind(port);
  if (bound < 0) {
    std::fprintf(stderr, "oxel_standin: cannot listen on 127.0.0.1:%d: %s\n", port, server.bind_error().c_str());
    return 1;
  }
  // The port is printed and flushed first because run() blocks; with port 0 this line is the only
  // way a caller learns which port was taken.
  std::printf("%d\n", bound);
  std::fflush(stdout);
  server.run();
  return 0;
}
