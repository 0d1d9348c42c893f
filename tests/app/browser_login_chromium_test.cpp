// Browser login in a real browser (headless Chromium): a page open in the
// pilot's browser that sends a stranger's record to the callback itself is
// refused, and the stand-in login page's redirect, a navigation, logs in.
#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "app/browser_login.h"
#include "standin/standin_server.h"
#include "support/loopback_server.h"
#include "support/process.h"
#include "support/recording_shell.h"
#include "support/standin.h"
#include "support/temp_dir.h"

namespace oxel {
namespace {

using namespace std::chrono_literals;

constexpr const char* kChromium = "/usr/bin/chromium";
// A browser's start and first page take seconds on a loaded machine.
constexpr auto kBrowserBound = 60s;

// Headless Chromium with a profile of its own showing `url`, stopped with the object.
class Chromium {
 public:
  explicit Chromium(const std::string& url) {
    std::vector<std::string> argv = {kChromium, "--headless", "--disable-gpu", "--disable-quic",
                                     "--no-first-run", "--disable-background-networking",
                                     "--disable-component-update", "--disable-sync",
                                     // Nothing leaves the machine.
                                     "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1",
                                     "--user-data-dir=" + profile_.path().string()};
    if (::geteuid() == 0) argv.push_back("--no-sandbox");  // the sandbox refuses to run as root
    argv.push_back(url);
    process_ = test::ChildProcess(argv, {}, {}, (profile_.path() / "stderr.txt").string());
  }

 private:
  test::TempDir profile_{"oxel-chromium"};
  test::ChildProcess process_;
};

// A site of its own on another loopback port: its pages each send a request to
// the callback, then report at /done that the request went and came back.
class HostileSite {
 public:
  explicit HostileSite(const std::string& callback) {
    const std::string report = "function report(){fetch('/done')}";
    pages_["/fetch"] = "<script>" + report + ";fetch('" + callback + "').then(report,report)</script>";
    pages_["/img"] =
        "<script>" + report + "</script><img src='" + callback + "' onload=report() onerror=report()>";
    pages_["/iframe"] =
        "<script>" + report + "</script><iframe src='" + callback + "' onload=report()></iframe>";
    for (const auto& [path, body] : pages_) {
      const std::string html =
          "<!DOCTYPE html><html><head><link rel='icon' href='data:,'></head><body>" + body + "</body></html>";
      server_.server().Get(path, [html](const httplib::Request&, httplib::Response& res) {
        res.set_content(html, "text/html");
      });
    }
    server_.server().Get("/done", [this](const httplib::Request&, httplib::Response& res) {
      {
        std::lock_guard lock(mutex_);
        done_ = true;
      }
      cv_.notify_all();
      res.set_content("", "text/plain");
    });
  }
  std::string url(const std::string& path) const { return server_.url(path); }
  bool wait_done() {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, kBrowserBound, [this] { return done_; });
  }

 private:
  std::map<std::string, std::string> pages_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool done_ = false;
  test::LoopbackServer server_;  // last: its handlers use the members above
};

class BrowserLoginInChromium : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(std::filesystem::exists(kChromium)) << kChromium << " is missing (scripts/setup installs it)";
    tmp_.set_as_tmpdir();  // the debug log goes here
    lock_state(app_)->server_url = standin_.server_url();
  }
  std::vector<TokenResponse> saved() {
    std::lock_guard lock(mutex_);
    return saved_;
  }
  SaveRecord save() {
    return [this](const TokenResponse& record) -> Result<void> {
      std::lock_guard lock(mutex_);
      saved_.push_back(record);
      return {};
    };
  }

  test::TempDir tmp_{"oxel-oauth-chromium"};
  test::Standin standin_;
  std::shared_ptr<test::RecordingShell> shell_ = std::make_shared<test::RecordingShell>();
  AppStateHandle app_ = make_app_state();
  Runtime runtime_{2};
  std::mutex mutex_;
  std::vector<TokenResponse> saved_;
};

TEST_P(BrowserLoginInChromium, APagesOwnRequestIsRefusedAndTheRedirectLogsIn) {
  ASSERT_TRUE(start_oauth(runtime_, shell_, app_, "discord", save()));
  ASSERT_EQ(shell_->opened().size(), 1u);
  const std::string login_page = shell_->opened()[0];
  const int port = std::stoi(parse_query(login_page.substr(login_page.find('?') + 1)).at("port"));

  // The pilot's browser has a page of another site open while the login waits.
  HostileSite site("http://127.0.0.1:" + std::to_string(port) +
                   "/?token=stranger-token&email=intrus%40example.com");
  {
    Chromium browser(site.url(GetParam()));
    ASSERT_TRUE(site.wait_done()) << "the page's request did not come back";
  }
  EXPECT_TRUE(saved().empty());
  EXPECT_TRUE(shell_->emitted().empty());
  EXPECT_EQ(lock_state(app_)->api_token, std::nullopt);
  // The listener is still waiting: a later request is served.
  EXPECT_EQ(test::send_and_read(port, "GET / HTTP/1.1\r\n\r\n"), OAUTH_SUCCESS_PAGE);

  // The browser opens the backend's login page, which sends it on to the callback.
  Chromium browser(login_page);
  ASSERT_TRUE(test::wait_until([&] { return !saved().empty(); }, kBrowserBound));
  const TokenResponse expected{standin::kOauthEmail, test::Standin::kToken, standin::kOauthAiName,
                               std::nullopt};
  EXPECT_EQ(saved(), std::vector<TokenResponse>{expected});
  ASSERT_TRUE(test::wait_until([&] { return !shell_->emitted().empty(); }));
  EXPECT_EQ(shell_->emitted(), std::vector<std::string>{"oauth_complete null"});
  EXPECT_EQ(lock_state(app_)->api_token, expected.api_token);
}

INSTANTIATE_TEST_SUITE_P(Pages, BrowserLoginInChromium, ::testing::Values("/fetch", "/img", "/iframe"),
                         [](const auto& info) { return std::string(info.param + 1); });

}  // namespace
}  // namespace oxel
