// Faults of the machine around the program: the microphone or the sound server
// going away while the loop listens, a model file cut short on disk, and a data
// folder that refuses every write. Each time the program keeps running, tells
// the pilot, loses nothing, and hears the next utterance once it can.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <optional>

#include "app/commands.h"
#include "pipeline/capture.h"
#include "pipeline/copilot.h"
#include "pipeline/keybindings.h"
#include "pipeline/market_data.h"
#include "pipeline/model_files.h"
#include "pipeline/speech_engine.h"
#include "support/desktop_harness.h"
#include "support/loopback_server.h"
#include "support/pulse_daemon.h"
#include "support/scoped_env.h"
#include "support/standin.h"
#include "support/temp_dir.h"

namespace oxel {
namespace {

using test::read_file;

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using json = nlohmann::json;

// ---- The microphone and the sound server ----

struct Event {
  std::string name;  // the oxel_log kind, or the event's own name
  std::string text;
  Clock::time_point at;
};

struct EventLog : EventSink, TrayControl {
  Result<void> emit(std::string_view event, json payload) override {
    std::lock_guard lock(mutex_);
    if (event == "oxel_log")
      events_.push_back({payload["kind"], payload["text"], Clock::now()});
    else
      events_.push_back({std::string(event),
                         payload.is_string() ? payload.get<std::string>() : payload.dump(), Clock::now()});
    cv_.notify_all();
    return {};
  }
  bool set_tooltip(std::string_view, std::string_view text) override {
    std::lock_guard lock(mutex_);
    tooltip_ = text;
    return true;
  }

  std::vector<Event> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::string tooltip() {
    std::lock_guard lock(mutex_);
    return tooltip_;
  }
  // Waits until `count` events named `name` came after the first `from` events.
  bool wait_for(const std::string& name, std::size_t count, std::size_t from, std::chrono::seconds bound) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, bound, [&] {
      std::size_t seen = 0;
      for (std::size_t i = from; i < events_.size(); ++i) seen += events_[i].name == name;
      return seen >= count;
    });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Event> events_;
  std::string tooltip_;
};

struct CountingKeys final : KeyInjector {
  Result<void> send(const std::vector<InputRecord>&) override {
    ++batches;
    return {};
  }
  std::atomic<int> batches{0};
};

struct DeviceFault {
  const char* name;
  std::function<bool(test::PulseDaemon&)> cause;
  std::function<bool(test::PulseDaemon&)> mend;
};

void PrintTo(const DeviceFault& f, std::ostream* os) { *os << f.name; }

const DeviceFault kDeviceFaults[] = {
    {"MicrophoneRemovedAndAddedBack", [](test::PulseDaemon& d) { return d.unload_microphone(); },
     [](test::PulseDaemon& d) { return d.load_microphone(); }},
    {"SoundServerRestarted",
     [](test::PulseDaemon& d) {
       d.kill();
       return true;
     },
     [](test::PulseDaemon& d) {
       d.restart();
       return true;
     }},
};

// The loop with its real parts: the daemon's microphone, whisper.cpp with the
// generated model, the stand-in backend; keys are only counted.
class DeviceFaults : public ::testing::TestWithParam<DeviceFault> {
 protected:
  void SetUp() override {
    CopilotServices services;
    services.load_model = [](AppState& s) { return load_speech_model(s, OXEL_TINY_MODEL); };
    const UexService uex{standin_.uex_base_url(), standin_.uex_site_url()};
    services.query_uex = [uex](const std::string& text) { return query_uex(text, uex); };
    services.keys = keys_;
    app_ = std::make_shared<CopilotApp>(CopilotApp{runtime_, log_, &log_, std::move(services)});
    auto s = lock_state(state_);
    s->api_token = test::Standin::kToken;
    s->server_url = standin_.server_url();
    s->keybindings = parse_keybindings(DEFAULT_KEYBINDINGS);
  }
  void TearDown() override {
    if (app_) {
      stop_listening(app_, state_);
      EXPECT_TRUE(wait_for_listening_loops(*app_, 30s)) << "the loop did not end";
    }
  }
  bool recording() {
    return test::wait_until([&] { return daemon_.has_record_stream(); }, 20s);
  }
  std::vector<std::string> client_log_texts(const std::string& event) {
    std::vector<std::string> out;
    for (const auto& r : standin_.client_logs())
      if (r.value("event", "") == event) out.push_back(r.value("text", ""));
    return out;
  }
  bool commands_sent() {
    for (const auto& r : standin_.requests())
      if (r.value("path", "") == "/api/command") return true;
    return false;
  }

