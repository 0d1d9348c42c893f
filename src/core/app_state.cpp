/*
 * Supplies the default server address and builds a fresh, default-valued shared state holder.
 */
#include "core/app_state.h"

#include "core/service_urls.h"

namespace oxel {

std::string default_server_url() { return service_server_url(); }

AppStateHandle make_app_state() { return std::make_shared<SharedAppState>(); }

}  // namespace oxel
