/*
 * Tests debug_log, which appends each message and a newline to oxel_debug.txt in the temporary
 * folder that SetUp points at a fresh TempDir. The tests check that the file is created private to
 * its owner and made again after deletion. They check that a symlink, another user's file or a
 * FIFO planted at that path is neither written to nor blocks the call. They also check that a
 * missing folder is ignored and that lines from concurrent threads stay whole.
 */
#include "core/debug_log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <sstream>
#include <thread>
#include <vector>

#include "support/temp_dir.h"

namespace oxel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class DebugLogTest : public ::testing::Test {
 protected:
  void SetUp() override { tmp_.set_as_tmpdir(); }
  // Reads the whole log into one string; when the file is absent the stream fails and the result
  // is empty.
  std::string contents() {
    std::ifstream in(log_path());
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  fs::path log_path() { return tmp_.path() / "oxel_debug.txt"; }
  test::TempDir tmp_;
};

TEST_F(DebugLogTest, AppendsLinesAndRecreatesDeletedFile) {
  debug_log("=== OXEL run() called ===");
  debug_log("");
  debug_log("two\nlines");
  // Each call adds exactly one newline, so the empty message becomes a blank line and an embedded
  // newline passes through unchanged.
  EXPECT_EQ(contents(), "=== OXEL run() called ===\n\ntwo\nlines\n");
  struct stat st {};
  ASSERT_EQ(::stat(log_path().c_str(), &st), 0);
  // Only the owner may read or write the log, whatever the umask.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  fs::remove(log_path());
  debug_log("again");
  EXPECT_EQ(contents(), "again\n");
}

// What another user of the shared temporary folder may have put at the log's
// path: the call neither blocks nor writes there.
TEST_F(DebugLogTest, LeavesWhatOthersPlantedAtItsPathAlone) {
  struct Case {
    const char* what;
    // Plants the thing; gives what reached it once the line was logged.
    std::function<std::function<std::string()>(const fs::path& path)> plant;
  };
  const auto victim = tmp_.path() / "victim";
  // Reading is deferred so the check sees what the file holds after debug_log ran.
  const auto text_of = [](fs::path file) { return [file] { return test::read_file(file); }; };
  const Case cases[] = {
      {"a link to a file of ours",
       [&](const fs::path& path) {
         std::ofstream(victim) << "keep";
         fs::create_symlink(victim, path);
         return text_of(victim);
       }},
      {"another user's file, writable by all",
       [&](const fs::path& path) {
         std::ofstream(path) << "keep";
         fs::permissions(path, fs::perms(0666));
         // Giving the file to uid 65534 needs root, which the attached message names when chown
         // fails.
         EXPECT_EQ(::chown(path.c_str(), 65534, 65534), 0) << "the tests run as root";
         return text_of(path);
       }},
      {"a FIFO that someone reads",
       [&](const fs::path& path) -> std::function<std::string()> {
         EXPECT_EQ(::mkfifo(path.c_str(), 0666), 0);
         // A non-blocking read end held open lets a writer's open succeed, so anything written
         // would show up in the returned reader.
         const int reader = ::open(path.c_str(), O_RDONLY | O_NONBLOCK);
         EXPECT_GE(reader, 0);
         return [reader] {
           char buffer[256];
           const ssize_t got = ::read(reader, buffer, sizeof buffer);
           ::close(reader);
           return got > 0 ? std::string(buffer, static_cast<std::size_t>(got)) : std::string("keep");
         };
       }},
      {"a FIFO nobody reads",
       [&](const fs::path& path) -> std::function<std::string()> {
         // With no reader, opening the FIFO for writing would block, which the timed wait below
         // catches.
         EXPECT_EQ(::mkfifo(path.c_str(), 0666), 0);
         return [] { return std::string("keep"); };
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(log_path());
    fs::remove(victim);
    const auto reached = c.plant(log_path());
    // Running on another thread turns a blocking open into a timeout failure instead of a hung
    // test.
    auto call = std::async(std::launch::async, [] { debug_log("not for them"); });
    if (call.wait_for(10s) != std::future_status::ready) {
      ADD_FAILURE() << "the call blocked";
      // A reader lets the blocked open through.
      const int reader = ::open(log_path().c_str(), O_RDONLY | O_NONBLOCK);
      call.wait();
      if (reader >= 0) ::close(reader);
    }
    EXPECT_EQ(reached(), "keep");
  }
  // The path freed again, the log is ours once more.
  fs::remove(log_path());
  debug_log("back");
  EXPECT_EQ(contents(), "back\n");
}

TEST_F(DebugLogTest, MissingTemporaryFolderIsSilent) {
  ::setenv("TMPDIR", (tmp_.path() / "gone").c_str(), 1);
  debug_log("lost");  // must neither throw nor crash
  EXPECT_FALSE(fs::exists(tmp_.path() / "gone"));
}

TEST_F(DebugLogTest, ConcurrentWritersNeverSplitALine) {
  constexpr int kThreads = 8, kLines = 200;
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([t] {
      const std::string line(100 + t, static_cast<char>('a' + t));
      for (int i = 0; i < kLines; ++i) debug_log(line);
    });
  }
  for (auto& w : writers) w.join();
  std::istringstream in(contents());
  std::string line;
  int count = 0;
  while (std::getline(in, line)) {
    ++count;
    ASSERT_FALSE(line.empty());
    const char c = line[0];
    // Thread t writes lines of 100 + t copies of 'a' + t, so thread 3 writes 103 'd's; any
    // interleaved or split line fails this match.
    EXPECT_EQ(line, std::string(100 + (c - 'a'), c));
  }
  // 8 threads times 200 lines gives 1600 lines, so none may be lost.
  EXPECT_EQ(count, kThreads * kLines);
}

}  // namespace
}  // namespace oxel
