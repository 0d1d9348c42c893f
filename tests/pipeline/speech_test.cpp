/*
 * Tests how text reaches the system speech synthesizer. On Windows, the text is escaped as a
 * single-quoted literal inside a PowerShell script that scores the installed voices and speaks
 * synchronously. The script is then quoted into a command line whose length is measured in UTF-16
 * units. On Linux, voice lists are parsed from espeak-ng and spd-say output and argument vectors
 * are built for those programs. choose_voice is applied both to hand-built voice lists and to
 * parsed listings, and running a missing program must neither throw nor abort.
 */
#include "pipeline/speech.h"

#include <gtest/gtest.h>

#include "platform/speech_synth.h"
#include "platform/windows/powershell.h"

namespace oxel {
namespace {

// Returns the text between the opening $synth.Speak(' and the closing '), so the script must end
// with that call. The opener is 14 characters long, and 16 adds the two closing characters.
std::string spoken_part(const std::string& script) {
  const auto open = script.find("$synth.Speak('");
  EXPECT_NE(open, std::string::npos);
  EXPECT_EQ(script.substr(script.size() - 2), "')");
  return script.substr(open + 14, script.size() - open - 16);
}

// The straight quote and the four typographic single quotes are each doubled, while double quotes,
// $, backticks and newlines pass through unchanged.
TEST(SpeechScript, EscapesEverySingleQuoteKindOnly) {
  struct Case {
    const char* text;
    const char* escaped;
  } cases[] = {
      {"l'écoute", "l''écoute"},
      {"C\u2019est parti", "C\u2019\u2019est parti"},
      {"\u2018a\u2019 \u201Ab\u201B", "\u2018\u2018a\u2019\u2019 \u201A\u201Ab\u201B\u201B"},
      {"\"$HOME\" `x` \u201Cguillemets\u201D\nligne", "\"$HOME\" `x` \u201Cguillemets\u201D\nligne"},
      {"", ""},
      {"''", "''''"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(escape_powershell_single_quoted(c.text), c.escaped) << c.text;
    const std::string script = build_speech_script(c.text);
    EXPECT_EQ(spoken_part(script), c.escaped);
    // A newline may appear in the script only inside the spoken literal, at its offset in the
    // escaped text; when the text has no newline, the script must have none at all.
    EXPECT_EQ(script.find('\n'), std::string(c.text).find('\n') == std::string::npos
                                     ? std::string::npos
                                     : script.find("$synth.Speak('") + 14 + std::string(c.escaped).find('\n'));
  }
}

TEST(SpeechScript, ChoosesVoiceSetsRateAndSpeaksSynchronously) {
  const std::string script = build_speech_script("Bonjour");
  // Each fragment pins one step of the voice choice. Only enabled voices count, a French culture
  // adds 10 and a name matching Natural, Online or Neural adds 5. A later voice wins only with a
  // strictly higher score, and the rate is then set to -1.
  for (const char* part : {"Add-Type -AssemblyName System.Speech", "SpeechSynthesizer", "$best = -1",
                           "$voice.Enabled", "-like 'fr*'", "$score += 10", "-match 'Natural|Online|Neural'",
                           "$score += 5", "$score -gt $best", "SelectVoice", "$synth.Rate = -1"}) {
    EXPECT_NE(script.find(part), std::string::npos) << part;
  }
  // The whole script is passed to powershell as a single -Command argument, with the profile
  // skipped and no prompts allowed.
  EXPECT_EQ(speech_process_arguments(script),
            (std::vector<std::string>{"powershell", "-NoProfile", "-NonInteractive", "-Command", script}));
}

TEST(WindowsCommandLine, QuotesSoTheProgramReceivesEachArgumentUnchanged) {
  struct Case {
    const char* arg;
    const char* quoted;
  } cases[] = {
      {"-NoProfile", "-NoProfile"},
      {"", "\"\""},
      {"a b", "\"a b\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"C:\\dir\\", "C:\\dir\\"},
      {"C:\\my dir\\", "\"C:\\my dir\\\\\""},
      {"a\\\"b", "\"a\\\\\\\"b\""},
  };
  for (const auto& c : cases) EXPECT_EQ(quote_windows_argument(c.arg), c.quoted) << c.arg;
  // Only the argument with spaces is quoted; single quotes need nothing on the command line.
  EXPECT_EQ(windows_command_line({"powershell", "-Command", "x 'y'"}), "powershell -Command \"x 'y'\"");
}

TEST(WindowsCommandLine, LengthLimitCountsUtf16Units) {
  EXPECT_TRUE(fits_windows_command_line(std::string(32766, 'a')));
  EXPECT_FALSE(fits_windows_command_line(std::string(32767, 'a')));
  // é is two bytes but one unit; an emoji is four bytes and two units.
  std::string accents;
  // 32766 copies of é are 65532 bytes yet still fit, which shows the check does not count bytes.
  for (int i = 0; i < 32766; ++i) accents += "é";
  EXPECT_TRUE(fits_windows_command_line(accents));
  std::string emoji;
  // 16383 emoji make 32766 units and fit, while one more makes 32768 and does not.
  for (int i = 0; i < 16383; ++i) emoji += "\U0001F680";
  EXPECT_TRUE(fits_windows_command_line(emoji));
  EXPECT_FALSE(fits_windows_command_line(emoji + "\U0001F680"));
}

// Worked example for the first list: Denise Neural scores 15, Hortense 10 and Zira Online 5, so
// index 2 wins. Ties keep the earliest voice, and a score of 0 still wins when it is the best
// enabled one.
TEST(VoiceChoice, FrenchThenNeuralStrictlyHigherWins) {
  using V = SynthVoice;
  struct Case {
    const char* what;
    std::vector<SynthVoice> voices;
    std::optional<std::size_t> chosen;
  } cases[] = {
      {"French Neural beats plain French and English Online, in any order",
       {V{"Microsoft Zira Online", "en-US"}, V{"Microsoft Hortense", "fr-FR"}, V{"Microsoft Denise Neural", "fr-FR"}},
       2},
      {"same, other order",
       {V{"Microsoft Denise Neural", "fr-FR"}, V{"Microsoft Hortense", "fr-FR"}, V{"Zira Online", "en-US"}},
       0},
      {"first of equals", {V{"Hortense", "fr-FR"}, V{"Julie", "fr-CA"}}, 0},
      {"first enabled voice even with score 0", {V{"David", "en-US"}, V{"Zira", "en-US"}}, 0},
      {"case-insensitive culture and name", {V{"David", "en-US"}, V{"x NATURAL", "FR"}}, 1},
      {"disabled voices are skipped", {V{"Hortense", "fr-FR", false}, V{"David", "en-US"}}, 1},
      {"only disabled voices", {V{"Hortense", "fr-FR", false}}, std::nullopt},
      {"no voice", {}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(choose_voice(c.voices), c.chosen) << c.what;
}

TEST(LinuxSynth, VoiceListingsAndCommands) {
  const auto espeak = parse_espeak_voices(
      "Pty Language       Age/Gender VoiceName          File                 Other Languages\n"
      " 5  af              --/M      Afrikaans          gmw/af               \n"
      " 5  fr-be           --/M      French_(Belgium)   roa/fr-BE            (fr 8)\n");
  // The header line is dropped, and the File column becomes the voice id that is later passed with
  // -v.
  ASSERT_EQ(espeak.size(), 2u);
  EXPECT_EQ(espeak[1].name, "French_(Belgium)");
  EXPECT_EQ(espeak[1].language, "fr-be");
  EXPECT_EQ(espeak[1].id, "roa/fr-BE");
  EXPECT_EQ(choose_voice(espeak), 1u);

  const auto spd = parse_spd_voices(
      "     NAME                   LANGUAGE   VARIANT\n"
      "     English (America)      en-US      none\n"
      "     French (Belgium)       fr-BE      none\n"
      "     mb-fr1                 fr         none\n");
  // Names containing spaces are kept whole.
  ASSERT_EQ(spd.size(), 3u);
  EXPECT_EQ(spd[1].name, "French (Belgium)");
  EXPECT_EQ(spd[1].language, "fr-BE");
  // fr-BE and fr both score 10, so the earlier one, at index 1, wins.
  EXPECT_EQ(choose_voice(spd), 1u);

  // Whatever the text, it stands after "--" as one argument.
  const std::string text = "-h --help \"x\" $HOME l'a\nb";
  EXPECT_EQ(espeak_command(text, espeak[1]),
            (std::vector<std::string>{"espeak-ng", "-s", "158", "-v", "roa/fr-BE", "--", text}));
  // With no voice, spd-say gets no voice option, only --wait and the rate.
  EXPECT_EQ(spd_command(text, std::nullopt), (std::vector<std::string>{"spd-say", "--wait", "-r", "-10", "--", text}));
}

// The test passes simply by returning: neither an unknown program nor an empty argument list may
// throw.
TEST(RunSpeechScript, MissingProgramIsSilent) {
  run_speech_script({"powershell-that-is-not-installed", "-Command", "x"});
  run_speech_script({});
}

}  // namespace
}  // namespace oxel
