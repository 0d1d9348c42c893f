/*
 * Checks where the model file lives and how download_model fetches it. model_path and
 * legacy_model_path sit under a data folder found through XDG_DATA_HOME, and model_ready reports
 * whether the model is there. download_model streams a URL into a temporary file in the models
 * folder, sending model_progress events to an EventSink before and after the body. The download
 * tests serve bodies from a LoopbackServer and record events with RecordingSink. They then judge
 * success, failures, size bounds, stalls and leftover files by what ends up on disk and what was
 * emitted.
 */
#include "pipeline/model_files.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <thread>

#include "build_settings.h"
#include "support/loopback_server.h"
#include "support/temp_dir.h"

namespace oxel {
namespace {

using test::read_file;

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::LoopbackServer;

// Records each event as its name, a space and the payload's JSON. With fail set, it still records
// the event but then returns an error, so a test can show that a failing sink does not stop a
// download.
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
  // Opens in binary mode and truncates, so a test can overwrite an earlier file with new bytes.
  std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// The smallest file the model check takes as whole: a header with neither mel
// filters nor vocabulary, and one f32 tensor of `weights` values.
std::string model_bytes(int32_t weights) {
  std::string out;
  auto put = [&](int32_t v) { out.append(reinterpret_cast<const char*>(&v), sizeof v); };
  put(0x67676d6c);                       // "ggml"
  for (int i = 0; i < 11; ++i) put(1);   // hyper-parameters
  for (int i = 0; i < 3; ++i) put(0);    // mel filters n_mel, n_fft; vocabulary size
  put(1), put(1), put(0), put(weights);  // dimensions, name length, f32, elements
  out += 'w';
  // One name byte, then `weights` floats whose bytes are all 0x01. model_bytes(8) is 19 four-byte
  // integers (76 bytes), plus 1 name byte and 32 bytes of floats, 109 bytes in all.
  out.append(static_cast<size_t>(weights) * sizeof(float), '\x01');
  return out;
}

// Formats a model_progress event the way RecordingSink stores it: the bytes read so far, then the
// total, which is 0 when the server announces no length.
std::string progress(size_t downloaded, size_t total) {
  return "model_progress [" + std::to_string(downloaded) + "," + std::to_string(total) + "]";
}

// A data folder of its own for each test, through XDG_DATA_HOME.
class ModelFiles : public testing::Test {
 protected:
  // model_ready and download_model take no folder, so pointing XDG_DATA_HOME at a fresh temporary
  // folder moves them there. data_ mirrors the com.oxel.desktop folder they use below it.
  void SetUp() override {
    ASSERT_EQ(::setenv("XDG_DATA_HOME", home_.path().c_str(), 1), 0);
    data_ = home_.path() / "com.oxel.desktop";
    models_ = data_ / "models";
  }
  // The variable is unset rather than restored, so tests run after this suite see no
  // XDG_DATA_HOME.
  void TearDown() override { ::unsetenv("XDG_DATA_HOME"); }

  fs::path model() const { return model_path(data_); }
  fs::path legacy() const { return legacy_model_path(data_); }
  // Everything in the models folder, so a leftover temporary file shows.
  std::vector<std::string> models_folder() const {
    std::vector<std::string> names;
    if (fs::exists(models_))
      for (const auto& entry : fs::directory_iterator(models_)) names.push_back(entry.path().filename());
    // Sorted, so comparisons with expected lists do not depend on directory order.
    std::sort(names.begin(), names.end());
    return names;
  }
  // Runs download_model with its default size bound. The tests below show that timeout limits the
  // wait for the response head, while stall_window limits how long the body may go without new
  // bytes.
  Result<void> download(const std::string& url, std::chrono::milliseconds timeout = 10s,
                        std::chrono::milliseconds stall_window = kModelStallWindow) {
    ModelDownload options;
    options.url = url;
    options.timeout = timeout;
    options.stall_window = stall_window;
    return download_model(sink_, options);
  }

