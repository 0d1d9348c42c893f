#pragma once
// What the benchmarks of the listening loop and of telemetry share: spinning
// processes beside them (OXEL_BENCH_BUSY=N), as a game that keeps every core
// busy, and the percentiles they report.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

namespace oxel::bench {

// Processes that only burn processor time, killed when the case ends.
class BusyProcesses {
 public:
  explicit BusyProcesses(int count) {
    const pid_t parent = getpid();
    for (int i = 0; i < count; ++i) {
      const pid_t pid = fork();
      if (pid == 0) {
        // Only async-signal-safe calls here: the parent has threads.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent) _exit(0);
        unsigned long spin = 0;
        for (;;) benchmark::DoNotOptimize(++spin);
      }
      if (pid > 0) pids_.push_back(pid);
    }
  }
  ~BusyProcesses() {
    for (pid_t pid : pids_) kill(pid, SIGKILL);
    for (pid_t pid : pids_) waitpid(pid, nullptr, 0);
  }
  BusyProcesses(const BusyProcesses&) = delete;
  BusyProcesses& operator=(const BusyProcesses&) = delete;
  int count() const { return static_cast<int>(pids_.size()); }

 private:
  std::vector<pid_t> pids_;
};

// OXEL_BENCH_BUSY, 0 when unset.
inline int busy_count() {
  const char* value = std::getenv("OXEL_BENCH_BUSY");
  return value ? std::max(0, std::atoi(value)) : 0;
}

template <typename Duration>
double micros(Duration d) {
  return std::chrono::duration<double, std::micro>(d).count();
}

// Nearest-rank percentile.
inline double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  const auto rank = static_cast<std::size_t>(std::ceil(p / 100.0 * static_cast<double>(v.size())));
  return v[std::clamp<std::size_t>(rank, 1, v.size()) - 1];
}

// The counters <name>_p50_us and <name>_p99_us.
inline void set_percentiles(benchmark::State& state, const std::string& name, const std::vector<double>& v) {
  state.counters[name + "_p50_us"] = percentile(v, 50);
  state.counters[name + "_p99_us"] = percentile(v, 99);
}

}  // namespace oxel::bench
