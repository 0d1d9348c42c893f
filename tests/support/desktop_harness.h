#pragma once
// The desktop application over a fake shell, a credential store in memory and a
// scripted copilot: the speech model loads (or fails to), a capture waits until
// listening is stopped, and the backend answers one fixed reply.
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/desktop_app.h"
#include "pipeline/speech_engine.h"
#include "support/fake_desktop_shell.h"
#include "support/memory_credentials.h"
#include "support/process.h"

namespace oxel::test {

class DesktopHarness {
 public:
  static constexpr const char* kReply = "Cap au nord";

  // `start_thread` starts the runtime's blocking and background threads (none: std::thread).
  explicit DesktopHarness(std::size_t workers = 2, ThreadStarter start_thread = {}) {
    runtime_ = std::make_unique<Runtime>(workers, 256, std::move(start_thread));
    app = make_desktop_app(*runtime_, shell, state, services(), store);
    // Nothing here may reach a real host.
    app->updater.endpoint = "http://127.0.0.1:9/downloads/latest.json";
    app->model_download.url = "http://127.0.0.1:9/ggml-small.bin";
  }
  // The runtime goes first: its tasks use everything else.
  ~DesktopHarness() {
    stop_listening_now();
    runtime_.reset();
  }

  Runtime& runtime() { return *runtime_; }

  // Clears the flag and ends a capture in flight, then waits (bounded) for the loop.
  void stop_listening_now() {
    clear_listening(*lock_state(state));
    if (app) (void)wait_for_listening_loops(*app->copilot, std::chrono::seconds(10));
  }

  int model_loads() {
    std::lock_guard lock(mutex_);
    return model_loads_;
  }
  int captures_waiting() {
    std::lock_guard lock(mutex_);
    return captures_waiting_;
  }
  int captures_stopped() {
    std::lock_guard lock(mutex_);
    return captures_stopped_;
  }
  std::vector<std::string> sent() {
    std::lock_guard lock(mutex_);
    return sent_;
  }
  // While held, a backend request waits; release() lets it go.
  void hold_backend() {
    std::lock_guard lock(mutex_);
    backend_held_ = true;
  }
  void release_backend() {
    std::lock_guard lock(mutex_);
    backend_held_ = false;
    cv_.notify_all();
  }

  std::optional<std::string> load_error;  // the model load fails with it

  FakeDesktopShell shell;
  std::shared_ptr<MemoryCredentials> store = std::make_shared<MemoryCredentials>();
  AppStateHandle state = make_app_state();
  DesktopAppHandle app;

 private:
  struct NoKeys final : KeyInjector {
    Result<void> send(const std::vector<InputRecord>&) override { return {}; }
  };

  CopilotServices services() {
    CopilotServices s;
    s.capture = [this](const std::optional<std::string>&, float, float,
                       std::stop_token stop) -> Result<std::vector<float>> {
      std::unique_lock lock(mutex_);
      ++captures_waiting_;
      cv_.notify_all();
      cv_.wait(lock, stop, [] { return false; });
      --captures_waiting_;
      ++captures_stopped_;
      return make_error("stopped");
    };
    s.transcribe = [](const SpeechModel&, std::span<const float>) -> Result<std::string> {
      return std::string();
    };
    s.load_model = [this](AppState& st) -> Result<void> {
      std::lock_guard lock(mutex_);
      ++model_loads_;
      if (load_error) return make_error(*load_error);
      st.speech_model = std::make_shared<SpeechModel>();
      return {};
    };
    s.query_uex = [](const std::string&) -> std::optional<std::string> { return std::nullopt; };
    s.send_command = [this](const std::string&, const std::string&,
                            const std::string& message) -> Result<CommandResponse> {
      std::unique_lock lock(mutex_);
      sent_.push_back(message);
      cv_.wait(lock, [&] { return !backend_held_; });
      CommandResponse reply;
      reply.copilot_message = kReply;
      return reply;
    };
    s.client_log = [](Runtime&, const std::string&, const std::string&, ClientLogEvent, std::string) {};
    s.keys = std::make_shared<NoKeys>();
    s.capture_retry_delay = std::chrono::milliseconds(1);
    return s;
  }

  std::mutex mutex_;
  std::condition_variable_any cv_;
  int model_loads_ = 0;
  int captures_waiting_ = 0;
  int captures_stopped_ = 0;
  bool backend_held_ = false;
  std::vector<std::string> sent_;
  std::unique_ptr<Runtime> runtime_;
};

}  // namespace oxel::test
