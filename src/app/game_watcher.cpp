/*
 * Detects the game among the system's processes and reports it to the page. process_is_game judges
 * one entry, and sc_running scans the whole list. sc_watcher_task polls its ScWatch probe every
 * period and emits sc_status once at start, then only when the answer flips.
 */
#include "app/game_watcher.h"

#include <algorithm>

#include "core/debug_log.h"
#include "core/runtime.h"
#include "pipeline/unicode_text.h"

namespace oxel {

bool listing_shows_game(std::string_view listing) {
  return lower_case_full(listing).find(kGameMatchText) != std::string::npos;
}

bool process_is_game(const ProcessEntry& process) {
  if (!process.own_user) return false;
  const std::string_view argv0 = process.argv0;
  // With no separator, find_last_of gives npos, and npos + 1 wraps to 0, so the whole argv0 counts
  // as the image.
  const std::string_view image = argv0.substr(argv0.find_last_of("/\\") + 1);
  return lower_case_full(process.name) == kGameMatchText || lower_case_full(image) == kGameMatchText;
}

bool sc_running() {
  auto processes = process_list();
  return processes && std::any_of(processes->begin(), processes->end(), process_is_game);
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
    // last is updated before the emit, so a failed emit is not retried and the page waits for the
    // next flip.
    if (now != last) {
      last = now;
      (void)emit_sc_status(*events, now);
    }
  }
}

}  // namespace oxel
