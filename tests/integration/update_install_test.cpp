// The installed program, a copy in a folder of its own, finds a newer version on
// the stand-in feed, downloads it with progress, verifies it, puts it in its own
// place and restarts as the new version. Releases are signed with the minisign
// tool, as the README says.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>

#include "app/updates.h"
#include "support/process.h"
#include "support/standin.h"
#include "support/temp_dir.h"
#include "support/update_signing.h"

namespace oxel {
namespace {

using test::read_file;

namespace fs = std::filesystem;

class UpdateInstallEndToEnd : public testing::Test {
 protected:
  void SetUp() override {
    program_ = install_dir_.path() / "oxel";
    fs::copy_file(OXEL_UPDATE_TARGET_0_3_31, program_);
    package_ = read_file(OXEL_UPDATE_TARGET_0_4_0);
    std::ofstream(package_file_, std::ios::binary) << package_;
  }

  void publish(const std::string& signature, const std::string& version = "0.4.0") {
    const nlohmann::json manifest = {
        {"version", version},
        {"notes", "Nouvelle version"},
        {"pub_date", "2026-12-16T00:00:00Z"},
        {"platforms",
         {{"linux-x86_64", {{"url", standin_.base_url() + "/downloads/oxel.bin"}, {"signature", signature}}}}}};
    std::ofstream(feed_dir_.path() / "latest.json") << manifest.dump();
  }

  // Runs the installed program; its output, each line a vector entry.
  std::vector<std::string> run_program(int* status, const std::map<std::string, std::string>& env = {}) {
    std::string output;
    *status = test::run_command(
        {program_.string(), standin_.base_url() + "/downloads/latest.json", key_.public_key()}, &output, env);
    std::vector<std::string> lines;
    std::istringstream in(output);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  test::TempDir feed_dir_{"oxel-update-feed"};
  test::TempDir install_dir_{"oxel-update-install"};
  fs::path package_file_ = feed_dir_.path() / "oxel.bin";
  test::Standin standin_{{"--update-manifest", (feed_dir_.path() / "latest.json").string(), "--update-package",
                          package_file_.string()}};
  test::MinisignKey key_;
  fs::path program_;
  std::string package_;
};

TEST_F(UpdateInstallEndToEnd, InstallsAndRestartsInTheNewVersion) {
  publish(key_.sign(package_, "0.4.0"));
  int status = -1;
  const auto lines = run_program(&status);
  EXPECT_EQ(status, 0);
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines.front(), "version 0.3.31");
  // One progress event per chunk, rising to 100, then the new version runs,
  // finds itself current and ends.
  std::vector<int> percents;
  std::size_t i = 1;
  for (; i < lines.size() && lines[i].rfind("update_progress ", 0) == 0; ++i)
    percents.push_back(std::stoi(lines[i].substr(16)));
  ASSERT_GE(percents.size(), 2u);
  EXPECT_TRUE(std::is_sorted(percents.begin(), percents.end()));
  EXPECT_EQ(percents.back(), 100);
  EXPECT_EQ(std::vector<std::string>(lines.begin() + static_cast<long>(i), lines.end()),
            (std::vector<std::string>{"version 0.4.0", "no update"}));
  EXPECT_EQ(read_file(program_), package_);
  EXPECT_EQ(std::distance(fs::directory_iterator(install_dir_.path()), fs::directory_iterator()), 1);
}

// What the old program held open (a listening socket, the files and sockets of its
// own) does not pass to the new one.
TEST_F(UpdateInstallEndToEnd, TheNewVersionGetsNoDescriptorOfTheOld) {
  publish(key_.sign(package_, "0.4.0"));
  int status = -1;
  auto lines = run_program(&status, {{"OXEL_TARGET_DESCRIPTORS", "1"}});
  EXPECT_EQ(status, 0);
  std::erase_if(lines, [](const std::string& line) { return line.starts_with("update_progress "); });
  EXPECT_EQ(lines, (std::vector<std::string>{"version 0.3.31", "descriptors", "version 0.4.0", "descriptors",
                                             "no update"}));
  EXPECT_EQ(read_file(program_), package_);
}

// A package that does not match its signature (made with another key, or the
// package altered on the feed): the installation fails with the updater's text,
// the installed program stays byte for byte what it was, and the program runs
// on, a second attempt failing the same way.
TEST_F(UpdateInstallEndToEnd, BadSignatureLeavesTheOldProgram) {
  const std::string old_program = read_file(program_);
  struct Case {
    const char* what;
    bool other_key;
  };
  for (const Case c : {Case{"another key", true}, Case{"package altered", false}}) {
    SCOPED_TRACE(c.what);
    test::TestUpdateKey stranger;
    const auto key_id = decode_public_key(key_.public_key()).value().key_id;
    // Same id, another key: only the check itself refuses it.
    stranger.set_key_id(std::string(key_id.begin(), key_id.end()));
    if (c.other_key) {
      publish(stranger.sign(package_, "0.4.0"));
    } else {
      publish(key_.sign(package_, "0.4.0"));
      std::string altered = package_;
      altered[altered.size() / 2] ^= 0x01;
      std::ofstream(package_file_, std::ios::binary | std::ios::trunc) << altered;
    }
    int status = -1;
    const auto lines = run_program(&status);
    EXPECT_EQ(status, 1);
    std::vector<std::string> outcome;
    for (const auto& line : lines)
      if (!line.starts_with("update_progress ")) outcome.push_back(line);
    EXPECT_EQ(outcome, (std::vector<std::string>{"version 0.3.31",
                                                 "error The update package does not match its signature",
                                                 "again The update package does not match its signature",
                                                 "version 0.3.31"}));
    EXPECT_EQ(read_file(program_), old_program);
    EXPECT_EQ(std::distance(fs::directory_iterator(install_dir_.path()), fs::directory_iterator()), 1);
    std::ofstream(package_file_, std::ios::binary | std::ios::trunc) << package_;
  }
}

// A feed offering a version far ahead with the package of an older release, as
// signed for that release: the installed program refuses it without fetching
// it, stays what it was and runs on, a second attempt refused the same way.
TEST_F(UpdateInstallEndToEnd, AnOlderReleaseOfferedAsNewerIsRefused) {
  fs::copy_file(OXEL_UPDATE_TARGET_0_4_0, program_, fs::copy_options::overwrite_existing);
  const std::string installed = read_file(program_);
  const std::string older = read_file(OXEL_UPDATE_TARGET_0_3_31);
  std::ofstream(package_file_, std::ios::binary | std::ios::trunc) << older;
  publish(key_.sign(older, "0.3.31"), "9.9.9");
  int status = -1;
  const auto lines = run_program(&status);
  EXPECT_EQ(status, 1);
  const std::string refusal = "The update package is signed as version 0.3.31, not as the offered 9.9.9";
  EXPECT_EQ(lines, (std::vector<std::string>{"version 0.4.0", "error " + refusal, "again " + refusal,
                                              "version 0.4.0"}));
  EXPECT_EQ(read_file(program_), installed);
  EXPECT_EQ(std::distance(fs::directory_iterator(install_dir_.path()), fs::directory_iterator()), 1);
  for (const auto& request : standin_.requests()) EXPECT_NE(request["path"], "/downloads/oxel.bin");
}

}  // namespace
}  // namespace oxel
