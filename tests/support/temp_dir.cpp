/*
 * Makes uniquely named directories with mkdtemp under OXEL_TEST_TMP or /tmp and removes them on
 * destruction unless OXEL_TEST_KEEP is set, along with small file and text helpers.
 */
#include "support/temp_dir.h"

#include <fstream>
#include <iterator>
#include <sstream>

#include <cstdlib>
#include <stdexcept>
#include <vector>

namespace oxel::test {

TempDir::TempDir(const std::string& prefix) {
  const char* base = std::getenv("OXEL_TEST_TMP");
  std::string templ = std::string(base ? base : "/tmp") + "/" + prefix + "-XXXXXX";
  // mkdtemp replaces the six X characters in place, so the template is copied into a writable,
  // NUL-terminated buffer.
  std::vector<char> buf(templ.begin(), templ.end());
  buf.push_back('\0');
  if (!::mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed");
  path_ = buf.data();
}

TempDir::~TempDir() {
  if (std::getenv("OXEL_TEST_KEEP")) return;  // left for a post-mortem
  std::error_code ec;
  // Errors go into the error_code, so the destructor never throws.
  std::filesystem::remove_all(path_, ec);
}

void TempDir::set_as_tmpdir() const { ::setenv("TMPDIR", path_.c_str(), 1); }

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  // getline strips '\n' but keeps any '\r', and a final newline adds no empty last line.
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

}  // namespace oxel::test