  test::TempDir home_;
  fs::path data_;
  fs::path models_;
  RecordingSink sink_;
};

// The file names sit under data/models. The default URL comes from build settings and ends with
// the same file name. The default limits are a 300 s head timeout and a 30 s stall window, with
// kModelMinRate at 1024.
TEST_F(ModelFiles, PathsBelowTheDataFolder) {
  EXPECT_EQ(model(), home_.path() / "com.oxel.desktop" / "models" / "ggml-small.bin");
  EXPECT_EQ(legacy(), home_.path() / "com.oxel.desktop" / "models" / "ggml-base.bin");
  EXPECT_EQ(ModelDownload().url, build::kModelUrl);
  EXPECT_TRUE(std::string_view(build::kModelUrl).ends_with("resolve/main/ggml-small.bin"));
  EXPECT_EQ(MODEL_DOWNLOAD_TIMEOUT, 300s);
  EXPECT_EQ(ModelDownload().timeout, MODEL_DOWNLOAD_TIMEOUT);
  EXPECT_EQ(ModelDownload().stall_window, 30s);
  EXPECT_EQ(kModelMinRate, 1024u);
}

// model_ready is true exactly when the current model exists. It deletes a legacy model only when
// the current one is missing, and never touches the current one. The folder is rebuilt for each
// case so no case sees another's files.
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

// With neither XDG_DATA_HOME nor HOME set, no data folder can be found. Both calls then fail with
// the same message before any event. HOME is restored before the assertions, so a failing ASSERT
// cannot leave it unset for later tests.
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

// A real model from the build, over 1 MB, is served with a known length. Exactly two events come,
// at 0 and at the full size, and the request carries no Authorization header. The legacy model is
// removed once the new one is in place, and the installed file is readable by others.
TEST_F(ModelFiles, DownloadWritesTheModelAndReportsProgressTwice) {
  LoopbackServer srv;
  const std::string body = read_file(OXEL_TINY_MODEL);  // a model the engine loads
  ASSERT_GT(body.size(), 1000000u);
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
            (std::vector<std::string>{progress(0, body.size()), progress(body.size(), body.size())}));
  EXPECT_EQ(models_folder(), std::vector<std::string>{"ggml-small.bin"});  // legacy gone, no temporary left
  EXPECT_EQ(fs::status(model()).permissions() & fs::perms::others_read, fs::perms::others_read);
}

// Progress counts the bytes actually read. A chunked body announces a total of 0. A body sent past
// its announced length is cut at that length, so either way the installed file equals body.
TEST_F(ModelFiles, ProgressFollowsTheBodyReadWhateverTheAnnouncedLength) {
  LoopbackServer srv;
  const std::string body = model_bytes(8);
  srv.server().Get("/chunked", [&](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/octet-stream", [&](size_t offset, httplib::DataSink& sink) {
      if (offset >= body.size()) {
        sink.done();
        return true;
      }
      // Ten bytes per call, so the 109-byte body arrives as eleven chunks.
      sink.write(body.data() + offset, std::min<size_t>(10, body.size() - offset));
      return true;
    });
  });
  // The announced length is shorter than what the server sends: the client stops at it.
  srv.server().Get("/short", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(body.size(), "application/octet-stream",
                             [&](size_t, size_t, httplib::DataSink& sink) {
                               // Writes more than the announced body.size() in one go; the extra
                               // bytes must not reach the file.
                               const std::string more = body + "trailing bytes";
                               sink.write(more.data(), more.size());
                               return true;
                             });
  });
  struct Case {
    const char* path;
    std::vector<std::string> events;
  };
  const Case cases[] = {
      {"/chunked", {progress(0, 0), progress(body.size(), body.size())}},
      {"/short", {progress(0, body.size()), progress(body.size(), body.size())}},
  };
  for (const auto& c : cases) {
    sink_.events.clear();
    auto r = download(srv.url(c.path));
    ASSERT_TRUE(r) << c.path << ": " << r.message();
    EXPECT_EQ(sink_.events, c.events) << c.path;
    EXPECT_EQ(read_file(model()), body) << c.path;
    EXPECT_EQ(models_folder(), std::vector<std::string>{"ggml-small.bin"}) << c.path;
  }
}

// The failing sink still receives both events, and the 81-byte model (model_bytes(1)) is installed
// regardless.
TEST_F(ModelFiles, AFailedEventDoesNotFailTheDownload) {
  LoopbackServer srv;
  const std::string body = model_bytes(1);
  srv.server().Get("/m",
                   [&](const httplib::Request&, httplib::Response& res) { res.set_content(body, "x/y"); });
  RecordingSink failing(true);
  ModelDownload options;
  options.url = srv.url("/m");
  auto r = download_model(failing, options);
  ASSERT_TRUE(r) << r.message();
  EXPECT_EQ(failing.events.size(), 2u);
  EXPECT_EQ(read_file(model()), body);
}

