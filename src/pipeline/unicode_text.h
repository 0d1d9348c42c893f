#pragma once
// Unicode rules on UTF-8 text (ICU underneath).
#include <string>
#include <string_view>

namespace oxel {

// The Unicode default full lower-case mapping, independent of the locale
// ("MARCHÉ" -> "marché", final sigma handled). Broken UTF-8 becomes U+FFFD.
std::string unicode_lower(std::string_view text);

}  // namespace oxel
