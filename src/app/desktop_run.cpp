#include "app/desktop_run.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string>
#include <variant>

#include "app/app_context.h"
#include "app/commands.h"
#include "app/desktop.h"
#include "core/debug_log.h"
#include "core/staged_file.h"

namespace oxel {

namespace {

constexpr std::size_t kContextStackBytes = 8 * 1024 * 1024;
// How long the end of the process waits for a listening loop to leave its capture.
constexpr std::chrono::seconds kLoopEndBound{2};
// A failed start-up of the context ends the program as a failed assertion would.
constexpr int kContextFailureStatus = 101;

[[noreturn]] void end_process(DesktopApp& app, int status) {
  // Not stop_listening: the tooltip it sets waits for the loop, which has ended.
  clear_listening(*lock_state(app.state));
  (void)wait_for_listening_loops(*app.copilot, kLoopEndBound);
  // The watcher never ends and a download or an update may still be running:
  // the process leaves without waiting for them, and without their files.
  remove_staged_files_at_exit();
  std::fflush(nullptr);
  std::_Exit(status);
}

}  // namespace

int run() {
  debug_log("=== OXEL run() called ===");
  AppStateHandle state = make_app_state();

  std::optional<AppContext> context;
  std::string context_failure = "unknown error";
  auto thread = run_on_thread_with_stack(kContextStackBytes, [&] {
    try {
      context.emplace(build_app_context(embedded_assets()));
    } catch (const std::exception& e) {
      context_failure = e.what();
    } catch (...) {
    }
  });
  if (!thread) {
    std::fprintf(stderr, "unable to create thread with 8MiB stack\n");
    return kContextFailureStatus;
  }
  if (!context) {
    std::fprintf(stderr, "the generated context failed during creation: %s\n", context_failure.c_str());
    return kContextFailureStatus;
  }

  auto started = start_desktop_shell(shell_config(*context));
  if (!started) {
    std::fprintf(stderr, "Erreur au démarrage de OXEL: %s\n", started.message().c_str());
    return EXIT_FAILURE;
  }
  if (std::holds_alternative<HandedOver>(*started)) {
    // One copy listens: a second would hear, send and press every command twice.
    debug_log("OXEL runs already: its window was asked to come forward");
    return EXIT_SUCCESS;
  }
  DesktopShell& shell = *std::get<std::unique_ptr<DesktopShell>>(*started);

  Runtime runtime;
  DesktopAppHandle app =
      make_desktop_app(runtime, shell, state, CopilotServices{}, default_credential_store());
  app->tray_image = context->tray_image;
  app->updater = context->updater;

  shell.set_command_handler([&app = *app](CommandCall call, ResponderPtr responder) {
    return dispatch_command(app, std::move(call), std::move(responder));
  });
  shell.set_window_event_handler(handle_window_event);
  const int status = shell.run([&app = *app](DesktopShell& s) { setup(app, s); });
  end_process(*app, status);
}

int app_main() { return run(); }

}  // namespace oxel
