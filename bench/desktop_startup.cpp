// The desktop program against a bare GTK + WebKitGTK window loading the same page,
// under a private Xvfb and session bus:
//   - start to page shown: from the spawn until the page's accent colour is on
//     the screen (the same measure for both programs), median of the runs;
//   - idle memory: the sum of PSS of the process and its web processes, some
//     seconds after the page was shown;
//   - the stripped program's size;
//   - one bridge round trip of a main-thread command, in process (p50, p99);
//   - with --model FILE instead: the program's memory (PSS of all its processes)
//     while it holds that speech model, logged in (a stored record) and
//     listening, started from its tray.
//
//   oxel_desktop_bench [--runs N] [--idle-seconds S] [--round-trips N] [--json FILE]
//   oxel_desktop_bench --model FILE [--idle-seconds S] [--json FILE]
//
// --json also writes the figures to FILE as one JSON object.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/login_store.h"
#include "platform/shell.h"
#include "support/keyring.h"
#include "support/process.h"
#include "support/session_bus.h"
#include "support/standin.h"
#include "support/temp_dir.h"
#include "support/x_display.h"

// Last: Xlib defines macros such as None and True.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr int kScreenWidth = 1280;
constexpr int kScreenHeight = 1024;

// True when a pixel of the page's accent colour (#3B82F6) is on the screen.
bool accent_on_screen(Display* display) {
  const Window root = DefaultRootWindow(display);
  XImage* image = XGetImage(display, root, 0, 0, kScreenWidth, kScreenHeight, AllPlanes, ZPixmap);
  if (image == nullptr) return false;
  bool found = false;
  for (int y = 0; y < kScreenHeight && !found; y += 2) {
    for (int x = 0; x < kScreenWidth; x += 2) {
      const unsigned long pixel = XGetPixel(image, x, y);
      const int r = static_cast<int>((pixel >> 16) & 0xFF), g = static_cast<int>((pixel >> 8) & 0xFF),
                b = static_cast<int>(pixel & 0xFF);
      if (std::abs(r - 0x3B) < 12 && std::abs(g - 0x82) < 12 && std::abs(b - 0xF6) < 12) {
        found = true;
        break;
      }
    }
  }
  XDestroyImage(image);
  return found;
}

std::vector<pid_t> children_of(pid_t pid) {
  std::vector<pid_t> found;
  std::error_code error;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
    std::ifstream in(task.path() / "children");
    for (pid_t child; in >> child;) found.push_back(child);
  }
  return found;
}

// PSS in kB of `pid` and all its descendants.
long tree_pss_kb(pid_t pid) {
  long total = 0;
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("Pss:", 0) == 0) total += std::stol(line.substr(4));
  }
  for (pid_t child : children_of(pid)) total += tree_pss_kb(child);
  return total;
}

struct StartFigures {
  std::vector<double> start_ms;
  long pss_kb = 0;
  long main_pss_kb = 0;
};

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, static_cast<std::size_t>(p * static_cast<double>(values.size())))];
}

long main_pss_kb(pid_t pid) {
  long total = 0;
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("Pss:", 0) == 0) total += std::stol(line.substr(4));
  return total;
}

StartFigures measure_start(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                           Display* display, int runs, int idle_seconds) {
  StartFigures figures;
  for (int run = 0; run < runs; ++run) {
    // The screen must be clear of the last run's window before the next starts.
    oxel::test::wait_until([&] { return !accent_on_screen(display); }, 10s, 10ms);
    const auto started = Clock::now();
    oxel::test::ChildProcess program(argv, env, "/dev/null", "/dev/null");
    const bool shown = oxel::test::wait_until([&] { return accent_on_screen(display); }, 60s, 2ms);
    if (!shown) {
      std::fprintf(stderr, "%s: the page was not shown within 60 s\n", argv[0].c_str());
      std::exit(1);
    }
    figures.start_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - started).count());
    if (run == runs - 1) {
      std::this_thread::sleep_for(std::chrono::seconds(idle_seconds));
      figures.pss_kb = tree_pss_kb(program.pid());
      figures.main_pss_kb = main_pss_kb(program.pid());
    }
    program.stop(SIGTERM, 5s);
  }
  return figures;
}

