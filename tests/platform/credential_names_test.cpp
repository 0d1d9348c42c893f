/*
 * Checks the Windows credential naming, its limits and the secure-storage error texts, each to the
 * exact string. A generic credential's target is the key, a dot and the service, and the key
 * doubles as the user name. Empty or overlong parts are refused, and lengths count UTF-16 units,
 * so a character outside the basic plane counts twice. is_utf8 and the 2560-unit secret limit are
 * covered too.
 */
#include "platform/windows/credential_names.h"

#include <gtest/gtest.h>

#include "platform/credentials.h"
#include "platform/windows/utf16.h"

namespace oxel {
namespace {

TEST(StoreErrorTexts, AreThePilotsWords) {
  EXPECT_EQ(store_failure_error("boom").message, "Platform secure storage failure: boom");
  EXPECT_EQ(store_unreachable_error("no bus").message, "Couldn't access platform secure storage: no bus");
  // The exact forms differ: the too-long text quotes the attribute name, the invalid one does not.
  EXPECT_EQ(attribute_too_long_error("user", 513).message, "Attribute 'user' is longer than platform limit of 513 chars");
  EXPECT_EQ(attribute_invalid_error("service", "cannot be empty").message, "Attribute service is invalid: cannot be empty");
  EXPECT_EQ(ambiguous_entry_error(2, "a, b").message, "Entry is matched by 2 credentials: a, b");
  EXPECT_EQ(kNoEntryText, "No matching entry found in secure storage");
  EXPECT_EQ(kNotUtf8Text, "Data is not UTF-8 encoded");
}

TEST(IsUtf8, AcceptsWellFormedAndRefusesTheRest) {
  struct Case {
    std::string text;
    bool ok;
  };
  // An embedded NUL passes, so the check goes by the string's length, not up to a terminator.
  const Case cases[] = {
      {"", true},           {"abc", true},          {"\xC3\xA9", true},        {"\xE2\x82\xAC", true},
      {"\xF0\x9F\x98\x80", true}, {std::string("a\0b", 3), true}, {"\xC3", false},  {"\x80", false},
      {"\xC0\xAF", false},  {"\xE0\x80\xAF", false}, {"\xED\xA0\x80", false},  {"\xF4\x90\x80\x80", false},
      {"\xF5\x80\x80\x80", false}, {"\xFF", false},   {"\xE2\x82", false},       {"\xF0\x9F\x98", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_utf8(c.text), c.ok) << ::testing::PrintToString(c.text);
}

TEST(WindowsCredentialTarget, NamesOneGenericCredentialPerEntry) {
  auto t = windows_credential_target("OXEL", "api_token");
  ASSERT_TRUE(t.ok());
  // ("OXEL", "api_token") gives target "api_token.OXEL" and user "api_token".
  EXPECT_EQ(*t, (WindowsCredentialTarget{"api_token.OXEL", "api_token"}));
  auto other = windows_credential_target("OXEL", "pilot_name");
  ASSERT_TRUE(other.ok());
  EXPECT_NE(other->target_name, t->target_name);
}

TEST(WindowsCredentialTarget, RefusesEmptyAndOverlongParts) {
  struct Case {
    std::string service, key, text;
  };
  // An empty key is reported as "user", and a 32767-character service is reported as "target":
  // with "k." in front, the target has 32769 units.
  const Case cases[] = {
      {"", "k", "Attribute service is invalid: cannot be empty"},
      {"OXEL", "", "Attribute user is invalid: cannot be empty"},
      {"OXEL", std::string(514, 'k'), "Attribute 'user' is longer than platform limit of 513 chars"},
      {std::string(32767, 's'), "k", "Attribute 'target' is longer than platform limit of 32767 chars"},
  };
  for (const auto& c : cases) {
    auto t = windows_credential_target(c.service, c.key);
    ASSERT_FALSE(t.ok());
    EXPECT_EQ(t.message(), c.text);
  }
  // Limits count UTF-16 units: 513 two-byte characters fit, one emoji counts twice.
  EXPECT_TRUE(windows_credential_target("OXEL", std::string(513 * 2, '\0').replace(0, 513 * 2, [] {
                // The replace overwrites all 1026 bytes, so the key is exactly these 513 é: 1026
                // bytes but 513 UTF-16 units, right at the limit.
                std::string s;
                for (int i = 0; i < 513; ++i) s += "\xC3\xA9";
                return s;
              }())).ok());
  std::string emoji;
  // 257 emoji take 514 units, one over the limit.
  for (int i = 0; i < 257; ++i) emoji += "\xF0\x9F\x98\x80";
  EXPECT_FALSE(windows_credential_target("OXEL", emoji).ok());
}

TEST(WindowsCredentialTarget, Utf16LengthAndSecretLimit) {
  EXPECT_EQ(utf16_length(""), 0u);
  // a, b, é and € count one unit each and the emoji two, for 6.
  EXPECT_EQ(utf16_length("ab\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"), 6u);
  EXPECT_TRUE(check_windows_secret(std::string(2560, 'x')).ok());
  auto over = check_windows_secret(std::string(2561, 'x'));
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.message(), "Attribute 'password' is longer than platform limit of 2560 chars");
  // The refusal must not echo the secret's content.
  EXPECT_EQ(over.message().find("xxx"), std::string::npos);
}

}  // namespace
}  // namespace oxel
