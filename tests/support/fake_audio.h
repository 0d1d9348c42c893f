#pragma once
// A scripted audio host: devices with chosen names and configurations whose
// streams deliver given chunks on a thread of their own.
#include <atomic>
#include <optional>

#include "platform/audio.h"

namespace oxel::test {

struct FakeDeviceScript {
  Result<std::string> name = std::string("Fake mic");
  Result<audio::InputConfig> config = audio::InputConfig{16000, 1, audio::SampleFormat::F32};
  std::optional<std::string> open_error;
  std::optional<std::string> play_error;
  // Delivered in order once the stream plays; raw samples of the stream's type,
  // given as floats (integer types take them as integers).
  std::vector<std::vector<float>> chunks;
  // After the chunks: report this stream failure, or else keep sending
  // `tail` (default: silence of one chunk's size) until dropped.
  std::optional<std::string> fail_after_chunks;
  std::vector<float> tail;
  // How many tail chunks to send before going quiet (no more chunks, the stream
  // still open). An endless tail outruns any time bound of the capture: a test
  // whose premise needs the capture still waiting gives a count and waits for
  // `delivered` before it acts.
  std::size_t tail_repeats = static_cast<std::size_t>(-1);
};

class FakeDevice : public audio::Device {
 public:
  explicit FakeDevice(FakeDeviceScript script) : script_(std::move(script)) {}
  Result<std::string> name() const override { return script_.name; }
  Result<audio::InputConfig> default_input_config() const override { return script_.config; }
  Result<std::unique_ptr<audio::InputStream>> build_input_stream(std::uint16_t channels, std::uint32_t rate,
                                                                 audio::SampleType type, audio::DataCallback data,
                                                                 audio::ErrorCallback error) override;
  // What the last build asked for.
  std::optional<audio::SampleType> opened_type;
  std::uint16_t opened_channels = 0;
  std::uint32_t opened_rate = 0;
  std::atomic<int> streams_alive{0};
  // Set once a stream has sent all its script and gone quiet: every chunk has
  // been through the data callback by then.
  std::atomic<bool> delivered{false};

 private:
  FakeDeviceScript script_;
};

class FakeHost : public audio::Host {
 public:
  std::vector<std::shared_ptr<FakeDevice>> devices;
  std::shared_ptr<FakeDevice> default_input;
  std::shared_ptr<FakeDevice> default_output;
  bool enumeration_fails = false;

  Result<std::vector<audio::DevicePtr>> input_devices() override {
    if (enumeration_fails) return make_error("enumeration failed");
    return std::vector<audio::DevicePtr>(devices.begin(), devices.end());
  }
  audio::DevicePtr default_input_device() override { return default_input; }
  audio::DevicePtr default_output_device() override { return default_output; }
};

}  // namespace oxel::test
