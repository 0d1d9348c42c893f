// The browser login wired to the credential store, apart from the listener so
// that what uses the listener alone does not need the store.
#include "app/browser_login.h"
#include "app/login_store.h"

namespace oxel {

Result<void> start_oauth_with_store(Runtime& runtime, std::shared_ptr<Shell> shell, AppStateHandle app_state,
                                    std::string_view provider) {
  return start_oauth(runtime, std::move(shell), std::move(app_state), provider,
                     [](const TokenResponse& record) { return save_token(record); });
}

}  // namespace oxel
