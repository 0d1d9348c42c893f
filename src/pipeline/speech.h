#pragma once
// Spoken replies. The script and the argument list of the Windows synthesiser
// are built here as text; on Linux the desktop's synthesiser speaks.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace oxel {

struct SynthVoice {
  std::string name = {};  // shown name, scored for Natural/Online/Neural
  std::string language = {};  // culture or language tag, scored for fr*
  bool enabled = true;
  std::string id = {};   // what the synthesiser selects it by (the name when empty)
};

// Every character PowerShell reads as a single quote is doubled.
std::string escape_powershell_single_quoted(std::string_view text);
// The whole one-line script: choose the voice, rate -1, speak the text.
std::string build_speech_script(std::string_view text);
// powershell -NoProfile -NonInteractive -Command <script>
std::vector<std::string> speech_process_arguments(const std::string& script);

// Windows command-line quoting of one argument, and the whole command line.
std::string quote_windows_argument(std::string_view arg);
std::string windows_command_line(const std::vector<std::string>& argv);
// CreateProcess takes at most 32,767 UTF-16 units, the terminating NUL included.
bool fits_windows_command_line(std::string_view command_line);

// +10 for a language matching fr*, +5 for Natural/Online/Neural in the name;
// a voice wins only with a strictly higher score. Enabled voices only.
std::optional<std::size_t> choose_voice(const std::vector<SynthVoice>& voices);

// The argument vector that speaks `text` on this platform: the platform
// synthesiser with the voice the rule above picks from its voices. Empty when
// there is no synthesiser.
std::vector<std::string> speech_command(const std::string& text);

// Runs the speech process to its end and discards its output; every failure,
// including a process that cannot start, is silent.
void run_speech_script(const std::vector<std::string>& argv);

}  // namespace oxel
