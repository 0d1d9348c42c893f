#include "pipeline/market_summary.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>

#include "pipeline/json_skim.h"

namespace oxel {

namespace {

using json = nlohmann::json;

const json* find_field(const json& entry, std::string_view key) {
  if (!entry.is_object()) return nullptr;
  auto it = entry.find(key);
  return it == entry.end() ? nullptr : &*it;
}

std::optional<double> price_buy_of(const json* e) { return field_number(*e, "price_buy"); }
std::optional<double> price_sell_of(const json* e) { return field_number(*e, "price_sell"); }

// The first of two names present in the entry decides; "?" when it gives no text.
std::string_view aliased_text(const json& entry, std::string_view name, std::string_view alias) {
  const json* v = find_field(entry, name);
  if (!v) v = find_field(entry, alias);
  if (v && v->is_string()) return v->get_ref<const std::string&>();
  return "?";
}

void append_line(std::string& out, std::string_view line) {
  if (!out.empty()) out += '\n';
  out += line;
}

void append_offers(std::string& out, std::string_view heading, const Offers& offers,
                   std::optional<double> (*price)(const json*)) {
  if (offers.empty()) return;
  append_line(out, heading);
  const std::size_t n = std::min(offers.size(), PRICE_LINES_PER_SIDE);
  for (std::size_t i = 0; i < n; ++i) {
    append_line(out, "  " + offer_label(*offers[i]) + " : " + format_amount(*price(offers[i])) + " aUEC/SCU");
  }
}

// The answer's "data", and in each of its entries the fields read.
bool keep_uex_member(std::span<const JsonStep> path, std::string_view key) {
  if (path.empty()) return key == "data";
  const bool in_entry = path.size() == 2 && !path[0].in_array && path[0].key == "data" && path[1].in_array;
  if (!in_entry) return true;
  return std::find(kEntryFields.begin(), kEntryFields.end(), key) != kEntryFields.end();
}

}  // namespace

json parse_uex_answer(std::string_view body) {
  const auto read = drop_unread_members(body, keep_uex_member);
  if (!read) return json(json::value_t::discarded);
  return json::parse(*read, nullptr, false);
}

std::optional<std::string_view> field_text(const json& entry, std::string_view key) {
  const json* v = find_field(entry, key);
  if (!v || !v->is_string()) return std::nullopt;
  return std::string_view(v->get_ref<const std::string&>());
}

std::optional<double> field_number(const json& entry, std::string_view key) {
  const json* v = find_field(entry, key);
  if (!v || !v->is_number()) return std::nullopt;
  return v->get<double>();
}

std::string_view TradeRoute::origin() const {
  return aliased_text(*entry_, "terminal_origin_name", "terminal_name_origin");
}
std::string_view TradeRoute::destination() const {
  return aliased_text(*entry_, "terminal_destination_name", "terminal_name_destination");
}
std::string_view TradeRoute::commodity() const { return field_text(*entry_, "commodity_name").value_or("?"); }
double TradeRoute::profit() const { return route_profit(*entry_); }

bool has_buy_price(const json& entry) { return CommodityPrice(entry).price_buy().value_or(0) > 0; }
bool has_sell_price(const json& entry) { return CommodityPrice(entry).price_sell().value_or(0) > 0; }

Offers collect_buy_offers(std::span<const json> entries) {
  Offers out;
  for (const auto& e : entries)
    if (has_buy_price(e)) out.push_back(&e);
  return out;
}

Offers collect_sell_offers(std::span<const json> entries) {
  Offers out;
  for (const auto& e : entries)
    if (has_sell_price(e)) out.push_back(&e);
  return out;
}

// Offers hold positive prices only, so the keys always compare.
void sort_by_buy_price(Offers& offers) {
  std::stable_sort(offers.begin(), offers.end(),
                   [](const json* a, const json* b) { return *price_buy_of(a) < *price_buy_of(b); });
}

void sort_by_sell_price(Offers& offers) {
  std::stable_sort(offers.begin(), offers.end(),
                   [](const json* a, const json* b) { return *price_sell_of(a) > *price_sell_of(b); });
}

void sort_routes_by_profit(Offers& routes) {
  // A NaN profit (an overflow in the fallback) sorts after every number, keeping the order strict.
  std::vector<std::pair<double, const json*>> keyed;
  keyed.reserve(routes.size());
  for (const json* r : routes) keyed.emplace_back(route_profit(*r), r);
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
    return !std::isnan(a.first) && (std::isnan(b.first) || a.first > b.first);
  });
  for (std::size_t i = 0; i < keyed.size(); ++i) routes[i] = keyed[i].second;
}

double route_profit(const json& entry) {
  for (const char* key : {"profit_margin_total", "profit_margin", "profit", "margin"}) {
    if (auto v = field_number(entry, key)) return *v;
  }
  const double sell = field_number(entry, "price_sell").value_or(0);
  const double buy = field_number(entry, "price_buy").value_or(0);
  return (sell - buy) * field_number(entry, "scu").value_or(1);
}

std::string offer_label(const json& entry) {
  const CommodityPrice price(entry);
  std::string label(price.terminal_name().value_or("?"));
  auto place = price.planet_name();
  if (!place) place = price.orbit_name();
  if (place && !place->empty()) label += " (" + std::string(*place) + ")";
  return label;
}

std::string format_amount(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  std::array<char, 400> buf;  // the largest double has 309 integer digits
  auto r = std::to_chars(buf.data(), buf.data() + buf.size(), value, std::chars_format::fixed, 0);
  return std::string(buf.data(), r.ptr);
}

std::string price_summary(std::string_view commodity_name, std::span<const json> entries) {
  Offers buy = collect_buy_offers(entries);
  Offers sell = collect_sell_offers(entries);
  sort_by_buy_price(buy);
  sort_by_sell_price(sell);
  std::string out = "Prix " + std::string(commodity_name) + " :";
  append_offers(out, "Acheter (prix bas) :", buy, price_buy_of);
  append_offers(out, "Vendre (prix haut) :", sell, price_sell_of);
  return out;
}

std::string route_summary(std::span<const json> entries) {
  Offers routes;
  routes.reserve(entries.size());
  for (const auto& e : entries) routes.push_back(&e);
  sort_routes_by_profit(routes);
  std::string out = "Meilleures routes de trading :";
  const std::size_t n = std::min(routes.size(), ROUTE_LINES);
  for (std::size_t i = 0; i < n; ++i) {
    const TradeRoute route(*routes[i]);
    append_line(out, "  " + std::to_string(i + 1) + ". " + std::string(route.origin()) + " \u2192 " +
                         std::string(route.destination()) + " | " + std::string(route.commodity()) +
                         " | Profit: " + format_amount(route.profit()) + " aUEC");
  }
  return out;
}

}  // namespace oxel