// Whatever breaks, the models folder is as it was: no half model, no temporary
// file, and a model already there is kept.
TEST_F(ModelFiles, FailedDownloadsLeaveNothingBehind) {
  LoopbackServer srv;
  srv.server().Get("/missing", [](const httplib::Request&, httplib::Response& res) {
    res.status = 404;
    res.set_content("Not Found", "text/plain");
  });
  // Announces 1 MiB, sends one 64 KiB piece, then ends the connection on the next call.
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
  // Nothing is sent before the wait, so only the 300 ms head timeout of its case can end this
  // request.
  srv.server().Get("/no-head", [&](const httplib::Request&, httplib::Response& res) {
    srv.hang();
    res.set_content("late", "text/plain");
  });
  // Answers in 2xx that are no model: a portal's sign-in page, a model cut short
  // by a body without a length, nothing at all.
  const std::string portal = "<!DOCTYPE html><html><body>Sign in to the Wi-Fi</body></html>";
  srv.server().Get("/portal", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(portal, "text/html");
  });
  const std::string whole = model_bytes(64);
  // Sends half a model with no length, then ends cleanly; nothing but the model check can tell it
  // is short.
  srv.server().Get("/truncated", [&](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/octet-stream", [&](size_t offset, httplib::DataSink& sink) {
      if (offset == 0)
        sink.write(whole.data(), whole.size() / 2);
      else
        sink.done();
      return true;
    });
  });
  // A 2xx answer with no bytes at all.
  srv.server().Get("/empty", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("", "application/octet-stream");
  });
  test::RefusingPort refusing;
  struct Case {
    std::string url;
    std::chrono::milliseconds timeout;
    std::chrono::milliseconds stall_window;
    std::string message;
    std::vector<std::string> events;
  };
  // Failures before the response head give "Download failed" and no event. Failures after it give
  // "Failed to read model bytes" after the first event, whose total is the announced length or 0.
  const Case cases[] = {
      {srv.url("/missing"), 10s, 30s, "Download failed", {}},
      {refusing.url("/m"), 10s, 30s, "Download failed", {}},
      {"not a url", 10s, 30s, "Download failed", {}},
      {srv.url("/no-head"), 300ms, 30s, "Download failed", {}},
      {srv.url("/cut"), 10s, 30s, "Failed to read model bytes", {"model_progress [0,1048576]"}},
      {srv.url("/slow"), 10s, 300ms, "Failed to read model bytes", {"model_progress [0,1048576]"}},
      {srv.url("/portal"), 10s, 30s, "Failed to read model bytes", {progress(0, portal.size())}},
      {srv.url("/truncated"), 10s, 30s, "Failed to read model bytes", {progress(0, 0)}},
      {srv.url("/empty"), 10s, 30s, "Failed to read model bytes", {progress(0, 0)}},
  };
  // Every case runs over an empty folder and again over a previous model. The previous model must
  // survive byte for byte; with no previous model, model_ready must stay false.
  for (const bool model_before : {false, true}) {
    for (const auto& c : cases) {
      fs::remove_all(models_);
      fs::create_directories(models_);
      if (model_before) write_file(model(), "previous model");
      sink_.events.clear();
      auto r = download(c.url, c.timeout, c.stall_window);
      ASSERT_FALSE(r) << c.url;
      EXPECT_EQ(r.message(), c.message) << c.url;
      EXPECT_EQ(sink_.events, c.events) << c.url;
      if (model_before) {
        EXPECT_EQ(models_folder(), std::vector<std::string>{"ggml-small.bin"}) << c.url;
        EXPECT_EQ(read_file(model()), "previous model") << c.url;
      } else {
        EXPECT_TRUE(models_folder().empty()) << c.url;
        EXPECT_FALSE(*model_ready()) << c.url;
      }
    }
  }
  srv.release();
}

