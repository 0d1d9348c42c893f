#pragma once
// Live trade data for a transcript or a typed question: which data it asks for,
// the request to the trade-data service, and the French block made of the
// answer. Every failure gives no data; nothing is reported.
#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/http_client.h"
#include "core/service_urls.h"

namespace oxel {

inline constexpr std::array<std::string_view, 2> ROUTE_WORDS = {"route", "trajet"};
inline constexpr std::string_view BEST_WORD = "meilleur";
inline constexpr std::array<std::string_view, 3> TRADE_WORDS = {"traite", "trade", "commercial"};
inline constexpr std::array<std::string_view, 6> PRICE_WORDS = {"prix",     "vend",   "achet",
                                                                "commodit", "marché", "market"};
// Alias (sought as a whole word, plural "s" allowed) -> commodity name sent; the
// first alias found decides. The other word lists are stems, sought as substrings.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 24> COMMODITY_ALIASES = {{
    {"quantainium", "quantainium"},
    {"titanium", "titanium"},
    {"laranite", "laranite"},
    {"agricium", "agricium"},
    {"or", "Gold"},
    {"gold", "Gold"},
    {"diamond", "Diamond"},
    {"diamant", "Diamond"},
    {"aluminium", "aluminium"},
    {"copper", "Copper"},
    {"cuivre", "Copper"},
    {"iron", "Iron"},
    {"fer", "Iron"},
    {"tungsten", "Tungsten"},
    {"tungstène", "Tungsten"},
    {"beryl", "Beryl"},
    {"béryl", "Beryl"},
    {"hephaestanite", "hephaestanite"},
    {"taranite", "taranite"},
    {"corundum", "Corundum"},
    {"corindon", "Corundum"},
    {"quartz", "quartz"},
    {"stims", "stims"},
    {"medpens", "medpens"},
}};

inline constexpr std::chrono::milliseconds UEX_TIMEOUT{8000};
// Largest trade-data answer read; a larger one gives no data.
inline constexpr std::uint64_t kUexMaxBody = 16u << 20;
inline constexpr std::string_view kUexUserAgent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/125.0.0.0 Safari/537.36";

struct MarketQuery {
  enum class Kind { kNone, kPrices, kRoutes };
  Kind kind = Kind::kNone;
  std::string commodity;  // the name sent, for kPrices

  bool operator==(const MarketQuery&) const = default;
};

// The choice of data for a text (lower-cased with the Unicode default mapping).
MarketQuery choose_market_query(std::string_view text);

// Where the trade data comes from; fixed in the program, replaceable in tests.
struct UexService {
  std::string api_base = service_uex_base_url();  // ends in "/2.0"
  std::string site = service_uex_site_url();     // scheme and host, sent as Origin and Referer
  std::chrono::milliseconds timeout = UEX_TIMEOUT;
  std::uint64_t max_body = kUexMaxBody;
};

// The request prototype every query starts from: the fixed headers, the time and size limits.
HttpRequest build_uex_client(const UexService& service = {});

// The full URL of a query (empty for kNone).
std::string uex_request_url(const MarketQuery& query, const UexService& service = {});

// The block made of a 2xx answer body, or none when the body is not JSON or its
// "data" is missing, not an array, or empty.
std::optional<std::string> summarize_uex_answer(const MarketQuery& query, std::string_view body);

// Blocking: its callers run on blocking threads. One request per call, or none.
std::optional<std::string> query_uex(std::string_view text, const UexService& service = {});
std::optional<std::string> query_uex_routes(const UexService& service = {});

}  // namespace oxel
