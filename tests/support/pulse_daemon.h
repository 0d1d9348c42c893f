#pragma once
// A private PulseAudio daemon for one test: a null sink and a virtual
// microphone remapped from its monitor. While it lives, this process's
// libpulse clients talk to it (PULSE_SERVER is set).
#include <cstdint>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>

#include "support/process.h"
#include "support/temp_dir.h"

namespace oxel::test {

struct PulseOptions {
  std::uint32_t rate = 48000;
  std::uint32_t channels = 2;
  std::string format = "float32le";  // sample format of the microphone
  bool microphone = true;            // load the virtual microphone
  bool mic_is_default = true;        // false: the monitor is the server's default source
};

inline void PrintTo(const PulseOptions& o, std::ostream* os) {
  *os << o.rate << " Hz, " << o.channels << " ch, " << o.format;
}

inline constexpr const char* kTestMicName = "Micro de test";
inline constexpr const char* kTestSinkName = "Sortie de test";

class PulseDaemon {
 public:
  explicit PulseDaemon(const PulseOptions& options = {});
  ~PulseDaemon();

  const std::filesystem::path& dir() const { return tmp_.path(); }
  // What a client started by the test needs as PULSE_SERVER and PULSE_RUNTIME_PATH.
  const std::string& server() const { return server_; }
  std::filesystem::path runtime_path() const { return tmp_.path() / "runtime"; }
  // Runs pactl against this daemon; returns its exit status.
  int pactl(const std::vector<std::string>& args, std::string* output = nullptr) const;
  // Plays a sound file into the null sink, to its end (paplay).
  ChildProcess play(const std::filesystem::path& file) const;
  // True once a client's record stream on the microphone is connected and
  // playing (not corked).
  bool has_record_stream() const;
  // Unloads the microphone; true once the server has done it.
  bool unload_microphone() const;
  // Loads the microphone again (after unload_microphone); true once the server has it.
  bool load_microphone();
  // Kills the daemon and waits for its exit.
  void kill();
  // Kills the daemon and starts a new one on the same socket, with the same set-up.
  void restart();

 private:
  void start();
  std::string spec() const;
  std::vector<std::string> microphone_args() const;

  TempDir tmp_;
  PulseOptions options_;
  int starts_ = 0;
  std::string server_;
  std::optional<ChildProcess> daemon_;
  std::string mic_module_;
};

// Writes French speech to a WAV file with espeak-ng.
void speak_to_wav(const std::string& text, const std::filesystem::path& wav);

struct WavData {
  std::uint32_t rate = 0;
  std::uint16_t channels = 0;
  std::vector<float> samples;  // interleaved, -1..1
};
// Reads a 16-bit PCM or 32-bit float WAV file.
WavData read_wav(const std::filesystem::path& wav);
void write_wav(const std::filesystem::path& wav, const WavData& data);

}  // namespace oxel::test
