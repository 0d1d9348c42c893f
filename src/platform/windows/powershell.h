#pragma once
// What the Windows speech synthesiser expects: a one-line PowerShell script run
// through powershell's -Command, and the command line CreateProcess gets.
// Pure text, built and checked on every platform.
#include <string>
#include <string_view>
#include <vector>

namespace oxel {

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

}  // namespace oxel
