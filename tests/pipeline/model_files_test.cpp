#include "pipeline/model_files.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>

#include "build_settings.h"
#include "support/loopback_server.h"
#include "support/temp_dir.h"

namespace oxel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::LoopbackServer;

class RecordingSink : public EventSink {
 public:
  explicit RecordingSink(bool fail = false) : fail_(fail) {}
  Result<void> emit(std::string_view event, nlohmann::json payload) override {
    events.push_back(std::string(event) + " " + payload.dump());
    if (fail_) return make_error("no listener");
    return {};
  }
  std::vector<std::string> events;

 private:
  bool fail_;
};

void write_file(const fs::path& path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A data folder of its own for each test, through XDG_DATA_HOME.
class ModelFiles : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::setenv("XDG_DATA_HOME", home_.path().c_str(), 1), 0);
    data_ = home_.path() / "com.oxel.desktop";
    models_ = data_ / "models";
  }
  void TearDown() override { ::unsetenv("XDG_DATA_HOME"); }

  fs::path model() const { return model_path(data_); }
  fs::path legacy() const { return legacy_model_path(data_); }
  // Everything in the models folder, so a leftover temporary file shows.
  std::vector<std::string> models_folder() const {
    std::vector<std::string> names;
    if (fs::exists(models_))
      for (const auto& entry : fs::directory_iterator(models_)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }
  Result<void> download(const std::string& url, std::chrono::milliseconds timeout = 10s) {
    ModelDownload options;
    options.url = url;
    options.timeout = timeout;
    return download_model(sink_, options);
  }

  test::TempDir home_;
  fs::path data_;
  fs::path models_;
  RecordingSink sink_;
};

TEST_F(ModelFiles, PathsBelowTheDataFolder) {
  EXPECT_EQ(model(), home_.path() / "com.oxel.desktop" / "models" / "ggml-small.bin");
  EXPECT_EQ(legacy(), home_.path() / "com.oxel.desktop" / "models" / "ggml-base.bin");
  EXPECT_EQ(ModelDownload().url, build::kModelUrl);
  EXPECT_TRUE(std::string_view(build::kModelUrl).ends_with("resolve/main/ggml-small.bin"));
  EXPECT_EQ(MODEL_DOWNLOAD_TIMEOUT, 300s);
}

TEST_F(ModelFiles, ReadyRemovesTheLegacyModelOnlyWhenTheModelIsMissing) {
  struct Case {
    bool model, legacy, ready, legacy_after;
  };
  const Case cases[] = {
      {false, false, false, false},
      {false, true, false, false},
      {true, false, true, false},
      {true, true, true, true},
  };
  for (const auto& c : cases) {
    fs::remove_all(models_);
    fs::create_directories(models_);
    if (c.model) write_file(model(), "m");
    if (c.legacy) write_file(legacy(), "l");
    auto ready = model_ready();
    ASSERT_TRUE(ready) << ready.message();
    EXPECT_EQ(*ready, c.ready);
    EXPECT_EQ(fs::exists(legacy()), c.legacy_after);
    EXPECT_EQ(fs::exists(model()), c.model);
  }
  // A link to the model counts when its target exists.
  fs::remove_all(models_);
  fs::create_directories(models_);
  fs::create_symlink(home_.path() / "elsewhere.bin", model());
  EXPECT_FALSE(*model_ready());
  write_file(home_.path() / "elsewhere.bin", "m");
  EXPECT_TRUE(*model_ready());
}

TEST_F(ModelFiles, DataFolderThatCannotBeResolved) {
  ::unsetenv("XDG_DATA_HOME");
  const std::optional<std::string> home =
      std::getenv("HOME") ? std::optional(std::getenv("HOME")) : std::nullopt;
  ::unsetenv("HOME");
  auto ready = model_ready();
  auto downloaded = download("http://127.0.0.1:1/ggml-small.bin");
  if (home) ::setenv("HOME", home->c_str(), 1);
  ASSERT_FALSE(ready);
  EXPECT_FALSE(ready.message().empty());
  ASSERT_FALSE(downloaded);
  EXPECT_EQ(downloaded.message(), ready.message());
  EXPECT_TRUE(sink_.events.empty());
}

