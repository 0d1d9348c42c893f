#pragma once
// Key records through the XTest extension: scan code + 8 as the X keycode, which is
// how evdev keymaps (and Wine reading them) number the keys.
#include <vector>

#include "platform/keys.h"

namespace oxel {

class XTestKeyInjector final : public KeyInjector {
 public:
  // A character key (letter, digit, punctuation) is the key of the active X keymap
  // that types that character unshifted, as MapVirtualKeyW answers for the active
  // layout; other keys, and a character no key types unshifted, keep the US table.
  // The keymap is read afresh each time, so a layout switched while the program
  // runs holds from the next press.
  uint16_t scan_code(uint16_t vk) override;
  // Opens the display named by DISPLAY for each batch, so a restarted X server or a
  // display set after start-up is picked up, and a lost one cannot leave a dead handle.
  Result<void> send(const std::vector<InputRecord>& records) override;
};

}  // namespace oxel
