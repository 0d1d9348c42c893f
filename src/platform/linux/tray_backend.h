#pragma once
// The tray icons of the Linux shell: a StatusNotifierItem on the session bus with
// its menu exported over D-Bus, or an XEmbed icon where no StatusNotifierWatcher
// is on the bus.
#include <functional>
#include <memory>
#include <string_view>

#include "core/result.h"
#include "platform/shell.h"

namespace oxel {

class LinuxTray {
 public:
  virtual ~LinuxTray() = default;
  // Called on the loop's thread.
  virtual void set_tooltip(std::string_view text) = 0;
  // Whether the icon is on screen now: a StatusNotifierWatcher holds the item,
  // or a tray manager embedded the XEmbed icon. A desktop without either shows
  // nothing, and a window hidden then could not be brought back.
  virtual bool shown() const = 0;
};

// Built on the loop's (GTK main) thread, with GTK initialised. `log` receives one
// debug line (the fall-back to XEmbed, a tray that took the icon in or let it go,
// a lost bus). `on_shown` is called on the loop's thread each time shown() changes.
Result<std::unique_ptr<LinuxTray>> create_linux_tray(TraySpec spec, std::function<void(std::string_view)> log,
                                                     std::function<void(bool shown)> on_shown = {});

}  // namespace oxel
