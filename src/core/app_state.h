#pragma once
// The one shared native state record, behind one mutex inside one shared holder.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

#include "core/keybindings_table.h"

namespace oxel {

struct SpeechModel;  // the loaded speech model (pipeline/speech_engine.h)

std::string default_server_url();

struct AppState {
  std::optional<std::string> api_token;
  std::optional<std::string> email;
  std::optional<std::string> ai_name;
  std::optional<std::string> pilot_name;
  std::string server_url = default_server_url();
  std::string language = "fr";
  std::shared_ptr<SpeechModel> speech_model;  // set once, never cleared
  Keybindings keybindings = Keybindings::object();
  std::string last_transcript;
  std::optional<std::string> input_device;
  float vad_threshold = 0.02f;
  float silence_secs = 1.2f;
  bool listening = false;
  // Bumped by every start that spawns a loop; an older loop ends at its next pass,
  // so a stop followed quickly by a start never leaves two loops running.
  std::uint64_t listening_generation = 0;
  // The running loop's stop: a stop ends the capture in flight, so the microphone
  // is released at once and nothing heard after the stop is acted on.
  std::stop_source listening_stop;
};

// Every stopper (the stop command, the tray toggle, logout) goes through here.
inline void clear_listening(AppState& state) {
  state.listening = false;
  state.listening_stop.request_stop();
}

// The holder. Every taker locks `mutex`, copies or changes fields, and releases it.
struct SharedAppState {
  std::mutex mutex;
  AppState state;
};

using AppStateHandle = std::shared_ptr<SharedAppState>;

AppStateHandle make_app_state();

// Scoped access: `auto s = lock_state(h); s->vad_threshold = ...;`
class LockedAppState {
 public:
  explicit LockedAppState(SharedAppState& shared) : lock_(shared.mutex), state_(shared.state) {}
  AppState* operator->() { return &state_; }
  AppState& operator*() { return state_; }
  void unlock() { lock_.unlock(); }

 private:
  std::unique_lock<std::mutex> lock_;
  AppState& state_;
};

inline LockedAppState lock_state(const AppStateHandle& handle) { return LockedAppState(*handle); }

}  // namespace oxel