// Round trips of a command answered on the loop's thread. The page sends each call
// as soon as the answer to the last one arrived, so the time between two arrivals
// at the native side is one whole round trip (the page's timer is too coarse).
std::vector<double> bridge_round_trips(int count) {
  oxel::ShellConfig config;
  config.app_name = "OXEL";
  config.identifier = "com.oxel.desktop";
  config.window.title = "OXEL bench";
  config.window.width = 320;
  config.window.height = 200;
  config.window.visible = false;
  config.window_icon = {1, 1, {0x0B, 0x11, 0x1E, 0xFF}};
  const std::string page = R"(<!doctype html><html><head><meta charset="utf-8"><link rel="icon" href="data:,">
<script type="module" src="/bench.js"></script></head><body></body></html>)";
  const std::string script = "const oxel = window.__OXEL__;\n"
                             "for (let i = 0; i < " + std::to_string(count + 51) + "; ++i) await oxel.invoke('app_version', {});\n"
                             "await oxel.invoke('done', {});\n";
  config.assets = [page, script](std::string_view path) -> std::optional<oxel::Asset> {
    if (path == "/index.html") return oxel::Asset{"text/html", page};
    if (path == "/bench.js") return oxel::Asset{"application/javascript", script};
    return std::nullopt;
  };
  config.allow_operation = [](const oxel::OperationRequest&) { return false; };
  auto made = oxel::create_desktop_shell(std::move(config));
  if (!made) {
    std::fprintf(stderr, "shell: %s\n", made.message().c_str());
    std::exit(1);
  }
  auto& shell = **made;
  std::vector<Clock::time_point> arrivals;
  shell.set_command_handler([&](oxel::CommandCall call, oxel::ResponderPtr responder) {
    if (call.command == "app_version") {
      arrivals.push_back(Clock::now());
      responder->resolve("0.3.31");
    } else if (call.command == "done") {
      responder->resolve(nullptr);
      shell.exit(0);
    } else {
      return false;
    }
    return true;
  });
  std::thread watchdog([&shell] {
    std::this_thread::sleep_for(120s);
    shell.exit(1);
  });
  watchdog.detach();
  if (shell.run({}) != 0) {
    std::fprintf(stderr, "the round-trip page did not finish\n");
    std::exit(1);
  }
  // The first 50 warm the engine up.
  std::vector<double> times;
  for (std::size_t i = 51; i < arrivals.size(); ++i)
    times.push_back(std::chrono::duration<double, std::micro>(arrivals[i] - arrivals[i - 1]).count());
  return times;
}

long stripped_size(const fs::path& program, const fs::path& dir) {
  const fs::path copy = dir / "oxel-stripped";
  fs::copy_file(program, copy, fs::copy_options::overwrite_existing);
  if (oxel::test::run_command({"strip", copy.string()}) != 0) return -1;
  return static_cast<long>(fs::file_size(copy));
}


