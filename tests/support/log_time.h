#pragma once
// A telemetry record's `ts` ("2026-01-02T03:04:05.123456789+00:00") read back as
// a time, to compare with the moment its event happened.
#include <chrono>
#include <cstdio>
#include <ctime>
#include <string>

namespace oxel::test {

// The epoch when `ts` is not of that shape.
inline std::chrono::system_clock::time_point log_time(const std::string& ts) {
  std::tm tm{};
  int fraction_at = 0;
  if (std::sscanf(ts.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour,
                  &tm.tm_min, &tm.tm_sec, &fraction_at) != 6)
    return {};
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  auto time = std::chrono::system_clock::from_time_t(::timegm(&tm));
  if (ts[static_cast<std::size_t>(fraction_at)] == '.') {
    const auto from = static_cast<std::size_t>(fraction_at) + 1;
    std::string nanos = ts.substr(from, ts.find('+', from) - from);
    nanos.resize(9, '0');
    time += std::chrono::duration_cast<std::chrono::system_clock::duration>(
        std::chrono::nanoseconds(std::stoll(nanos)));
  }
  return time;
}

}  // namespace oxel::test