  test::PulseDaemon daemon_;
  test::Standin standin_;
  Runtime runtime_{2};
  EventLog log_;
  std::shared_ptr<CountingKeys> keys_ = std::make_shared<CountingKeys>();
  CopilotHandle app_;
  AppStateHandle state_ = make_app_state();
};

// The capture in flight ends with the loss; while the microphone is gone every
// pass says so and pauses; once it is back the next utterance is answered.
TEST_P(DeviceFaults, TheLoopToldThePilotWaitedAndAnswersOnceTheMicrophoneIsBack) {
  const auto wav = daemon_.dir() / "commande.wav";
  test::speak_to_wav("Boucliers à l'avant, s'il te plaît.", wav);
  ASSERT_TRUE(start_listening(app_, state_));
  ASSERT_TRUE(recording());

  ASSERT_TRUE(GetParam().cause(daemon_));
  // The loss, then two passes that find no microphone, each after the pause.
  ASSERT_TRUE(log_.wait_for("error", 3, 0, 20s)) << "the loop did not go on reporting";
  EXPECT_TRUE(is_listening(state_).get<bool>()) << "a lost microphone ended listening";
  EXPECT_EQ(log_.tooltip(), kTrayListening);

  ASSERT_TRUE(GetParam().mend(daemon_));
  ASSERT_TRUE(recording()) << "the loop did not take the microphone again";
  const std::size_t mended = log_.events().size();
  EXPECT_FALSE(commands_sent());
  auto player = daemon_.play(wav);
  ASSERT_TRUE(log_.wait_for("oxel_speak", 1, mended, 90s)) << "the next utterance was not answered";

  const auto events = log_.events();
  std::vector<std::string> errors;
  for (const auto& e : events)
    if (e.name == "error") errors.push_back(e.text);
  ASSERT_GE(errors.size(), 3u);
  EXPECT_EQ(errors.front(), kMicLostError);
  for (std::size_t i = 1; i < errors.size(); ++i) EXPECT_EQ(errors[i], kNoMicError) << "error " << i;
  // Every error is followed by the pause before the next pass's status line.
  for (std::size_t i = 0; i + 1 < events.size(); ++i) {
    if (events[i].name != "error") continue;
    const auto next =
        std::find_if(events.begin() + i + 1, events.end(), [](const Event& e) { return e.name == "status"; });
    ASSERT_NE(next, events.end());
    EXPECT_GE(next->at - events[i].at, CAPTURE_RETRY_DELAY - 5ms) << "no pause after error " << i;
  }
  std::vector<std::string> after;
  for (std::size_t i = mended; i < events.size() && after.size() < 4; ++i) after.push_back(events[i].name);
  EXPECT_EQ(after, (std::vector<std::string>{"transcript", "action", "copilot", "oxel_speak"}));
  EXPECT_EQ(keys_->batches.load(), 1);
  EXPECT_TRUE(commands_sent());
  std::printf("%zu error lines while the microphone was away\n", errors.size());

  // Each error reached the backend as audio_error with its text.
  std::vector<std::string> records;
  EXPECT_TRUE(test::wait_until(
      [&] {
        records = client_log_texts("audio_error");
        return records.size() >= errors.size();
      },
      20s));
  std::sort(records.begin(), records.end());
  std::sort(errors.begin(), errors.end());
  EXPECT_EQ(records, errors);
  // Nothing of the login record was lost on the way.
  EXPECT_EQ(lock_state(state_)->api_token, std::optional<std::string>(test::Standin::kToken));
  EXPECT_TRUE(is_listening(state_).get<bool>());
}

INSTANTIATE_TEST_SUITE_P(Faults, DeviceFaults, ::testing::ValuesIn(kDeviceFaults),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- The model file and the data folder, through the page's commands ----

void write_file(const fs::path& path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::vector<std::string> folder(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// Counts the times a file is opened, by anyone, from now on.
class OpenWatch {
 public:
  explicit OpenWatch(const fs::path& file) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    // Closes are watched too: two opens in a row would otherwise be merged into one event.
    if (fd_ >= 0) watch_ = ::inotify_add_watch(fd_, file.c_str(), IN_OPEN | IN_CLOSE);
  }
  ~OpenWatch() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return fd_ >= 0 && watch_ >= 0; }
  int opens() {
    alignas(inotify_event) char buffer[4096];
    while (true) {
      const ssize_t n = ::read(fd_, buffer, sizeof buffer);
      if (n <= 0) return opens_;
      for (ssize_t at = 0; at < n;) {
        const auto* e = reinterpret_cast<const inotify_event*>(buffer + at);
        opens_ += (e->mask & IN_OPEN) != 0;
        at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
      }
    }
  }

 private:
  int fd_;
  int watch_ = -1;
  int opens_ = 0;
};

// The desktop application over a fake shell, loading its model for real from
// the test's data folder.
class DataFolderFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    start_application();
    host_.server().Get("/ggml-small.bin", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content_provider(whole_.size(), "application/octet-stream",
                               [this](size_t offset, size_t length, httplib::DataSink& sink) {
                                 if (on_body_) on_body_(offset);
                                 return sink.write(whole_.data() + offset,
                                                   std::min<size_t>(length, 256 * 1024));
                               });
    });
  }
  void TearDown() override { harness_.reset(); }

  void start_application() {
    harness_ = std::make_unique<test::DesktopHarness>();
    harness_->app->copilot->services.load_model = [](AppState& s) { return load_speech_model(s); };
    lock_state(harness_->state)->api_token = "jeton-de-test";
    harness_->app->model_download.url = host_.url("/ggml-small.bin");
  }

  test::Answer call(const std::string& name, json args = json::object()) {
    auto responder = std::make_shared<test::RecordingResponder>();
    EXPECT_TRUE(dispatch_command(*harness_->app, CommandCall{"main", name, std::move(args)}, responder))
        << name;
    auto answer = responder->answer(60s);
    EXPECT_TRUE(answer) << name << " never answered";
    return answer.value_or(test::rejected("(no answer)"));
  }
  std::vector<std::string> progress_events() {
    std::vector<std::string> out;
    for (const auto& e : harness_->shell.emitted())
      if (e.rfind(kModelProgressEvent, 0) == 0) out.push_back(e);
    return out;
  }
  // The login record as the program holds it: untouched by any file fault.
  bool login_kept() {
    return lock_state(harness_->state)->api_token == std::optional<std::string>("jeton-de-test");
  }

  test::TempDir home_{"oxel-data"};
  test::ScopedEnv data_home_{"XDG_DATA_HOME", home_.path().c_str()};
  const fs::path data_ = home_.path() / "com.oxel.desktop";
  const fs::path models_ = data_ / "models";
  const fs::path model_ = model_path(data_);
  const std::string whole_ = read_file(OXEL_TINY_MODEL);
  std::function<void(size_t offset)> on_body_;  // called for each piece the model host sends
  test::LoopbackServer host_;
  std::unique_ptr<test::DesktopHarness> harness_;
};

