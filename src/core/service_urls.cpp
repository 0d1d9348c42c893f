/*
 * Resolves each service address from its environment variable, read anew on every call, falling
 * back to the build's own value.
 */
#include "core/service_urls.h"

#include <cstdlib>

#include "build_settings.h"

namespace oxel {

namespace {

// A variable that is set but empty counts as unset, so the built-in value is used.
std::string setting(const char* variable, const char* built_in) {
  const char* value = std::getenv(variable);
  return value != nullptr && *value != '\0' ? value : built_in;
}

}  // namespace

std::string service_server_url() { return setting("OXEL_SERVER_URL", build::kServerUrl); }
std::string service_uex_base_url() { return setting("OXEL_UEX_BASE_URL", build::kUexBaseUrl); }
std::string service_uex_site_url() { return setting("OXEL_UEX_SITE_URL", build::kUexSiteUrl); }
std::string service_model_url() { return setting("OXEL_MODEL_URL", build::kModelUrl); }
std::string service_update_endpoint() { return setting("OXEL_UPDATE_ENDPOINT", build::kUpdateEndpoint); }

}  // namespace oxel
