/*
 * Times get_config on a freshly made app state, read repeatedly.
 */
#include <benchmark/benchmark.h>

#include "app/config.h"

static void BM_GetConfig(benchmark::State& st) {
  auto state = oxel::make_app_state();
  for (auto _ : st) benchmark::DoNotOptimize(oxel::get_config(state));
}
BENCHMARK(BM_GetConfig);