const test::Answer kNoModel = test::rejected("Failed to load Whisper model");

// A model cut short on disk is refused before the engine opens it, wherever the
// cut falls; a new download replaces it whole, and listening then starts.
TEST_F(DataFolderFaults, AModelCutShortIsRefusedAndReplacedWhole) {
  ASSERT_GT(whole_.size(), 1000000u);
  fs::create_directories(models_);
  std::vector<size_t> cuts = {4, 48, 5000, whole_.size() - 1};
  for (int i = 1; i < 16; ++i) cuts.push_back(whole_.size() * i / 16);
  for (const size_t cut : cuts) {
    write_file(model_, std::string_view(whole_).substr(0, cut));
    OpenWatch watch(model_);
    ASSERT_TRUE(watch.ok());
    // The page's model state is the file's presence: it is there, so the page
    // goes on to the dashboard, where starting says what is wrong.
    EXPECT_EQ(call("model_ready"), test::resolved("true")) << cut;
    EXPECT_EQ(call("start_listening"), kNoModel) << "cut at " << cut;
    EXPECT_EQ(call("is_listening"), test::resolved("false")) << cut;
    // The check opened it once; the engine never did, so it read nothing past the end.
    EXPECT_EQ(watch.opens(), 1) << "cut at " << cut;
  }
  EXPECT_EQ(harness_->captures_waiting(), 0) << "a loop ran without a model";
  EXPECT_EQ(lock_state(harness_->state)->speech_model, nullptr);

  // Half-way through the new download the final name still holds the old bytes:
  // the body goes to a temporary file beside it.
  const std::string cut = whole_.substr(0, whole_.size() / 2);
  write_file(model_, cut);
  std::mutex seen_mutex;
  std::optional<std::pair<std::string, std::vector<std::string>>> midway;
  const auto receiving = [&] {
    for (const auto& name : folder(models_))
      if (name.rfind("ggml-small.bin.part-", 0) == 0 && fs::file_size(models_ / name) > 0) return true;
    return false;
  };
  on_body_ = [&](size_t offset) {
    std::lock_guard lock(seen_mutex);
    if (offset < whole_.size() / 2 || midway) return;
    // The socket holds megabytes: wait until the program is writing what came.
    EXPECT_TRUE(test::wait_until(receiving, 20s)) << "no temporary file is being written";
    midway.emplace(read_file(model_), folder(models_));
  };
  EXPECT_EQ(call("download_model"), test::resolved("null"));
  {
    std::lock_guard lock(seen_mutex);
    ASSERT_TRUE(midway);
    EXPECT_EQ(midway->first, cut) << "the model was written under its own name while downloading";
    ASSERT_EQ(midway->second.size(), 2u) << testing::PrintToString(midway->second);
    EXPECT_EQ(midway->second[0], "ggml-small.bin");
    EXPECT_EQ(midway->second[1].rfind("ggml-small.bin.part-", 0), 0u) << midway->second[1];
  }
  EXPECT_TRUE(read_file(model_) == whole_) << "the model is not the whole download";
  EXPECT_EQ(folder(models_), std::vector<std::string>{"ggml-small.bin"});
  const std::string n = std::to_string(whole_.size());
  EXPECT_EQ(progress_events(), (std::vector<std::string>{"model_progress [0," + n + "]",
                                                         "model_progress [" + n + "," + n + "]"}));

  OpenWatch watch(model_);
  ASSERT_TRUE(watch.ok());
  EXPECT_EQ(call("start_listening"), test::resolved("null"));
  EXPECT_EQ(watch.opens(), 2) << "the check and the engine each open a whole model";
  EXPECT_EQ(call("is_listening"), test::resolved("true"));
  EXPECT_TRUE(test::wait_until([&] { return harness_->captures_waiting() == 1; }, 10s));
  EXPECT_EQ(call("stop_listening"), test::resolved("null"));
  EXPECT_TRUE(login_kept());
}

