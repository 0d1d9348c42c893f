/*
 * Checks how load_token, save_token, save_ai_name, save_pilot_name and delete_token handle the
 * four entries api_token, email, ai_name and pilot_name. Each test runs against a
 * MemoryCredentials store where chosen keys can be made unaddressable, unreadable or unwritable,
 * and the store records each call. A parameterised suite fixes how an absent or failing field
 * shapes the loaded TokenResponse. The plain tests pin the order of the calls and show that a
 * failing save or delete stops at the first failure and keeps what was done before it.
 */
#include "app/login_store.h"

#include <gtest/gtest.h>

#include "support/memory_credentials.h"

namespace oxel {
namespace {

using std::nullopt;
using test::MemoryCredentials;

// One load scenario: the entries present in the store, the keys whose lookup fails (unaddressable)
// or whose read fails (unreadable), and the response load_token must give, where nullopt means no
// login is loaded.
struct LoadCase {
  const char* name;
  std::map<std::string, std::string> stored;
  std::set<std::string> unaddressable, unreadable;
  std::optional<TokenResponse> expected;
};

// Lets GoogleTest name a failing case by its name rather than printing the maps and sets.
void PrintTo(const LoadCase& c, std::ostream* os) { *os << c.name; }

class LoadToken : public ::testing::TestWithParam<LoadCase> {};

TEST_P(LoadToken, FollowsTheFieldRules) {
  const auto& c = GetParam();
  MemoryCredentials store;
  // Every instance fills a fresh store from its case, so no case sees another's entries or
  // failures.
  store.secrets = c.stored;
  store.unaddressable = c.unaddressable;
  store.unreadable = c.unreadable;
  EXPECT_EQ(load_token(store), c.expected);
}

// All four entries set, used as the base for the failure cases so only the blocked key differs.
const std::map<std::string, std::string> kFull = {
    {"api_token", "t"}, {"email", "a@b.c"}, {"ai_name", "Nova"}, {"pilot_name", "Kit"}};

// The cases fix these rules. A missing, unaddressable or unreadable token gives nullopt, even when
// names are stored, and an empty token still counts. A missing or unreadable email becomes the
// empty string, but an unaddressable one drops the whole login. An empty ai_name is read as none,
// while an empty pilot_name stays an empty string, and unreachable names become none.
INSTANTIATE_TEST_SUITE_P(
    Stores, LoadToken,
    ::testing::Values(
        LoadCase{"empty_store", {}, {}, {}, nullopt},
        LoadCase{"full", kFull, {}, {}, TokenResponse{"a@b.c", "t", "Nova", "Kit"}},
        LoadCase{"only_token", {{"api_token", "t"}}, {}, {}, TokenResponse{"", "t", nullopt, nullopt}},
        LoadCase{"empty_token_counts", {{"api_token", ""}}, {}, {}, TokenResponse{"", "", nullopt, nullopt}},
        LoadCase{"empty_ai_name_is_none",
                 {{"api_token", "t"}, {"email", "e"}, {"ai_name", ""}},
                 {},
                 {},
                 TokenResponse{"e", "t", nullopt, nullopt}},
        LoadCase{"empty_callsign_stays",
                 {{"api_token", "t"}, {"email", "e"}, {"pilot_name", ""}},
                 {},
                 {},
                 TokenResponse{"e", "t", nullopt, ""}},
        LoadCase{"names_without_token", {{"email", "e"}, {"ai_name", "N"}}, {}, {}, nullopt},
        LoadCase{"token_unaddressable", kFull, {"api_token"}, {}, nullopt},
        LoadCase{"token_unreadable", kFull, {}, {"api_token"}, nullopt},
        LoadCase{"email_unaddressable_drops_all", kFull, {"email"}, {}, nullopt},
        LoadCase{"email_unreadable_is_empty", kFull, {}, {"email"}, TokenResponse{"", "t", "Nova", "Kit"}},
        LoadCase{"names_unreachable_are_none",
                 kFull,
                 {"ai_name"},
                 {"pilot_name"},
                 TokenResponse{"a@b.c", "t", nullopt, nullopt}}),
    [](const auto& info) { return std::string(info.param.name); });

// The call log holds only the lookup and read of api_token, so load_token returns before it looks
// up email when the token is absent.
TEST(LoadTokenOrder, ReadsNothingAfterAMissingToken) {
  MemoryCredentials store;
  store.secrets = {{"email", "e"}};
  EXPECT_EQ(load_token(store), nullopt);
  EXPECT_EQ(store.calls, (std::vector<std::string>{"entry api_token", "read api_token"}));
}

// The first save passes no names, so the stored Old and Prev must survive it. The second passes N
// and an empty pilot name, which are written as given and load back unchanged.
TEST(SaveToken, WritesTheFieldsInOrderAndLeavesAbsentNames) {
  MemoryCredentials store;
  store.secrets = {{"ai_name", "Old"}, {"pilot_name", "Prev"}};
  ASSERT_TRUE(save_token(store, {"a@b.c", "t", nullopt, nullopt}).ok());
  EXPECT_EQ(store.secrets, (std::map<std::string, std::string>{
                               {"api_token", "t"}, {"email", "a@b.c"}, {"ai_name", "Old"}, {"pilot_name", "Prev"}}));
  ASSERT_TRUE(save_token(store, {"a@b.c", "t2", "N", ""}).ok());
  EXPECT_EQ(store.secrets["ai_name"], "N");
  EXPECT_EQ(store.secrets["pilot_name"], "");
  EXPECT_EQ(load_token(store), (TokenResponse{"a@b.c", "t2", "N", ""}));
}

// Each case blocks one key at the lookup or at the write and expects that key's error text. The
// kept list shows that entries are written in the order api_token, email, ai_name, pilot_name and
// that those written before the failure remain. It comes from the sorted map, which is why ai_name
// leads in the last case.
TEST(SaveToken, TheFirstFailureEndsItAndEarlierEntriesStay) {
  struct Case {
    std::set<std::string> unaddressable, unwritable;
    std::string text;
    std::vector<std::string> kept;
  };
  const Case cases[] = {
      {{"api_token"}, {}, MemoryCredentials::kAddressText, {}},
      {{}, {"api_token"}, MemoryCredentials::kWriteText, {}},
      {{"email"}, {}, MemoryCredentials::kAddressText, {"api_token"}},
      {{}, {"ai_name"}, MemoryCredentials::kWriteText, {"api_token", "email"}},
      {{"pilot_name"}, {}, MemoryCredentials::kAddressText, {"ai_name", "api_token", "email"}},
  };
  for (const auto& c : cases) {
    MemoryCredentials store;
    store.unaddressable = c.unaddressable;
    store.unwritable = c.unwritable;
    auto r = save_token(store, {"e", "t", "N", "P"});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.message(), c.text);
    std::vector<std::string> kept;
    // Iterating the std::map yields keys in sorted order, not in write order.
    for (const auto& [k, v] : store.secrets) kept.push_back(k);
    EXPECT_EQ(kept, c.kept);
  }
}

// Each name is saved as one entry, and an empty pilot name is stored as an empty string.
TEST(SaveNames, WriteOneEntryOrReturnTheError) {
  MemoryCredentials store;
  ASSERT_TRUE(save_ai_name(store, "Nova").ok());
  ASSERT_TRUE(save_pilot_name(store, "").ok());
  EXPECT_EQ(store.secrets, (std::map<std::string, std::string>{{"ai_name", "Nova"}, {"pilot_name", ""}}));
  store.unwritable = {"ai_name"};
  store.unaddressable = {"pilot_name"};
  EXPECT_EQ(save_ai_name(store, "X").message(), MemoryCredentials::kWriteText);
  EXPECT_EQ(save_pilot_name(store, "X").message(), MemoryCredentials::kAddressText);
  // The refused write of X leaves the earlier Nova in place.
  EXPECT_EQ(store.secrets["ai_name"], "Nova");
}

// On an empty store delete_token still succeeds after eight store calls, so a missing entry is not
// treated as an error.
TEST(DeleteToken, IgnoresMissingEntriesAndStopsAtAnUnaddressableOne) {
  MemoryCredentials empty;
  EXPECT_TRUE(delete_token(empty).ok());
  EXPECT_EQ(empty.calls.size(), 8u);

  MemoryCredentials store;
  store.secrets = kFull;
  ASSERT_TRUE(delete_token(store).ok());
  EXPECT_TRUE(store.secrets.empty());
  EXPECT_EQ(load_token(store), nullopt);

  MemoryCredentials blocked;
  blocked.secrets = kFull;
  blocked.unaddressable = {"ai_name"};
  auto r = delete_token(blocked);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.message(), MemoryCredentials::kAddressText);
  // With ai_name unaddressable, api_token and email are already gone when deletion stops, and
  // pilot_name, which comes later, is never reached.
  EXPECT_EQ(blocked.secrets, (std::map<std::string, std::string>{{"ai_name", "Nova"}, {"pilot_name", "Kit"}}));
}

}  // namespace
}  // namespace oxel
