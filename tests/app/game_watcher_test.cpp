// The game probe's rule and the real process list (under Wine the game's image
// keeps its name, or its Windows path is argv[0]), and the watcher's emissions.
#include "app/game_watcher.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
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

TEST(ProcessIsGame, TheImageOfOurOwnUserOnly) {
  struct Case {
    const char* what;
    ProcessEntry process;
    bool game;
  };
  const auto own = [](std::string name, std::string argv0) { return ProcessEntry{1, name, argv0, true}; };
  const Case cases[] = {
      {"Wine's name for it", own("StarCitizen.exe", "StarCitizen.exe"), true},
      {"its name in another case", own("STARCITIZEN.EXE", "/opt/sc/STARCITIZEN.EXE"), true},
      {"a Proton path as argv[0]", own("wine64-preloade", "Z:\\games\\StarCitizen\\StarCitizen.exe"), true},
      {"a Windows path with spaces as argv[0]",
       own("wine-preloader",
           "C:\\Program Files\\Roberts Space Industries\\StarCitizen\\LIVE\\Bin64\\"
           "StarCitizen.exe"),
       true},
      {"a Unix path as argv[0]", own("sleep", "/games/sc/StarCitizen.exe"), true},
      {"a path ending in a folder separator", own("sleep", "/games/StarCitizen.exe/"), false},
      {"a log followed", own("tail", "tail"), false},
      {"a longer argv[0] only", own("less", "/home/p/StarCitizen.exe.log"), false},
      {"a mention inside argv[0]", own("sh", "sh -c sleep StarCitizen.exe"), false},
      {"cut short", own("StarCitizen.ex", "StarCitizen.ex"), false},
      {"a kernel thread", own("kworker/0:1", ""), false},
      {"a sequence that is not the dot",
       own("StarCitizen\xe2\x80\xa4"
           "exe",
           ""),
       false},
      {"another user's game", ProcessEntry{1, "StarCitizen.exe", "Z:\\games\\StarCitizen.exe", false}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(process_is_game(c.process), c.game) << c.what;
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

// Whether the probe's rule counts `pid` as the game. Other tests may run a game
// image side by side, so the tests judge their own children, never the whole list.
bool counted_as_game(pid_t pid) {
  auto processes = process_list();
  return processes && std::any_of(processes->begin(), processes->end(),
                                  [&](const ProcessEntry& p) { return p.pid == pid && process_is_game(p); });
}

// Real children read back from the real process list: each is judged by its own
// entry, since other tests may run a game image at the same time.
TEST(ScRunning, FindsTheGameAndNothingThatOnlyNamesIt) {
  test::TempDir dir;
  const fs::path named = copy_of_sleep(dir, "StarCitizen.exe");
  const fs::path shouting = copy_of_sleep(dir, "STARCITIZEN.EXE");
  // 15 characters of comm, as the kernel keeps them, that are not the image name.
  const fs::path near = copy_of_sleep(dir, "StarCitizen.ex");
  const fs::path spaced_dir = dir.path() / "Roberts Space Industries" / "Bin64";
  fs::create_directories(spaced_dir);
  fs::copy_file("/bin/sleep", spaced_dir / "StarCitizen.exe");
  const fs::path log = dir.path() / "StarCitizen.exe.log";
  std::ofstream(log) << "log\n";
  struct Case {
    const char* what;
    std::vector<std::string> argv;
    std::string name;  // of the image it runs in the end
    bool game;
  };
  const Case cases[] = {
      {"the image itself", {named.string(), "1000"}, "StarCitizen.exe", true},
      {"its name in capitals", {shouting.string(), "1000"}, "STARCITIZEN.EXE", true},
      {"under a folder with spaces",
       {(spaced_dir / "StarCitizen.exe").string(), "1000"},
       "StarCitizen.exe",
       true},
      // As Wine runs it: another comm, the Windows path as argv[0].
      {"a Windows path as argv[0]",
       {"bash", "-c",
        "exec -a 'C:\\Program Files\\Roberts Space Industries\\StarCitizen\\LIVE\\Bin64\\"
        "StarCitizen.exe' sleep 1000"},
       "sleep",
       true},
      {"a Proton path as argv[0]",
       {"bash", "-c", "exec -a 'Z:\\games\\StarCitizen\\StarCitizen.exe' sleep 1000"},
       "sleep",
       true},
      // The shell waits for its command (a second one follows), keeping its arguments.
      {"a Windows path as an argument",
       {"sh", "-c", "sleep 1000; :", "Z:\\games\\starcitizen.exe"},
       "sh",
       false},
      {"a file named after it", {"sh", "-c", "sleep 1000; :", "notes-about-StarCitizen.exe"}, "sh", false},
      {"the game's log followed", {"tail", "-f", log.string()}, "tail", false},
      {"a name cut short", {near.string(), "1000"}, "StarCitizen.ex", false},
  };
  for (const auto& c : cases) {
    test::ChildProcess child(c.argv);
    const auto entry = test::listed_as(child.pid(), c.name);
    ASSERT_TRUE(entry) << c.what;
    EXPECT_TRUE(entry->own_user) << c.what;
    EXPECT_EQ(process_is_game(*entry), c.game) << c.what << ": " << entry->name << " / " << entry->argv0;
    if (c.game) {
      EXPECT_TRUE(sc_running()) << c.what;
    }
  }
}

// Another user's game (on a shared machine) is not ours to listen for.
TEST(ScRunning, AnotherUsersGameIsNotTheGame) {
  if (::getuid() != 0) GTEST_SKIP() << "needs root to run a process as another user";
  test::TempDir dir;
  fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
  const fs::path image = copy_of_sleep(dir, "StarCitizen.exe");
  test::ChildProcess other({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "bash", "-c",
                            "exec -a 'Z:\\games\\StarCitizen\\StarCitizen.exe' \"$0\" 1000", image.string()});
  const auto entry = test::listed_as(other.pid(), "StarCitizen.exe");
  ASSERT_TRUE(entry);
  // The image and argv[0] are the game's: only the user differs.
  EXPECT_EQ(entry->name, "StarCitizen.exe");
  EXPECT_EQ(entry->argv0, "Z:\\games\\StarCitizen\\StarCitizen.exe");
  EXPECT_FALSE(entry->own_user);
  EXPECT_FALSE(process_is_game(*entry));
  EXPECT_FALSE(counted_as_game(other.pid()));
}

TEST(ScWatcherTask, ReportsARunningAndAStoppedGame) {
  test::TempDir dir;
  dir.set_as_tmpdir();
  const fs::path image = copy_of_sleep(dir, "StarCitizen.exe");
  auto sink = std::make_shared<RecordingSink>();
  std::atomic<pid_t> game_pid{0};
  Runtime runtime(2);
  runtime.spawn(sc_watcher_task(sink, ScWatch{20ms, [&] {
                                  const pid_t pid = game_pid.load();
                                  return pid != 0 && counted_as_game(pid);
                                }}));
  ASSERT_EQ(sink->wait_for(1).size(), 1u) << "no first emission";
  std::ostringstream log;
  log << std::ifstream(dir.path() / "oxel_debug.txt").rdbuf();
  EXPECT_NE(log.str().find("SC watcher task running\n"), std::string::npos) << log.str();

  test::ChildProcess game({image.string(), "1000"});
  game_pid = game.pid();
  EXPECT_TRUE(sink->wait_for_last(true, kBound)) << "the running game was not reported";
  game.stop(SIGTERM);
  EXPECT_TRUE(sink->wait_for_last(false, kBound)) << "the stopped game was not reported";
}

}  // namespace
}  // namespace oxel
