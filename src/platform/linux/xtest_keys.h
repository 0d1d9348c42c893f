#pragma once
// Key records through the XTest extension: scan code + 8 as the X keycode, which is
// how evdev keymaps (and Wine reading them) number the keys.
#include <vector>

#include "platform/keys.h"

namespace oxel {

class XTestKeyInjector final : public KeyInjector {
 public:
  // Opens the display named by DISPLAY for each batch, so a restarted X server or a
  // display set after start-up is picked up, and a lost one cannot leave a dead handle.
  Result<void> send(const std::vector<InputRecord>& records) override;
};

}  // namespace oxel
