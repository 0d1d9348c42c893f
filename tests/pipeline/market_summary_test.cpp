/*
 * Checks the pieces that turn parsed market JSON into text. format_amount rounds numbers, and
 * field_text and field_number read one member only when it has the expected JSON type.
 * parse_uex_answer keeps just the members the summaries read. offer_label, price_summary,
 * route_profit and route_summary build the French price and route lines. The tests pass json
 * values built in place, so no network or server is involved.
 */
#include "pipeline/market_summary.h"

#include <gtest/gtest.h>

#include <limits>

namespace oxel {
namespace {

using nlohmann::json;

// Parses a JSON literal for a test; json::parse throws on bad input, so a typo in a literal fails
// the test at once.
json entries(const char* text) { return json::parse(text); }

// Rounding is half to even: 1200.5 and 0.5 go down to the even neighbour, 1201.5 goes up to 1202,
// and -2.5 becomes -2. Large values print as plain digits with no exponent, NaN as "NaN" and
// infinity as "inf".
TEST(MarketSummary, AmountsRoundHalfToEven) {
  const std::pair<double, const char*> cases[] = {
      {1200.5, "1200"},
      {1201.5, "1202"},
      {99.4, "99"},
      {0.4, "0"},
      {0.5, "0"},
      {2.5, "2"},
      {-15.0, "-15"},
      {-2.5, "-2"},
      {1e21, "1000000000000000000000"},
      {123456789.0, "123456789"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {std::numeric_limits<double>::infinity(), "inf"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(format_amount(value), text) << value;
}

// field_text takes only JSON strings, the empty one included, and field_number only JSON numbers.
// Other kinds, null, a missing key or a container that is not an object all give std::nullopt, so
// the string "5" is not a number.
TEST(MarketSummary, FieldsAreReadByKind) {
  const json e = json::parse(R"({"s":"","n":5,"f":1.5,"ns":"5","b":true,"z":null})");
  EXPECT_EQ(field_text(e, "s"), "");
  EXPECT_EQ(field_text(e, "n"), std::nullopt);
  EXPECT_EQ(field_text(e, "z"), std::nullopt);
  EXPECT_EQ(field_text(e, "missing"), std::nullopt);
  EXPECT_EQ(field_number(e, "n"), 5.0);
  EXPECT_EQ(field_number(e, "f"), 1.5);
  EXPECT_EQ(field_number(e, "ns"), std::nullopt);
  EXPECT_EQ(field_number(e, "b"), std::nullopt);
  EXPECT_EQ(field_number(json::array({1}), "0"), std::nullopt);  // not an object: no fields
}

// Everything outside data is dropped. Inside each data entry, only members listed in kEntryFields
// are kept, so out-of-range numbers and lone surrogates in other members cannot fail the parse.
// Entries that are not objects, such as 7, stay in the array.
TEST(MarketSummary, AnswersSkipTheMembersNobodyReads) {
  const json answer = parse_uex_answer(
      R"({"status":1e999,"data":[{"terminal_name":"A","note":1e999,"price_buy":5,"id":"\ud800"},7],"x":"\udc00"})");
  ASSERT_FALSE(answer.is_discarded());
  EXPECT_EQ(answer, json::parse(R"({"data":[{"terminal_name":"A","price_buy":5},7]})"));

  // Every field the summaries read comes through, deep values included.
  json entry = json::object();
  // Sets every read field to a nested object with a huge but finite number and a non-ASCII string.
  // A round trip through dump then shows that kept members pass through unchanged at any depth.
  for (std::string_view field : kEntryFields) entry[std::string(field)] = {{"n", 1e300}, {"s", "\u00e9"}};
  const json full = {{"data", {entry}}};
  EXPECT_EQ(parse_uex_answer(full.dump()), full);

  // Any of these bodies discards the whole answer, not just one entry.
  for (const char* body : {
           R"({"data":[{"price_buy":1e999}]})",  // read members convert as strictly as before
           R"({"data":[{"terminal_name":"\ud800"}]})",
           R"({"data":[1e999]})",
           R"({"data":["\ud800"]})",
           R"({"data":[{"terminal_name":{"x":1e999}}]})",
           R"({"data":[{"note":01}]})",  // skipped ones must still be JSON
           R"({"note":"\q","data":[]})",
           R"({"data":[]} x)",
           "",
       }) {
    EXPECT_TRUE(parse_uex_answer(body).is_discarded()) << body;
  }
}

// The label is the terminal name, or "?" when it is not a string, followed by a place in brackets.
// That place is planet_name, or orbit_name when the planet is absent or null. An empty planet or
// an empty orbit adds no bracket at all, while an empty terminal name is kept as it is.
TEST(MarketSummary, OfferLabels) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"terminal_name":"Levski","planet_name":"Delamar","orbit_name":"Nyx"})", "Levski (Delamar)"},
      {R"({"planet_name":"Hurston"})", "? (Hurston)"},
      {R"({"terminal_name":"Port Tressler","planet_name":"","orbit_name":"microTech"})", "Port Tressler"},
      {R"({"terminal_name":"Port Tressler","planet_name":null,"orbit_name":"microTech"})",
       "Port Tressler (microTech)"},
      {R"({"terminal_name":"","orbit_name":"Crusader"})", " (Crusader)"},
      {R"({"terminal_name":7,"orbit_name":""})", "?"},
  };
  for (const auto& [entry, label] : cases) EXPECT_EQ(offer_label(json::parse(entry)), label);
}

// Buy offers rise and sell offers fall, three per side. Only positive numeric prices count, so C's
// zero, D's -1, E's string and F's null drop out on that side. Sorting uses the unrounded price,
// so D at 9.5 comes before B at 10 though both print 10. Ties keep their input order: E before F,
// and A before C, which the cap then cuts.
TEST(MarketSummary, PriceSummaryOrdersAndCapsEachSide) {
  const json data = entries(R"([
    {"terminal_name":"A","planet_name":"P","price_buy":12,"price_sell":20},
    {"terminal_name":"B","price_buy":10},
    {"terminal_name":"C","price_buy":12,"price_sell":0},
    {"terminal_name":"D","price_buy":9.5,"price_sell":-1},
    {"terminal_name":"E","price_buy":"1","price_sell":25.5},
    {"terminal_name":"F","price_buy":null,"price_sell":25.5},
    "not an entry",
    {"terminal_name":"G","price_sell":19}
  ])");
  EXPECT_EQ(price_summary("Gold", data.get_ref<const json::array_t&>()),
            "Prix Gold :\n"
            "Acheter (prix bas) :\n"
            "  D : 10 aUEC/SCU\n"
            "  B : 10 aUEC/SCU\n"
            "  A (P) : 12 aUEC/SCU\n"
            "Vendre (prix haut) :\n"
            "  E : 26 aUEC/SCU\n"
            "  F : 26 aUEC/SCU\n"
            "  A (P) : 20 aUEC/SCU");
}

