/*
 * Serves fixed trade-data answers from two embedded JSON texts, one of price entries and one of
 * routes. Each text is parsed once, on first use, into a function-local static, and every call
 * wraps the result in a status envelope. The entries vary in shape: some keys are missing, some
 * values are null or empty, one price is a string, and routes give terminals and profit under
 * differing keys. Route 1 works out as (31 − 27.5) × 4608 = 16128. Route 2 is (6710.4 − 5890) × 96
 * = 78758.4, held under profit_margin while profit_margin_total is null, and route 7 sells below
 * its buy price.
 */
#include "standin/uex_data.h"

#include <algorithm>
#include <cctype>

namespace oxel::standin {

namespace {

// Price entries of several commodities at several terminals.
constexpr const char* kPrices = R"([
  {"id_commodity":1,"commodity_name":"Gold","terminal_name":"TDD - Trade and Development Division - Area 18","planet_name":"ArcCorp","orbit_name":"ArcCorp","price_buy":5890,"price_sell":0,"scu_buy":1200},
  {"id_commodity":1,"commodity_name":"Gold","terminal_name":"Admin - Everus Harbor","planet_name":null,"orbit_name":"Hurston","price_buy":6012.5,"price_sell":6390.5,"scu_buy":400,"scu_sell":800},
  {"id_commodity":1,"commodity_name":"Gold","terminal_name":"Shubin Mining Facility SCD-1","planet_name":"Daymar","orbit_name":"Crusader","price_buy":null,"price_sell":6640},
  {"id_commodity":1,"commodity_name":"Gold","terminal_name":"Levski","planet_name":"Delamar","price_buy":0,"price_sell":6710.4},
  {"id_commodity":1,"commodity_name":"Gold","terminal_name":"CRU-L1 Ambitious Dream Station","planet_name":"","orbit_name":"Crusader","price_buy":5901,"price_sell":null},
  {"id_commodity":2,"commodity_name":"Quantainium","terminal_name":"TDD - Trade and Development Division - Area 18","planet_name":"ArcCorp","price_buy":0,"price_sell":88.5},
  {"id_commodity":2,"commodity_name":"Quantainium","terminal_name":"Port Tressler","planet_name":null,"orbit_name":"microTech","price_buy":0,"price_sell":87.25},
  {"id_commodity":2,"commodity_name":"Quantainium","terminal_name":"Levski","planet_name":"Delamar","price_buy":0,"price_sell":"89"},
  {"id_commodity":3,"commodity_name":"Laranite","terminal_name":"Shubin Mining Facility SCD-1","planet_name":"Daymar","price_buy":0,"price_sell":27.5},
  {"id_commodity":3,"commodity_name":"Laranite","terminal_name":"TDD - Trade and Development Division - Orison","planet_name":"Crusader","price_buy":0,"price_sell":31},
  {"id_commodity":3,"commodity_name":"Laranite","terminal_name":null,"planet_name":"Hurston","price_buy":0,"price_sell":30.5},
  {"id_commodity":4,"commodity_name":"Titanium","terminal_name":"Admin - Everus Harbor","orbit_name":"Hurston","price_buy":7.5,"price_sell":8.9},
  {"id_commodity":4,"commodity_name":"Titanium","terminal_name":"Port Tressler","orbit_name":"microTech","price_buy":7.25,"price_sell":8.6},
  {"id_commodity":5,"commodity_name":"Agricium","terminal_name":"TDD - Trade and Development Division - Area 18","planet_name":"ArcCorp","price_buy":0,"price_sell":25.5},
  {"id_commodity":6,"commodity_name":"Diamond","terminal_name":"Admin - Baijini Point","orbit_name":"ArcCorp","price_buy":6.9,"price_sell":7.4},
  {"id_commodity":7,"commodity_name":"Copper","terminal_name":"Admin - Everus Harbor","orbit_name":"Hurston","price_buy":4.5,"price_sell":5.1},
  {"id_commodity":8,"commodity_name":"Iron","terminal_name":"Port Tressler","orbit_name":"microTech","price_buy":3.2,"price_sell":3.9},
  {"id_commodity":9,"commodity_name":"Tungsten","terminal_name":"Shubin Mining Facility SCD-1","planet_name":"Daymar","price_buy":3.6,"price_sell":4.1},
  {"id_commodity":10,"commodity_name":"Beryl","terminal_name":"Levski","planet_name":"Delamar","price_buy":3.9,"price_sell":4.4},
  {"id_commodity":11,"commodity_name":"Corundum","terminal_name":"Admin - Baijini Point","orbit_name":"ArcCorp","price_buy":2.4,"price_sell":2.8},
  {"id_commodity":12,"commodity_name":"Aluminium","terminal_name":"CRU-L1 Ambitious Dream Station","orbit_name":"Crusader","price_buy":1.1,"price_sell":1.4}
])";

