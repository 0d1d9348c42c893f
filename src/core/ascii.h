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

// Without the spaces and tabs at either end (HTTP's optional white space).
inline std::string_view trim_blanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

}  // namespace oxel
