#pragma once
// The audio device layer the capture needs: input devices, default devices,
// a device's default input configuration and input streams with data callbacks.
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "core/result.h"

namespace oxel::audio {

// A device's native sample format, as its default configuration reports it.
enum class SampleFormat { F32, I16, Other };
// What an input stream delivers to its data callback.
enum class SampleType { F32, I16, U16 };

struct InputConfig {
  std::uint32_t sample_rate = 0;
  std::uint16_t channels = 0;
  SampleFormat format = SampleFormat::F32;
};

using F32Callback = std::function<void(std::span<const float>)>;
using I16Callback = std::function<void(std::span<const std::int16_t>)>;
using U16Callback = std::function<void(std::span<const std::uint16_t>)>;
// The alternative must match the stream's SampleType.
using DataCallback = std::variant<F32Callback, I16Callback, U16Callback>;
// Called once when the stream fails from the moment it is connected (device gone,
// server gone): on the stream thread, or inside play() on the caller's thread.
using ErrorCallback = std::function<void(const std::string& message)>;

class InputStream {
 public:
  // Dropping a stream stops it; the destructor returns once no callback runs any more.
  virtual ~InputStream() = default;
  virtual Result<void> play() = 0;
};

class Device {
 public:
  virtual ~Device() = default;
  virtual Result<std::string> name() const = 0;
  virtual Result<InputConfig> default_input_config() const = 0;
  // Opens a stream with the device's default buffer size.
  virtual Result<std::unique_ptr<InputStream>> build_input_stream(std::uint16_t channels, std::uint32_t sample_rate,
                                                                  SampleType type, DataCallback data,
                                                                  ErrorCallback error) = 0;
};

using DevicePtr = std::shared_ptr<Device>;

class Host {
 public:
  virtual ~Host() = default;
  // Devices able to capture, in the library's order.
  virtual Result<std::vector<DevicePtr>> input_devices() = 0;
  virtual DevicePtr default_input_device() = 0;   // null when none
  virtual DevicePtr default_output_device() = 0;  // null when none
};

// The system's audio host (PulseAudio on Linux).
std::shared_ptr<Host> default_host();

}  // namespace oxel::audio