// Routes in no particular order; profits given in the several forms the service uses.
constexpr const char* kRoutes = R"([
  {"id":1,"commodity_name":"Laranite","terminal_origin_name":"Shubin Mining Facility SCD-1","terminal_destination_name":"TDD - Trade and Development Division - Orison","price_buy":27.5,"price_sell":31,"scu":4608,"profit_margin_total":16128},
  {"id":2,"commodity_name":"Gold","terminal_origin_name":"TDD - Trade and Development Division - Area 18","terminal_destination_name":"Levski","price_buy":5890,"price_sell":6710.4,"scu":96,"profit_margin_total":null,"profit_margin":78758.4},
  {"id":3,"commodity_name":"Titanium","terminal_name_origin":"Port Tressler","terminal_name_destination":"Admin - Everus Harbor","price_buy":7.25,"price_sell":8.9,"scu":3000},
  {"id":4,"commodity_name":"Agricium","terminal_origin_name":"TDD - Trade and Development Division - Area 18","terminal_destination_name":"CRU-L1 Ambitious Dream Station","profit":12450},
  {"id":5,"commodity_name":"Copper","terminal_origin_name":"Admin - Everus Harbor","terminal_destination_name":"Port Tressler","margin":2100.5},
  {"id":6,"commodity_name":null,"terminal_origin_name":null,"terminal_name_origin":"Levski","terminal_destination_name":"Admin - Baijini Point","price_buy":3.9,"price_sell":4.4,"scu":2000},
  {"id":7,"commodity_name":"Diamond","terminal_origin_name":"Admin - Baijini Point","terminal_destination_name":"Levski","price_buy":6.9,"price_sell":6.4,"scu":500}
])";

// Lowers both sides one byte at a time, so "GOLD" matches "gold". Lengths are compared first so
// std::equal never reads past the end of b, and "Gol" fails against "Gold" without a scan. The
// cast to unsigned char keeps std::tolower defined for bytes above 127, which a plain char may
// hold as negative.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Builds {"status":"ok","http_code":200,"data":...}, and ordered_json keeps that key order when
// dumped. The payload is taken by value and moved in, so a caller passing an rvalue avoids a
// second copy.
nlohmann::ordered_json envelope(nlohmann::ordered_json data) {
  nlohmann::ordered_json out;
  out["status"] = "ok";
  out["http_code"] = 200;
  out["data"] = std::move(data);
  return out;
}

}  // namespace

// Returns copies of the matching price entries in their stored order, matched without regard to
// case, so "gold" yields the five Gold entries. A name that matches nothing gives an empty "data"
// array rather than an error. The static is parsed once, and C++ makes that first initialisation
// safe across threads.
nlohmann::ordered_json commodity_prices_answer(std::string_view commodity_name) {
  static const auto all = nlohmann::ordered_json::parse(kPrices);
  auto data = nlohmann::ordered_json::array();
  // get_ref needs commodity_name to be a JSON string, as it is in every entry of kPrices.
  for (const auto& entry : all)
    if (iequals(entry["commodity_name"].get_ref<const std::string&>(), commodity_name)) data.push_back(entry);
  return envelope(std::move(data));
}

// Returns every route unfiltered in stored order. Because the parsed array is const, envelope
// receives a fresh copy on each call and the static never changes.
nlohmann::ordered_json commodity_routes_answer() {
  static const auto all = nlohmann::ordered_json::parse(kRoutes);
  return envelope(all);
}

}  // namespace oxel::standin