// A host that sends without end, or announces more than the bound, stops at the
// bound with its own text and leaves nothing behind; a model of the bound's size
// still installs. The bound is made small here: nothing near the real one is written.
TEST_F(ModelFiles, BodiesOverTheBoundStopThereAndLeaveNothing) {
  // The bound is 1 MiB here, so the error prints it as "1 MiB". A bound of whole.size() - 1 prints
  // in bytes instead.
  constexpr std::uint64_t kBound = 1 << 20;
  LoopbackServer srv;
  // Bytes written by the two endless handlers, reset before each case. It is checked afterwards to
  // prove the client stopped near its bound.
  std::atomic<std::uint64_t> served{0};
  srv.server().Get("/endless", [&](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/octet-stream", [&](size_t, httplib::DataSink& sink) {
      const std::string piece(64 * 1024, 'e');
      if (!sink.write(piece.data(), piece.size())) return false;
      served += piece.size();
      return served < 64 * kBound;  // a bound of the test's own, in case the client never stops
    });
  });
  srv.server().Get("/announced", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(1ull << 40, "application/octet-stream",
                             [&](size_t, size_t, httplib::DataSink& sink) {
                               const std::string piece(64 * 1024, 'a');
                               if (!sink.write(piece.data(), piece.size())) return false;
                               served += piece.size();
                               return served < 64 * kBound;
                             });
  });
  const std::string whole = model_bytes(64);
  srv.server().Get("/model", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(whole, "application/octet-stream");
  });
  struct Case {
    std::string path;
    std::uint64_t bound;
    std::string message;  // empty: installed
    std::vector<std::string> events;
  };
  // /endless has no length, so the client reads up to the bound after the starting event with
  // total 0. /announced claims 1 TiB and is refused from the head with no event. A model one byte
  // over the bound is refused the same way, and one exactly at the bound installs.
  const Case cases[] = {
      {"/endless", kBound, "Model file larger than 1 MiB", {progress(0, 0)}},
      {"/announced", kBound, "Model file larger than 1 MiB", {}},
      {"/model", whole.size() - 1, "Model file larger than " + std::to_string(whole.size() - 1) + " bytes", {}},
      {"/model", whole.size(), "", {progress(0, whole.size()), progress(whole.size(), whole.size())}},
  };
  for (const bool model_before : {false, true}) {
    for (const auto& c : cases) {
      const std::string name = c.path + " bound " + std::to_string(c.bound) + (model_before ? " over a model" : "");
      fs::remove_all(models_);
      fs::create_directories(models_);
      if (model_before) write_file(model(), "previous model");
      sink_.events.clear();
      served = 0;
      ModelDownload options;
      options.url = srv.url(c.path);
      options.timeout = 10s;
      options.max_bytes = c.bound;
      auto r = download_model(sink_, options);
      EXPECT_EQ(sink_.events, c.events) << name;
      if (c.message.empty()) {
        ASSERT_TRUE(r) << name << ": " << r.message();
        EXPECT_EQ(read_file(model()), whole) << name;
        continue;
      }
      ASSERT_FALSE(r) << name;
      EXPECT_EQ(r.message(), c.message) << name;
      // The limit is 32 bounds, half the 64 at which the handlers stop by themselves, so a client
      // that ignored its bound fails here.
      EXPECT_LT(served.load(), 32 * kBound) << name << ": the download went on past its bound";
      if (model_before) {
        EXPECT_EQ(models_folder(), std::vector<std::string>{"ggml-small.bin"}) << name;
        EXPECT_EQ(read_file(model()), "previous model") << name;
      } else {
        EXPECT_TRUE(models_folder().empty()) << name;
      }
    }
  }
  // The program's own bound leaves the real model (about 466 MiB) room twice over.
  EXPECT_GE(ModelDownload().max_bytes, 2 * (466ull << 20));
}

// Over a slow link the body may take far longer than the head's limit, as long as it keeps coming.
TEST_F(ModelFiles, ASlowButSteadyBodyOutlastsTheHeadLimit) {
  LoopbackServer srv;
  // 20077 bytes in 512-byte pieces every 25 ms: 40 pieces, about a second in all, well past the
  // 300 ms head limit. Each piece arrives within the 400 ms stall window, so the download
  // succeeds.
  const std::string body = model_bytes(5000);  // 20 kB
  srv.server().Get("/m", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(
        body.size(), "application/octet-stream", [&](size_t offset, size_t, httplib::DataSink& sink) {
          if (offset > 0) std::this_thread::sleep_for(25ms);  // the pace of the link
          return sink.write(body.data() + offset, std::min<size_t>(512, body.size() - offset));
        });
  });
  const auto started = std::chrono::steady_clock::now();
  auto r = download(srv.url("/m"), 300ms, 400ms);
  ASSERT_TRUE(r) << r.message() << " (" << r.error().cause << ")";
  EXPECT_GT(std::chrono::steady_clock::now() - started, 300ms);
  EXPECT_EQ(read_file(model()), body);
  EXPECT_EQ(sink_.events,
            (std::vector<std::string>{progress(0, body.size()), progress(body.size(), body.size())}));
}

// A download killed outright leaves its temporary file; the next download
// removes it once it is older than any download can last, and leaves a fresh one.
TEST_F(ModelFiles, StaleTemporaryFilesOfKilledDownloadsAreRemoved) {
  // The stale temporary file is dated two hours back, while the fresh one and an unrelated file
  // must stay. The download then fails to connect, which shows the clean-up runs before the
  // connection.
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

// A regular file where the data folder should be makes creating the models folder fail. The result
// is a file-system message distinct from "Download failed", given before any event.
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
