/*
 * Builds the DesktopApp record that the handlers share. The shell and its event sink are wrapped
 * in shared handles that own nothing. The copilot is built over the runtime, the shell's events
 * and the shell itself. The background-task settings start at their defaults, and run() then
 * replaces the tray image and the updater settings.
 */
#include "app/desktop_app.h"

namespace oxel {

DesktopAppHandle make_desktop_app(Runtime& runtime, DesktopShell& shell, AppStateHandle state,
                                  CopilotServices services, std::shared_ptr<CredentialStore> credentials) {
  // Aliasing handles with no owner: they point into the shell and keep nothing alive.
  std::shared_ptr<Shell> shell_view(std::shared_ptr<void>(), &shell);
  std::shared_ptr<EventSink> events(std::shared_ptr<void>(), &shell.events());
  // The copilot holds the shell by raw pointer, so the shell must outlive it.
  auto copilot =
      std::make_shared<CopilotApp>(CopilotApp{runtime, shell.events(), &shell, std::move(services)});
  return std::make_shared<DesktopApp>(DesktopApp{
      .runtime = runtime,
      .shell = shell,
      .shell_view = std::move(shell_view),
      .events = std::move(events),
      .state = std::move(state),
      .copilot = std::move(copilot),
      .credentials = std::move(credentials),
      .tray_image = {},
      .updater = default_updater_settings(),
      .update_check_delay = kUpdateCheckDelay,
      .watch = {},
      .model_download = {},
      .audio_host = audio::default_host,
  });
}

}  // namespace oxel
