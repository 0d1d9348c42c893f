// The desktop program against a bare GTK + WebKitGTK window loading the same page,
// under a private Xvfb and session bus:
//   - start to page shown: from the spawn until the page's accent colour is on
//     the screen (the same measure for both programs), median of the runs;
//   - idle memory: the sum of PSS of the process and its web processes, some
//     seconds after the page was shown;
//   - the stripped program's size;
//   - one bridge round trip of a main-thread command, in process (p50, p99).
//
//   oxel_desktop_bench [--runs N] [--idle-seconds S] [--round-trips N]
#include <X11/Xlib.h>
#include <X11/Xutil.h>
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
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/shell.h"
#include "support/process.h"
#include "support/session_bus.h"
#include "support/temp_dir.h"
#include "support/x_display.h"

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

}  // namespace

int main(int argc, char** argv) {
  int runs = 7, idle_seconds = 5, round_trips = 1000;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string arg = argv[i];
    if (arg == "--runs") runs = std::atoi(argv[i + 1]);
    else if (arg == "--idle-seconds") idle_seconds = std::atoi(argv[i + 1]);
    else if (arg == "--round-trips") round_trips = std::atoi(argv[i + 1]);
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
  std::printf("%-44s %12.2f\n", "stripped program, MB", stripped_size(program, dir.path()) / 1e6);
  std::printf("%-44s %12.1f\n", "bridge round trip app_version, p50 us", percentile(trips, 0.5));
  std::printf("%-44s %12.1f\n", "bridge round trip app_version, p99 us", percentile(trips, 0.99));
  std::printf("(%d starts each, memory after %d s idle, %zu round trips, %u cores)\n", runs, idle_seconds,
              trips.size(), std::thread::hardware_concurrency());
  XCloseDisplay(display);
  return 0;
}