TEST_F(ModelFiles, DownloadWritesTheModelAndReportsProgressTwice) {
  LoopbackServer srv;
  const std::string body(300 * 1024, 'w');
  srv.server().Get("/ggml-small.bin", [&](const httplib::Request& req, httplib::Response& res) {
    EXPECT_FALSE(req.has_header("Authorization"));
    res.set_content(body, "application/octet-stream");
  });
  fs::create_directories(models_);
  write_file(legacy(), "old");
  auto r = download(srv.url("/ggml-small.bin"));
  ASSERT_TRUE(r) << r.message();
  EXPECT_EQ(read_file(model()), body);
  EXPECT_EQ(sink_.events,
            (std::vector<std::string>{"model_progress [0,307200]", "model_progress [307200,307200]"}));
  EXPECT_EQ(models_folder(), std::vector<std::string>{"ggml-small.bin"});  // legacy gone, no temporary left
  EXPECT_EQ(fs::status(model()).permissions() & fs::perms::others_read, fs::perms::others_read);
}

TEST_F(ModelFiles, ProgressFollowsTheBodyReadWhateverTheAnnouncedLength) {
  LoopbackServer srv;
  srv.server().Get("/chunked", [](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/octet-stream", [](size_t offset, httplib::DataSink& sink) {
      if (offset >= 20) {
        sink.done();
        return true;
      }
      sink.write("0123456789", 10);
      return true;
    });
  });
  // The announced length is shorter than what the server sends: the client stops at it.
  srv.server().Get("/short", [](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(4, "application/octet-stream", [](size_t, size_t, httplib::DataSink& sink) {
      sink.write("0123456789", 10);
      return true;
    });
  });
  srv.server().Get("/empty", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("", "application/octet-stream");
  });
  struct Case {
    const char* path;
    std::vector<std::string> events;
    std::string file;
  };
  const Case cases[] = {
      {"/chunked", {"model_progress [0,0]", "model_progress [20,20]"}, "01234567890123456789"},
      {"/short", {"model_progress [0,4]", "model_progress [4,4]"}, "0123"},
      {"/empty", {"model_progress [0,0]", "model_progress [0,0]"}, ""},
  };
  for (const auto& c : cases) {
    sink_.events.clear();
    auto r = download(srv.url(c.path));
    ASSERT_TRUE(r) << c.path << ": " << r.message();
    EXPECT_EQ(sink_.events, c.events) << c.path;
    EXPECT_EQ(read_file(model()), c.file) << c.path;
    EXPECT_EQ(models_folder(), std::vector<std::string>{"ggml-small.bin"}) << c.path;
  }
}

TEST_F(ModelFiles, AFailedEventDoesNotFailTheDownload) {
  LoopbackServer srv;
  srv.server().Get("/m",
                   [](const httplib::Request&, httplib::Response& res) { res.set_content("abc", "x/y"); });
  RecordingSink failing(true);
  ModelDownload options;
  options.url = srv.url("/m");
  auto r = download_model(failing, options);
  ASSERT_TRUE(r) << r.message();
  EXPECT_EQ(failing.events.size(), 2u);
  EXPECT_EQ(read_file(model()), "abc");
}