// A side with no valid price is left out with its heading, and with none at all only the title
// remains. 0.4 is positive and so kept, though it prints as 0.
TEST(MarketSummary, PriceSummaryWithOneSideOrNone) {
  const json sell_only = entries(R"([{"terminal_name":"Levski","price_sell":0.4}])");
  EXPECT_EQ(price_summary("laranite", sell_only.get_ref<const json::array_t&>()),
            "Prix laranite :\nVendre (prix haut) :\n  Levski : 0 aUEC/SCU");
  const json none = entries(R"([{"terminal_name":"X","price_buy":0,"price_sell":null}, 5])");
  EXPECT_EQ(price_summary("Gold", none.get_ref<const json::array_t&>()), "Prix Gold :");
}

// A numeric member among profit_margin_total, profit_margin, profit and margin gives the profit,
// with profit_margin preferred over profit. Failing those, profit is price_sell minus price_buy, a
// missing price counting as 0, times scu when scu is a number. For example, 25 - 10 is 15, and
// times 100 it is 1500; 25 - 30 times 2 is -10.
TEST(MarketSummary, RouteProfitFallbacks) {
  const std::pair<const char*, double> cases[] = {
      {R"({"profit_margin_total":null,"profit_margin":500,"profit":1})", 500},
      {R"({"profit_margin_total":"9","profit":"8","margin":7})", 7},
      {R"({"price_buy":10,"price_sell":25})", 15},
      {R"({"price_buy":10,"price_sell":25,"scu":100})", 1500},
      {R"({"price_sell":25,"scu":"100"})", 25},
      {R"({"price_buy":30,"price_sell":25,"scu":2})", -10},
      {R"({})", 0},
  };
  for (const auto& [entry, profit] : cases) EXPECT_EQ(route_profit(json::parse(entry)), profit) << entry;
}

