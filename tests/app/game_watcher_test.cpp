// The game probe on this system's real process list (the game's image run under
// Wine keeps its name or its Windows path in the command line), and the watcher's
// emissions.
#include "app/game_watcher.h"

#include <signal.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/runtime.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace oxel {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

TEST(ListingShowsGame, MatchesTheImageNameInAnyCaseAnywhere) {
  struct Case {
    const char* what;
    std::string listing;
    bool shown;
  };
  const Case cases[] = {
      {"tasklist line", "\"StarCitizen.exe\",\"4242\",\"Console\",\"1\",\"1 234 567 K\"\r\n", true},
      {"tasklist found nothing", "INFO: No tasks are running which match the specified criteria.\r\n", false},
      {"empty", "", false},
      {"upper case", "STARCITIZEN.EXE", true},
      {"windows path in a command line", "wine64-preloader C:\\Games\\StarCitizen\\Bin64\\StarCitizen.exe -no_login",
       true},
      {"inside a longer word", "xStarCitizen.exeY", true},
      {"ill-formed UTF-8 around it", "\xff\xfe StarCitizen.exe \xc3", true},
      {"ill-formed UTF-8 only", "\xff\xc3\x28", false},
      {"cut short", "StarCitizen.ex", false},
      {"launcher only", "RSI Launcher.exe", false},
      {"a sequence that is not the dot", "StarCitizen\xe2\x80\xa4" "exe", false},
  };
  for (const auto& c : cases) EXPECT_EQ(listing_shows_game(c.listing), c.shown) << c.what;
}

// Records events; a failing sink answers an error to every emission.
class RecordingSink : public EventSink {
 public:
  explicit RecordingSink(bool failing = false) : failing_(failing) {}
  Result<void> emit(std::string_view event, nlohmann::json payload) override {
    {
      std::lock_guard lock(mutex_);
      events_.emplace_back(std::string(event), std::move(payload));
    }
    changed_.notify_all();
    if (failing_) return make_error("no window");
    return {};
  }
  // The payloads, once `count` events (all sc_status) have come or `bound` passed.
  std::vector<nlohmann::json> wait_for(std::size_t count, std::chrono::milliseconds bound = 10s) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, bound, [&] { return events_.size() >= count; });
    std::vector<nlohmann::json> payloads;
    for (const auto& [name, payload] : events_) {
      EXPECT_EQ(name, "sc_status");
      payloads.push_back(payload);
    }
    return payloads;
  }
  // Waits until the last payload is `value`; true when it came.
  bool wait_for_last(bool value, std::chrono::milliseconds bound) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, bound, [&] { return !events_.empty() && events_.back().second == value; });
  }

 private:
  bool failing_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::pair<std::string, nlohmann::json>> events_;
};

