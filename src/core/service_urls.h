#pragma once
// The addresses of the outside services: the build's settings, each of which the
// environment variable of the same name replaces when set (a local stand-in, a
// staging host). The update signature key is not among them: it stays the build's.
#include <string>

namespace oxel {

std::string service_server_url();   // OXEL_SERVER_URL
std::string service_uex_base_url(); // OXEL_UEX_BASE_URL
std::string service_uex_site_url(); // OXEL_UEX_SITE_URL
std::string service_model_url();    // OXEL_MODEL_URL
std::string service_update_endpoint();  // OXEL_UPDATE_ENDPOINT

}  // namespace oxel
