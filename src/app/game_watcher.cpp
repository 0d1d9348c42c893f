#include "app/game_watcher.h"

#include "core/debug_log.h"
#include "core/runtime.h"
#include "pipeline/unicode_text.h"
#include "platform/processes.h"

namespace oxel {

bool listing_shows_game(std::string_view listing) {
  return lower_case_full(listing).find(kGameMatchText) != std::string::npos;
}

bool sc_running() {
  auto listing = process_listing(kGameImageName);
  return listing && listing_shows_game(*listing);
}

Result<void> emit_sc_status(EventSink& events, bool running) { return events.emit(kScStatusEvent, running); }

namespace {

// No failure ends the watcher: a probe that throws counts as the game not running.
bool probe_once(const ScWatch& watch) {
  try {
    return watch.probe();
  } catch (...) {
    return false;
  }
}

}  // namespace

asio::awaitable<void> sc_watcher_task(std::shared_ptr<EventSink> events, ScWatch watch) {
  debug_log("SC watcher task running");
  bool last = probe_once(watch);
  (void)emit_sc_status(*events, last);
  while (true) {
    co_await Runtime::sleep_for(watch.period);
    const bool now = probe_once(watch);
    if (now != last) {
      last = now;
      (void)emit_sc_status(*events, now);
    }
  }
}

}  // namespace oxel
