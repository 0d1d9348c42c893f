/*
 * Checks that each service URL getter returns its environment variable when that is set to a
 * non-empty value, and falls back to the matching build-time setting when the variable is empty,
 * one case per variable.
 */
#include "core/service_urls.h"

#include <gtest/gtest.h>

#include <functional>

#include "build_settings.h"
#include "support/scoped_env.h"

namespace oxel {
namespace {

TEST(ServiceUrls, EnvironmentReplacesTheBuildSettingWhenSetAndNotEmpty) {
  struct Case {
    const char* variable;
    std::function<std::string()> read;
    const char* built_in;
  };
  const Case cases[] = {
      {"OXEL_SERVER_URL", service_server_url, build::kServerUrl},
      {"OXEL_UEX_BASE_URL", service_uex_base_url, build::kUexBaseUrl},
      {"OXEL_UEX_SITE_URL", service_uex_site_url, build::kUexSiteUrl},
      {"OXEL_MODEL_URL", service_model_url, build::kModelUrl},
      {"OXEL_UPDATE_ENDPOINT", service_update_endpoint, build::kUpdateEndpoint},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.variable);
    {
      // An empty value counts as unset, so the built-in setting must come back; leaving the scope
      // restores the previous environment.
      test::ScopedEnv empty(c.variable, "");
      EXPECT_EQ(c.read(), c.built_in);
    }
    test::ScopedEnv set(c.variable, "http://127.0.0.1:9/x");
    EXPECT_EQ(c.read(), "http://127.0.0.1:9/x");
  }
}

}  // namespace
}  // namespace oxel
