// Staged files: removed unless moved into place, by their owner or, when the
// process ends without unwinding, all at once.
#include "core/staged_file.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace oxel {
namespace {

namespace fs = std::filesystem;

// In a child process, as the program's end is: the staged files still open or
// closed but not moved go, one moved into place stays, and none can be made after.
TEST(StagedFile, RemovedAllAtOnceWhenTheProcessEnds) {
  test::TempDir dir;
  const fs::path open_path = dir.path() / "open";
  const fs::path closed_path = dir.path() / "closed";
  const fs::path kept_path = dir.path() / "kept";
  EXPECT_EXIT(
      {
        auto* open = new StagedFile();  // never destroyed, as under std::_Exit
        auto* closed = new StagedFile();
        auto* kept = new StagedFile();
        if (!open->create(dir.path() / "open-XXXXXX") || !closed->create(dir.path() / "closed-XXXXXX") ||
            !kept->create(dir.path() / "kept-XXXXXX") || !closed->close())
          std::_Exit(10);
        std::ofstream(open_path) << open->path();
        std::ofstream(closed_path) << closed->path();
        fs::rename(kept->path(), kept_path);
        kept->keep();
        remove_staged_files_at_exit();
        StagedFile late;
        std::_Exit(late.create(dir.path() / "late-XXXXXX") ? 11 : 0);
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_FALSE(fs::exists(test::read_file(open_path)));
  EXPECT_FALSE(fs::exists(test::read_file(closed_path)));
  EXPECT_TRUE(fs::exists(kept_path));
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(dir.path())) left.push_back(e.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"closed", "kept", "open"}));
}

}  // namespace
}  // namespace oxel
