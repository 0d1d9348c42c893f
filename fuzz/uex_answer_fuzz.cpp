// A trade-data answer body (prices or routes, by the first byte), and the
// same bytes as a transcript for the detection.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "pipeline/market_data.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  const oxel::MarketQuery query = (data[0] & 1) ? oxel::MarketQuery{oxel::MarketQuery::Kind::kRoutes, {}}
                                                : oxel::MarketQuery{oxel::MarketQuery::Kind::kPrices, "Gold"};
  (void)oxel::summarize_uex_answer(query, body);
  (void)oxel::choose_market_query(body);
  return 0;
}
