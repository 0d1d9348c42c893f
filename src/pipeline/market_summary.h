#pragma once
// French text blocks made from the entries of a trade-data answer. Entries are
// read in place: the lists hold pointers into the parsed answer.
#include <array>
#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace oxel {

inline constexpr std::size_t PRICE_LINES_PER_SIDE = 3;
inline constexpr std::size_t ROUTE_LINES = 5;

// The members of an answer entry that the summaries read; parse_uex_answer
// drops the others, so a field read here must be listed.
inline constexpr std::array<std::string_view, 15> kEntryFields = {
    "terminal_name",
    "planet_name",
    "orbit_name",
    "price_buy",
    "price_sell",
    "commodity_name",
    "terminal_origin_name",
    "terminal_name_origin",
    "terminal_destination_name",
    "terminal_name_destination",
    "profit_margin_total",
    "profit_margin",
    "profit",
    "margin",
    "scu",
};

// A trade-data answer body as JSON, its "data" and the entries' read members
// converted as strictly as ever; every other member is skipped whatever its
// value (a number beyond the double range, a lone surrogate escape). Discarded
// when the body is no JSON text or a read member does not convert.
nlohmann::json parse_uex_answer(std::string_view body);

// A field as text: only a JSON string gives one (the empty string included).
std::optional<std::string_view> field_text(const nlohmann::json& entry, std::string_view key);
// A field as a number: only a JSON number gives one.
std::optional<double> field_number(const nlohmann::json& entry, std::string_view key);

// One element of the commodity-prices answer.
class CommodityPrice {
 public:
  explicit CommodityPrice(const nlohmann::json& entry) : entry_(&entry) {}
  std::optional<std::string_view> terminal_name() const { return field_text(*entry_, "terminal_name"); }
  std::optional<std::string_view> planet_name() const { return field_text(*entry_, "planet_name"); }
  std::optional<std::string_view> orbit_name() const { return field_text(*entry_, "orbit_name"); }
  std::optional<double> price_buy() const { return field_number(*entry_, "price_buy"); }
  std::optional<double> price_sell() const { return field_number(*entry_, "price_sell"); }

 private:
  const nlohmann::json* entry_;
};

// One element of the trade-routes answer.
class TradeRoute {
 public:
  explicit TradeRoute(const nlohmann::json& entry) : entry_(&entry) {}
  // Of a name and its alias, the first present decides; "?" when it is no text.
  std::string_view origin() const;
  std::string_view destination() const;
  std::string_view commodity() const;
  double profit() const;

 private:
  const nlohmann::json* entry_;
};

using Offers = std::vector<const nlohmann::json*>;

bool has_buy_price(const nlohmann::json& entry);
bool has_sell_price(const nlohmann::json& entry);
Offers collect_buy_offers(std::span<const nlohmann::json> entries);
Offers collect_sell_offers(std::span<const nlohmann::json> entries);
void sort_by_buy_price(Offers& offers);      // stable, cheapest first
void sort_by_sell_price(Offers& offers);     // stable, dearest first
void sort_routes_by_profit(Offers& routes);  // stable, most profitable first; NaN last
double route_profit(const nlohmann::json& entry);
std::string offer_label(const nlohmann::json& entry);

// Rounded half to even, plain digits ("1202", "-15"); "inf", "-inf" and "NaN" for the rest.
std::string format_amount(double value);

std::string price_summary(std::string_view commodity_name, std::span<const nlohmann::json> entries);
std::string route_summary(std::span<const nlohmann::json> entries);

}  // namespace oxel