// Moves the test into a mount namespace of its own and makes `dir` read-only
// there with a bind mount over itself: the kernel then refuses every write
// (EROFS), also to root, whom file modes do not stop. Threads started after it
// share the namespace; nothing of it reaches the rest of the machine.
class ReadOnlyMount {
 public:
  explicit ReadOnlyMount(const fs::path& dir) : dir_(dir) {
    if (::unshare(CLONE_NEWNS) != 0) {
      error_ = std::string("unshare: ") + std::strerror(errno);
      return;
    }
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount(dir.c_str(), dir.c_str(), nullptr, MS_BIND, nullptr) != 0) {
      error_ = std::string("mount: ") + std::strerror(errno);
      return;
    }
    mounted_ = true;
    if (::mount(nullptr, dir.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0)
      error_ = std::string("remount read-only: ") + std::strerror(errno);
  }
  ~ReadOnlyMount() {
    if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
  }
  const std::string& error() const { return error_; }
  // True when creating a file in `dir` is refused as on a read-only file system.
  bool refuses_writes() const {
    const fs::path probe = dir_ / ".probe";
    const int fd = ::open(probe.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    if (fd >= 0) {
      ::close(fd);
      ::unlink(probe.c_str());
      return false;
    }
    return errno == EROFS;
  }

 private:
  fs::path dir_;
  bool mounted_ = false;
  std::string error_;
};

struct ReadOnlyCase {
  const char* name;
  bool models_folder;  // the models folder exists
  bool model;          // a whole model in it
  bool legacy;         // an old legacy model in it
};

// Whatever the folder held, a download fails with the file system's own text
// and leaves it as it was; settings still change; a model present still loads.
TEST_F(DataFolderFaults, AReadOnlyDataFolderRefusesWritesAndTheProgramGoesOn) {
  const ReadOnlyCase cases[] = {
      {"nothing yet", false, false, false},
      {"a model", true, true, false},
      {"a legacy model only", true, false, true},
  };
  const std::string read_only = std::error_code(EROFS, std::generic_category()).message();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    harness_.reset();
    fs::remove_all(data_);
    if (c.models_folder) fs::create_directories(models_);
    if (c.model) write_file(model_, whole_);
    if (c.legacy) write_file(legacy_model_path(data_), "old model");
    const auto before = c.models_folder ? folder(models_) : std::vector<std::string>{};

    ReadOnlyMount ro(home_.path());
    ASSERT_EQ(ro.error(), "");
    ASSERT_TRUE(ro.refuses_writes()) << "the folder still takes writes";
    start_application();  // its threads start inside the namespace

    EXPECT_EQ(call("model_ready"), test::resolved(c.model ? "true" : "false"));
    EXPECT_EQ(call("download_model"), test::rejected(read_only));
    EXPECT_TRUE(progress_events().empty());
    EXPECT_EQ(fs::exists(data_), c.models_folder);
    if (c.models_folder) {
      EXPECT_EQ(folder(models_), before);
    }
    if (c.model) {
      EXPECT_TRUE(read_file(model_) == whole_) << "the model was touched";
    }

    // Settings live in memory: a save does not touch the folder and still works.
    EXPECT_EQ(call("set_config", {{"config", {{"vad_threshold", 0.05}, {"language", "en"}}}}),
              test::resolved("null"));
    EXPECT_EQ(call("get_config"),
              test::resolved(R"({"vad_threshold":0.05,"silence_secs":1.2,"language":"en"})"));
    EXPECT_EQ(call("start_listening"), c.model ? test::resolved("null") : kNoModel);
    EXPECT_EQ(call("is_listening"), test::resolved(c.model ? "true" : "false"));
    EXPECT_EQ(call("stop_listening"), test::resolved("null"));
    EXPECT_TRUE(login_kept());
    harness_.reset();  // its threads go before the mount does
  }
}

}  // namespace
}  // namespace oxel