std::string read_file(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

bool write_json(const std::string& path, const nlohmann::json& figures) {
  if (path.empty()) return true;
  std::ofstream out(path, std::ios::trunc);
  out << figures.dump(2) << '\n';
  if (out.flush()) return true;
  std::fprintf(stderr, "cannot write %s\n", path.c_str());
  return false;
}

// The program's tray over the bus, with `gdbus` as a user's desktop would drive it.
struct Tray {
  std::string bus;
  std::string service;

  std::string call(const std::vector<std::string>& args) const {
    std::vector<std::string> argv = {"gdbus", "call", "--address", bus, "--dest", service};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string output;
    oxel::test::run_command(argv, &output, {}, 20s);
    return output;
  }
  std::string tooltip() const {
    return call({"--object-path", "/StatusNotifierItem", "--method", "org.freedesktop.DBus.Properties.Get", "--",
                 "org.kde.StatusNotifierItem", "ToolTip"});
  }
  // Clicks the menu item labelled `label`; false when there is none.
  bool click(const std::string& label) const {
    const std::string layout =
        call({"--object-path", "/MenuBar", "--method", "com.canonical.dbusmenu.GetLayout", "--", "0", "-1", "[]"});
    const std::regex item(R"re(<\((\d+), \{'label': <(?:"([^"]*)"|'([^']*)')>)re");
    for (auto it = std::sregex_iterator(layout.begin(), layout.end(), item); it != std::sregex_iterator(); ++it) {
      const auto& match = *it;
      if ((match[2].matched ? match[2].str() : match[3].str()) != label) continue;
      call({"--object-path", "/MenuBar", "--method", "com.canonical.dbusmenu.Event", "--", match[1].str(), "clicked",
            "<''>", "0"});
      return true;
    }
    return false;
  }
};

// The program logged in, with `model` as its speech model, started listening from
// its tray (which loads the model), then left alone for `idle_seconds`.
std::optional<StartFigures> model_memory(const fs::path& model, int idle_seconds) {
  const auto fail = [](const std::string& text) -> std::optional<StartFigures> {
    std::fprintf(stderr, "model memory: %s\n", text.c_str());
    return std::nullopt;
  };
  if (!fs::is_regular_file(model)) return fail("no model at " + model.string());
  oxel::test::Xvfb server;
  server.screen = std::to_string(kScreenWidth) + "x" + std::to_string(kScreenHeight) + "x24";
  if (!server.start()) return fail("Xvfb did not start");
  // The login record goes to the keyring on this bus, which the program then reads.
  const std::string bus = oxel::test::shared_keyring().bus_address();
  oxel::test::TempDir dir{"oxel-model-bench"};
  const fs::path models = dir.path() / "data" / "com.oxel.desktop" / "models";
  fs::create_directories(models);
  fs::create_directories(dir.path() / "tmp");
  fs::create_symlink(fs::absolute(model), models / "ggml-small.bin");
  const fs::path watcher_out = dir.path() / "watcher.txt", trace = dir.path() / "trace.txt";
  oxel::test::ChildProcess watcher({OXEL_SNI_WATCHER_PATH}, {{"DBUS_SESSION_BUS_ADDRESS", bus}},
                                   watcher_out.string());
  if (!oxel::test::wait_until([&] { return read_file(watcher_out).starts_with("ready\n"); }, 20s, 20ms))
    return fail("the tray watcher did not start");
  oxel::test::Standin standin;
  if (auto saved = oxel::save_token({"pilote@oxel.test", oxel::test::Standin::kToken, "Étoile", "Nova"}); !saved)
    return fail("cannot store the login record: " + saved.message());

  // No microphone: the capture says so and the loop goes on, holding the model.
  oxel::test::ChildProcess program({OXEL_PROGRAM_PATH},
                                   {{"DISPLAY", server.display},
                                    {"DBUS_SESSION_BUS_ADDRESS", bus},
                                    {"NO_AT_BRIDGE", "1"},
                                    {"TMPDIR", (dir.path() / "tmp").string()},
                                    {"XDG_DATA_HOME", (dir.path() / "data").string()},
                                    {"OXEL_BRIDGE_TRACE", trace.string()},
                                    {"OXEL_SERVER_URL", standin.server_url()},
                                    {"OXEL_UEX_BASE_URL", standin.uex_base_url()},
                                    {"OXEL_UEX_SITE_URL", standin.uex_site_url()},
                                    {"OXEL_UPDATE_ENDPOINT", standin.base_url() + "/downloads/latest.json"},
                                    {"OXEL_MODEL_URL", standin.base_url() + "/models/ggml-small.bin"},
                                    {"PULSE_SERVER", "unix:" + (dir.path() / "no-pulse").string()}},
                                   (dir.path() / "out.txt").string(), (dir.path() / "err.txt").string());
  Tray tray{bus, {}};
  const bool registered = oxel::test::wait_until(
      [&] {
        std::istringstream lines(read_file(watcher_out));
        // "ready", then the names that registered.
        std::vector<std::string> names;
        for (std::string line; std::getline(lines, line);) names.push_back(line);
        if (names.size() > 1) tray.service = names.back();
        return names.size() > 1;
      },
      60s, 20ms);
  if (!registered) return fail("the program's tray did not register");
  // The page reads the listening flag once on its copilot tab; a start before
  // that read could be taken back by the game watcher's first report.
  if (!oxel::test::wait_until([&] { return read_file(trace).find("is_listening answered\n") != std::string::npos; },
                              60s, 20ms))
    return fail("the page did not read the listening flag");
  if (!tray.click("▶ Démarrer l'écoute")) return fail("no start item in the tray menu");
  // The tooltip changes once the model is loaded (the start loads it first).
  if (!oxel::test::wait_until([&] { return tray.tooltip().find("'OXEL — En écoute...'") != std::string::npos; },
                              120s, 100ms))
    return fail("listening did not start: " + read_file(dir.path() / "tmp" / "oxel_debug.txt"));
  std::this_thread::sleep_for(std::chrono::seconds(idle_seconds));
  StartFigures figures;
  figures.pss_kb = tree_pss_kb(program.pid());
  figures.main_pss_kb = main_pss_kb(program.pid());
  program.stop(SIGTERM, 5s);
  return figures;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 7, idle_seconds = 5, round_trips = 1000;
  std::string json_path, model;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string arg = argv[i];
    if (arg == "--runs") runs = std::atoi(argv[i + 1]);
    else if (arg == "--idle-seconds") idle_seconds = std::atoi(argv[i + 1]);
    else if (arg == "--round-trips") round_trips = std::atoi(argv[i + 1]);
    else if (arg == "--json") json_path = argv[i + 1];
    else if (arg == "--model") model = argv[i + 1];
  }
  if (!model.empty()) {
    std::optional<StartFigures> figures;
    try {
      figures = model_memory(model, idle_seconds);
    } catch (const std::exception& error) {
      std::fprintf(stderr, "model memory: %s\n", error.what());
    }
    if (!figures) return 1;
    std::printf("%-44s %12s\n", "figure", "OXEL");
    std::printf("%-44s %12.1f\n", "with the model, PSS of all processes, MB", figures->pss_kb / 1024.0);
    std::printf("%-44s %12.1f\n", "with the model, PSS of the main process, MB", figures->main_pss_kb / 1024.0);
    std::printf("(model %s, memory after %d s listening, %u cores)\n", model.c_str(), idle_seconds,
                std::thread::hardware_concurrency());
    return write_json(json_path, {{"model", model},
                                  {"idle_seconds", idle_seconds},
                                  {"model_pss_kb", figures->pss_kb},
                                  {"model_main_pss_kb", figures->main_pss_kb}})
               ? 0
               : 1;
  }
  const fs::path program = OXEL_PROGRAM_PATH;
  const fs::path bare = OXEL_BARE_WEBVIEW_PATH;
  const fs::path page = OXEL_PAGE_DIR;

  oxel::test::Xvfb server;
  server.screen = std::to_string(kScreenWidth) + "x" + std::to_string(kScreenHeight) + "x24";
  if (!server.start()) {
    std::fprintf(stderr, "Xvfb did not start\n");
    return 1;
  }
  oxel::test::SessionBus bus;
  oxel::test::TempDir dir{"oxel-desktop-bench"};
  fs::create_directories(dir.path() / "tmp");
  fs::create_directories(dir.path() / "data");
  // No outside service is reached: every address points at a closed loopback port.
  const std::map<std::string, std::string> env = {
      {"DISPLAY", server.display},
      {"DBUS_SESSION_BUS_ADDRESS", bus.address()},
      {"TMPDIR", (dir.path() / "tmp").string()},
      {"XDG_DATA_HOME", (dir.path() / "data").string()},
      {"NO_AT_BRIDGE", "1"},
      {"OXEL_SERVER_URL", "http://127.0.0.1:9/api"},
      {"OXEL_UPDATE_ENDPOINT", "http://127.0.0.1:9/downloads/latest.json"},
  };
  Display* display = XOpenDisplay(server.display.c_str());
  if (display == nullptr) return 1;

  const auto bare_figures =
      measure_start({bare.string(), "--scheme", (page / "index.html").string()}, env, display, runs, idle_seconds);
  const auto program_figures = measure_start({program.string()}, env, display, runs, idle_seconds);

  setenv("DISPLAY", server.display.c_str(), 1);
  setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1);
  setenv("NO_AT_BRIDGE", "1", 1);
  const auto trips = bridge_round_trips(round_trips);

  const double bare_start = median(bare_figures.start_ms), program_start = median(program_figures.start_ms);
  std::printf("%-44s %12s %12s %8s\n", "figure", "OXEL", "bare", "ratio");
  std::printf("%-44s %12.0f %12.0f %8.2f\n", "start to page shown, median ms", program_start, bare_start,
              program_start / bare_start);
  std::printf("%-44s %12.1f %12.1f %8.2f\n", "idle memory, PSS of all processes, MB", program_figures.pss_kb / 1024.0,
              bare_figures.pss_kb / 1024.0,
              static_cast<double>(program_figures.pss_kb) / static_cast<double>(bare_figures.pss_kb));
  std::printf("%-44s %12.1f %12.1f %8.2f\n", "idle memory, PSS of the main process, MB",
              program_figures.main_pss_kb / 1024.0, bare_figures.main_pss_kb / 1024.0,
              static_cast<double>(program_figures.main_pss_kb) / static_cast<double>(bare_figures.main_pss_kb));
  const long stripped = stripped_size(program, dir.path());
  std::printf("%-44s %12.2f\n", "stripped program, MB", stripped / 1e6);
  std::printf("%-44s %12.1f\n", "bridge round trip app_version, p50 us", percentile(trips, 0.5));
  std::printf("%-44s %12.1f\n", "bridge round trip app_version, p99 us", percentile(trips, 0.99));
  std::printf("(%d starts each, memory after %d s idle, %zu round trips, %u cores)\n", runs, idle_seconds,
              trips.size(), std::thread::hardware_concurrency());
  XCloseDisplay(display);
  nlohmann::json figures = {{"runs", runs},
                            {"idle_seconds", idle_seconds},
                            {"start_ms", {{"oxel", program_start}, {"bare", bare_start}}},
                            {"idle_pss_kb", {{"oxel", program_figures.pss_kb}, {"bare", bare_figures.pss_kb}}},
                            {"idle_main_pss_kb", {{"oxel", program_figures.main_pss_kb}, {"bare", bare_figures.main_pss_kb}}},
                            {"round_trip_us", {{"p50", percentile(trips, 0.5)}, {"p99", percentile(trips, 0.99)}}}};
  if (stripped >= 0) figures["stripped_bytes"] = stripped;
  return write_json(json_path, figures) ? 0 : 1;
}
