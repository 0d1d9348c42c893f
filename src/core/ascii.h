#pragma once
// ASCII case folding for protocol words (schemes, hosts, header names, asset
// types): bytes outside A-Z stay as they are, whatever the process's locale.
#include <string>
#include <string_view>

namespace oxel {

inline std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace oxel
