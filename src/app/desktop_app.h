#pragma once
// What the command handlers, the set-up and the tray and window handlers share:
// the runtime, the shell, the shared state, the copilot and the settings of the
// background tasks. Built once in run(), registered with the shell as managed
// state, and alive until the process ends.
#include <chrono>
#include <functional>
#include <memory>

#include "app/game_watcher.h"
#include "app/updates.h"
#include "core/app_state.h"
#include "core/runtime.h"
#include "pipeline/copilot.h"
#include "pipeline/model_files.h"
#include "platform/audio.h"
#include "platform/credentials.h"
#include "platform/shell.h"

namespace oxel {

struct DesktopApp {
  // Neither is owned: both outlive every task (run() ends the process before
  // either goes; a test destroys its runtime first).
  Runtime& runtime;
  DesktopShell& shell;
  // Views of the shell for the tasks that take shared handles. They own nothing,
  // so the shell holding the handlers never keeps itself alive.
  std::shared_ptr<Shell> shell_view;
  std::shared_ptr<EventSink> events;

  AppStateHandle state;
  CopilotHandle copilot;
  std::shared_ptr<CredentialStore> credentials;

  RgbaImage tray_image;
  UpdaterSettings updater;
  std::chrono::steady_clock::duration update_check_delay = kUpdateCheckDelay;
  ScWatch watch;
  ModelDownload model_download;
  std::function<std::shared_ptr<audio::Host>()> audio_host = audio::default_host;
};
using DesktopAppHandle = std::shared_ptr<DesktopApp>;

// The copilot runs on `runtime` with the shell's events, and shows its state in
// the shell's tray.
DesktopAppHandle make_desktop_app(Runtime& runtime, DesktopShell& shell, AppStateHandle state,
                                  CopilotServices services, std::shared_ptr<CredentialStore> credentials);

}  // namespace oxel
