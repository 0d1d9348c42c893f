// The whole browser login on the real parts: the stand-in's login page redirects a
// real HTTP client to our listener, and the record lands in a private keyring, where
// the next start finds it.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "app/browser_login.h"
#include "app/login_store.h"
#include "standin/standin_server.h"
#include "support/keyring.h"
#include "support/recording_shell.h"
#include "support/process.h"
#include "support/standin.h"

namespace oxel {
namespace {

using test::RecordingShell;

using namespace std::chrono_literals;

size_t discard(char*, size_t size, size_t n, void*) { return size * n; }

TEST(BrowserLoginKeyring, RecordStoredAndFoundByTheNextStart) {
  test::shared_keyring();
  test::Standin standin;
  Runtime runtime(2);
  auto shell = std::make_shared<RecordingShell>();
  auto state = make_app_state();
  lock_state(state)->server_url = standin.server_url();
  ASSERT_TRUE(delete_token());

  ASSERT_TRUE(start_oauth_with_store(runtime, shell, state, "discord"));
  ASSERT_EQ(shell->opened().size(), 1u);

  // The browser follows the login page's redirect to our listener.
  CURL* curl = curl_easy_init();
  ASSERT_NE(curl, nullptr);
  curl_easy_setopt(curl, CURLOPT_URL, shell->opened()[0].c_str());
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 20L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discard);
  const CURLcode rc = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(curl);
  ASSERT_EQ(rc, CURLE_OK) << curl_easy_strerror(rc);
  EXPECT_EQ(status, 200);

  ASSERT_TRUE(test::wait_until([&] { return !shell->emitted().empty(); }, 10s));
  EXPECT_EQ(shell->emitted(), std::vector<std::string>{"oauth_complete null"});
  const TokenResponse expected{standin::kOauthEmail, test::Standin::kToken, standin::kOauthAiName, std::nullopt};
  EXPECT_EQ(lock_state(state)->api_token, expected.api_token);
  // What a new start reads from the store.
  EXPECT_EQ(load_token(), expected);
  ASSERT_TRUE(delete_token());
}

}  // namespace
}  // namespace oxel
