// The performance gates as one table, from the figures scripts/gates collected:
// Google Benchmark JSON of the speech and capture run and of the loop run, the
// desktop bench's two JSON files and embed_page's size listing. The loop run
// holds the telemetry cases too. A file that is missing or lacks a figure
// leaves that figure "not measured".
//
//   oxel_gates_table --speech F --loop F --desktop F --model F --page F
//
// Exit status: 0 every gate met, 2 all measured and a gate missed, 1 a figure
// not measured.
#include <cstdio>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <string>
#include <vector>

namespace {

using nlohmann::json;

json read_json(const std::string& path) {
  std::ifstream in(path);
  if (!in) return json();
  return json::parse(in, nullptr, false);  // a broken file is discarded, not thrown
}

// A number at `keys` under `root`, when it is there.
std::optional<double> number(const json& root, std::initializer_list<const char*> keys) {
  const json* at = &root;
  for (const char* key : keys) {
    if (!at->is_object() || !at->contains(key)) return std::nullopt;
    at = &(*at)[key];
  }
  if (!at->is_number()) return std::nullopt;
  return at->get<double>();
}

// A counter of the named benchmark's run, unless that run failed.
std::optional<double> counter(const json& results, const std::string& benchmark, const char* name) {
  if (!results.is_object() || !results.contains("benchmarks")) return std::nullopt;
  for (const json& run : results["benchmarks"]) {
    // Named as registered, plus "/iterations:N" and the like.
    const std::string name_of_run = run.value("name", "");
    if (name_of_run != benchmark && !name_of_run.starts_with(benchmark + "/")) continue;
    if (run.value("run_type", "iteration") != "iteration") continue;
    if (run.value("error_occurred", false)) return std::nullopt;
    return number(run, {name});
  }
  return std::nullopt;
}

std::optional<double> scaled(std::optional<double> value, double factor) {
  if (!value) return std::nullopt;
  return *value * factor;
}

// The page's scripts with brotli, in bytes, from `embed_page --sizes`.
std::optional<double> script_brotli_bytes(const std::string& path) {
  std::ifstream in(path);
  const std::regex line(R"(^page asset /assets/\S+\.js\s+\d+ bytes,\s+(\d+) with brotli$)");
  std::optional<double> total;
  for (std::string text; std::getline(in, text);) {
    std::smatch match;
    if (std::regex_match(text, match, line)) total = total.value_or(0) + std::stod(match[1]);
  }
  return total;
}

struct Row {
  std::string figure;
  std::optional<double> value;
  std::optional<double> reference;
  bool on_ratio;  // the goal bounds value / reference, else the value itself
  double limit;
  std::string goal;
  int digits;
  std::string note;
};

std::string format(std::optional<double> value, int digits) {
  if (!value) return "-";
  char text[32];
  std::snprintf(text, sizeof text, "%.*f", digits, *value);
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  std::map<std::string, std::string> args;
  for (int i = 1; i + 1 < argc; i += 2) args[argv[i]] = argv[i + 1];
  const json speech = read_json(args["--speech"]), loop = read_json(args["--loop"]),
             desktop = read_json(args["--desktop"]), model = read_json(args["--model"]);

  std::vector<Row> rows;
  rows.push_back({"transcribe vs bare whisper.cpp, small-shaped model, 5 s, s",
                  counter(speech, "BM_TranscribeVsBareWhisper", "transcribe_s"),
                  counter(speech, "BM_TranscribeVsBareWhisper", "bare_whisper_s"), true, 1.02, "ratio <= 1.02", 3,
                  ""});
  const std::pair<const char*, const char*> loops[] = {{"BM_LoopOverhead", "loop"},
                                                       {"BM_LoopEncoreSentence", "loop, encore sentence"}};
  const std::pair<const char*, const char*> spans[] = {{"capture_to_request", "end of capture -> request sent"},
                                                       {"answer_to_keys", "answer -> keys sent"}};
  for (const auto& [benchmark, name] : loops) {
    for (const auto& [key, span] : spans) {
      const auto p50 = scaled(counter(loop, benchmark, (std::string(key) + "_p50_us").c_str()), 1e-3);
      rows.push_back({std::string(name) + ", " + span + ", p99 ms",
                      scaled(counter(loop, benchmark, (std::string(key) + "_p99_us").c_str()), 1e-3), std::nullopt,
                      false, 2.0, "<= 2 ms", 3, p50 ? "p50 " + format(p50, 3) + " ms" : ""});
    }
  }
  // Telemetry, in the loop's run: a record's event to its `ts`.
  const std::pair<const char*, const char*> records[] = {
      {"BM_TelemetryLag", "telemetry, event -> ts, p99 ms"},
      {"BM_TelemetryBurst", "telemetry, burst of 24, backend 5 s, event -> ts, p99 ms"}};
  for (const auto& [benchmark, figure] : records) {
    const auto p50 = scaled(counter(loop, benchmark, "lag_p50_us"), 1e-3);
    rows.push_back({figure, scaled(counter(loop, benchmark, "lag_p99_us"), 1e-3), std::nullopt, false, 100.0,
                    "<= 100 ms", 1, p50 ? "p50 " + format(p50, 1) + " ms" : ""});
  }
  for (const char* type : {"float", "std::int16_t"}) {
    rows.push_back({std::string("VAD callback, share of a 10 ms chunk (") + type + "), %",
                    counter(speech, std::string("BM_OnAudioChunk_48kStereo10ms<") + type + ">", "pct_of_chunk"),
                    std::nullopt, false, 1.0, "<= 1 %", 4, ""});
  }
  rows.push_back({"idle memory, PSS of all processes vs bare WebKitGTK, MB",
                  scaled(number(desktop, {"idle_pss_kb", "oxel"}), 1 / 1024.0),
                  scaled(number(desktop, {"idle_pss_kb", "bare"}), 1 / 1024.0), true, 1.15, "ratio <= 1.15", 1, ""});
  rows.push_back({"start to window shown vs bare WebKitGTK, median ms", number(desktop, {"start_ms", "oxel"}),
                  number(desktop, {"start_ms", "bare"}), true, 1.2, "ratio <= 1.2", 0, ""});
  rows.push_back({"stripped program, MB", scaled(number(desktop, {"stripped_bytes"}), 1e-6), std::nullopt, false,
                  5.0, "<= 5 MB", 2, ""});
  rows.push_back({"memory with the small-shaped model, GB", scaled(number(model, {"model_pss_kb"}), 1024 / 1e9),
                  std::nullopt, false, 1.0, "<= 1.0 GB", 3,
                  "the program's PSS, all its processes, listening"});
  rows.push_back({"page script with brotli, kB", scaled(script_brotli_bytes(args["--page"]), 1e-3), std::nullopt,
                  false, 51.0, "<= 51 kB", 1, ""});

  bool unmeasured = false, missed = false;
  std::printf("%-62s %10s %10s %7s %14s  %-12s %s\n", "figure", "OXEL", "reference", "ratio", "goal", "result",
              "note");
  for (const Row& row : rows) {
    std::optional<double> ratio;
    if (row.value && row.reference && *row.reference > 0) ratio = *row.value / *row.reference;
    const std::optional<double> gated = row.on_ratio ? ratio : row.value;
    const char* result = "NOT MEASURED";
    if (gated) {
      result = *gated <= row.limit ? "PASS" : "FAIL";
      missed = missed || *gated > row.limit;
    } else {
      unmeasured = true;
    }
    std::printf("%-62s %10s %10s %7s %14s  %-12s %s\n", row.figure.c_str(), format(row.value, row.digits).c_str(),
                format(row.reference, row.digits).c_str(), format(ratio, 3).c_str(), row.goal.c_str(), result,
                row.note.c_str());
  }
  return unmeasured ? 1 : missed ? 2 : 0;
}
