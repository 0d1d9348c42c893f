/*
 * Formats the credential store's failure messages from their parts and decides by hand, byte by
 * byte, whether a text is well-formed UTF-8.
 */
#include "platform/credentials.h"

#include <string>

namespace oxel {

Error store_failure_error(std::string_view cause) {
  return make_error("Platform secure storage failure: " + std::string(cause));
}

Error store_unreachable_error(std::string_view cause) {
  return make_error("Couldn't access platform secure storage: " + std::string(cause));
}

Error attribute_too_long_error(std::string_view attribute, std::size_t limit) {
  return make_error("Attribute '" + std::string(attribute) + "' is longer than platform limit of " +
                    std::to_string(limit) + " chars");
}

Error attribute_invalid_error(std::string_view attribute, std::string_view reason) {
  return make_error("Attribute " + std::string(attribute) + " is invalid: " + std::string(reason));
}

Error ambiguous_entry_error(std::size_t count, std::string_view list) {
  return make_error("Entry is matched by " + std::to_string(count) + " credentials: " + std::string(list));
}

bool is_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto b = static_cast<unsigned char>(text[i]);
    std::size_t len = 0;
    // The lead byte narrows only the second byte: E0 needs A0-BF and F0 needs 90-BF to refuse
    // overlong forms, ED stops at 9F to refuse surrogates, and F4 stops at 8F to stay within
    // U+10FFFF.
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (b < 0x80) {
      ++i;
      continue;
    } else if (b >= 0xC2 && b <= 0xDF) {
      len = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
      len = 3;
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;  // no surrogates
    } else if (b >= 0xF0 && b <= 0xF4) {
      len = 4;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
    } else {
      // C0, C1, F5-FF and a stray continuation byte 80-BF never lead a sequence.
      return false;
    }
    // A sequence cut off by the end of the text fails, for example a lone E2 as the last byte.
    if (text.size() - i < len) return false;
    for (std::size_t k = 1; k < len; ++k) {
      const auto c = static_cast<unsigned char>(text[i + k]);
      if (c < (k == 1 ? lo : 0x80) || c > (k == 1 ? hi : 0xBF)) return false;
    }
    i += len;
  }
  return true;
}

}  // namespace oxel
