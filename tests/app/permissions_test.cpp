/*
 * Checks the page permission table and operation_allowed, which decides whether a request from a
 * page may run an operation. The table has a catalogue of known part:action names and a granted
 * subset of it. The tests count grants per part, require catalogue names to be unique and well
 * formed, and name refusals that must stay out of the grants. A request carries the operation, the
 * window label, the origin and an optional URL. The tests expect it to pass only for a granted
 * operation from the expected label and origin, with opener URLs limited to a scope and http
 * operations refused for every URL tried. glob_match and a custom table with glob-style label and
 * scope patterns are tested as well.
 */
#include "app/permissions.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <regex>
#include <set>
#include <string>

namespace oxel {
namespace {

// Counts the names whose part, the text before the colon, equals part. Appending the colon keeps
// "window" from also counting a part that merely starts with it.
std::size_t count_in_part(std::span<const std::string_view> names, std::string_view part) {
  const std::string prefix = std::string(part) + ":";
  return static_cast<std::size_t>(
      std::count_if(names.begin(), names.end(), [&](std::string_view n) { return n.starts_with(prefix); }));
}

bool contains(std::span<const std::string_view> names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// Builds a request from the main window at kPageOrigin, the only sender the page table accepts.
// Tests that vary the label or the origin build their own request.
OperationRequest from_page(std::string_view operation, std::optional<std::string_view> url = std::nullopt) {
  return OperationRequest{operation, "main", kPageOrigin, url};
}

TEST(PagePermissions, GrantsByPart) {
  struct Part {
    std::string_view name;
    std::size_t granted;
    bool extension;
  };
  // Expected grant count per part, each marked shell or extension. The shell parts sum to 92 and
  // the extensions to 49, 141 in all, so a grant added or removed anywhere shows up as a count
  // mismatch.
  const Part parts[] = {
      {"app", 8, false},          {"event", 4, false},          {"image", 5, false},
      {"menu", 22, false},        {"path", 8, false},           {"resources", 1, false},
      {"tray", 12, false},        {"webview", 4, false},        {"window", 28, false},
      {"dialog", 3, true},        {"global_shortcut", 3, true}, {"http", 5, true},
      {"notification", 16, true}, {"opener", 2, true},          {"process", 1, true},
      {"runner", 1, true},        {"store", 14, true},          {"updater", 4, true},
  };
  const PermissionTable& table = page_permissions();
  std::size_t shell = 0;
  std::size_t extensions = 0;
  for (const Part& part : parts) {
    const std::size_t n = count_in_part(table.granted, part.name);
    EXPECT_EQ(n, part.granted) << part.name;
    (part.extension ? extensions : shell) += n;
  }
  EXPECT_EQ(shell, 92u);
  EXPECT_EQ(extensions, 49u);
  // Nothing granted outside these parts.
  EXPECT_EQ(table.granted.size(), 141u);
  // The sum matching the table size ties the per-part counts to the whole table.
  EXPECT_EQ(shell + extensions, table.granted.size());
}

TEST(PagePermissions, CatalogueHoldsTheGrantsAndTheRefusals) {
  const PermissionTable& table = page_permissions();
  // Every grant must also be in the catalogue, so refusals can be derived as catalogue minus
  // grants.
  for (std::string_view name : table.granted) EXPECT_TRUE(contains(table.catalogue, name)) << name;

  const std::set<std::string_view> unique(table.catalogue.begin(), table.catalogue.end());
  EXPECT_EQ(unique.size(), table.catalogue.size()) << "a name appears twice";

  // Lowercase words joined by single underscores, with one colon between part and action:
  // "global_shortcut:register_all" fits, while "window" or "EVENT:LISTEN" would not.
  const std::regex form("[a-z]+(_[a-z]+)*:[a-z]+(_[a-z]+)*");
  for (std::string_view name : table.catalogue)
    EXPECT_TRUE(std::regex_match(std::string(name), form)) << name;

  // The refused ones the table must not grant, counted by part where the count is fixed.
  std::vector<std::string_view> refused;
  // A name counts as refused only if it is catalogued and not granted, so each name listed below
  // must also be in the catalogue.
  for (std::string_view name : table.catalogue)
    if (!contains(table.granted, name)) refused.push_back(name);
  // Exactly 50 window names are refused.
  EXPECT_EQ(count_in_part(refused, "window"), 50u);
  for (std::string_view name : {"window:close",
                                "window:set_title",
                                "window:set_size",
                                "window:show",
                                "window:hide",
                                "window:start_dragging",
                                "webview:create",
                                "webview:close",
                                "webview:set_zoom",
                                "webview:clear_all_browsing_data",
                                "app:hide",
                                "app:show",
                                "app:set_theme",
                                "process:exit",
                                "opener:open_path",
                                "runner:execute",
                                "runner:kill",
                                "runner:spawn",
                                "runner:write",
                                "global_shortcut:register_all",
                                "global_shortcut:unregister_all"})
    EXPECT_TRUE(contains(refused, name)) << name;
}

TEST(PagePermissions, OperationsFromTheMainWindow) {
  struct Case {
    std::string_view operation;
    bool allowed;
  };
  // Names match only exactly: a bare part, an empty string, a trailing space or upper case are
  // refused, even though event:listen itself is granted.
  const Case cases[] = {
      {"event:listen", true},
      {"event:unlisten", true},
      {"event:emit", true},
      {"event:emit_to", true},
      {"window:title", true},
      {"window:is_visible", true},
      {"window:internal_toggle_maximize", true},
      {"process:restart", true},
      {"store:set", true},
      {"updater:install", true},
      {"window:close", false},
      {"window:set_title", false},
      {"window:destroy", false},
      {"process:exit", false},
      {"webview:create", false},
      {"runner:execute", false},
      {"opener:open_path", false},
      {"global_shortcut:register_all", false},
      {"window", false},
      {"", false},
      {"event:listen ", false},
      {"EVENT:LISTEN", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(operation_allowed(page_permissions(), from_page(c.operation)), c.allowed) << c.operation;
}

// The program's own commands carry no part prefix and must appear neither in the catalogue nor as
// allowed operations.
TEST(PagePermissions, ProgramCommandsAreNotInTheTable) {
  const PermissionTable& table = page_permissions();
  for (std::string_view command : {"get_auth", "login", "logout", "app_version", "start_listening",
                                   "stop_listening", "model_ready", "download_model", "install_update"}) {
    EXPECT_FALSE(contains(table.catalogue, command)) << command;
    EXPECT_FALSE(operation_allowed(table, from_page(command))) << command;
  }
}

// Each granted http operation is still refused, whether the URL is absent, empty, a concrete
// address or a bare star, so an http grant on its own lets no fetch from the page through.
TEST(PagePermissions, HttpIsRefusedForEveryAddress) {
  const PermissionTable& table = page_permissions();
  const std::optional<std::string_view> urls[] = {std::nullopt,
                                                  "",
                                                  "https://api.oxel.app/api/command",
                                                  "http://127.0.0.1:8787/",
                                                  "oxel://localhost/index.html",
                                                  "*"};
  // Counting the http grants keeps the loop from passing by checking nothing; five are expected.
  std::size_t fetch_operations = 0;
  for (std::string_view operation : table.granted) {
    if (!operation.starts_with("http:")) continue;
    ++fetch_operations;
    for (const auto& url : urls)
      EXPECT_FALSE(operation_allowed(table, from_page(operation, url)))
          << operation << " " << url.value_or("(none)");
  }
  EXPECT_EQ(fetch_operations, 5u);
}

TEST(PagePermissions, OpenerScope) {
  struct Case {
    std::optional<std::string_view> url;
    bool allowed;
  };
  const Case cases[] = {
      {"https://oxel.app/register", true},
      {"http://127.0.0.1:8787/login", true},
      {"mailto:pilot@oxel.app", true},
      {"tel:+33123456789", true},
      {"https://", true},
      {"javascript:alert(1)", false},
      {"file:///etc/passwd", false},
      {"ftp://files.example/x", false},
      {"HTTPS://oxel.app", false},
      {"Mailto:pilot@oxel.app", false},
      {" https://oxel.app", false},
      {"xhttps://oxel.app", false},
      {"/home/pilot", false},
      {"", false},
      {std::nullopt, false},
  };
  // Both opener operations are held to the same scope.
  for (std::string_view operation : {"opener:open_url", "opener:reveal_item_in_dir"})
    for (const Case& c : cases)
      EXPECT_EQ(operation_allowed(page_permissions(), from_page(operation, c.url)), c.allowed)
          << operation << " " << c.url.value_or("(none)");
  // Opening a path is not granted, whatever the address.
  EXPECT_FALSE(operation_allowed(page_permissions(), from_page("opener:open_path", "https://oxel.app")));
}

TEST(PagePermissions, OnlyWindowMainAndOurOrigin) {
  struct Case {
    std::string_view label;
    std::string_view origin;
    bool allowed;
  };
  // Only the label main at kPageOrigin is accepted. Each near miss is refused: another label, a
  // case change, a suffix, an empty label, another origin, a longer host, a trailing slash, a bare
  // scheme, "null" or an empty origin.
  const Case cases[] = {
      {"main", kPageOrigin, true},
      {"settings", kPageOrigin, false},
      {"main2", kPageOrigin, false},
      {"Main", kPageOrigin, false},
      {"", kPageOrigin, false},
      {"main", "https://oxel.app", false},
      {"main", "http://localhost", false},
      {"main", "oxel://localhost.evil.example", false},
      {"main", "oxel://", false},
      {"main", "oxel://localhost/", false},
      {"main", "null", false},
      {"main", "", false},
  };
  for (const Case& c : cases) {
    // Each sender is tried with an operation that has no URL and with one whose URL is in scope,
    // so a refusal here cannot come from the scope.
    for (const auto& [operation, url] :
         {std::pair<std::string_view, std::optional<std::string_view>>{"event:listen", std::nullopt},
          {"opener:open_url", "https://oxel.app"}}) {
      const OperationRequest request{operation, c.label, c.origin, url};
      EXPECT_EQ(operation_allowed(page_permissions(), request), c.allowed)
          << operation << " from '" << c.label << "' at '" << c.origin << "'";
    }
  }
}

// The check reads the table it is given, not the page's own.
TEST(PagePermissions, CheckFollowsTheGivenTable) {
  constexpr std::string_view granted[] = {"event:listen", "opener:open_url"};
  constexpr std::string_view scope[] = {"https://docs.*"};
  // The same array serves as grants and catalogue, the label pattern is tool*, and the scope
  // admits only addresses beginning with the docs host. So toolbox and tool pass, main does not,
  // and a granted operation is still bound by the scope.
  const PermissionTable table{granted, granted, "tool*", scope};
  EXPECT_TRUE(operation_allowed(table, {"event:listen", "toolbox", kPageOrigin, std::nullopt}));
  EXPECT_FALSE(operation_allowed(table, {"event:listen", "main", kPageOrigin, std::nullopt}));
  EXPECT_FALSE(operation_allowed(table, {"event:emit", "toolbox", kPageOrigin, std::nullopt}));
  EXPECT_TRUE(operation_allowed(table, {"opener:open_url", "tool", kPageOrigin, "https://docs.oxel.app"}));
  EXPECT_FALSE(operation_allowed(table, {"opener:open_url", "tool", kPageOrigin, "https://oxel.app"}));
}

// The star matches any run of characters, including none, and is the only wildcard, so ? is a
// literal. Matching covers the whole text and is case-sensitive.
TEST(GlobMatch, Patterns) {
  struct Case {
    std::string_view pattern;
    std::string_view text;
    bool matches;
  };
  // "a*a" fails on "a" because each literal a needs its own character. The thirty-a texts allow
  // many ways to place the stars, and without a final b no placement fits.
  const Case cases[] = {
      {"", "", true},
      {"", "a", false},
      {"*", "", true},
      {"*", "anything at all", true},
      {"**", "x", true},
      {"main", "main", true},
      {"main", "mai", false},
      {"main", "main ", false},
      {"https://*", "https://", true},
      {"https://*", "https:/", false},
      {"tel:*", "TEL:1", false},
      {"mailto:*", "xmailto:a", false},
      {"*.js", "a.js.js", true},
      {"*.js", "a.js.map", false},
      {"a*b*c", "aXbYc", true},
      {"a*b*c", "abc", true},
      {"a*b*c", "aXbY", false},
      {"a*a", "a", false},
      {"a*a", "aa", true},
      {"*a*a*a*b", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", false},
      {"*a*a*a*b", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaab", true},
      {"?", "x", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(glob_match(c.pattern, c.text), c.matches) << "'" << c.pattern << "' on '" << c.text << "'";
}

}  // namespace
}  // namespace oxel
