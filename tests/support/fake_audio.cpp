/*
 * FakeDevice::build_input_stream records the requested channels, rate and sample type, then either
 * fails with the script's open error or returns a FakeStream holding its own copy of the script.
 * Each stream counts itself in the device's `streams_alive` for its lifetime. play() starts a
 * jthread that pushes the chunks through the data callback in the requested sample type, then
 * either reports the scripted failure or sends tail chunks, sets `delivered` and idles. Destroying
 * the stream requests stop and joins, so no callback runs after it is gone.
 */
#include "support/fake_audio.h"

#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <thread>

namespace oxel::test {

namespace {

class FakeStream : public audio::InputStream {
 public:
  FakeStream(FakeDeviceScript script, audio::SampleType type, audio::DataCallback data, audio::ErrorCallback error,
             std::atomic<int>& alive, std::atomic<bool>& delivered)
      : script_(std::move(script)),
        type_(type),
        data_(std::move(data)),
        error_(std::move(error)),
        alive_(alive),
        delivered_(delivered) {
    // Paired with the decrement in the destructor, so `alive_` counts streams built and not yet
    // destroyed, whether or not they ever played.
    ++alive_;
  }
  ~FakeStream() override {
    // Joinable only after a successful play(); the stop request also ends the idle wait at the end
    // of run().
    if (thread_.joinable()) {
      thread_.request_stop();
      thread_.join();
    }
    --alive_;
  }

  Result<void> play() override {
    if (script_.play_error) return make_error(*script_.play_error);
    thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
    return {};
  }

 private:
  void send(const std::vector<float>& chunk) {
    switch (type_) {
      // `data_` must hold the callback alternative matching `type_`; otherwise std::get throws
      // std::bad_variant_access on the stream thread.
      case audio::SampleType::F32: std::get<audio::F32Callback>(data_)(chunk); break;
      case audio::SampleType::I16: {
        // Each float converts by value, dropping any fraction: 1.5f arrives as 1, 32768.0f as
        // 32768.
        std::vector<std::int16_t> v(chunk.begin(), chunk.end());
        std::get<audio::I16Callback>(data_)(v);
        break;
      }
      case audio::SampleType::U16: {
        std::vector<std::uint16_t> v(chunk.begin(), chunk.end());
        std::get<audio::U16Callback>(data_)(v);
        break;
      }
    }
  }

  void run(std::stop_token stop) {
    for (const auto& c : script_.chunks) {
      if (stop.stop_requested()) return;
      send(c);
    }
    // A failing script sends no tail and never sets `delivered`.
    if (script_.fail_after_chunks) {
      error_(*script_.fail_after_chunks);
      return;
    }
    std::vector<float> tail = script_.tail;
    if (tail.empty()) {
      // A default tail matches the last chunk's length, or is 160 samples with no chunks; U16
      // silence sits at 32768, the middle of the unsigned range.
      const std::size_t n = script_.chunks.empty() ? 160 : script_.chunks.back().size();
      const float silence = type_ == audio::SampleType::U16 ? 32768.0f : 0.0f;
      tail.assign(n, silence);
    }
    // The default count of size_t(-1) runs until stopped; stop is checked before every tail chunk.
    for (std::size_t i = 0; i < script_.tail_repeats && !stop.stop_requested(); ++i) {
      send(tail);
    }
    if (stop.stop_requested()) return;
    // Set only once every chunk and tail chunk has gone through the callback with no stop
    // requested.
    delivered_ = true;
    // Quiet but open until the capture drops the stream.
    std::mutex mutex;
    std::condition_variable_any idle;
    std::unique_lock lock(mutex);
    // The predicate is always false, so only the stop token ends this wait.
    idle.wait(lock, stop, [] { return false; });
  }

  FakeDeviceScript script_;
  audio::SampleType type_;
  audio::DataCallback data_;
  audio::ErrorCallback error_;
  std::atomic<int>& alive_;
  std::atomic<bool>& delivered_;
  std::jthread thread_;
};

}  // namespace

Result<std::unique_ptr<audio::InputStream>> FakeDevice::build_input_stream(std::uint16_t channels, std::uint32_t rate,
                                                                           audio::SampleType type,
                                                                           audio::DataCallback data,
                                                                           audio::ErrorCallback error) {
  // Recorded before the open-error check, so a failed open still shows what was asked for.
  opened_type = type;
  opened_channels = channels;
  opened_rate = rate;
  if (script_.open_error) return make_error(*script_.open_error);
  return std::unique_ptr<audio::InputStream>(
      std::make_unique<FakeStream>(script_, type, std::move(data), std::move(error), streams_alive, delivered));
}

}  // namespace oxel::test
