/*
 * Checks the market path from a sentence to French text. choose_market_query turns a French or
 * English sentence into a prices or routes query. uex_request_url and build_uex_client turn that
 * query into a GET request with fixed headers, and summarize_uex_answer turns the JSON answer into
 * text. query_uex covers the whole path at once. The first three suites call these functions
 * directly. MarketQueries runs query_uex against the local server from test::StandinSuite,
 * scripting its answers and reading back the requests it recorded. std::nullopt means both
 * "nothing asked" and "no usable data", so failure cases only check that no text came back.
 */
#include "pipeline/market_data.h"

#include <gtest/gtest.h>

#include "support/standin.h"

namespace oxel {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using Kind = MarketQuery::Kind;

// Each case pairs a text with the query it should give; an empty MarketQuery means nothing was
// asked. Commodity aliases match as whole words, ignoring case and accents. When several aliases
// appear, the alias table's order picks one, not the order in the text. Route and price words are
// stems matched inside longer words. So "déroute" still asks for routes, while "marche" without
// its accent asks for nothing, as does "meilleur" on its own.
TEST(MarketDetection, WhichDataATextAsksFor) {
  const MarketQuery routes{Kind::kRoutes, {}};
  // Builds the expected prices query for one commodity. Names are compared exactly, so the
  // lower-case and capitalized spellings below are the ones each alias maps to.
  auto prices = [](const char* name) { return MarketQuery{Kind::kPrices, name}; };
  const std::pair<const char*, MarketQuery> cases[] = {
      {"Prix du Quantainium", prices("quantainium")},
      {"Prix du Titanium", prices("titanium")},
      {"Prix de l'or", prices("Gold")},
      {"Meilleure route", routes},
      {"Ex: Où vendre le Laranite le plus cher ?", prices("laranite")},
      {"quel prix aujourd'hui", routes},  // a price word without an alias
      {"Le meilleur trade du moment", routes},
      {"le meilleur vaisseau", {}},  // "meilleur" alone asks for nothing
      {"le meilleur commerce", {}},
      {"meilleur marché", routes},  // found again by the price words
      {"le meilleur trajet commercial", routes},
      {"tungstène", prices("Tungsten")},
      {"TUNGSTEN", prices("Tungsten")},
      {"béryl", prices("Beryl")},
      {"BÉRYL", prices("Beryl")},
      {"beryl", prices("Beryl")},
      {"corindon", prices("Corundum")},
      {"corundum", prices("Corundum")},
      {"cuivre", prices("Copper")},
      {"diamant", prices("Diamond")},
      {"fer", prices("Iron")},
      {"stims et medpens", prices("stims")},
      // Aliases are whole words: no letter (UTF-8 aware) just before or after, a plural "s" allowed.
      {"Prix de l'Or", prices("Gold")},
      {"PRIX DE L’OR ?", prices("Gold")},
      {"or.", prices("Gold")},
      {"des diamants", prices("Diamond")},
      {"trois tungstènes", prices("Tungsten")},
      {"de l'or et du fer", prices("Gold")},  // the table's order decides, not the text's
      {"du fer et de l'or", prices("Gold")},
      {"encore", {}},
      {"ferme la porte encore", {}},
      {"alors on y va", {}},
      {"monte à bord", {}},
      {"On décolle de Lorville", {}},
      {"Cap sur Orison", {}},
      {"il fait environ dix degrés", {}},
      {"l'orée du bois", {}},  // "é" is a letter after the alias
      {"vers Béor", {}},       // and before it
      {"orss", {}},            // one plural "s" only
      {"titanium, alors ?", prices("titanium")},
      {"prix du ferrailleur", routes},  // no alias left, a price word
      // The other word lists stay stems, found inside words.
      {"quelle déroute", routes},
      {"les meilleurs trades", routes},
      {"Trajet vers Hurston avec du titanium", routes},
      {"MARCHÉ", routes},
      {"marche", {}},
      {"bouclier avant", {}},
      {"", {}},
  };
  // The text is streamed into the failure message, so a failing case names its own input.
  for (const auto& [text, expected] : cases) EXPECT_EQ(choose_market_query(text), expected) << text;
}

// The request URL is api_base plus one path per kind. A prices query adds commodity_name
// form-encoded, so "a b&c" becomes "a+b%26c". A routes query has no query string at all.
TEST(MarketDetection, RequestUrlsAndFixedHeaders) {
  UexService service{"https://api.example.test/2.0", "https://site.example.test"};
  EXPECT_EQ(uex_request_url({Kind::kPrices, "Gold"}, service),
            "https://api.example.test/2.0/commodities_prices?commodity_name=Gold");
  EXPECT_EQ(uex_request_url({Kind::kPrices, "a b&c"}, service),
            "https://api.example.test/2.0/commodities_prices?commodity_name=a+b%26c");
  EXPECT_EQ(uex_request_url({Kind::kRoutes, {}}, service), "https://api.example.test/2.0/commodities_routes");
  // build_uex_client gives the fixed part of every request: GET, an 8000 ms timeout and
  // browser-like headers. Origin is the site address, and Referer is the same address with a
  // trailing slash.
  const HttpRequest client = build_uex_client(service);
  EXPECT_EQ(client.method, "GET");
  EXPECT_EQ(client.timeout, 8000ms);
  const HttpHeaders expected = {
      {"user-agent",
       "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/125.0.0.0 "
       "Safari/537.36"},
      {"Accept", "application/json"},
      {"Accept-Language", "fr-FR,fr;q=0.9,en;q=0.8"},
      {"Origin", "https://site.example.test"},
      {"Referer", "https://site.example.test/"},
  };
  EXPECT_EQ(client.headers, expected);
  // The program's own settings are https addresses, the API's ending in "/2.0".
  const UexService fixed;
  EXPECT_EQ(fixed.api_base.rfind("https://", 0), 0u);
  EXPECT_TRUE(fixed.api_base.ends_with("/2.0"));
  EXPECT_EQ(fixed.site.rfind("https://", 0), 0u);
}

// Only an object whose data member is a non-empty array gives text. A zero buy price leaves the
// entry out of the buy list, so this first answer yields the heading alone.
TEST(MarketDetection, AnswerEnvelope) {
  const MarketQuery gold{Kind::kPrices, "Gold"};
  EXPECT_EQ(summarize_uex_answer(gold, R"({"data":[{"terminal_name":"A","price_buy":0}]})"), "Prix Gold :");
  // Members nobody reads are skipped whatever their value.
  EXPECT_EQ(
      summarize_uex_answer(
          gold, R"({"status":"ok","note":1e999,"data":[{"terminal_name":"A","price_buy":5,"note":1e999}]})"),
      "Prix Gold :\nAcheter (prix bas) :\n  A : 5 aUEC/SCU");
  // An unread member holding a lone surrogate escape is ignored. The route entry has no origin or
  // destination name, so both print as "?" and only the commodity and profit are filled.
  EXPECT_EQ(
      summarize_uex_answer({Kind::kRoutes, {}},
                           R"({"msg":"\ud800","data":[{"commodity_name":"Gold","id":"\ud800","profit":3}]})"),
      "Meilleures routes de trading :\n  1. ? \u2192 ? | Gold | Profit: 3 aUEC");
  // Blanks around the answer, and nothing else: no byte-order mark.
  EXPECT_EQ(summarize_uex_answer(gold, " \t\r\n{\"data\":[{\"terminal_name\":\"A\"}]}\n\r\t "), "Prix Gold :");
  // Every body here gives nothing. The list covers empty, non-array or missing data, a top-level
  // array, HTML and truncated JSON. It also covers an empty body, an out-of-range number in a read
  // member, and a byte-order mark, form feed or vertical tab around the JSON.
  for (const char* body : {R"({"data":[]})", R"({"data":{"a":1}})", R"({"data":null})", R"({"status":"ok"})",
                           R"([{"data":[1]}])", "<html></html>", R"({"data":[1)", "",
                           R"({"data":[{"terminal_name":"A","price_buy":1e999}]})",
                           "\xEF\xBB\xBF{\"data\":[{\"terminal_name\":\"A\"}]}",
                           "\f{\"data\":[{\"terminal_name\":\"A\"}]}", "{\"data\":[{\"terminal_name\":\"A\"}]}\v"}) {
    EXPECT_EQ(summarize_uex_answer(gold, body), std::nullopt) << body;
  }
}

// Fixture giving each test the local server of StandinSuite. service() aims a UexService at that
// server's API and site URLs, using UEX_TIMEOUT unless a test passes a shorter one.
class MarketQueries : public test::StandinSuite {
 protected:
  // The default argument lets most tests call service() bare, while the timeout test passes 150
  // ms.
  static UexService service(std::chrono::milliseconds timeout = UEX_TIMEOUT) {
    return {standin().uex_base_url(), standin().uex_site_url(), timeout};
  }
};

// A price answer lists the three cheapest buy offers and the three highest sell offers. Each line
// is a terminal, its planet in brackets and a rounded price per SCU.
TEST_F(MarketQueries, PriceQuestionGetsTheFrenchSummary) {
  EXPECT_EQ(query_uex("Prix de l'or", service()),
            "Prix Gold :\n"
            "Acheter (prix bas) :\n"
            "  TDD - Trade and Development Division - Area 18 (ArcCorp) : 5890 aUEC/SCU\n"
            "  CRU-L1 Ambitious Dream Station : 5901 aUEC/SCU\n"
            "  Admin - Everus Harbor (Hurston) : 6012 aUEC/SCU\n"
            "Vendre (prix haut) :\n"
            "  Levski (Delamar) : 6710 aUEC/SCU\n"
            "  Shubin Mining Facility SCD-1 (Daymar) : 6640 aUEC/SCU\n"
            "  Admin - Everus Harbor (Hurston) : 6390 aUEC/SCU");
  // One question makes exactly one request. The commodity travels as the only query parameter, and
  // no bearer token is sent.
  const json seen = standin().requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0]["method"], "GET");
  EXPECT_EQ(seen[0]["path"], "/2.0/commodities_prices");
  EXPECT_EQ(seen[0]["query"], json({{"commodity_name", "Gold"}}));
  EXPECT_EQ(seen[0]["headers"]["Origin"], "https://uex.standin.test");
  EXPECT_EQ(seen[0]["headers"]["Referer"], "https://uex.standin.test/");
  EXPECT_EQ(seen[0]["headers"]["Accept"], "application/json");
  EXPECT_EQ(seen[0]["headers"]["Accept-Language"], "fr-FR,fr;q=0.9,en;q=0.8");
  // Only the start of the user agent is checked, so its version details can change without
  // breaking the test.
  EXPECT_EQ(seen[0]["headers"]["User-Agent"].get<std::string>().rfind("Mozilla/5.0 (Windows NT 10.0", 0), 0u);
  EXPECT_EQ(seen[0]["bearer"], false);
}

