#pragma once
// The tray icons of the shell, as the native side sees them.
#include <string_view>

namespace oxel {

class TrayControl {
 public:
  virtual ~TrayControl() = default;
  // Sets the tooltip of the tray icon `id`; false when there is no such icon.
  // Applied on the shell's event-loop thread; returns once it is applied.
  virtual bool set_tooltip(std::string_view id, std::string_view text) = 0;
};

}  // namespace oxel
