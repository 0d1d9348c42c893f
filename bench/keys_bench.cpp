#include <benchmark/benchmark.h>

#include "pipeline/key_actions.h"

namespace {

using nlohmann::ordered_json;

// Lookup in the default table and the records of the chord it binds.
void BM_ResolveAndBuildRecords(benchmark::State& st) {
  const auto bindings = oxel::parse_keybindings(oxel::DEFAULT_KEYBINDINGS);
  const ordered_json parameters = {{"preset", "max_front"}};
  for (auto _ : st) {
    auto binding = oxel::resolve_binding("set_shields", parameters, bindings);
    benchmark::DoNotOptimize(oxel::binding_records(*binding));
  }
}
BENCHMARK(BM_ResolveAndBuildRecords);

// The last entry of the table: the lookup walks the entries in stored order.
void BM_ResolveLastEntry(benchmark::State& st) {
  const auto bindings = oxel::parse_keybindings(oxel::DEFAULT_KEYBINDINGS);
  const ordered_json parameters = {{"type", "ecm"}};
  for (auto _ : st) benchmark::DoNotOptimize(oxel::resolve_binding("countermeasures", parameters, bindings));
}
BENCHMARK(BM_ResolveLastEntry);

void BM_VkFromKeyName(benchmark::State& st) {
  for (auto _ : st) benchmark::DoNotOptimize(oxel::vk_from_key_name("LShift"));
}
BENCHMARK(BM_VkFromKeyName);

void BM_ParseDefaultKeybindings(benchmark::State& st) {
  for (auto _ : st) benchmark::DoNotOptimize(oxel::parse_keybindings(oxel::DEFAULT_KEYBINDINGS));
}
BENCHMARK(BM_ParseDefaultKeybindings);

}  // namespace
