// The GTK/WebKitGTK desktop shell under a real Xvfb: the window, the page served
// from our own scheme, and the bridge driven by a small test page whose script
// reports what it saw through a command.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "app/app_context.h"
#include "app/commands.h"
#include "platform/shell.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/x_display.h"

// Last: Xlib defines macros such as None and True.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace oxel {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Drives the GTK/WebKitGTK desktop shell end to end on a virtual X server. Each case builds a
// shell whose page comes from in-memory assets and runs a case script after a shared prelude. That
// script hands what it saw back through the 'report' command, whose handler stores the facts and
// ends the loop. DesktopShellTest starts one Xvfb for the whole suite, puts a recording xdg-open
// first in PATH, logs every request the permission check sees and bounds each loop with a
// watchdog. The restart case runs this same binary as a child, where a test registered only under
// an environment variable performs the restart and records it.
constexpr int kScreenWidth = 1280;
// These sizes also fix the centring expectations: (1280 − 960) / 2 = 160 and (1024 − 680) / 2 =
// 172. The screen's centre (640, 512) therefore falls inside the 960 x 680 window, which is where
// the screenshot case samples the page's colour.
constexpr int kScreenHeight = 1024;
// The page's fill colour, #38BDF8.
constexpr unsigned long kPageColour = 0x38BDF8;

// Base64 of the SHA-256 of `text`, as a CSP hash source.
std::string hash_source(const std::string& text) {
  // Sized for the largest digest OpenSSL produces; SHA-256 fills 32 bytes of it and reports that
  // count through `size`.
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned size = 0;
  EVP_Digest(text.data(), text.size(), digest, &size, EVP_sha256(), nullptr);
  // Base64 turns n bytes into 4·⌈n/3⌉ characters, and EVP_EncodeBlock also writes a terminating
  // NUL, hence the +1. A 32-byte SHA-256 digest encodes to 44 characters.
  unsigned char encoded[4 * ((EVP_MAX_MD_SIZE + 2) / 3) + 1];
  const int length = EVP_EncodeBlock(encoded, digest, static_cast<int>(size));
  // `length` leaves out the NUL. The result has the quoted 'sha256-…' form that the shell's
  // script_hash check and the expected CSP header both use.
  return "'sha256-" + std::string(reinterpret_cast<char*>(encoded), length) + "'";
}

// Must match the body of the second inline script in kIndexHtml byte for byte, because create()
// puts this text's hash in the policy. Changing only one of the two stops window.hashedRan from
// being set.
constexpr const char* kHashedScript = "window.hashedRan = true;";

// The test page: an inline script without a hash (must not run), one with the
// configured hash, and the case's module script, as the real page loads its own.
const std::string kIndexHtml = std::string(R"(<!doctype html>
<html lang="fr"><head><meta charset="UTF-8"><title>OXEL</title>
<link rel="icon" href="data:,">
<script>window.inlineRan = true;</script>
<script>)") + kHashedScript + R"(</script>
<script type="module" crossorigin src="/scenario.js"></script>
</head><body style="margin:0">
<h1 style="position:absolute;margin:24px;font:bold 48px sans-serif;color:#0B111E">OXEL</h1>
<div style="width:100vw;height:100vh;background:#38BDF8"></div></body></html>)";

// Helpers every case script starts with.
constexpr const char* kPrelude = R"js(
const oxel = window.__OXEL__;
const outcome = (promise) =>
  promise.then((value) => ({ ok: true, value }), (error) => ({ ok: false, error, type: typeof error }));
const report = (facts) => oxel.invoke('report', facts);
)js";

// The outcome the page's `outcome` helper reports.
json refused(const std::string& text) { return json{{"ok", false}, {"error", text}, {"type", "string"}}; }
// Has no "type" key because the prelude's `outcome` adds `type` only on the rejection path.
json answered(const json& value) { return json{{"ok", true}, {"value", value}}; }

// A second connection to the test's X server, for looking at the shell's window.
class XProbe {
 public:
  // XOpenDisplay gives null when the server cannot be reached. Only the destructor checks for
  // that; every other method uses the connection as it is.
  explicit XProbe(const std::string& display) : display_(XOpenDisplay(display.c_str())) {}
  ~XProbe() {
    if (display_ != nullptr) XCloseDisplay(display_);
  }
  // Copying would close the same connection twice.
  XProbe(const XProbe&) = delete;
  XProbe& operator=(const XProbe&) = delete;

  // The top-level window with this title, or 0. GTK's client-leader window
  // carries the program's name too; it is never shown.
  Window find(const std::string& title) {
    // `root` is both the window that is queried and an out-parameter of XQueryTree, which writes
    // the same root back into it.
    Window root = DefaultRootWindow(display_), parent = 0, *children = nullptr;
    unsigned count = 0;
    Window found = 0;
    // On failure XQueryTree allocates nothing, so returning at once leaves nothing to free.
    if (XQueryTree(display_, root, &root, &parent, &children, &count) == 0) return 0;
    // Stops at the first child that matches. Only direct children of the root are looked at, so
    // the title must be on a top-level window.
    for (unsigned i = 0; i < count && found == 0; ++i) {
      char* name = nullptr;
      if (XFetchName(display_, children[i], &name) != 0 && name != nullptr) {
        // A window that names itself as its own WM_CLIENT_LEADER is GTK's hidden leader and is
        // skipped. A window without that property gets 0 from client_leader, which differs from
        // its id, so it is accepted.
        if (title == name && client_leader(children[i]) != children[i]) found = children[i];
        XFree(name);
      }
    }
    if (children != nullptr) XFree(children);
    return found;
  }

  Window client_leader(Window window) {
    Atom type = 0;
    int format = 0;
    unsigned long items = 0, left = 0;
    unsigned char* data = nullptr;
    Window leader = 0;
    // Asks for one 32-bit window item. Any other type, count or format leaves `leader` at 0.
    if (XGetWindowProperty(display_, window, XInternAtom(display_, "WM_CLIENT_LEADER", False), 0, 1, False,
                           XA_WINDOW, &type, &format, &items, &left, &data) == Success &&
        data != nullptr && items == 1 && format == 32)
      leader = *reinterpret_cast<Window*>(data);
    if (data != nullptr) XFree(data);
    return leader;
  }

  // A window id of 0, which is what find() returns when nothing matched, counts as not viewable
  // without asking the server.
  bool viewable(Window window) {
    XWindowAttributes attributes;
    return window != 0 && XGetWindowAttributes(display_, window, &attributes) != 0 &&
           attributes.map_state == IsViewable;
  }

  // If the query fails, the zero-initialised struct comes back, so the size and position checks
  // see zeros.
  XWindowAttributes attributes(Window window) {
    XWindowAttributes attributes{};
    XGetWindowAttributes(display_, window, &attributes);
    return attributes;
  }

  XSizeHints size_hints(Window window) {
    XSizeHints hints{};
    long supplied = 0;
    // `supplied` is not used; callers look at hints.flags to see which fields are set.
    XGetWMNormalHints(display_, window, &hints, &supplied);
    return hints;
  }

