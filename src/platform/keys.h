#pragma once
// Synthetic keyboard input. The records are the Windows INPUT / KEYBDINPUT records
// as plain data, so the Windows backend hands them to SendInput unchanged and the
// Linux backend replays the same scan codes.
#include <cstdint>
#include <memory>
#include <vector>

#include "core/result.h"

namespace oxel {

// Windows INPUT_KEYBOARD, KEYEVENTF_SCANCODE and KEYEVENTF_KEYUP (the Windows names
// are macros there, hence ours differ).
inline constexpr uint32_t kInputKeyboard = 1;
inline constexpr uint32_t kKeyEventScanCode = 0x0008;
inline constexpr uint32_t kKeyEventKeyUp = 0x0002;

struct KeybdInput {
  uint16_t wVk = 0;
  uint16_t wScan = 0;
  uint32_t dwFlags = 0;
  uint32_t time = 0;
  uintptr_t dwExtraInfo = 0;
  friend bool operator==(const KeybdInput&, const KeybdInput&) = default;
};

struct InputRecord {
  uint32_t type = kInputKeyboard;
  KeybdInput ki;
  friend bool operator==(const InputRecord&, const InputRecord&) = default;
};

// Sends key records to the window that has the keyboard focus.
class KeyInjector {
 public:
  virtual ~KeyInjector() = default;
  // The scan code of a virtual-key code in the active keyboard layout, asked at
  // press time (a Windows backend answers with MapVirtualKeyW); 0 when none.
  // The Linux injector answers from the active X keymap.
  virtual uint16_t scan_code(uint16_t vk);  // default: the US layout
  // The whole batch in one call, in order, with no delay between records.
  virtual Result<void> send(const std::vector<InputRecord>& records) = 0;
};

// The platform's injector (XTest on Linux).
std::shared_ptr<KeyInjector> default_key_injector();

}  // namespace oxel
