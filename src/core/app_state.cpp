#include "core/app_state.h"

#include "build_settings.h"

namespace oxel {

std::string default_server_url() { return build::kServerUrl; }

AppStateHandle make_app_state() { return std::make_shared<SharedAppState>(); }

}  // namespace oxel
