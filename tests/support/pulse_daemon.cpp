/*
 * Runs a private pulseaudio from a script that the constructor writes once into a temporary
 * directory and that every start() reuses, so restart() brings back the same sink and microphone
 * on the same socket. The constructor also points this process's PULSE_SERVER at that socket, and
 * the destructor kills the daemon and removes the variable. start() waits until pactl can talk to
 * the daemon, then records the microphone module's index, which unload_microphone and
 * load_microphone depend on. The WAV helpers read and write the RIFF files that tests play and
 * record.
 */
#include "support/pulse_daemon.h"

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>

#include <nlohmann/json.hpp>

namespace oxel::test {

namespace fs = std::filesystem;

PulseDaemon::PulseDaemon(const PulseOptions& o) : tmp_("oxel-pulse"), options_(o) {
  // The socket sits in the temporary directory, so its path stays the same across restarts;
  // server_ adds the "unix:" prefix that pactl and paplay take.
  const fs::path socket = tmp_.path() / "native";
  server_ = "unix:" + socket.string();
  fs::create_directories(tmp_.path() / "runtime");
  fs::create_directories(tmp_.path() / "state");
  std::ofstream script(tmp_.path() / "daemon.pa");
  // .fail: a line that does not load aborts the start instead of a half set-up.
  script << ".fail\n"
         << "load-module module-native-protocol-unix auth-anonymous=1 socket=" << socket.string() << "\n"
         << "load-module module-null-sink sink_name=oxel_sink " << spec()
         << " sink_properties='device.description=\"" << kTestSinkName << "\"'\n"
         << "set-default-sink oxel_sink\n";
  if (o.microphone) {
    script << "load-module module-remap-source";
    for (const auto& arg : microphone_args()) script << " " << arg;
    script << "\n";
  }
  // Without the microphone, or when it is not to be the default, the sink's monitor is the default
  // source.
  script << "set-default-source " << (o.microphone && o.mic_is_default ? "oxel_mic" : "oxel_sink.monitor") << "\n";
  script.close();
  ::setenv("PULSE_SERVER", server_.c_str(), 1);
  ::setenv("PULSE_CLIENTCONFIG", "/dev/null", 1);
  start();
}

std::string PulseDaemon::spec() const {
  return "rate=" + std::to_string(options_.rate) + " channels=" + std::to_string(options_.channels) +
         " format=" + options_.format;
}

std::vector<std::string> PulseDaemon::microphone_args() const {
  return {"source_name=oxel_mic", "master=oxel_sink.monitor", "rate=" + std::to_string(options_.rate),
          "channels=" + std::to_string(options_.channels), "format=" + options_.format,
          std::string("source_properties='device.description=\"") + kTestMicName + "\"'"};
}

void PulseDaemon::start() {
  const std::map<std::string, std::string> env = {
      {"PULSE_RUNTIME_PATH", (tmp_.path() / "runtime").string()},
      {"PULSE_STATE_PATH", (tmp_.path() / "state").string()},
      {"HOME", tmp_.path().string()},
  };
  // Each start appends to the same logs, so a restart keeps the first run's lines.
  ++starts_;
  // A start after the first writes numbered logs: the third start, for example, writes
  // daemon.out.3 and daemon.err.3.
  const std::string suffix = starts_ == 1 ? "" : "." + std::to_string(starts_);
  // -n skips the default script so that only daemon.pa is loaded, and an exit idle time of -1
  // keeps the daemon up with no clients.
  daemon_.emplace(std::vector<std::string>{"pulseaudio", "-n", "-F", (tmp_.path() / "daemon.pa").string(),
                                           "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no",
                                           "--disable-shm=yes", "--log-target=stderr"},
                  env, (tmp_.path() / ("daemon.out" + suffix)).string(),
                  (tmp_.path() / ("daemon.err" + suffix)).string());
  // Ready once the process is still alive and pactl info succeeds, polled every 20 ms for up to 20
  // s.
  const bool ready = wait_until([&] { return daemon_->running() && pactl({"info"}) == 0; }, std::chrono::seconds(20),
                                std::chrono::milliseconds(20));
  if (!ready) throw std::runtime_error("pulseaudio did not start; see " + (tmp_.path() / "daemon.err").string());
  // Cleared first so that a failed lookup leaves no index from the previous daemon.
  mic_module_.clear();
  if (options_.microphone) {
    std::string modules;
    pactl({"list", "short", "modules"}, &modules);
    // The index is the text from the start of the matching line up to its first tab. For example,
    // a line "23\tmodule-remap-source\t..." gives "23".
    const auto at = modules.find("module-remap-source");
    if (at != std::string::npos) {
      const auto line_start = modules.rfind('\n', at);
      mic_module_ = modules.substr(line_start == std::string::npos ? 0 : line_start + 1);
      mic_module_ = mic_module_.substr(0, mic_module_.find('\t'));
    }
  }
}

void PulseDaemon::restart() {
  // kill() waits for the old daemon's exit before the new one is started on the same socket path.
  kill();
  start();
}

bool PulseDaemon::load_microphone() {
  std::vector<std::string> args = {"load-module", "module-remap-source"};
  for (auto& arg : microphone_args()) args.push_back(std::move(arg));
  std::string index;
  if (pactl(args, &index) != 0) return false;
  // load-module prints the new module's index; only its first line is kept, without the line end.
  mic_module_ = index.substr(0, index.find_first_of("\r\n"));
  return !mic_module_.empty();
}

PulseDaemon::~PulseDaemon() {
  kill();
  ::unsetenv("PULSE_SERVER");
}

int PulseDaemon::pactl(const std::vector<std::string>& args, std::string* output) const {
  // Each call names the server explicitly, so it does not rely on PULSE_SERVER, and it runs under
  // run_command's 60 s limit.
  std::vector<std::string> argv = {"pactl", "--server=" + server_};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_command(argv, output);
}

ChildProcess PulseDaemon::play(const fs::path& file) const {
  return ChildProcess({"paplay", "--server=" + server_, "--device=oxel_sink", file.string()});
}

bool PulseDaemon::has_record_stream() const {
  // The remap module's own stream on the sink monitor is listed from the start:
  // only a client's stream on the microphone counts, once it is no longer corked.
  std::string sources, outputs;
  if (pactl({"-f", "json", "list", "sources"}, &sources) != 0) return false;
  if (pactl({"-f", "json", "list", "source-outputs"}, &outputs) != 0) return false;
  // With exceptions off, bad JSON parses to a discarded value, which is not an array, so the check
  // below returns false.
  const auto source_list = nlohmann::json::parse(sources, nullptr, false);
  const auto output_list = nlohmann::json::parse(outputs, nullptr, false);
  if (!source_list.is_array() || !output_list.is_array()) return false;
  std::optional<std::int64_t> mic;
  for (const auto& s : source_list)
    if (s.value("name", "") == "oxel_mic" && s.contains("index")) mic = s["index"].get<std::int64_t>();
  if (!mic) return false;
  for (const auto& o : output_list) {
    const bool from_client = o.contains("client") && !o["client"].is_null();
    const auto source = o.find("source");
    const bool on_mic = source != o.end() && source->is_number_integer() && source->get<std::int64_t>() == *mic;
    // An entry with no "corked" field counts as corked.
    if (from_client && on_mic && !o.value("corked", true)) return true;
  }
  return false;
}

bool PulseDaemon::unload_microphone() const {
  // Returns false without a recorded index, for example when start() found no remap module.
  return !mic_module_.empty() && pactl({"unload-module", mic_module_}) == 0;
}

void PulseDaemon::kill() {
  if (daemon_) daemon_->stop(SIGKILL, std::chrono::seconds(5));
  daemon_.reset();
}

void speak_to_wav(const std::string& text, const fs::path& wav) {
  // "--" keeps a text that begins with '-' from being read as an option.
  if (run_command({"espeak-ng", "-v", "fr", "-w", wav.string(), "--", text}) != 0) {
    throw std::runtime_error("espeak-ng failed");
  }
}

namespace {

template <typename T>
T get(const std::string& b, size_t at) {
  // Copies bytes instead of casting, so any offset works; the caller keeps at + sizeof(T) within
  // b.
  T v;
  std::memcpy(&v, b.data() + at, sizeof v);
  return v;
}

}  // namespace

WavData read_wav(const fs::path& wav) {
  std::ifstream in(wav, std::ios::binary);
  std::string b((std::istreambuf_iterator<char>(in)), {});
  // A RIFF file starts with "RIFF", a 4-byte size and "WAVE"; its chunks start at byte 12.
  if (b.size() < 12 || b.compare(0, 4, "RIFF") != 0 || b.compare(8, 4, "WAVE") != 0)
    throw std::runtime_error("not a WAV file: " + wav.string());
  WavData out;
  std::uint16_t format = 0, bits = 0;
  size_t at = 12;
  while (at + 8 <= b.size()) {
    const std::string id = b.substr(at, 4);
    std::uint32_t size = get<std::uint32_t>(b, at + 4);
    const size_t body = at + 8;
    // espeak-ng streams to files with a placeholder size for data.
    if (id == "data" && (size == 0 || size == 0xffffffff || body + size > b.size())) size = b.size() - body;
    if (id == "fmt ") {
      format = get<std::uint16_t>(b, body);
      out.channels = get<std::uint16_t>(b, body + 2);
      out.rate = get<std::uint32_t>(b, body + 4);
      bits = get<std::uint16_t>(b, body + 14);
    } else if (id == "data") {
      if (format == 1 && bits == 16) {
        // Format tag 1 is integer PCM and 3 is IEEE float. Dividing by 32768 maps -32768 to -1.0
        // and 32767 to just under 1.0.
        for (size_t i = 0; i + 1 < size; i += 2) out.samples.push_back(get<std::int16_t>(b, body + i) / 32768.0f);
      } else if (format == 3 && bits == 32) {
        for (size_t i = 0; i + 3 < size; i += 4) out.samples.push_back(get<float>(b, body + i));
      } else {
        throw std::runtime_error("unsupported WAV encoding");
      }
    }
    // Chunks are padded to an even length, so a chunk with size 7 is followed by the next header
    // 16 bytes after its own.
    at = body + size + (size & 1);
  }
  return out;
}

void write_wav(const fs::path& wav, const WavData& d) {
  std::ofstream out(wav, std::ios::binary);
  auto put32 = [&](std::uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
  auto put16 = [&](std::uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
  // The output is always 16-bit PCM, two bytes per sample, whatever was read.
  const std::uint32_t data_bytes = static_cast<std::uint32_t>(d.samples.size() * 2);
  out.write("RIFF", 4);
  // The RIFF size counts everything after this field: 4 bytes for "WAVE", 24 for the fmt chunk and
  // 8 for the data header make 36, plus the data.
  put32(36 + data_bytes);
  out.write("WAVEfmt ", 8);
  put32(16);
  put16(1);
  put16(d.channels);
  put32(d.rate);
  // Byte rate: for example, 48000 Hz × 2 channels × 2 bytes gives 192000.
  put32(d.rate * d.channels * 2);
  put16(static_cast<std::uint16_t>(d.channels * 2));
  put16(16);
  out.write("data", 4);
  put32(data_bytes);
  for (float s : d.samples) {
    // Samples are clamped to -1..1 and scaled by 32767, so -1.0 becomes -32767, not the -32768
    // that read_wav maps to -1.0.
    const float c = s > 1.0f ? 1.0f : (s < -1.0f ? -1.0f : s);
    put16(static_cast<std::uint16_t>(static_cast<std::int16_t>(c * 32767.0f)));
  }
}

}  // namespace oxel::test
