#pragma once
// What SendInput and MapVirtualKeyW expect and answer, as plain data: the
// scan-code key records of one batch, and the US layout's scan codes.
#include <cstdint>
#include <vector>

#include "platform/keys.h"

namespace oxel {

// What MapVirtualKeyW(vk, MAPVK_VK_TO_VSC) gives on a US layout: the set-1 scan code
// without the extended prefix; 0 for a virtual-key code it does not know.
uint16_t scan_code_from_vk(uint16_t vk);

// Scan-code key records: every key down in order, then every key up in reverse
// order. The extended-key flag is never set.
std::vector<InputRecord> key_records(const std::vector<uint16_t>& scan_codes);

}  // namespace oxel
