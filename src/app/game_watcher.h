#pragma once
// Whether the game runs, for the copilot tab: the probe `sc_running`, and the
// watcher that pushes `sc_status` to the page at its start and on every change.
#include <asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <string_view>

#include "core/result.h"
#include "platform/events.h"
#include "platform/processes.h"

namespace oxel {

inline constexpr std::string_view kScStatusEvent = "sc_status";
inline constexpr std::string_view kGameImageName = "StarCitizen.exe";
inline constexpr std::string_view kGameMatchText = "starcitizen.exe";
inline constexpr std::chrono::seconds kScWatchPeriod{5};

// The Windows probe's match on tasklist's output, which lists only the processes of
// the game's image: the text read as UTF-8 (ill-formed sequences as U+FFFD),
// lower-cased by the Unicode rules, holds the match text anywhere.
bool listing_shows_game(std::string_view listing);

// A process of this program's user whose image is the game: its name, or the last
// piece of its argv[0] (after the last "/" or backslash: Wine gives a Windows path),
// equals the match text once lower-cased by the Unicode rules. A mention of the
// game in an argument (a log file followed, a note) is not the game.
bool process_is_game(const ProcessEntry& process);

// Asks the system's process list; false when it cannot be read. Blocks its thread.
bool sc_running();

// Emits `sc_status` with the bool as its JSON payload.
Result<void> emit_sc_status(EventSink& events, bool running);

struct ScWatch {
  std::chrono::steady_clock::duration period = kScWatchPeriod;  // after each probe has ended
  std::function<bool()> probe = sc_running;
};

// Never ends: emits the first probe's value, then each change. Emission failures
// are ignored and not repeated.
asio::awaitable<void> sc_watcher_task(std::shared_ptr<EventSink> events, ScWatch watch = {});

}  // namespace oxel
