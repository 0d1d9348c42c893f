// Children of the program (platform run_process) get neither our descriptors nor the
// login token; children of the tests (support ChildProcess, run_command) never
// outlive the test process and never run unbounded.
#include "platform/processes.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/process.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace oxel {
namespace {

using namespace std::chrono_literals;
using Env = std::vector<std::string>;

TEST(ChildEnvironment, DropsOnlyTheLoginToken) {
  struct Case {
    const char* what;
    Env parent, child;
  };
  const Case cases[] = {
      {"nothing to drop", {"HOME=/root", "PATH=/bin"}, {"HOME=/root", "PATH=/bin"}},
      {"token dropped, order kept", {"A=1", "OXEL_TOKEN=secret", "B=2"}, {"A=1", "B=2"}},
      {"empty token dropped", {"OXEL_TOKEN=", "A=1"}, {"A=1"}},
      {"names that only start alike kept", {"OXEL_TOKENS=x", "OXEL_TOKE=y", "MY_OXEL_TOKEN=z"},
       {"OXEL_TOKENS=x", "OXEL_TOKE=y", "MY_OXEL_TOKEN=z"}},
      {"a value naming the token kept", {"NOTE=OXEL_TOKEN=secret"}, {"NOTE=OXEL_TOKEN=secret"}},
      {"every copy dropped", {"OXEL_TOKEN=a", "OXEL_TOKEN=b"}, {}},
      {"empty", {}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(child_environment(c.parent), c.child) << c.what;
}

using test::ScopedEnv;

TEST(RunProcess, ChildGetsNoDescriptorOfOursAndNoToken) {
  ScopedEnv token("OXEL_TOKEN", "secret-token");
  ScopedEnv kept("OXEL_PROCESS_TEST_KEPT", "kept");
  // Descriptors without close-on-exec, as a library might leave them: the lowest free
  // one (where the child's own next descriptor would land) and a high one.
  const int low = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(low, 0);
  const int high = ::dup2(low, 100);
  ASSERT_EQ(high, 100);

  auto result = run_process(
      {"sh", "-c", "ls /proc/self/fd | tr '\\n' ' '; echo; echo \"${OXEL_TOKEN-unset} $OXEL_PROCESS_TEST_KEPT\""});
  ::close(low);
  ::close(high);
  ASSERT_TRUE(result) << result.message();
  EXPECT_EQ(result->exit_status, 0);
  // 0-2 and the directory ls itself reads, which takes the lowest free number.
  EXPECT_EQ(result->output, "0 1 2 3 \nunset kept\n");
}

TEST(RunProcess, ParentWithoutStandardStreamsStillGivesThemToTheChild) {
  // As a program started with its standard input and output closed: the child's
  // streams then take the numbers 0 and 1 in the parent as well.
  const int saved_in = ::dup(0);
  const int saved_out = ::dup(1);
  ASSERT_GE(saved_in, 0);
  ASSERT_GE(saved_out, 0);
  ::close(0);
  ::close(1);
  auto result = run_process({"sh", "-c", "cat && echo ok"});
  ::dup2(saved_in, 0);
  ::dup2(saved_out, 1);
  ::close(saved_in);
  ::close(saved_out);
  ASSERT_TRUE(result) << result.message();
  EXPECT_EQ(result->exit_status, 0);
  EXPECT_EQ(result->output, "ok\n");
}

TEST(RunProcess, MissingProgramIsAnError) {
  EXPECT_FALSE(run_process({"oxel-no-such-program"}));
  EXPECT_FALSE(run_process({}));
}

// A process that is gone, or dead and only waiting to be reaped by its new parent.
bool gone(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  const auto paren = line.rfind(')');
  return paren == std::string::npos || line.substr(paren + 2, 1) == "Z";
}

std::optional<pid_t> read_pid(const std::filesystem::path& file) {
  std::ifstream in(file);
  pid_t pid = 0;
  if (in >> pid && pid > 0) return pid;
  return std::nullopt;
}

TEST(RunProcess, EnvironmentAdditionsReplaceOrAdd) {
  ScopedEnv token("OXEL_TOKEN", "secret-token");
  ScopedEnv replaced("OXEL_PROCESS_TEST_REPLACED", "old");
  ProcessOptions options;
  options.environment = {{"OXEL_PROCESS_TEST_REPLACED", "new"}, {"OXEL_PROCESS_TEST_ADDED", "added"}};
  auto result = run_process({"sh", "-c", "env | grep -c '^OXEL_PROCESS_TEST_REPLACED='; "
                                         "echo $OXEL_PROCESS_TEST_REPLACED $OXEL_PROCESS_TEST_ADDED ${OXEL_TOKEN-unset}"},
                            options);
  ASSERT_TRUE(result) << result.message();
  EXPECT_EQ(result->output, "1\nnew added unset\n");
  // Given on purpose, as a test gives it to the program it starts.
  options.environment = {{"OXEL_TOKEN", "given"}};
  auto given = run_process({"sh", "-c", "echo $OXEL_TOKEN"}, options);
  ASSERT_TRUE(given) << given.message();
  EXPECT_EQ(given->output, "given\n");
}

TEST(RunProcess, StreamsGoWhereTheyAreSent) {
  test::TempDir dir;
  const auto out_file = dir.path() / "out";
  const auto err_file = dir.path() / "err";
  struct Case {
    const char* what;
    OutputTo output, errors;
    std::string captured, in_out_file, in_err_file;
  };
  const Case cases[] = {
      {"output captured, errors dropped", OutputTo::kCapture, OutputTo::kNothing, "out\n", "", ""},
      {"both captured", OutputTo::kCapture, OutputTo::kCapture, "out\nerr\n", "", ""},
      {"errors only", OutputTo::kNothing, OutputTo::kCapture, "err\n", "", ""},
      {"both to files", OutputTo::kFile, OutputTo::kFile, "", "out\n", "err\n"},
      {"output to a file, errors captured", OutputTo::kFile, OutputTo::kCapture, "err\n", "out\n", ""},
  };
  for (const auto& c : cases) {
    std::ofstream(out_file) << "old";
    std::ofstream(err_file) << "old";
    ProcessOptions options;
    options.output = c.output;
    options.output_path = out_file.string();
    options.errors = c.errors;
    options.errors_path = err_file.string();
    auto result = run_process({"sh", "-c", "echo out; echo err >&2; exit 4"}, options);
    ASSERT_TRUE(result) << c.what << ": " << result.message();
    EXPECT_EQ(result->exit_status, 4) << c.what;
    EXPECT_EQ(result->output, c.captured) << c.what;
    const auto read = [](const std::filesystem::path& f) {
      std::ostringstream text;
      text << std::ifstream(f).rdbuf();
      return text.str();
    };
    EXPECT_EQ(read(out_file), c.output == OutputTo::kFile ? c.in_out_file : "old") << c.what;
    EXPECT_EQ(read(err_file), c.errors == OutputTo::kFile ? c.in_err_file : "old") << c.what;
  }
}

// A limit counts from the start, so on a starved machine it may come before the
// shell has written anything. `run` is given a limit that starts short and
// doubles until the shell's output is there; it returns whether it is.
void with_a_limit_long_enough_to_write(const std::function<bool(std::chrono::milliseconds)>& run) {
  for (auto limit = 300ms; limit <= 20s; limit *= 2)
    if (run(limit)) return;
}

TEST(RunProcess, TimeLimitKillsTheGroupAndKeepsTheOutput) {
  ProcessOptions options;
  options.own_process_group = true;
  Result<ProcessResult> result = make_error("not run");
  with_a_limit_long_enough_to_write([&](std::chrono::milliseconds limit) {
    options.time_limit = limit;
    const auto start = std::chrono::steady_clock::now();
    result = run_process({"sh", "-c", "sleep 1000 & echo $!; wait"}, options);
    EXPECT_LT(std::chrono::steady_clock::now() - start, limit + 30s);
    return !result || !result->output.empty();
  });
  ASSERT_TRUE(result) << result.message();
  EXPECT_TRUE(result->timed_out);
  EXPECT_EQ(result->exit_status, -1);
  std::istringstream in(result->output);
  pid_t sleeper = 0;
  ASSERT_TRUE(in >> sleeper) << result->output;
  EXPECT_TRUE(test::wait_until([&] { return gone(sleeper); }, 10s));

  options.time_limit = 30s;
  auto quick = run_process({"sh", "-c", "echo done"}, options);
  ASSERT_TRUE(quick) << quick.message();
  EXPECT_FALSE(quick->timed_out);
  EXPECT_EQ(quick->output, "done\n");
}

// Options of a started child whose output goes nowhere.
ProcessOptions quiet(bool own_group = false) {
  ProcessOptions options;
  options.output = OutputTo::kNothing;
  options.own_process_group = own_group;
  return options;
}

TEST(StartProcess, RunsOnItsOwnWithoutTheToken) {
  ScopedEnv token("OXEL_TOKEN", "secret-token");
  test::TempDir dir;
  const auto done = dir.path() / "done";
  // Written whole, then renamed, so that its appearance means it is complete.
  ASSERT_TRUE(start_process({"sh", "-c", "echo \"${OXEL_TOKEN-unset}\" > \"$0.part\" && mv \"$0.part\" \"$0\"",
                             done.string()},
                            quiet()));
  ASSERT_TRUE(test::wait_until([&] { return std::filesystem::exists(done); }));
  std::ifstream in(done);
  std::string line;
  std::getline(in, line);
  EXPECT_EQ(line, "unset");

  EXPECT_FALSE(start_process({"oxel-no-such-program"}, quiet()));
  EXPECT_FALSE(start_process({}, quiet()));
}


TEST(StartProcess, RefusesWhatItCannotDo) {
  auto missing = start_process({"oxel-no-such-program"}, quiet());
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.message().find("oxel-no-such-program"), std::string::npos) << missing.message();
  ProcessOptions capture;
  capture.output = OutputTo::kCapture;
  EXPECT_FALSE(start_process({"true"}, capture));
  EXPECT_FALSE(start_process({}, quiet()));
  test::TempDir dir;
  ProcessOptions unwritable = quiet();
  unwritable.output = OutputTo::kFile;
  unwritable.output_path = (dir.path() / "no" / "dir").string();
  EXPECT_FALSE(start_process({"true"}, unwritable));
}

TEST(StartProcess, StopReachesTheGroupAndADroppedChildIsReaped) {
  test::TempDir dir;
  const auto pid_file = dir.path() / "pid";
  auto shell = start_process({"sh", "-c", "sleep 1000 & echo $! > \"$0\"; wait", pid_file.string()},
                             quiet(true));
  ASSERT_TRUE(shell) << shell.message();
  std::optional<pid_t> sleeper;
  ASSERT_TRUE(test::wait_until([&] { return (sleeper = read_pid(pid_file)).has_value(); }));
  const auto gone_from_proc = [](pid_t pid) { return !std::filesystem::exists("/proc/" + std::to_string(pid)); };
  const int status = shell->stop(SIGTERM, 10s);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
  EXPECT_FALSE(shell->running());
  EXPECT_TRUE(test::wait_until([&] { return gone(*sleeper); }, 10s));

  pid_t dropped = -1;
  {
    auto quick = start_process({"true"}, quiet());
    ASSERT_TRUE(quick) << quick.message();
    dropped = quick->pid();
  }
  EXPECT_TRUE(test::wait_until([&] { return gone_from_proc(dropped); }, 10s)) << "left a zombie";
}

TEST(ProcessList, ListsEachProcessWithItsNameFirstArgumentAndUser) {
  test::TempDir dir;
  // Readable by another user, who runs the image too.
  std::filesystem::permissions(dir.path(), std::filesystem::perms::owner_all |
                                               std::filesystem::perms::others_read |
                                               std::filesystem::perms::others_exec);
  const auto image = dir.path() / "oxel-listed";
  std::filesystem::copy_file("/bin/sleep", image);
  test::ChildProcess child({"bash", "-c", "exec -a 'C:\\Games\\listed.exe' \"$0\" 1000", image.string()});
  std::size_t count = 0;
  const auto entry = test::listed_as(child.pid(), "oxel-listed", &count);
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->argv0, "C:\\Games\\listed.exe");
  EXPECT_TRUE(entry->own_user);
  EXPECT_GT(count, 1u) << "only one process listed";
  child.stop(SIGKILL);

  if (::getuid() != 0) GTEST_SKIP() << "needs root to run a process as another user";
  test::ChildProcess other(
      {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", image.string(), "1000"});
  const auto foreign = test::listed_as(other.pid(), "oxel-listed");
  ASSERT_TRUE(foreign);
  EXPECT_EQ(foreign->argv0, image.string());
  EXPECT_FALSE(foreign->own_user);
}

constexpr const char* kPidFileVar = "OXEL_PROCESS_TEST_PID_FILE";

// Run as a child by DaemonDiesWithTheKilledTestProcess: starts a daemon from a
// thread that ends at once, writes its pid, and waits to be killed. Registered only
// in that child, so the suite does not list it.
class DaemonHolder : public ::testing::Test {
 public:
  void TestBody() override {
    std::optional<test::ChildProcess> daemon;
    std::thread([&] { daemon.emplace(std::vector<std::string>{"sleep", "1000"}); }).join();
    const std::string pid_file = std::getenv(kPidFileVar);
    std::ofstream(pid_file + ".tmp") << daemon->pid() << "\n";
    std::filesystem::rename(pid_file + ".tmp", pid_file);
    // Killed long before this bound; should it pass, the daemon is stopped normally.
    test::wait_until([] { return false; }, 60s, 100ms);
  }
};

[[maybe_unused]] const bool kHolderRegistered =
    std::getenv(kPidFileVar) != nullptr &&
    (::testing::RegisterTest("DaemonHolder", "Holds", nullptr, nullptr, __FILE__, __LINE__,
                             []() -> ::testing::Test* { return new DaemonHolder; }),
     true);

TEST(ChildProcess, DaemonDiesWithTheKilledTestProcess) {
  test::TempDir dir;
  const auto pid_file = dir.path() / "daemon.pid";
  test::ChildProcess holder(
      {std::filesystem::read_symlink("/proc/self/exe").string(), "--gtest_filter=DaemonHolder.*"},
      {{kPidFileVar, pid_file.string()}});
  std::optional<pid_t> daemon;
  ASSERT_TRUE(test::wait_until([&] { return (daemon = read_pid(pid_file)).has_value() || !holder.running(); }, 30s));
  ASSERT_TRUE(daemon) << "the holder ended without starting its daemon";
  // Its starting thread has ended, and it still runs.
  EXPECT_FALSE(gone(*daemon)) << "the daemon died with the thread that started it";

  ::kill(holder.pid(), SIGKILL);  // as ctest's time limit does; the daemon has a group of its own
  EXPECT_TRUE(test::wait_until([&] { return gone(*daemon); }, 10s)) << "daemon " << *daemon << " outlived its test";
  if (!gone(*daemon)) ::kill(*daemon, SIGKILL);
}

TEST(ChildProcess, MissingProgramThrows) {
  EXPECT_THROW(test::ChildProcess({"oxel-no-such-program"}), std::runtime_error);
}

TEST(RunCommand, ReturnsStatusAndOutput) {
  std::string output;
  EXPECT_EQ(test::run_command({"sh", "-c", "echo out; echo err >&2; exit 3"}, &output), 3);
  EXPECT_EQ(output, "out\nerr\n");
  EXPECT_EQ(test::run_command({"oxel-no-such-program"}), -1);
}

TEST(RunCommand, KillsTheWholeGroupAtTheLimit) {
  std::string output;
  // The shell and its background child both hold the output pipe.
  with_a_limit_long_enough_to_write([&](std::chrono::milliseconds limit) {
    EXPECT_EQ(test::run_command({"sh", "-c", "sleep 1000 & echo $!; wait"}, &output, {}, limit), -1);
    return !output.empty();
  });
  std::istringstream in(output);
  pid_t sleeper = 0;
  ASSERT_TRUE(in >> sleeper) << output;
  EXPECT_TRUE(test::wait_until([&] { return gone(sleeper); }, 10s));
  if (!gone(sleeper)) ::kill(sleeper, SIGKILL);
}

}  // namespace
}  // namespace oxel