  // The icon the window shows: width, height, then ARGB pixels.
  std::vector<unsigned long> icon(Window window) {
    Atom type = 0;
    int format = 0;
    unsigned long items = 0, left = 0;
    unsigned char* data = nullptr;
    std::vector<unsigned long> values;
    // Reads at most 1 << 16 items, and anything past them is not returned. Because of `length`,
    // the whole property is read, not just the first icon.
    if (XGetWindowProperty(display_, window, XInternAtom(display_, "_NET_WM_ICON", False), 0, 1 << 16, False,
                           XA_CARDINAL, &type, &format, &items, &left, &data) == Success &&
        data != nullptr && format == 32) {
      // Xlib hands 32-bit items over as longs, sign-extended.
      const auto* longs = reinterpret_cast<unsigned long*>(data);
      // The mask undoes the sign extension. For example, the icon word 0xFF0B111E can arrive as
      // 0xFFFFFFFFFF0B111E in a 64-bit long.
      for (unsigned long i = 0; i < items; ++i) values.push_back(longs[i] & 0xFFFFFFFFul);
    }
    if (data != nullptr) XFree(data);
    return values;
  }

  unsigned long pixel(int x, int y) {
    // Samples the root window, so it sees whatever is on screen at that point, not the shell's own
    // drawing.
    XImage* image = XGetImage(display_, DefaultRootWindow(display_), x, y, 1, 1, AllPlanes, ZPixmap);
    // A failed grab reads as black (0), which never equals kPageColour, so the caller simply keeps
    // polling.
    if (image == nullptr) return 0;
    // Keeps only the RGB bits so the value can be compared with a 24-bit colour on the 24-bit
    // screen the suite creates.
    const unsigned long value = XGetPixel(image, 0, 0) & 0xFFFFFF;
    XDestroyImage(image);
    return value;
  }

  // What a window manager sends when the user closes the window.
  void request_close(Window window) { test::request_window_close(display_, window); }

 private:
  Display* display_;
};

