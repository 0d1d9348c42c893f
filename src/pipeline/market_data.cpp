#include "pipeline/market_data.h"

#include <algorithm>
#include <cctype>
#include <nlohmann/json.hpp>

#include "pipeline/market_summary.h"
#include "pipeline/unicode_text.h"

namespace oxel {

namespace {

template <std::size_t N>
bool contains_any(std::string_view text, const std::array<std::string_view, N>& words) {
  return std::any_of(words.begin(), words.end(),
                     [&](std::string_view w) { return text.find(w) != text.npos; });
}

// application/x-www-form-urlencoded
std::string form_encode(std::string_view value) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : value) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '*') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::optional<std::string> run_query(const MarketQuery& query, const UexService& service) {
  HttpRequest request = build_uex_client(service);
  request.url = uex_request_url(query, service);
  // The body of a failed answer is not read.
  request.on_response = [](long status, std::optional<std::uint64_t>) {
    return status >= 200 && status <= 299;
  };
  auto response = http_request(request);
  if (!response || response->status < 200 || response->status > 299 || !response->body_complete) {
    return std::nullopt;
  }
  return summarize_uex_answer(query, response->body);
}

}  // namespace

MarketQuery choose_market_query(std::string_view text) {
  const std::string lower = lower_case_full(text);
  if (contains_any(lower, ROUTE_WORDS) ||
      (lower.find(BEST_WORD) != std::string::npos && contains_any(lower, TRADE_WORDS))) {
    return {MarketQuery::Kind::kRoutes, {}};
  }
  // Whole words only: "or" must not be found in "encore", "alors" or "Lorville".
  for (const auto& [alias, name] : COMMODITY_ALIASES) {
    if (contains_word(lower, alias, "s")) return {MarketQuery::Kind::kPrices, std::string(name)};
  }
  if (contains_any(lower, PRICE_WORDS)) return {MarketQuery::Kind::kRoutes, {}};
  return {};
}

HttpRequest build_uex_client(const UexService& service) {
  HttpRequest request;
  request.headers = {
      {"user-agent", std::string(kUexUserAgent)},
      {"Accept", "application/json"},
      {"Accept-Language", "fr-FR,fr;q=0.9,en;q=0.8"},
      {"Origin", service.site},
      {"Referer", service.site + "/"},
  };
  request.timeout = service.timeout;
  request.max_body = service.max_body;
  return request;
}

std::string uex_request_url(const MarketQuery& query, const UexService& service) {
  switch (query.kind) {
    case MarketQuery::Kind::kPrices:
      return service.api_base + "/commodities_prices?commodity_name=" + form_encode(query.commodity);
    case MarketQuery::Kind::kRoutes:
      return service.api_base + "/commodities_routes";
    case MarketQuery::Kind::kNone:
      break;
  }
  return {};
}

std::optional<std::string> summarize_uex_answer(const MarketQuery& query, std::string_view body) {
  const auto answer = parse_uex_answer(body);
  if (answer.is_discarded() || !answer.is_object()) return std::nullopt;
  auto data = answer.find("data");
  if (data == answer.end() || !data->is_array() || data->empty()) return std::nullopt;
  const auto& entries = data->get_ref<const nlohmann::json::array_t&>();
  switch (query.kind) {
    case MarketQuery::Kind::kPrices:
      return price_summary(query.commodity, entries);
    case MarketQuery::Kind::kRoutes:
      return route_summary(entries);
    case MarketQuery::Kind::kNone:
      break;
  }
  return std::nullopt;
}

std::optional<std::string> query_uex(std::string_view text, const UexService& service) {
  try {
    const MarketQuery query = choose_market_query(text);
    switch (query.kind) {
      case MarketQuery::Kind::kPrices:
        return run_query(query, service);
      case MarketQuery::Kind::kRoutes:
        return query_uex_routes(service);
      case MarketQuery::Kind::kNone:
        break;
    }
  } catch (...) {
  }
  return std::nullopt;
}

std::optional<std::string> query_uex_routes(const UexService& service) {
  try {
    return run_query({MarketQuery::Kind::kRoutes, {}}, service);
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace oxel