// A route answer lists five routes in descending profit. Each route reads origin, arrow,
// destination, commodity and profit.
TEST_F(MarketQueries, RouteQuestionGetsTheRoutes) {
  const auto text = query_uex("Quelle est la meilleure route ?", service());
  ASSERT_TRUE(text);
  EXPECT_EQ(
      *text,
      "Meilleures routes de trading :\n"
      "  1. TDD - Trade and Development Division - Area 18 \u2192 Levski | Gold | Profit: 78758 aUEC\n"
      "  2. Shubin Mining Facility SCD-1 \u2192 TDD - Trade and Development Division - Orison | Laranite | "
      "Profit: 16128 aUEC\n"
      "  3. TDD - Trade and Development Division - Area 18 \u2192 CRU-L1 Ambitious Dream Station | Agricium "
      "| "
      "Profit: 12450 aUEC\n"
      "  4. Port Tressler \u2192 Admin - Everus Harbor | Titanium | Profit: 4950 aUEC\n"
      "  5. Admin - Everus Harbor \u2192 Port Tressler | Copper | Profit: 2100 aUEC");
  // A routes request carries no query parameters.
  EXPECT_EQ(standin().requests()[0]["query"], json::object());
}

// Texts that ask for nothing return before any request, so the server's log stays empty.
TEST_F(MarketQueries, NoMarketWordMakesNoRequest) {
  EXPECT_EQ(query_uex("bouclier avant", service()), std::nullopt);
  EXPECT_EQ(query_uex("", service()), std::nullopt);
  EXPECT_TRUE(standin().requests().empty());
}