// Creation refuses what it cannot serve, before it needs a display. Runs before
// the suite below: GTK keeps the first display it opened for the whole process.
TEST(DesktopShellWithoutDisplay, FailsWithAClearText) {
  // Saved so that it can be restored at the end. getenv is called twice because the first call is
  // only a null check.
  const std::string display = std::getenv("DISPLAY") ? std::getenv("DISPLAY") : "";
  unsetenv("DISPLAY");
  unsetenv("WAYLAND_DISPLAY");
  // The baseline configuration sets only an asset source. Each case below breaks exactly one
  // thing.
  ShellConfig good;
  // A source that serves nothing is enough here. The "no assets" case shows that a null function
  // is refused, not an empty source.
  good.assets = [](std::string_view) { return std::optional<Asset>(); };

  struct Case {
    const char* name;
    std::function<void(ShellConfig&)> change;
    std::string error;
  };
  // The "no display" case changes nothing, so the missing display is the only fault left. The
  // other three cases must fail before the display is opened, or they would report the display's
  // text instead.
  const Case cases[] = {
      {"no display", [](ShellConfig&) {}, "cannot open the display: DISPLAY is not set"},
      {"no assets", [](ShellConfig& c) { c.assets = nullptr; }, "the shell has no source for its page"},
      {"bad hash", [](ShellConfig& c) { c.script_hash = "'sha256-x'; script-src *"; },
       "the page's script hash is not of the form 'sha256-<Base64>'"},
      {"relative page", [](ShellConfig& c) { c.window.page = "index.html"; },
       "the window's page must be a path beginning with /"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ShellConfig config = good;
    c.change(config);
    auto shell = create_desktop_shell(config);
    ASSERT_FALSE(shell.ok());
    EXPECT_EQ(shell.message(), c.error);
  }
  // Restored only if it was set before. SetUpTestSuite later sets DISPLAY to the Xvfb display
  // anyway.
  if (!display.empty()) setenv("DISPLAY", display.c_str(), 1);
}

class DesktopShellTest : public ::testing::Test {
 protected:
  // No fatal assertion here: gtest would report the suite's tests as skipped.
  static void SetUpTestSuite() {
    // `return void(...)` stores the reason and returns in one statement. SetUp then turns the
    // reason into a failure for each test.
    if (!test::have_program("Xvfb")) return void(setup_error_ = "Xvfb is missing: run scripts/setup");
    server_ = new test::Xvfb;
    // The depth of 24 bits is what lets pixel() compare masked RGB values with kPageColour.
    server_->screen = std::to_string(kScreenWidth) + "x" + std::to_string(kScreenHeight) + "x24";
    if (!server_->start()) return void(setup_error_ = "Xvfb did not start");
    // Set for the whole process so that GTK and the child tools started by the tests (import)
    // reach this server.
    setenv("DISPLAY", server_->display.c_str(), 1);
    setenv("NO_AT_BRIDGE", "1", 1);
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  void SetUp() override {
    // Each test fails on its own with the recorded reason when the server could not be started.
    ASSERT_TRUE(setup_error_.empty()) << setup_error_;
    // debug_log_text() later looks for the shell's debug log under this directory.
    temp_.set_as_tmpdir();
    // The link opener runs whatever "xdg-open" comes first in PATH: ours writes
    // down the address it was given.
    const auto bin = temp_.path() / "bin";
    std::filesystem::create_directories(bin);
    // The stub appends its first argument to opened.txt as one line, and opened_addresses() reads
    // those lines back. The path is wrapped in single quotes in the script.
    std::ofstream(bin / "xdg-open") << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << opened_path().string()
                                    << "'\n";
    // owner_all includes execute permission; without it the PATH lookup could not run the stub.
    std::filesystem::permissions(bin / "xdg-open", std::filesystem::perms::owner_all);
    // Prepended so the stub shadows any xdg-open installed on the system.
    setenv("PATH", (bin.string() + ":" + std::getenv("PATH")).c_str(), 1);

    // The handler answers first and then ends the loop with 0, so run() returns 0 once the page
    // reports. Cases that never report must call exit themselves or the watchdog ends the loop
    // with 124.
    on("report", [this](CommandCall& call, const ResponderPtr& responder) {
      report_ = call.args;
      responder->resolve(nullptr);
      shell_->exit(0);
    });
  }

  // Workers are joined before the shell is destroyed: they capture the test's locals and call
  // shell_.
  void TearDown() override {
    for (auto& worker : workers_) worker.join();
    workers_.clear();
    shell_.reset();
  }

  // Fixed at 960 x 680 and not resizable. The size-hint and centring checks depend on these
  // values.
  static WindowSettings main_window(bool visible) {
    WindowSettings window;
    window.label = "main";
    window.title = "OXEL";
    window.width = 960;
    window.height = 680;
    window.centred = true;
    window.resizable = false;
    window.visible = visible;
    return window;
  }

  // A shell whose page runs `scenario` (after the prelude).
  void create(const std::string& scenario, bool visible = false, bool program_table = false) {
    ShellConfig config;
    config.app_name = "OXEL";
    config.identifier = "com.oxel.desktop";
    config.window = main_window(visible);
    // A 2 x 2 icon whose pixel bytes start empty; the loop below appends four RGBA pixels, 16
    // bytes in all.
    config.window_icon = {2, 2, {}};
    for (int i = 0; i < 4; ++i)
      config.window_icon.rgba.insert(config.window_icon.rgba.end(), {0x0B, 0x11, 0x1E, 0xFF});
    // Must be the hash of the same text that kIndexHtml inlines, or the hashed script would be
    // blocked.
    config.script_hash = hash_source(kHashedScript);
    // std::less<> lets find() take the std::string_view path without building a std::string from
    // it.
    const std::map<std::string, Asset, std::less<>> assets = {
        {"/index.html", {"text/html", kIndexHtml}},
        {"/scenario.js", {"application/javascript", kPrelude + scenario}},
        {"/data.json", {"application/json", R"({"served":true})"}},
    };
    // The map is copied into the lambda, so the asset source outlives this function.
    config.assets = [assets](std::string_view path) -> std::optional<Asset> {
      const auto found = assets.find(path);
      if (found == assets.end()) return std::nullopt;
      return found->second;
    };
    // Every operation request is recorded in checked_ under mutex_. The test bodies take the same
    // lock before reading checked_.
    config.allow_operation = [this](const OperationRequest& request) {
      std::lock_guard lock(mutex_);
      checked_.push_back({{"operation", request.operation},
                          {"window", request.window_label},
                          {"origin", request.origin},
                          {"url", request.url ? json(*request.url) : json()}});
      // A request is granted only if its operation is in granted_, it comes from the window
      // labelled "main" and its origin is kPageOrigin. window:close is not in granted_, so it is
      // always refused here.
      const bool granted = granted_.contains(std::string(request.operation)) &&
                           request.window_label == "main" && request.origin == kPageOrigin;
      // Our scope for the opener: anything but ftp.
      if (request.operation == "opener:open_url")
        return granted && request.url && !request.url->starts_with("ftp:");
      return granted;
    };
    // The program's own permission table instead of the test's.
    if (program_table)
      config.allow_operation = shell_config(build_app_context(embedded_assets())).allow_operation;
    auto made = create_desktop_shell(std::move(config));
    ASSERT_TRUE(made.ok()) << made.message();
    shell_ = std::move(*made);
    // The lookup in commands_ happens at call time, so handlers registered with on() after
    // create() still apply. Returning false for an unknown name makes the shell reject the call
    // with "Command <name> not found", as the command case expects.
    shell_->set_command_handler([this](CommandCall call, ResponderPtr responder) {
      const auto handler = commands_.find(call.command);
      if (handler == commands_.end()) return false;
      handler->second(call, responder);
      return true;
    });
  }

  using Command = std::function<void(CommandCall&, const ResponderPtr&)>;
  // Replaces any earlier handler of the same name, including the 'report' handler installed in
  // SetUp.
  void on(const std::string& name, Command command) { commands_[name] = std::move(command); }

  // Work off the main thread, joined at the end of the test.
  void in_worker(std::function<void()> work) { workers_.emplace_back(std::move(work)); }

  // Runs the loop until something calls exit(); a loop still running after
  // `bound` is ended with status 124.
  int run(std::function<void(DesktopShell&)> setup = {}, std::chrono::seconds bound = 60s) {
    // These locals are shared only between run() and its watchdog thread.
    std::mutex mutex;
    std::condition_variable ended;
    bool done = false;
    std::thread watchdog([&] {
      std::unique_lock lock(mutex);
      // With a predicate, wait_for returns false only if time ran out while `done` was still
      // false. In that case the loop is ended from the watchdog's thread with status 124.
      if (!ended.wait_for(lock, bound, [&] { return done; })) shell_->exit(124);
    });
    // `setup` is passed through to the shell; MainThreadServicesFromOtherThreads uses it to start
    // work once the loop runs.
    const int status = shell_->run(std::move(setup));
    {
      std::lock_guard lock(mutex);
      done = true;
    }
    ended.notify_all();
    // Joined before returning, because the watchdog refers to this function's locals.
    watchdog.join();
    return status;
  }

  // The same file that the xdg-open stub written in SetUp appends to.
  std::filesystem::path opened_path() const { return temp_.path() / "opened.txt"; }

  std::vector<std::string> opened_addresses() const {
    // A missing file gives an empty list, so the callers' wait_until loops poll until the first
    // address is written.
    std::ifstream in(opened_path());
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  // Returns an empty string while no log exists yet, which makes the search in the navigation case
  // fail until the line is written.
  std::string debug_log_text() const {
    std::ifstream in(temp_.path() / "oxel_debug.txt");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  // One server is shared by all tests of the suite. SetUpTestSuite creates it and
  // TearDownTestSuite deletes it.
  static test::Xvfb* server_;
  static std::string setup_error_;
  // Every test gets its own directory, so opened.txt, the debug log and the trace do not leak from
  // one test into the next.
  test::TempDir temp_{"oxel-shell"};
  std::unique_ptr<DesktopShell> shell_;
  std::map<std::string, Command> commands_;
  std::vector<std::thread> workers_;
  // Stays null until the page calls 'report'.
  json report_;
  std::mutex mutex_;
  // Guarded by mutex_, in the order in which requests reached the check.
  std::vector<json> checked_;
  // window:close is not listed, so the check refuses it; window:set_title passes the check but is
  // then reported as unsupported.
  std::set<std::string> granted_ = {"event:listen", "event:unlisten", "opener:open_url", "window:set_title"};
};

// Static members of the fixture need these out-of-class definitions.
test::Xvfb* DesktopShellTest::server_ = nullptr;
std::string DesktopShellTest::setup_error_;

TEST_F(DesktopShellTest, WindowIsHiddenUntilShownThenCentredWithTitleAndFixedSize) {
  // The page only announces that it has loaded. Everything else happens on a worker while the loop
  // keeps running.
  create("await oxel.invoke('loaded', {});");
  bool hidden_when_loaded = false;
  bool shown = false;
  Result<void> show_result;
  XWindowAttributes attributes{};
  XSizeHints hints{};
  std::vector<unsigned long> icon;
  // The handler answers and hands the work to a worker. Waiting here would block the loop thread,
  // which must still carry out show().
  on("loaded", [&](CommandCall&, const ResponderPtr& responder) {
    responder->resolve(nullptr);
    in_worker([&] {
      XProbe x(server_->display);
      // Checked before show() is called, so the window must not have been mapped while the page
      // loaded.
      hidden_when_loaded = !x.viewable(x.find("OXEL"));
      // From another thread: marshalled onto the loop, which goes on meanwhile.
      show_result = shell_->window("main")->show();
      // The window maps only after the loop has handled the show request, so the worker polls for
      // it.
      shown = test::wait_until([&] { return x.viewable(x.find("OXEL")); });
      if (shown) {
        attributes = x.attributes(x.find("OXEL"));
        hints = x.size_hints(x.find("OXEL"));
        icon = x.icon(x.find("OXEL"));
      }
      shell_->exit(0);
    });
  });
  ASSERT_EQ(run(), 0);
  EXPECT_TRUE(hidden_when_loaded) << "the window must stay hidden until shown";
  EXPECT_TRUE(show_result.ok()) << show_result.message();
  ASSERT_TRUE(shown) << "the window titled OXEL never mapped";
  EXPECT_EQ(attributes.width, 960);
  EXPECT_EQ(attributes.height, 680);
  // Centred on the 1280 x 1024 screen, which gives x = 160 and y = 172.
  EXPECT_EQ(attributes.x, (kScreenWidth - 960) / 2);
  EXPECT_EQ(attributes.y, (kScreenHeight - 680) / 2);
  // Not resizable: the smallest and the largest size are both the size.
  EXPECT_TRUE(hints.flags & PMinSize);
  EXPECT_TRUE(hints.flags & PMaxSize);
  // Equal minimum and maximum sizes are how a fixed size is expressed in the WM normal hints.
  EXPECT_EQ(std::make_pair(hints.min_width, hints.min_height), std::make_pair(960, 680));
  EXPECT_EQ(std::make_pair(hints.max_width, hints.max_height), std::make_pair(960, 680));
  // The icon's 2 x 2 pixels of #0B111E, opaque: RGBA bytes became ARGB words.
  ASSERT_GE(icon.size(), 6u);
  EXPECT_EQ(std::vector<unsigned long>(icon.begin(), icon.begin() + 6),
            (std::vector<unsigned long>{2, 2, 0xFF0B111E, 0xFF0B111E, 0xFF0B111E, 0xFF0B111E}));
}

TEST_F(DesktopShellTest, ScreenshotShowsThePage) {
  ASSERT_TRUE(test::have_program("import")) << "ImageMagick is missing: run scripts/setup";
  // Visible from the start, so the window maps without a show() call.
  create("await oxel.invoke('loaded', {});", /*visible=*/true);
  bool painted = false;
  int import_status = -1;
  std::string colours;
  const auto shot = temp_.path() / "shell.png";
  on("loaded", [&](CommandCall&, const ResponderPtr& responder) {
    responder->resolve(nullptr);
    in_worker([&] {
      XProbe x(server_->display);
      // The first frames can be the background only: wait for the page's colour.
      painted = test::wait_until([&] { return x.pixel(kScreenWidth / 2, kScreenHeight / 2) == kPageColour; },
                                 30s, 20ms);
      // Captures the whole root window into the PNG, using the test's display.
      import_status = test::run_command({"import", "-window", "root", shot.string()}, nullptr,
                                        {{"DISPLAY", server_->display}});
      // identify's %k format prints the number of unique colours as text, which atoi reads below.
      test::run_command({"identify", "-format", "%k", shot.string()}, &colours);
      shell_->exit(0);
    });
  });
  ASSERT_EQ(run(), 0);
  EXPECT_TRUE(painted) << "the page's colour never reached the screen";
  ASSERT_EQ(import_status, 0);
  ASSERT_TRUE(std::filesystem::exists(shot));
  std::filesystem::copy_file(shot, "/tmp/w1-shot.png", std::filesystem::copy_options::overwrite_existing);
  // The page's fill and the screen's black around the window at least.
  EXPECT_GT(std::atoi(colours.c_str()), 1) << colours;
}

TEST_F(DesktopShellTest, PageComesFromOurSchemeUnderItsScriptPolicy) {
  // Each fetch goes through the shell's scheme. The page reports the status and headers it got
  // together with what the inline scripts left on window.
  create(R"js(
    const missing = await fetch('/missing.txt');
    const data = await fetch('/data.json');
    const index = await fetch('/index.html');
    await report({
      origin: location.origin,
      href: location.href,
      missing: missing.status,
      data_status: data.status,
      data_type: data.headers.get('content-type'),
      data: await data.json(),
      index_type: index.headers.get('content-type'),
      index_policy: index.headers.get('content-security-policy'),
      inline_ran: window.inlineRan === true,
      hashed_ran: window.hashedRan === true,
      bridge: typeof oxel.invoke + typeof oxel.listen + typeof oxel.operation,
    });
  )js");
  ASSERT_EQ(run(), 0);
  // The page is served from the custom scheme's localhost origin, not from a file or http URL.
  EXPECT_EQ(report_["origin"], "oxel://localhost");
  EXPECT_EQ(report_["href"], "oxel://localhost/index.html");
  EXPECT_EQ(report_["missing"], 404);
  EXPECT_EQ(report_["data_status"], 200);
  EXPECT_EQ(report_["data_type"], "application/json");
  EXPECT_EQ(report_["data"], (json{{"served", true}}));
  EXPECT_EQ(report_["index_type"], "text/html");
  // The policy allows 'self' and the configured hash, which is why one inline script ran and the
  // other did not.
  EXPECT_EQ(report_["index_policy"],
            "script-src 'self' " + hash_source(kHashedScript) + "; object-src 'none'; base-uri 'self'");
  EXPECT_EQ(report_["inline_ran"], false) << "an inline script without the hash ran";
  EXPECT_EQ(report_["hashed_ran"], true);
  // The three typeof results run together: all three bridge entry points must be functions.
  EXPECT_EQ(report_["bridge"], "functionfunctionfunction");
}

TEST_F(DesktopShellTest, CommandAnswersAndRefusalsReachThePage) {
  // Each call is wrapped in `outcome`, so a rejection is recorded as a value instead of ending the
  // script.
  create(R"js(
    const cyclic = {};
    cyclic.self = cyclic;
    await report({
      echo: await outcome(oxel.invoke('echo', { a: 1, s: 'é' })),
      no_args: await outcome(oxel.invoke('echo')),
      rejected: await outcome(oxel.invoke('fail', {})),
      unknown: await outcome(oxel.invoke('nope', {})),
      array_args: await outcome(oxel.invoke('echo', [1, 2])),
      string_args: await outcome(oxel.invoke('echo', 'x')),
      null_args: await outcome(oxel.invoke('echo', null)),
      function_args: await outcome(oxel.invoke('echo', () => 1)),
      huge: await outcome(oxel.invoke('echo', { big: 'x'.repeat(17 << 20) })),
      twice: await outcome(oxel.invoke('twice', {})),
      dropped: await outcome(oxel.invoke('drop', {})),
      throws: await outcome(oxel.invoke('throws', {})),
      from_thread: await outcome(oxel.invoke('from_thread', {})),
      not_utf8: await outcome(oxel.invoke('not_utf8', {})),
      proto: await outcome(oxel.invoke('proto', {}).then((value) => Object.keys(value))),
      text_order: await outcome(oxel.invoke('text', {}).then((value) => [Object.keys(value), value.f])),
      text_bad: await outcome(oxel.invoke('text_bad', {})),
      cyclic: await outcome(oxel.invoke('echo', cyclic)),
    });
  )js");
  // Echoes the arguments and adds the calling window's label, which the cases expect to be "main".
  on("echo", [](CommandCall& call, const ResponderPtr& responder) {
    json answer = call.args;
    answer["window"] = call.window_label;
    responder->resolve(answer);
  });
  on("fail", [](CommandCall&, const ResponderPtr& responder) { responder->reject("Erreur de test"); });
  // Only the first answer counts; the later reject and resolve do not change what the page gets.
  on("twice", [](CommandCall&, const ResponderPtr& responder) {
    responder->resolve(1);
    responder->reject("too late");
    responder->resolve(2);
  });
  // The responder is released without an answer. The page still settles, with the refusal "drop
  // ended without an answer".
  on("drop", [](CommandCall&, const ResponderPtr&) {});
  // A thrown exception becomes the refusal "Command throws failed: boom" instead of ending the
  // loop.
  on("throws", [](CommandCall&, const ResponderPtr&) { throw std::runtime_error("boom"); });
  on("from_thread", [this](CommandCall&, const ResponderPtr& responder) {
    // The responder is copied into the worker, so it outlives the handler and answers from another
    // thread.
    in_worker([responder] { responder->resolve("from a thread"); });
  });
  // The invalid 0xFF byte reaches the page as U+FFFD.
  on("not_utf8", [](CommandCall&, const ResponderPtr& responder) { responder->resolve("a\xff"); });
  on("proto", [](CommandCall&, const ResponderPtr& responder) {
    // __proto__ arrives as an ordinary own key, so Object.keys lists it before "a".
    responder->resolve(json::parse(R"({"__proto__":{"x":1},"a":2})"));
  });
  // An answer given as text keeps its key order (a parsed value sorts its keys).
  on("text", [](CommandCall&, const ResponderPtr& responder) {
    // The text is passed through unparsed. A parsed json object would have sorted the keys and put
    // "f" first.
    responder->resolve_json_text(
        R"({"vad_threshold":0.02,"silence_secs":1.2,"language":"fr","f":0.01000281})");
  });
  on("text_bad", [](CommandCall&, const ResponderPtr& responder) { responder->resolve_json_text("{oops"); });
  ASSERT_EQ(run(), 0);

  // For "huge": 17 << 20 = 17825792 x's plus the 10 characters of {"big":""} make 17825802 bytes,
  // which is above 16 MiB (16777216 bytes).
  const std::pair<const char*, json> expected[] = {
      {"text_order",
       answered(json::array({json::array({"vad_threshold", "silence_secs", "language", "f"}), 0.01000281}))},
      {"text_bad", refused("invalid answer: not JSON")},
      {"echo", answered({{"a", 1}, {"s", "é"}, {"window", "main"}})},
      {"no_args", answered({{"window", "main"}})},
      {"rejected", refused("Erreur de test")},
      {"unknown", refused("Command nope not found")},
      {"array_args", refused("arguments must be a JSON object")},
      {"string_args", refused("arguments must be a JSON object")},
      {"null_args", refused("arguments must be a JSON object")},
      {"function_args", refused("arguments must be a JSON object")},
      {"huge",
       refused("call refused: its arguments take 17825802 bytes, more than the 16 MiB a call may carry")},
      {"twice", answered(1)},
      {"dropped", refused("drop ended without an answer")},
      {"throws", refused("Command throws failed: boom")},
      {"from_thread", answered("from a thread")},
      {"not_utf8", answered("a\uFFFD")},
      {"proto", answered({"__proto__", "a"})},
  };
  for (const auto& [name, outcome] : expected) EXPECT_EQ(report_[name], outcome) << name;
  // The engine's own text, as a string.
  EXPECT_EQ(report_["cyclic"]["ok"], false);
  EXPECT_EQ(report_["cyclic"]["type"], "string");
}

// Any script of the page can post to the bridge's handler itself, with any text
// as the arguments (the bridge's own JSON.stringify gives up on deep nesting
// first). Nesting that deep is refused before the program's reader of `config`
// writes the value out, which would overflow the stack. The page's first call
// is number 1, its second number 2: the answer to a post that reuses a number
// settles that call, which the test's command leaves unanswered.
TEST_F(DesktopShellTest, DeeplyNestedArgumentsAreRefusedBeforeAnyCommand) {
  // `post` bypasses invoke() and writes a raw message under a chosen id. Id 1 is the first 'hold'
  // call (`deep`) and id 2 the second (`at_limit`), so the refusal of each post settles the
  // matching hold call.
  create(R"js(
    const post = (id, levels) => window.webkit.messageHandlers.oxel.postMessage(
        { id, kind: 'command', name: 'set_config', args: `{"config":${'['.repeat(levels)}${']'.repeat(levels)}}` });
    const deep = outcome(oxel.invoke('hold', {}));
    post(1, 100000);
    const at_limit = outcome(oxel.invoke('hold', {}));
    post(2, 63);
    await report({ deep: await deep, at_limit: await at_limit });
  )js");
  // Keeping the responders alive leaves both 'hold' calls unanswered by the command itself.
  std::vector<ResponderPtr> held;
  on("hold", [&held](CommandCall&, const ResponderPtr& responder) { held.push_back(responder); });
  int configs = 0;
  on("set_config", [&configs](CommandCall& call, const ResponderPtr& responder) {
    ++configs;
    auto config = read_config_arg(call.command, call.args);
    if (config)
      responder->resolve_json_text(std::move(*config));
    else
      responder->reject(config.message());
  });
  ASSERT_EQ(run(), 0);
  // 100000 levels is refused before any command runs.
  EXPECT_EQ(report_["deep"], refused("call refused: its arguments are nested deeper than 64 levels"));
  // 64 levels with the argument object: the command gets it, and its reader refuses the array.
  EXPECT_EQ(report_["at_limit"], refused("invalid args `config` for command `set_config`: invalid length 1, "
                                         "expected struct Config with 4 elements"));
  // Only the 63-level post reached set_config; the deep one never got to the command.
  EXPECT_EQ(configs, 1);
  // Both 'hold' calls reached their handler even though the posts' answers settled them.
  EXPECT_EQ(held.size(), 2u);
}

TEST_F(DesktopShellTest, EventsReachTheirListenersUntilRemoved) {
  create(R"js(
    const got = [], second = [], other = [];
    let first;
    const arrived = new Promise((resolve) => (first = resolve));
    const unlisten = await oxel.listen('ping', (event) => { got.push(event.payload); first(event); });
    const unlistenSecond = await oxel.listen('ping', (event) => second.push(event.payload));
    await oxel.listen('pong', (event) => other.push(event.payload));
    const sent = await oxel.invoke('emit', { event: 'ping', payload: { n: 1, text: 'é' } });
    const event = await arrived;
    await unlisten();
    await unlistenSecond();
    const after = await oxel.invoke('emit', { event: 'ping', payload: { n: 2 } });
    await report({ sent, event: { event: event.event, payload: event.payload }, got, second, other, after });
  )js");
  // The event is emitted from a worker, and its success or error text is sent back as the value of
  // the 'emit' call.
  on("emit", [this](CommandCall& call, const ResponderPtr& responder) {
    in_worker(
        [this, responder, event = call.args["event"].get<std::string>(), payload = call.args["payload"]] {
          auto sent = shell_->events().emit(event, payload);
          responder->resolve(sent ? json("sent") : json(sent.message()));
        });
  });
  ASSERT_EQ(run(), 0);
  EXPECT_EQ(report_["sent"], "sent");
  EXPECT_EQ(report_["event"], (json{{"event", "ping"}, {"payload", {{"n", 1}, {"text", "é"}}}}));
  EXPECT_EQ(report_["got"], json::array({{{"n", 1}, {"text", "é"}}}));
  EXPECT_EQ(report_["second"], json::array({{{"n", 1}, {"text", "é"}}}));
  EXPECT_EQ(report_["other"], json::array());
  // Once both 'ping' listeners are removed, emit fails, and the page receives its message as an
  // answer.
  EXPECT_EQ(report_["after"], "the page has no listener of the event ping");
}

TEST_F(DesktopShellTest, OperationsGoThroughTheCheck) {
  create(R"js(
    await report({
      refused: await outcome(oxel.operation('window:close', {})),
      unsupported: await outcome(oxel.operation('window:set_title', { title: 'x' })),
      opened: await outcome(oxel.operation('opener:open_url', { url: 'https://example.org/a b' })),
      outside_scope: await outcome(oxel.operation('opener:open_url', { url: 'ftp://example.org/' })),
      dash: await outcome(oxel.operation('opener:open_url', { url: '-x' })),
      listen_without_event: await outcome(oxel.operation('event:listen', {})),
    });
  )js");
  ASSERT_EQ(run(), 0);
  // Refused by the test's check, since window:close is not in granted_.
  EXPECT_EQ(report_["refused"], refused(operation_refused_text("window:close", "main")));
  // Granted by the check, but the shell has no such operation.
  EXPECT_EQ(report_["unsupported"], refused(operation_unsupported_text("window:set_title")));
  EXPECT_EQ(report_["opened"], answered(nullptr));
  EXPECT_EQ(report_["outside_scope"], refused(operation_refused_text("opener:open_url", "main")));
  // An address starting with '-' is refused, so it never reaches the stub that records what the
  // opener was given.
  EXPECT_EQ(report_["dash"], refused(std::string(kDashAddressText)));
  EXPECT_EQ(report_["listen_without_event"], refused("event:listen needs the name of an event"));
  // The opener runs asynchronously, so the test polls for the stub's line.
  EXPECT_TRUE(test::wait_until([&] { return !opened_addresses().empty(); }));
  // The space is kept as it is: the address reaches xdg-open as one argument.
  EXPECT_EQ(opened_addresses(), (std::vector<std::string>{"https://example.org/a b"}));
  // The check sees the window, the page's origin and, for the opener, the address.
  std::lock_guard lock(mutex_);
  // At least three requests were checked. Index 0 is window:close and index 2 is the https open;
  // index 1 is not inspected.
  ASSERT_GE(checked_.size(), 3u);
  EXPECT_EQ(checked_[0], (json{{"operation", "window:close"},
                               {"window", "main"},
                               {"origin", "oxel://localhost"},
                               {"url", nullptr}}));
  EXPECT_EQ(checked_[2], (json{{"operation", "opener:open_url"},
                               {"window", "main"},
                               {"origin", "oxel://localhost"},
                               {"url", "https://example.org/a b"}}));
}

// The page of the program is refused what its table does not grant (a restart,
// which it does grant, is below).
TEST_F(DesktopShellTest, ProgramTableRefusesWhatItDoesNotGrant) {
  // The program's own table decides here, so checked_ stays empty and only outcomes are compared.
  create(R"js(
    const op = (name, args) => outcome(oxel.operation(name, args || {}));
    await report({
      close: await op('window:close'),
      set_title: await op('window:set_title', { title: 'x' }),
      exit: await op('process:exit'),
      fetch: await op('http:fetch', { url: 'https://example.org/' }),
      javascript: await op('opener:open_url', { url: 'javascript:alert(1)' }),
      mailto: await op('opener:open_url', { url: 'mailto:pilote@oxel.test' }),
      command: await outcome(oxel.invoke('echo', {})),
      listen: await outcome(oxel.listen('oxel_log', () => {}).then((unlisten) => typeof unlisten)),
    });
  )js",
         false, true);
  on("echo", [](CommandCall&, const ResponderPtr& responder) { responder->resolve("ok"); });
  ASSERT_EQ(run(), 0);
  // The report key is the text after the colon, for example "window:close" → "close".
  for (const char* name : {"window:close", "window:set_title", "process:exit", "http:fetch"}) {
    const std::string key = std::string(name).substr(std::string(name).find(':') + 1);
    EXPECT_EQ(report_[key], refused(operation_refused_text(name, "main"))) << name;
  }
  EXPECT_EQ(report_["javascript"], refused(operation_refused_text("opener:open_url", "main")));
  // The program's table grants mailto addresses, and the address reaches the stub.
  EXPECT_EQ(report_["mailto"], answered(nullptr));
  EXPECT_EQ(report_["command"], answered("ok"));
  EXPECT_EQ(report_["listen"], answered("function"));
  EXPECT_TRUE(test::wait_until([&] { return !opened_addresses().empty(); }));
  EXPECT_EQ(opened_addresses(), (std::vector<std::string>{"mailto:pilote@oxel.test"}));
}

// Its value is the path of the mark file that both runs of the child append to.
constexpr const char* kRestartMarkVar = "OXEL_SHELL_TEST_RESTART_MARK";

// The descriptors above 2 this process was started with.
std::string descriptors_at_start() {
  // Lists the directory of this process's open descriptors by number.
  std::string list;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const std::string name = entry.path().filename().string();
    // Descriptors 0–2 are standard streams and are left out.
    if (std::stoi(name) > 2) list += " " + name;
  }
  return list;  // the listing's own descriptor among them: compared, not read as none
}
// Computed during static initialisation, before any test opens anything, and only in the child
// that the restart case starts.
const std::string kDescriptorsAtStart = std::getenv(kRestartMarkVar) ? descriptors_at_start() : "";

// Run as a child by PageRestartsTheProgram: the program's page asks for a restart,
// which starts this same test afresh; the restarted one notes it and ends.
// Registered only in that child, so the suite does not list it.
class RestartHolder : public DesktopShellTest {
 public:
  // The same test body runs in both processes, and the existence of the mark file tells them
  // apart.
  void TestBody() override {
    const std::filesystem::path mark = std::getenv(kRestartMarkVar);
    // The restarted run finds the mark, appends its descriptor list and ends without starting a
    // shell.
    if (std::filesystem::exists(mark)) {
      std::ofstream(mark, std::ios::app) << "restarted, descriptors" << kDescriptorsAtStart << "\n";
      return;
    }
    std::ofstream(mark) << "started, descriptors" << kDescriptorsAtStart << "\n";
    // program_table is true, so the program's own table must grant process:restart.
    create("await report({ restart: await outcome(oxel.operation('process:restart', {})) });", false, true);
    // The status is ignored: if the restart takes place, control does not come back through here.
    run();
    // Reached only when the restart did not take place. The extra line makes the parent's two-line
    // check fail and shows why.
    std::ofstream(mark, std::ios::app) << "not restarted: " << report_.dump() << "\n";
  }
};

// The comma expression runs RegisterTest and yields true. `&&` short-circuits, so nothing is
// registered unless the mark variable is set. The factory returns a DesktopShellTest, so the
// suite's Xvfb setup also runs in the child.
[[maybe_unused]] const bool kRestartHolderRegistered =
    std::getenv(kRestartMarkVar) != nullptr &&
    (::testing::RegisterTest("RestartHolder", "Restarts", nullptr, nullptr, __FILE__, __LINE__,
                             []() -> DesktopShellTest* { return new RestartHolder; }),
     true);

// A restart the page asks for (granted to it) starts the program afresh, with
// nothing of the old one held open.
TEST(DesktopShellRestart, PageRestartsTheProgram) {
  test::TempDir dir;
  const auto mark = dir.path() / "mark";
  // Starts this same executable, filtered to RestartHolder, with the mark path in its environment.
  // Its stdout and stderr go to files in the temporary directory.
  test::ChildProcess holder(
      {std::filesystem::read_symlink("/proc/self/exe").string(), "--gtest_filter=RestartHolder.*"},
      {{kRestartMarkVar, mark.string()}}, (dir.path() / "out").string(), (dir.path() / "err").string());
  // Allows up to 90 s for both runs of the child; on a timeout the mark file's contents are
  // printed.
  ASSERT_TRUE(test::wait_until([&] { return !holder.running(); }, 90s)) << test::read_file(mark);
  const int status = holder.stop();
  // The run that ended last must have exited with 0.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << test::read_file(dir.path() / "out");
  const auto lines = test::lines_of(test::read_file(mark));
  // Exactly two lines: "started" from the first run and "restarted" from the second.
  ASSERT_EQ(lines.size(), 2u) << test::read_file(mark);
  const std::string first = "started, descriptors";
  ASSERT_TRUE(lines[0].starts_with(first)) << lines[0];
  // The same descriptors at both starts: nothing that the first one opened.
  EXPECT_EQ(lines[1], "restarted, descriptors" + lines[0].substr(first.size()));
}

TEST_F(DesktopShellTest, LinkClicksForANewWindowGoToTheOpener) {
  // Every link gets a synthetic click, dispatched on the link itself or on its inner span. The
  // page records defaultPrevented, which shows whether the shell took the click.
  create(R"js(
    const clicks = [
      ['blank_https', 'https://example.org/blank', '_blank', {}],
      ['blank_mailto', 'mailto:pilot@example.org', '_blank', {}],
      ['blank_tel', 'tel:+33123456789', '_blank', {}],
      ['blank_ftp', 'ftp://example.org/file', '_blank', {}],
      ['plain', 'https://example.org/plain', null, {}],
      ['plain_ctrl', 'https://example.org/ctrl', null, { ctrlKey: true }],
      ['plain_shift', 'https://example.org/shift', null, { shiftKey: true }],
      ['blank_meta', 'https://example.org/meta', '_blank', { metaKey: true }],
      ['blank_alt', 'https://example.org/alt', '_blank', { altKey: true }],
      ['blank_middle', 'https://example.org/middle', '_blank', { button: 1 }],
      ['blank_handled', 'https://example.org/handled', '_blank', {}],
      ['blank_inner', 'https://example.org/inner', '_blank', {}],
    ];
    const stopped = {};
    for (const [name, href, target, options] of clicks) {
      const link = document.createElement('a');
      link.href = href;
      if (target) link.target = target;
      const inner = link.appendChild(document.createElement('span'));
      document.body.appendChild(link);
      if (name === 'blank_handled') link.addEventListener('click', (event) => event.preventDefault());
      const click = new MouseEvent('click', { bubbles: true, cancelable: true, button: 0, ...options });
      (name === 'blank_inner' ? inner : link).dispatchEvent(click);
      stopped[name] = click.defaultPrevented;
    }
    await report({ stopped });
  )js");
  ASSERT_EQ(run(), 0);
  // Only these clicks are expected to be stopped and handed to the opener.
  const std::set<std::string> sent = {"blank_https", "blank_mailto", "blank_tel",
                                      "plain_ctrl",  "plain_shift",  "blank_inner"};
  for (const auto& [name, stopped] : report_["stopped"].items())
    EXPECT_EQ(stopped, sent.contains(name) || name == "blank_handled") << name;

  // Only addresses that reached the check are collected, in the order the check saw them.
  std::vector<std::string> to_opener;
  {
    std::lock_guard lock(mutex_);
    for (const auto& request : checked_)
      if (request["operation"] == "opener:open_url") to_opener.push_back(request["url"]);
  }
  // The ftp link is missing here: it never reached the check at all.
  EXPECT_EQ(to_opener, (std::vector<std::string>{"https://example.org/blank", "mailto:pilot@example.org",
                                                 "tel:+33123456789", "https://example.org/ctrl",
                                                 "https://example.org/shift", "https://example.org/inner"}));
  // The openers run side by side: their lines may come in any order.
  EXPECT_TRUE(test::wait_until([&] { return opened_addresses().size() >= to_opener.size(); }));
  auto opened = opened_addresses();
  // Both lists are sorted, so only the set of addresses is compared, not their order.
  std::sort(opened.begin(), opened.end());
  std::sort(to_opener.begin(), to_opener.end());
  EXPECT_EQ(opened, to_opener);
}

TEST_F(DesktopShellTest, OtherOriginsAndNewWindowsAreRefused) {
  // window.open is expected to return null. The navigation away must not take place, so the script
  // goes on running in the same document.
  create(R"js(
    const opened = window.open('https://example.org/popup');
    location.href = 'https://example.org/elsewhere';
    const refused = await oxel.invoke('navigation_refused', {});
    await report({ opened: opened === null, refused, href: location.href });
  )js");
  // A refused navigation can only be seen in the debug log, so a worker polls that log and answers
  // true or false.
  on("navigation_refused", [this](CommandCall&, const ResponderPtr& responder) {
    in_worker([this, responder] {
      responder->resolve(test::wait_until([&] {
        return debug_log_text().find("navigation refused: https://example.org/elsewhere") !=
               std::string::npos;
      }));
    });
  });
  ASSERT_EQ(run(), 0);
  EXPECT_EQ(report_["opened"], true) << "window.open gave the page a window";
  EXPECT_EQ(report_["refused"], true);
  // The page is still at its own index.html after the refused navigation.
  EXPECT_EQ(report_["href"], "oxel://localhost/index.html");
}

TEST_F(DesktopShellTest, AnswerMeantForAnEarlierDocumentIsDropped) {
  // The first document leaves a call open and loads a second one, whose first
  // call has the same id; the late answer of the first must not settle it.
  create(R"js(
    if (location.search !== '?second') {
      oxel.invoke('hold', {});
      await oxel.invoke('held', {});
      location.href = '/index.html?second';
    } else {
      await report({ answer: await oxel.invoke('second', {}) });
    }
  )js");
  // Holds the first document's unanswered 'hold' responder until the second document calls.
  ResponderPtr held;
  on("hold", [&](CommandCall&, const ResponderPtr& responder) { held = responder; });
  on("held", [](CommandCall&, const ResponderPtr& responder) { responder->resolve(nullptr); });
  // The stale answer is given first, just before the real one. If it settled the second document's
  // call, the report would say "stale".
  on("second", [&](CommandCall&, const ResponderPtr& responder) {
    held->resolve("stale");
    responder->resolve("fresh");
  });
  ASSERT_EQ(run(), 0);
  EXPECT_EQ(report_["answer"], "fresh");
}

TEST_F(DesktopShellTest, PreventedCloseKeepsTheWindow) {
  create("await oxel.invoke('loaded', {});", /*visible=*/true);
  std::atomic<int> close_requests{0};  // counted on the main thread, read by the worker
  // The handler hides the window and sets prevent_close, so a close request only hides the window.
  shell_->set_window_event_handler([&](ShellWindow& window, WindowEvent& event) {
    if (event.kind != WindowEventKind::close_requested) return;
    ++close_requests;
    EXPECT_EQ(window.label(), "main");
    EXPECT_TRUE(window.hide().ok());
    event.prevent_close = true;
  });
  bool hidden = false, still_there = false, shown_again = false;
  on("loaded", [&](CommandCall&, const ResponderPtr& responder) {
    responder->resolve(nullptr);
    in_worker([&] {
      XProbe x(server_->display);
      // Closes the window from outside, the way a window manager would.
      if (test::wait_until([&] { return x.viewable(x.find("OXEL")); })) x.request_close(x.find("OXEL"));
      // Passes only after exactly one close request and once the window is unmapped.
      hidden = test::wait_until([&] { return close_requests == 1 && !x.viewable(x.find("OXEL")); });
      const auto window = shell_->window("main");
      still_there = window != nullptr;
      // set_focus is expected to map the hidden window again.
      shown_again =
          window && window->set_focus().ok() && test::wait_until([&] { return x.viewable(x.find("OXEL")); });
      shell_->exit(0);
    });
  });
  ASSERT_EQ(run(), 0);
  EXPECT_EQ(close_requests, 1);
  EXPECT_TRUE(hidden);
  EXPECT_TRUE(still_there);
  EXPECT_TRUE(shown_again);
}

TEST_F(DesktopShellTest, ClosedWindowRefusesCallsAndLateAnswersAreHarmless) {
  // Neither 'hold' call is awaited, so both stay open while the window goes away.
  create("oxel.invoke('hold', {}); oxel.invoke('hold', {}); oxel.invoke('loaded', {});", /*visible=*/true);
  std::vector<ResponderPtr> held;
  int close_requests = 0;
  // The handler only counts close requests and does not prevent them, so the window is really
  // closed.
  shell_->set_window_event_handler([&](ShellWindow&, WindowEvent& event) {
    if (event.kind == WindowEventKind::close_requested) ++close_requests;
  });
  Result<void> show_after, emit_after;
  bool gone = false, loop_goes_on = false;
  on("hold", [&](CommandCall&, const ResponderPtr& responder) { held.push_back(responder); });
  on("loaded", [&](CommandCall&, const ResponderPtr& responder) {
    // The window handle is taken while the window is still open and then used after it has closed.
    const auto window = shell_->window("main");
    in_worker([&, window, responder] {
      XProbe x(server_->display);
      if (test::wait_until([&] { return x.viewable(x.find("OXEL")); })) x.request_close(x.find("OXEL"));
      // Passes once X no longer has a window with that title and the shell no longer knows the
      // label.
      gone = test::wait_until([&] { return x.find("OXEL") == 0 && shell_->window("main") == nullptr; });
      // Answering 'loaded' after its window is gone must not stop the loop.
      responder->resolve("after the window");
      held.at(0)->reject("after the window");
      // A kept handle to a closed window gets an error instead of reopening the window.
      show_after = window->show();
      emit_after = shell_->events().emit("ping", 1);
      std::promise<void> ran;
      // A job posted to the main thread proves the loop keeps running with no window left.
      shell_->run_on_main([&] { ran.set_value(); });
      loop_goes_on = ran.get_future().wait_for(10s) == std::future_status::ready;
      shell_->exit(0);
    });
  });
  ASSERT_EQ(run(), 0);
  EXPECT_EQ(close_requests, 1);
  EXPECT_TRUE(gone) << "the window was not destroyed";
  EXPECT_TRUE(loop_goes_on);
  ASSERT_FALSE(show_after.ok());
  EXPECT_EQ(show_after.message(), "window main is closed");
  ASSERT_FALSE(emit_after.ok());
  EXPECT_EQ(emit_after.message(), "no window to send the event ping to");

  // After the shell itself is gone; then a new shell's loop meets what was posted.
  ASSERT_EQ(held.size(), 2u);
  // The shell is destroyed before the second held responder answers, so that answer arrives with
  // no shell at all.
  shell_.reset();
  held.at(1)->resolve("after the shell");
  held.clear();
  // A new shell in the same process must run normally; any posted leftover from the old one must
  // have no effect.
  create("await report({ alive: true });");
  ASSERT_EQ(run(), 0);
  EXPECT_EQ(report_["alive"], true);
}

// The bridge trace takes its lines only in a regular file of our own; whatever
// else was planted at its path is left alone, and no call waits on it.
TEST_F(DesktopShellTest, TraceGoesOnlyToAFileOfOurOwnAndHoldsNoCall) {
  namespace fs = std::filesystem;
  // The trace's path, to which each case first plants something of its own.
  const fs::path trace = temp_.path() / "trace.txt";
  const fs::path victim = temp_.path() / "victim.txt";
  // Reading end opened by the fourth case; reset before every case.
  int reader = -1;
  struct Case {
    const char* what;
    std::function<void()> plant;
    std::function<void()> check;
  };
  const Case cases[] = {
      {"nothing there", [] {},
       [&] {
         // One line for each settled call, in order: echo, fail, and then the 'report' call
         // itself. The file is created readable and writable by its owner only.
         EXPECT_EQ(test::read_file(trace), "echo answered\nfail refused\nreport answered\n");
         struct stat st {};
         ASSERT_EQ(::stat(trace.c_str(), &st), 0);
         EXPECT_EQ(st.st_mode & 0777, 0600u);
       }},
      {"a link to another file",
       [&] {
         std::ofstream(victim) << "keep";
         // A symbolic link is planted at the trace's path. Afterwards the link must still be there
         // and its target must be unchanged.
         fs::create_symlink(victim, trace);
       },
       [&] {
         EXPECT_TRUE(fs::is_symlink(fs::symlink_status(trace)));
         EXPECT_EQ(test::read_file(victim), "keep");
       }},
      {"a FIFO nobody reads", [&] { ASSERT_EQ(::mkfifo(trace.c_str(), 0666), 0); },
       [&] { EXPECT_TRUE(fs::is_fifo(fs::symlink_status(trace))); }},
      {"a FIFO someone reads",
       [&] {
         ASSERT_EQ(::mkfifo(trace.c_str(), 0666), 0);
         // O_NONBLOCK lets the read end of a FIFO open without a writer.
         reader = ::open(trace.c_str(), O_RDONLY | O_NONBLOCK);
         ASSERT_GE(reader, 0);
       },
       [&] {
         char byte = 0;
         // A result of 0 (end of file) or −1 (nothing available) both mean that no byte was
         // written.
         EXPECT_LE(::read(reader, &byte, 1), 0) << "a line reached the FIFO";
       }},
  };
  on("echo", [](CommandCall&, const ResponderPtr& responder) { responder->resolve("pong"); });
  on("fail", [](CommandCall&, const ResponderPtr& responder) { responder->reject("Erreur de test"); });
  // Set before any shell is created, so every case's shell sees the trace path; it is removed
  // after the last case.
  ASSERT_EQ(::setenv("OXEL_BRIDGE_TRACE", trace.c_str(), 1), 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Leftovers from the previous case are removed before this case plants its own.
    fs::remove(trace);
    fs::remove(victim);
    reader = -1;
    c.plant();
    create(R"js(
      await report({ echo: await outcome(oxel.invoke('echo', {})), fail: await outcome(oxel.invoke('fail', {})) });
    )js");
    // A writer waiting for a FIFO's reader would hold the loop for ever: a
    // reader comes after a while, so that such a fault ends in a line reaching
    // the FIFO rather than a hang. Its coming early on a slow machine changes
    // nothing: no line may reach the FIFO either way.
    std::atomic<bool> ended{false};
    int rescue = -1;
    std::thread rescuer([&] {
      // If the run ended within 20 s, there is nothing to rescue.
      if (test::wait_until([&] { return ended.load(); }, 20s)) return;
      // Opening the FIFO for reading would release a writer blocked in open(), so the run ends and
      // its line can be detected below.
      if (fs::is_fifo(fs::symlink_status(trace))) rescue = ::open(trace.c_str(), O_RDONLY | O_NONBLOCK);
    });
    const int status = run();
    // Set only after run() returns, which is what the rescuer waits for.
    ended = true;
    rescuer.join();
    EXPECT_EQ(status, 0);
    EXPECT_EQ(report_["echo"], answered("pong"));
    EXPECT_EQ(report_["fail"], refused("Erreur de test"));
    c.check();
    // The rescuer opened the FIFO only if the run lasted past 20 s; even then nothing may have
    // been written.
    if (rescue >= 0) {
      char byte = 0;
      EXPECT_LE(::read(rescue, &byte, 1), 0) << "a call waited on the FIFO, then wrote to it";
      ::close(rescue);
    }
    if (reader >= 0) ::close(reader);
    // The shell is destroyed before the next case removes and replants the trace.
    shell_.reset();
  }
  ::unsetenv("OXEL_BRIDGE_TRACE");
}

TEST_F(DesktopShellTest, MainThreadServicesFromOtherThreads) {
  create("");
  // shell_->run is called from this thread, so the loop's thread is this one.
  const auto main_thread = std::this_thread::get_id();
  bool job_on_main = false, tooltip_on_main = true, tooltip_elsewhere = true;
  // `setup` runs on the loop's thread once the loop has started.
  const int status = run([&](DesktopShell& shell) {
    // On the loop's own thread it answers at once rather than waiting for itself.
    tooltip_on_main = shell.set_tooltip("none", "text");
    in_worker([&] {
      tooltip_elsewhere = shell_->set_tooltip("none", "text");
      std::promise<bool> ran;
      // The job records whether it ran on the loop's thread.
      shell_->run_on_main([&] { ran.set_value(std::this_thread::get_id() == main_thread); });
      auto answer = ran.get_future();
      // Waits at most 10 s, so a job that never runs leaves job_on_main false instead of hanging.
      if (answer.wait_for(10s) == std::future_status::ready) job_on_main = answer.get();
      // The first exit status wins: run() returns 7, and the later exit(8) does not replace it.
      shell_->exit(7);
      shell_->exit(8);
    });
  });
  EXPECT_EQ(status, 7);
  EXPECT_TRUE(job_on_main);
  EXPECT_FALSE(tooltip_on_main) << "no tray icon has that id";
  EXPECT_FALSE(tooltip_elsewhere);
}

}  // namespace
}  // namespace oxel