// All entries are ranked by route_profit, highest first, and only five print; equal profits keep
// input order. terminal_name_origin is used only when terminal_origin_name is absent, so a null
// there prints "?". Beryl's profit is (3 - 1) * 100 = 200, and a non-object entry still ranks,
// with profit 0.
TEST(MarketSummary, RouteSummarySortsAllAndShowsFive) {
  const json data = entries(R"([
    {"terminal_origin_name":"O1","terminal_destination_name":"D1","commodity_name":"Gold","profit":100},
    {"terminal_origin_name":"O2","terminal_destination_name":"D2","commodity_name":"Iron","profit":-50},
    {"terminal_origin_name":null,"terminal_name_origin":"alias","terminal_name_destination":"D3","commodity_name":null,"profit":300},
    {"terminal_name_origin":"O4","terminal_destination_name":"D4","commodity_name":"Beryl","price_buy":1,"price_sell":3,"scu":100},
    [1, 2],
    {"terminal_origin_name":"O6","terminal_destination_name":"D6","commodity_name":"Gold","profit":100},
    {"terminal_origin_name":"O7","terminal_destination_name":"D7","commodity_name":"Copper","profit":1201.5}
  ])");
  EXPECT_EQ(route_summary(data.get_ref<const json::array_t&>()),
            "Meilleures routes de trading :\n"
            "  1. O7 \u2192 D7 | Copper | Profit: 1202 aUEC\n"
            "  2. ? \u2192 D3 | ? | Profit: 300 aUEC\n"
            "  3. O4 \u2192 D4 | Beryl | Profit: 200 aUEC\n"
            "  4. O1 \u2192 D1 | Gold | Profit: 100 aUEC\n"
            "  5. O6 \u2192 D6 | Gold | Profit: 100 aUEC");
  // Two entries print two lines, and the bare number 3 becomes a line of "?" with profit 0, above
  // the loss of -50.
  const json negative_and_odd = entries(R"([{"profit":-50}, 3])");
  EXPECT_EQ(route_summary(negative_and_odd.get_ref<const json::array_t&>()),
            "Meilleures routes de trading :\n"
            "  1. ? \u2192 ? | ? | Profit: 0 aUEC\n"
            "  2. ? \u2192 ? | ? | Profit: -50 aUEC");
}

TEST(MarketSummary, NotANumberProfitDoesNotStopTheSummary) {
  // An infinite price difference times a zero scu: NaN, sorted last.
  const json data = entries(R"([
    {"terminal_origin_name":"N","price_sell":1e308,"price_buy":-1e308,"scu":0},
    {"terminal_origin_name":"A","profit":-5},
    {"terminal_origin_name":"B","profit":5}
  ])");
  // 1e308 minus -1e308 overflows to infinity, and infinity times scu 0 is NaN. Only substrings are
  // checked, so the test holds whatever else each line contains.
  const std::string text = route_summary(data.get_ref<const json::array_t&>());
  EXPECT_NE(text.find("1. B"), std::string::npos) << text;
  EXPECT_NE(text.find("2. A"), std::string::npos) << text;
  EXPECT_NE(text.find("3. N \u2192 ? | ? | Profit: NaN aUEC"), std::string::npos) << text;
}

}  // namespace
}  // namespace oxel
