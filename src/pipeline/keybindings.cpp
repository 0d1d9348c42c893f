#include "pipeline/keybindings.h"

namespace oxel {

Keybindings parse_keybindings(std::string_view text) {
  Keybindings parsed = Keybindings::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!parsed.is_object()) return Keybindings::object();
  return parsed;
}

}  // namespace oxel
