#pragma once
#include <filesystem>
#include <string>
#include <vector>

namespace oxel::test {

// A fresh directory removed with everything in it at the end of the test.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "oxel-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  // Points TMPDIR here for the rest of the test process.
  void set_as_tmpdir() const;

 private:
  std::filesystem::path path_;
};

// The whole file's bytes; empty when it cannot be read.
std::string read_file(const std::filesystem::path& path);
// The text's lines, without their line ends.
std::vector<std::string> lines_of(const std::string& text);

}  // namespace oxel::test
