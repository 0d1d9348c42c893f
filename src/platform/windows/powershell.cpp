/*
 * Builds the text that makes Windows speak. It pastes the text into a single-quoted literal of a
 * PowerShell script, builds powershell's argument vector, and quotes those arguments into one
 * CreateProcess command line. build_speech_script depends on escape_powershell_single_quoted so
 * the text cannot close the literal. windows_command_line quotes each argument so the whole script
 * arrives as one argument, and fits_windows_command_line checks the finished line's length.
 */
#include "platform/windows/powershell.h"

#include "platform/windows/utf16.h"

namespace oxel {

namespace {

// Each enabled voice gets +10 for a culture starting with fr and +5 for a Natural, Online or
// Neural name, so a French neural voice scores 15. Only a strictly higher score replaces the
// choice, so ties keep the first voice. The head ends inside an open single-quoted string, which
// build_speech_script closes.
constexpr std::string_view kScriptHead =
    "Add-Type -AssemblyName System.Speech; "
    "$synth = New-Object System.Speech.Synthesis.SpeechSynthesizer; "
    "$chosen = $null; $best = -1; "
    "foreach ($voice in $synth.GetInstalledVoices()) { if ($voice.Enabled) { "
    "$info = $voice.VoiceInfo; $score = 0; "
    "if ($info.Culture.Name -like 'fr*') { $score += 10 }; "
    "if ($info.Name -match 'Natural|Online|Neural') { $score += 5 }; "
    "if ($score -gt $best) { $best = $score; $chosen = $info.Name } } }; "
    "if ($chosen) { $synth.SelectVoice($chosen) }; "
    "$synth.Rate = -1; "
    "$synth.Speak('";

}  // namespace

std::string escape_powershell_single_quoted(std::string_view text) {
  // U+2018..U+201B are E2 80 98..9B in UTF-8.
  std::string out;
  out.reserve(text.size() + 8);
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    // An ASCII quote is doubled: "l'eau" becomes "l''eau".
    if (c == '\'') {
      out += "''";
    } else if (c == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
               static_cast<unsigned char>(text[i + 2]) >= 0x98 && static_cast<unsigned char>(text[i + 2]) <= 0x9B) {
      // The whole three-byte character is written twice, because PowerShell also ends a
      // single-quoted string on it.
      out.append(text.substr(i, 3));
      out.append(text.substr(i, 3));
      i += 2;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

std::string build_speech_script(std::string_view text) {
  std::string script(kScriptHead);
  script += escape_powershell_single_quoted(text);
  script += "')";
  return script;
}

std::vector<std::string> speech_process_arguments(const std::string& script) {
  return {"powershell", "-NoProfile", "-NonInteractive", "-Command", script};
}

std::string quote_windows_argument(std::string_view arg) {
  // An empty argument, or one holding a space, tab, newline, vertical tab or double quote, gets
  // wrapped in quotes.
  if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string_view::npos) return std::string(arg);
  std::string out = "\"";
  std::size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    // Backslashes escape only when a quote follows them. Before a quote, n backslashes become 2n +
    // 1, so a\"b is written "a\\\"b". Anywhere else they are kept as they are.
    if (c == '"') {
      out.append(backslashes * 2 + 1, '\\');
    } else {
      out.append(backslashes, '\\');
    }
    backslashes = 0;
    out.push_back(c);
  }
  // Trailing backslashes are doubled so that the closing quote is not escaped.
  out.append(backslashes * 2, '\\');
  out.push_back('"');
  return out;
}

std::string windows_command_line(const std::vector<std::string>& argv) {
  std::string line;
  for (std::size_t i = 0; i < argv.size(); ++i) {
    if (i) line.push_back(' ');
    line += quote_windows_argument(argv[i]);
  }
  return line;
}

// The + 1 counts the terminating NUL.
bool fits_windows_command_line(std::string_view command_line) { return utf16_length(command_line) + 1 <= 32767; }

}  // namespace oxel