// Each scripted answer on the prices path must give nothing. The cases are empty or object data, a
// 404 even with a valid body, a 500 text error, an HTML page, and a dropped connection.
TEST_F(MarketQueries, FailuresGiveNoData) {
  const json cases[] = {
      {{"body", R"({"status":"ok","data":[]})"}},
      {{"body", R"({"status":"ok","data":{"terminal_name":"Levski"}})"}},
      {{"status", 404}, {"body", R"({"data":[{"terminal_name":"x","price_buy":1}]})"}},
      {{"status", 500}, {"body", "Internal error"}, {"content_type", "text/plain"}},
      {{"body", "<!DOCTYPE html><html><body>Cloudflare</body></html>"}, {"content_type", "text/html"}},
      {{"body", R"({"data":[{"terminal_name":"x","price_buy":1}]})"}, {"drop", true}},
  };
  for (const auto& c : cases) {
    json script = c;
    script["path"] = "/2.0/commodities_prices";
    standin().script(script);
    EXPECT_EQ(query_uex("prix du cuivre", service()), std::nullopt) << c.dump();
  }
  // A 5000 ms delay against a 150 ms timeout shows that the service's timeout is applied to the
  // request.
  standin().script({{"path", "/2.0/commodities_routes"}, {"delay_ms", 5000}, {"body", "{}"}});
  EXPECT_EQ(query_uex("meilleur trajet", service(150ms)), std::nullopt);
  // reset() clears the scripts. The last two calls fail before any answer: one goes to port 1 on
  // the loopback address, and the other has a base that is not a URL.
  standin().reset();
  EXPECT_EQ(query_uex("prix de l'or", {"http://127.0.0.1:1/2.0", "https://x.test", 2000ms}), std::nullopt);
  EXPECT_EQ(query_uex("prix de l'or", {"not a url", "https://x.test", 2000ms}), std::nullopt);
}

