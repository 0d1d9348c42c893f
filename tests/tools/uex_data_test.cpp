#include "standin/uex_data.h"

#include <gtest/gtest.h>

#include "pipeline/market_data.h"
#include "pipeline/market_summary.h"

namespace oxel::standin {
namespace {

using json = nlohmann::ordered_json;

TEST(StandinUexData, EveryCommoditySentHasEntriesMatchedWithoutCase) {
  for (const char* name : {"Gold", "quantainium", "laranite", "titanium", "agricium", "Diamond", "Copper",
                           "Iron", "Tungsten", "Beryl", "aluminium", "Corundum"}) {
    const auto answer = commodity_prices_answer(name);
    ASSERT_TRUE(answer["data"].is_array());
    EXPECT_FALSE(answer["data"].empty()) << name;
  }
  EXPECT_TRUE(commodity_prices_answer("medpens")["data"].empty());
  EXPECT_TRUE(commodity_prices_answer("")["data"].empty());
}

TEST(StandinUexData, EntriesCarryEveryFieldSomewhereAndSomeMissingOrNull) {
  // For each field, at least one entry must hold a non-null value, and at least one must lack it
  // or hold null.
  auto check = [](const json& data, std::initializer_list<const char*> fields) {
    for (const char* f : fields) {
      bool set = false, null_or_missing = false;
      for (const auto& e : data) {
        if (e.contains(f) && !e[f].is_null()) set = true;
        if (!e.contains(f) || e[f].is_null()) null_or_missing = true;
      }
      EXPECT_TRUE(set) << f;
      EXPECT_TRUE(null_or_missing) << f;
    }
  };
  json prices = json::array();
  for (const char* name : {"Gold", "quantainium", "laranite", "titanium"}) {
    const json answer = commodity_prices_answer(name);
    for (const auto& e : answer["data"]) prices.push_back(e);
  }
  check(prices, {"terminal_name", "planet_name", "orbit_name", "price_buy", "price_sell"});
  // Both spellings of the terminal fields are listed; each must be set in some entry and absent in
  // another.
  check(commodity_routes_answer()["data"],
        {"terminal_origin_name", "terminal_name_origin", "terminal_destination_name",
         "terminal_name_destination", "commodity_name", "profit_margin_total", "profit_margin", "profit",
         "margin", "price_buy", "price_sell", "scu"});
}

TEST(StandinUexData, RoutesFillTheSummary) {
  const auto routes = commodity_routes_answer();
  // More routes than ROUTE_LINES, so the summary must cut the list, and the check below asks for a
  // fifth numbered line.
  ASSERT_GT(routes["data"].size(), ROUTE_LINES);  // more routes than lines shown
  const auto text = summarize_uex_answer({MarketQuery::Kind::kRoutes, {}}, routes.dump());
  ASSERT_TRUE(text);
  EXPECT_NE(text->find("  5. "), std::string::npos);
}

}  // namespace
}  // namespace oxel::standin
