#include "core/debug_log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "support/temp_dir.h"

namespace oxel {
namespace {

namespace fs = std::filesystem;

class DebugLogTest : public ::testing::Test {
 protected:
  void SetUp() override { tmp_.set_as_tmpdir(); }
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
  EXPECT_EQ(contents(), "=== OXEL run() called ===\n\ntwo\nlines\n");
  struct stat st {};
  ASSERT_EQ(::stat(log_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  fs::remove(log_path());
  debug_log("again");
  EXPECT_EQ(contents(), "again\n");
}

TEST_F(DebugLogTest, RefusesToFollowAPlantedLink) {
  const auto target = tmp_.path() / "victim";
  { std::ofstream(target) << "keep"; }
  fs::create_symlink(target, log_path());
  debug_log("should not land");
  std::ifstream in(target);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text, "keep");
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
    EXPECT_EQ(line, std::string(100 + (c - 'a'), c));
  }
  EXPECT_EQ(count, kThreads * kLines);
}

}  // namespace
}  // namespace oxel