// An answer over the size cap gives no data, the same answer within it does.
TEST_F(MarketQueries, AnswersOverTheSizeCapGiveNoData) {
  // kUexMaxBody, 16 MiB (16 << 20 bytes), is the default cap of both a UexService and the built
  // client.
  EXPECT_EQ(UexService().max_body, kUexMaxBody);
  EXPECT_EQ(kUexMaxBody, 16u << 20);
  EXPECT_EQ(build_uex_client().max_body, kUexMaxBody);
  const std::string body = R"({"data":[{"terminal_name":"Levski","price_buy":1}]})";
  struct Case {
    std::uint64_t cap;
    bool data;
  };
  // A cap equal to the body's size still gives data, so the cap is inclusive. One byte less, or a
  // tiny cap of 8, gives nothing.
  const Case cases[] = {{body.size(), true}, {body.size() - 1, false}, {8, false}};
  for (const auto& c : cases) {
    standin().script({{"path", "/2.0/commodities_prices"}, {"body", body}});
    UexService capped = service();
    capped.max_body = c.cap;
    EXPECT_EQ(query_uex("prix des stims", capped).has_value(), c.data) << c.cap;
  }
}

TEST_F(MarketQueries, EntriesWithoutPricesStillCountAsData) {
  // The stand-in knows no such name and answers an empty list; one without prices gives one line.
  EXPECT_EQ(query_uex("prix des stims", service()), std::nullopt);
  // Scripts the prices path to answer one entry with a terminal name and no price at all.
  standin().script(
      {{"path", "/2.0/commodities_prices"}, {"body", R"({"data":[{"terminal_name":"Levski"}]})"}});
  // The entry counts as data, so the heading comes back alone. The empty list just before gave
  // std::nullopt instead.
  EXPECT_EQ(query_uex("prix des stims", service()), "Prix stims :");
}

}  // namespace
}  // namespace oxel