// A probe answering scripted values (nothing: it throws), then the last one for ever.
class ScriptedProbe {
 public:
  explicit ScriptedProbe(std::deque<std::optional<bool>> values) : values_(std::move(values)) {}
  bool operator()() {
    std::lock_guard lock(mutex_);
    ++calls_;
    const auto v = values_.front();
    if (values_.size() > 1) values_.pop_front();
    called_.notify_all();
    if (!v) throw std::runtime_error("no process list");
    return *v;
  }
  bool wait_for_calls(int count, std::chrono::milliseconds bound = 10s) {
    std::unique_lock lock(mutex_);
    return called_.wait_for(lock, bound, [&] { return calls_ >= count; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable called_;
  std::deque<std::optional<bool>> values_;
  int calls_ = 0;
};

TEST(ScWatcherTask, EmitsTheFirstValueThenOnlyChanges) {
  struct Case {
    const char* what;
    std::deque<std::optional<bool>> probes;
    std::vector<nlohmann::json> emitted;
    bool failing_sink = false;
  };
  const Case cases[] = {
      {"not running at start: false once", {false, false, false}, {false}},
      {"running at start, then ends", {true, true, true, false, false}, {true, false}},
      {"every change", {false, true, true, false, true}, {false, true, false, true}},
      {"a failed emission is not repeated", {true, true, false, false}, {true, false}, true},
      {"a failed probe counts as not running", {true, std::nullopt, std::nullopt, true}, {true, false, true}},
  };
  for (const auto& c : cases) {
    auto sink = std::make_shared<RecordingSink>(c.failing_sink);
    auto probe = std::make_shared<ScriptedProbe>(c.probes);
    {
      Runtime runtime(2);
      runtime.spawn(sc_watcher_task(sink, ScWatch{1ms, [probe] { return (*probe)(); }}));
      // A few probes past the script, so that an emission too many would be seen.
      ASSERT_TRUE(probe->wait_for_calls(static_cast<int>(c.probes.size()) + 5)) << c.what;
    }
    EXPECT_EQ(sink->wait_for(c.emitted.size(), 0ms), c.emitted) << c.what;
  }
}

// Probes of the real process list; other tests may run a game image at the same
// time, so an end is awaited rather than checked at once.
constexpr auto kBound = 20s;

fs::path copy_of_sleep(const test::TempDir& dir, const std::string& name) {
  const fs::path image = dir.path() / name;
  fs::copy_file("/bin/sleep", image);
  return image;
}

TEST(ScRunning, FindsTheGameByNameOrWindowsPath) {
  test::TempDir dir;
  const fs::path named = copy_of_sleep(dir, "StarCitizen.exe");
  const fs::path shouting = copy_of_sleep(dir, "STARCITIZEN.EXE");
  const fs::path spaced_dir = dir.path() / "Roberts Space Industries" / "Bin64";
  fs::create_directories(spaced_dir);
  fs::copy_file("/bin/sleep", spaced_dir / "StarCitizen.exe");
  struct Case {
    const char* what;
    std::vector<std::string> argv;
  };
  const Case cases[] = {
      {"the image itself", {named.string(), "1000"}},
      {"its name in capitals", {shouting.string(), "1000"}},
      {"under a folder with spaces", {(spaced_dir / "StarCitizen.exe").string(), "1000"}},
      // As Wine runs it: another comm, the Windows path as argv[0].
      {"a Windows path as argv[0]",
       {"bash", "-c", "exec -a 'C:\\Program Files\\Roberts Space Industries\\StarCitizen\\LIVE\\Bin64\\"
                      "StarCitizen.exe' sleep 1000"}},
      // As a loader gets it: the Windows path as an argument.
      {"a Windows path as an argument", {"sh", "-c", "sleep 1000", "Z:\\games\\starcitizen.exe"}},
  };
  for (const auto& c : cases) {
    test::ChildProcess game(c.argv);
    EXPECT_TRUE(test::wait_until(sc_running, kBound)) << c.what;
    game.stop(SIGKILL);
    EXPECT_TRUE(test::wait_until([] { return !sc_running(); }, kBound)) << c.what;
  }
}

TEST(ScRunning, OtherProcessesAreNotTheGame) {
  test::TempDir dir;
  // 15 characters of comm, as the kernel keeps them, that are not the image name.
  const fs::path near = copy_of_sleep(dir, "StarCitizen.ex");
  test::ChildProcess other({near.string(), "1000"});
  ASSERT_TRUE(other.running());
  EXPECT_TRUE(test::wait_until([] { return !sc_running(); }, kBound));
}

TEST(ScWatcherTask, ReportsARunningAndAStoppedGame) {
  test::TempDir dir;
  dir.set_as_tmpdir();
  const fs::path image = copy_of_sleep(dir, "StarCitizen.exe");
  auto sink = std::make_shared<RecordingSink>();
  Runtime runtime(2);
  runtime.spawn(sc_watcher_task(sink, ScWatch{20ms, sc_running}));
  ASSERT_EQ(sink->wait_for(1).size(), 1u) << "no first emission";
  std::ostringstream log;
  log << std::ifstream(dir.path() / "oxel_debug.txt").rdbuf();
  EXPECT_NE(log.str().find("SC watcher task running\n"), std::string::npos) << log.str();

  test::ChildProcess game({image.string(), "1000"});
  EXPECT_TRUE(sink->wait_for_last(true, kBound)) << "the running game was not reported";
  game.stop(SIGTERM);
  EXPECT_TRUE(sink->wait_for_last(false, kBound)) << "the stopped game was not reported";
}

}  // namespace
}  // namespace oxel
