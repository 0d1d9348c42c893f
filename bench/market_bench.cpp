// The trade-data summaries of a 200-entry answer, from the body text, and the
// reading of that answer.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>
#include <string>

#include "pipeline/market_data.h"
#include "pipeline/market_summary.h"

namespace {

// Builds a prices answer with n Gold entries. Entries whose index is a multiple of 3 get a null
// planet_name, and multiples of 4 get a zero price_buy, so the summary meets both gaps. For
// example, i = 1 gives price_buy 5037 and price_sell 6053.5.
std::string prices_answer(int n) {
  nlohmann::json data = nlohmann::json::array();
  for (int i = 0; i < n; ++i) {
    data.push_back({{"commodity_name", "Gold"},
                    {"terminal_name", "Terminal " + std::to_string(i)},
                    {"planet_name", i % 3 ? nlohmann::json("Hurston") : nlohmann::json(nullptr)},
                    {"orbit_name", "Stanton"},
                    {"price_buy", i % 4 ? 5000.0 + (i * 37 % 211) : 0.0},
                    {"price_sell", 6000.5 + (i * 53 % 197)},
                    {"scu_buy", 1200}});
  }
  return nlohmann::json{{"status", "ok"}, {"data", data}}.dump();
}

// Builds a routes answer in the same way. Every fifth entry (i = 0, 5, …) has a null
// profit_margin_total. i = 1 gives 1000 + 7919 = 8919, and scu grows as 96 + i.
std::string routes_answer(int n) {
  nlohmann::json data = nlohmann::json::array();
  for (int i = 0; i < n; ++i) {
    data.push_back(
        {{"commodity_name", "Laranite"},
         {"terminal_origin_name", "Origin " + std::to_string(i)},
         {"terminal_destination_name", "Destination " + std::to_string(i)},
         {"profit_margin_total", i % 5 ? nlohmann::json(1000.0 + (i * 7919 % 10007)) : nlohmann::json()},
         {"price_buy", 27.5},
         {"price_sell", 31.0},
         {"scu", 96 + i}});
  }
  return nlohmann::json{{"status", "ok"}, {"data", data}}.dump();
}

void BM_UexPriceSummary200(benchmark::State& state) {
  const std::string body = prices_answer(200);
  // The query names Gold, the commodity every entry in the body carries.
  const oxel::MarketQuery query{oxel::MarketQuery::Kind::kPrices, "Gold"};
  for (auto _ : state) benchmark::DoNotOptimize(oxel::summarize_uex_answer(query, body));
  // Reports throughput as body bytes handled per second. The body is built once, outside the timed
  // loop, so only the summary is timed.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_UexPriceSummary200);

void BM_UexRouteSummary200(benchmark::State& state) {
  const std::string body = routes_answer(200);
  // A routes query with the commodity member left empty.
  const oxel::MarketQuery query{oxel::MarketQuery::Kind::kRoutes, {}};
  for (auto _ : state) benchmark::DoNotOptimize(oxel::summarize_uex_answer(query, body));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_UexRouteSummary200);

// The answer read with its unread members skipped, against the JSON reader alone.
void BM_UexAnswerParse200(benchmark::State& state) {
  const std::string body = prices_answer(200);
  for (auto _ : state) benchmark::DoNotOptimize(oxel::parse_uex_answer(body));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_UexAnswerParse200);

void BM_UexAnswerPlainJsonParse200(benchmark::State& state) {
  const std::string body = prices_answer(200);
  // Baseline: the same body through nlohmann's reader with exceptions off, building the whole
  // tree, to set against parse_uex_answer above.
  for (auto _ : state) benchmark::DoNotOptimize(nlohmann::json::parse(body, nullptr, false));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_UexAnswerPlainJsonParse200);

}  // namespace