// Whatever breaks, the models folder is as it was: no half model, no temporary
// file, and a model already there is kept.
TEST_F(ModelFiles, FailedDownloadsLeaveNothingBehind) {
  LoopbackServer srv;
  srv.server().Get("/missing", [](const httplib::Request&, httplib::Response& res) {
    res.status = 404;
    res.set_content("Not Found", "text/plain");
  });
  srv.server().Get("/cut", [](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(1 << 20, "application/octet-stream",
                             [](size_t offset, size_t, httplib::DataSink& sink) {
                               if (offset > 0) return false;  // the server goes away mid-body
                               sink.write(std::string(64 * 1024, 'c').data(), 64 * 1024);
                               return true;
                             });
  });
  srv.server().Get("/slow", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(1 << 20, "application/octet-stream",
                             [&](size_t offset, size_t, httplib::DataSink& sink) {
                               if (offset > 0) srv.hang();  // slower than the time limit
                               sink.write("s", 1);
                               return offset == 0;
                             });
  });
  test::RefusingPort refusing;
  struct Case {
    std::string url;
    std::chrono::milliseconds timeout;
    std::string message;
    std::vector<std::string> events;
  };
  const Case cases[] = {
      {srv.url("/missing"), 10s, "Download failed", {}},
      {refusing.url("/m"), 10s, "Download failed", {}},
      {"not a url", 10s, "Download failed", {}},
      {srv.url("/cut"), 10s, "Failed to read model bytes", {"model_progress [0,1048576]"}},
      {srv.url("/slow"), 500ms, "Failed to read model bytes", {"model_progress [0,1048576]"}},
  };
  for (const bool model_before : {false, true}) {
    for (const auto& c : cases) {
      fs::remove_all(models_);
      fs::create_directories(models_);
      if (model_before) write_file(model(), "previous model");
      sink_.events.clear();
      auto r = download(c.url, c.timeout);
      ASSERT_FALSE(r) << c.url;
      EXPECT_EQ(r.message(), c.message) << c.url;
      EXPECT_EQ(sink_.events, c.events) << c.url;
      if (model_before) {
        EXPECT_EQ(models_folder(), std::vector<std::string>{"ggml-small.bin"}) << c.url;
        EXPECT_EQ(read_file(model()), "previous model") << c.url;
      } else {
        EXPECT_TRUE(models_folder().empty()) << c.url;
      }
    }
  }
  srv.release();
}

// A download killed outright leaves its temporary file; the next download
// removes it once it is older than any download can last, and leaves a fresh one.
TEST_F(ModelFiles, StaleTemporaryFilesOfKilledDownloadsAreRemoved) {
  fs::create_directories(models_);
  const fs::path stale = models_ / "ggml-small.bin.part-AAAAAA";
  const fs::path fresh = models_ / "ggml-small.bin.part-BBBBBB";
  write_file(stale, "half a model");
  write_file(fresh, "another download in progress");
  write_file(models_ / "notes.txt", "kept");
  fs::last_write_time(stale, fs::file_time_type::clock::now() - 2h);
  test::RefusingPort refusing;
  ASSERT_FALSE(download(refusing.url("/m"), 10s));
  EXPECT_EQ(models_folder(), (std::vector<std::string>{"ggml-small.bin.part-BBBBBB", "notes.txt"}));
}

TEST_F(ModelFiles, FileSystemFailuresGiveTheirOwnText) {
  LoopbackServer srv;
  const std::string body(256 * 1024, 'f');
  srv.server().Get("/m", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(body, "application/octet-stream");
  });
  // A file where the data folder should be: the models folder cannot be made.
  write_file(data_, "not a folder");
  auto blocked = download(srv.url("/m"));
  ASSERT_FALSE(blocked);
  EXPECT_NE(blocked.message(), "Download failed");
  EXPECT_FALSE(blocked.message().empty());
  EXPECT_TRUE(sink_.events.empty());
  fs::remove(data_);

  // Writing stops half-way (a file size limit stands in for a full disk).
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit small = old;
  small.rlim_cur = 64 * 1024;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto full = download(srv.url("/m"));
  ::setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, old_handler);
  ASSERT_FALSE(full);
  EXPECT_EQ(full.message(), std::error_code(EFBIG, std::generic_category()).message());
  EXPECT_TRUE(models_folder().empty());
}

}  // namespace
}  // namespace oxel
