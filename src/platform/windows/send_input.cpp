#include "platform/windows/send_input.h"

namespace oxel {

namespace {

struct VkScan {
  uint16_t vk, scan;
};

// Without the extended prefix, the navigation keys share the keypad's codes and the
// right-hand modifiers (but shift) the left-hand ones.
constexpr VkScan kOtherKeys[] = {
    {0x7A, 0x57} /* F11 */,       {0x7B, 0x58} /* F12 */,        {0x26, 0x48} /* up */,
    {0x28, 0x50} /* down */,      {0x25, 0x4B} /* left */,       {0x27, 0x4D} /* right */,
    {0x24, 0x47} /* home */,      {0x23, 0x4F} /* end */,        {0x21, 0x49} /* page up */,
    {0x22, 0x51} /* page down */, {0x2E, 0x53} /* delete */,     {0x09, 0x0F} /* tab */,
    {0x1B, 0x01} /* escape */,    {0x0D, 0x1C} /* enter */,      {0x20, 0x39} /* space */,
    {0x08, 0x0E} /* backspace */, {0xA0, 0x2A} /* left shift */, {0xA1, 0x36} /* right shift */,
    {0xA2, 0x1D} /* left ctrl */, {0xA3, 0x1D} /* right ctrl */, {0xA4, 0x38} /* left alt */,
    {0xA5, 0x38} /* right alt */,
};

}  // namespace

uint16_t scan_code_from_vk(uint16_t vk) {
  // Letters in virtual-key order A..Z.
  static constexpr uint16_t kLetters[26] = {0x1E, 0x30, 0x2E, 0x20, 0x12, 0x21, 0x22, 0x23, 0x17,
                                            0x24, 0x25, 0x26, 0x32, 0x31, 0x18, 0x19, 0x10, 0x13,
                                            0x1F, 0x14, 0x16, 0x2F, 0x11, 0x2D, 0x15, 0x2C};
  // Numpad 0..9: the scan codes of the keypad positions.
  static constexpr uint16_t kNumpad[10] = {0x52, 0x4F, 0x50, 0x51, 0x4B, 0x4C, 0x4D, 0x47, 0x48, 0x49};
  if (vk == 0x30) return 0x0B;
  if (vk >= 0x31 && vk <= 0x39) return static_cast<uint16_t>(vk - 0x31 + 0x02);
  if (vk >= 0x41 && vk <= 0x5A) return kLetters[vk - 0x41];
  if (vk >= 0x70 && vk <= 0x79) return static_cast<uint16_t>(vk - 0x70 + 0x3B);  // F1..F10
  if (vk >= 0x60 && vk <= 0x69) return kNumpad[vk - 0x60];
  for (const auto& [code, scan] : kOtherKeys) {
    if (code == vk) return scan;
  }
  return 0;
}

std::vector<InputRecord> key_records(const std::vector<uint16_t>& scan_codes) {
  std::vector<InputRecord> records;
  records.reserve(scan_codes.size() * 2);
  for (uint16_t scan : scan_codes) records.push_back({kInputKeyboard, {0, scan, kKeyEventScanCode, 0, 0}});
  for (auto it = scan_codes.rbegin(); it != scan_codes.rend(); ++it) {
    records.push_back({kInputKeyboard, {0, *it, kKeyEventScanCode | kKeyEventKeyUp, 0, 0}});
  }
  return records;
}

uint16_t KeyInjector::scan_code(uint16_t vk) { return scan_code_from_vk(vk); }

}  // namespace oxel
