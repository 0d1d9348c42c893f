/*
 * tray_menu_layout numbers entries from 1 in order, separators included. It keeps the text as
 * given and doubles underscores only in dbus_label. tray_menu_item_id maps a clicked number back
 * to its entry's id, and gives nothing for separators and out-of-range numbers. The layout refuses
 * a non-separator entry without an id, and an id used twice.
 */
#include "platform/tray_menu.h"

#include <gtest/gtest.h>

namespace oxel {
namespace {

// The third field marks a separator, which is the only kind of entry that may have an empty id.
const std::vector<TrayMenuEntry> kMenu = {
    {"toggle", "\u25B6 D\u00E9marrer l'\u00E9coute"},
    {"", "", true},
    {"show", "Ouvrir OXEL"},
    {"quit", "Quitter"},
};

TEST(TrayMenu, EntriesAreNumberedFromOneInOrderAndSeparatorsCarryNoId) {
  const auto items = tray_menu_layout(kMenu);
  ASSERT_TRUE(items) << items.message();
  ASSERT_EQ(items->size(), 4u);
  for (std::size_t i = 0; i < items->size(); ++i) {
    const auto& item = (*items)[i];
    SCOPED_TRACE(i);
    EXPECT_EQ(item.number, static_cast<std::int32_t>(i) + 1);
    EXPECT_EQ(item.separator, kMenu[i].separator);
    EXPECT_EQ(item.id, kMenu[i].id);
    EXPECT_EQ(item.text, kMenu[i].text);
    EXPECT_EQ(item.dbus_label, kMenu[i].text);  // no underscore in these texts
    EXPECT_TRUE(item.enabled);
  }
}

TEST(TrayMenu, UnderscoresAreDoubledForDbusmenuOnlyAndDisabledStaysDisabled) {
  // The fourth field false turns enabled off. Every underscore is doubled, so "a__b_" becomes
  // "a____b__".
  const auto items = tray_menu_layout({{"a", "_start"}, {"b", "a__b_", false, false}, {"c", "plain"}});
  ASSERT_TRUE(items) << items.message();
  EXPECT_EQ((*items)[0].dbus_label, "__start");
  EXPECT_EQ((*items)[0].text, "_start");
  EXPECT_EQ((*items)[1].dbus_label, "a____b__");
  EXPECT_EQ((*items)[1].text, "a__b_");
  EXPECT_FALSE((*items)[1].enabled);
  EXPECT_TRUE((*items)[2].enabled);
}

TEST(TrayMenu, ClickedNumbersMapBackToTheEntryIds) {
  const auto items = tray_menu_layout(kMenu);
  ASSERT_TRUE(items) << items.message();
  struct Case {
    std::int32_t number;
    std::optional<std::string_view> id;
  };
  // Number 2 is the separator, so it maps to no id; 0, 5 and -1 fall outside the four numbered
  // items.
  const Case cases[] = {{1, "toggle"},     {2, std::nullopt}, {3, "show"},       {4, "quit"},
                        {0, std::nullopt}, {5, std::nullopt}, {-1, std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(tray_menu_item_id(*items, c.number), c.id) << "item " << c.number;
}

TEST(TrayMenu, ItemsAClickCouldNotNameAreRefused) {
  struct Case {
    std::vector<TrayMenuEntry> entries;
    std::string message;
  };
  // A separator between the two "show" entries does not hide the duplicate; both entries carry the
  // id, so the layout is refused.
  const Case cases[] = {
      {{{"show", "Ouvrir"}, {"", "Sans id"}}, "the tray menu item \"Sans id\" has no id"},
      {{{"show", "Ouvrir"}, {"", "", true}, {"show", "Encore"}}, "the tray menu id \"show\" is used twice"},
  };
  for (const auto& c : cases) {
    const auto items = tray_menu_layout(c.entries);
    ASSERT_FALSE(items) << c.message;
    EXPECT_EQ(items.message(), c.message);
  }
}

}  // namespace
}  // namespace oxel
