#pragma once
// The stand-in's fixed trade data: commodity prices at a few terminals and a few
// trade routes, shaped like the trade-data service's answers (some fields
// missing or null, as the real service leaves them).
#include <nlohmann/json.hpp>
#include <string_view>

namespace oxel::standin {

// {"status":"ok","data":[...]}: the price entries of one commodity, matched
// without regard to case; "data" is empty for an unknown name.
nlohmann::ordered_json commodity_prices_answer(std::string_view commodity_name);

// {"status":"ok","data":[...]}: every route.
nlohmann::ordered_json commodity_routes_answer();

}  // namespace oxel::standin
