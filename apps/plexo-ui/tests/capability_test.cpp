/*
 * Tests the gate in front of the application's operations. check_permission weighs the operation,
 * the window label, the page address and the build, and on success returns a scope; for operations
 * that take an address, url_in_scope then matches the address against the patterns of that scope.
 * The tables list refusals next to grants, since an entry that becomes allowed by accident matters
 * as much as one that is lost. The totals are pinned too, so adding an operation means updating
 * the counts here.
 */
#include "scrivanta/plexo_ui/capability.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <set>
#include <string>

namespace scrivanta::plexo_ui {
namespace {

TEST(Capability, GrantsOneHundredThirtyOneOperationsInNineteenGroups) {
  EXPECT_EQ(granted_operation_count(), 131u);
  std::set<std::string_view> groups, operations;
  for (const auto& group : application_capability()) {
    groups.insert(group.name);
    // insert reports false for an operation already seen, so one listed in two groups is named
    // here. The set's size then equals the granted total only when there are no repeats.
    for (auto op : group.operations) EXPECT_TRUE(operations.insert(op).second) << op;
  }
  EXPECT_EQ(groups.size(), 19u);
  EXPECT_EQ(operations.size(), 131u);
}

TEST(Capability, ChecksOperationWindowAndPage) {
  const std::string app = "plexo://localhost/index.html";
  const std::string widget_page = "plexo://localhost/widget/typing-speed";
  // The scope column is compared for allowed rows only; refused rows carry Scope::none as a
  // filler.
  struct Case {
    std::string_view operation;
    std::string_view window;
    std::string page;
    Build build;
    bool allowed;
    Scope scope;
  };
  // All conditions must hold at once. Window labels are case-sensitive, so "Main" is refused. The
  // page must match as a whole origin: a longer host such as localhost.evil or a user name before
  // the host fails. The local server address passes in a development build, and there on port 1420
  // but not 1421.
  const Case cases[] = {
      {"window:start_dragging", "main", app, Build::release, true, Scope::none},
      {"window:start_dragging", "typing-speed-widget", widget_page, Build::release, true, Scope::none},
      {"window:internal_toggle_maximize", "main", app, Build::release, true, Scope::none},
      {"process:restart", "main", app, Build::release, true, Scope::none},
      {"clipboard:write_text", "typing-speed-widget", widget_page, Build::release, true, Scope::none},
      {"http:fetch", "main", app, Build::release, true, Scope::http},
      {"opener:open_url", "main", app, Build::release, true, Scope::opener},
      {"opener:reveal_item_in_dir", "main", app, Build::release, true, Scope::none},
      {"dialog:save", "main", app, Build::release, true, Scope::none},
      {"dialog:open", "typing-speed-widget", widget_page, Build::release, true, Scope::none},
      {"dialog:message", "main", app, Build::release, false, Scope::none},
      // Not granted: these change the window, leave the application or read what the user copied.
      {"process:exit", "main", app, Build::release, false, Scope::none},
      {"global-shortcut:register", "main", app, Build::release, false, Scope::none},
      {"window:set_size", "main", app, Build::release, false, Scope::none},
      {"window:set_position", "main", app, Build::release, false, Scope::none},
      {"window:close", "main", app, Build::release, false, Scope::none},
      {"clipboard:read_text", "main", app, Build::release, false, Scope::none},
      {"opener:open_path", "main", app, Build::release, false, Scope::none},
      {"app:app_hide", "main", app, Build::release, false, Scope::none},
      // Any other window, and any page that is not the application's own, gets nothing.
      {"window:start_dragging", "other", app, Build::release, false, Scope::none},
      {"window:start_dragging", "Main", app, Build::release, false, Scope::none},
      {"window:start_dragging", "main", "https://evil.example/", Build::release, false, Scope::none},
      {"window:start_dragging", "main", "plexo://localhost.evil/", Build::release, false, Scope::none},
      {"window:start_dragging", "main", "plexo://user@localhost/", Build::release, false, Scope::none},
      {"window:start_dragging", "main", "http://localhost:1420/", Build::release, false, Scope::none},
      {"window:start_dragging", "main", "http://localhost:1420/", Build::development, true, Scope::none},
      {"window:start_dragging", "main", "http://localhost:1421/", Build::development, false, Scope::none},
      {"window:start_dragging", "main", "", Build::release, false, Scope::none},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.operation) + " " + std::string(c.window) + " " + c.page);
    auto granted = check_permission({c.operation, c.window, c.page}, c.build);
    // Compared as a bool so that an unexpected refusal prints its reason; error() is read just
    // when there is no value.
    ASSERT_EQ(granted.has_value(), c.allowed) << (granted ? "" : granted.error());
    if (granted) {
      EXPECT_EQ(granted->scope, c.scope);
    }
  }
  auto refused = check_permission({"process:exit", "main", app});
  // The message tells which condition failed: an operation that is not granted names the window,
  // while a foreign page is named by its address.
  EXPECT_EQ(refused.error(), "process:exit not allowed on window \"main\"");
  refused = check_permission({"process:restart", "main", "https://evil.example/"});
  EXPECT_EQ(refused.error(), "process:restart not allowed from https://evil.example/");
}

TEST(Capability, BothWindowsHaveTheSamePermissions) {
  // Goes through the capability list itself, so a newly granted operation is covered without a
  // change here. Each window is asked from its own page.
  for (const auto& group : application_capability())
    for (auto op : group.operations) {
      auto main = check_permission({op, "main", "plexo://localhost/index.html"});
      auto widget = check_permission({op, "typing-speed-widget", "plexo://localhost/widget/typing-speed"});
      ASSERT_TRUE(main && widget) << op;
      // Being allowed in both windows is not enough; a differing scope would let one window reach
      // addresses that the other cannot.
      EXPECT_EQ(main->scope, widget->scope) << op;
    }
}

TEST(Capability, GlobPatterns) {
  struct Case {
    std::string_view pattern, text;
    bool match;
  };
  // A star stands for zero or more characters, and the pattern must cover the whole text:
  // "mailto:*" accepts "mailto:" but not "xmailto:a". The last row needs four x where the text has
  // one at its very end, which costs a matcher that retries each star at each position a great
  // deal of work before it can refuse.
  const Case cases[] = {
      {"mailto:*", "mailto:a@b.c", true},
      {"mailto:*", "mailto:", true},
      {"mailto:*", "xmailto:a", false},
      {"a*b*c", "aXbYc", true},
      {"a*b*c", "aXbY", false},
      {"*", "", true},
      {"https://h/*", "https://h/", true},
      {"https://h/*", "https://h", false},
      {"a**", "a", true},
      {"*x*x*x*x*", std::string_view("aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaax"), false},
  };
  for (const auto& c : cases) EXPECT_EQ(pattern_matches(c.pattern, c.text), c.match) << c.pattern << " " << c.text;
}

TEST(Capability, HttpAndOpenerScopes) {
  // The hosts come from the application's own functions, so the rows follow a changed host without
  // edits.
  const std::string worker(cloud_worker_host()), tolvane(tolvane_host());
  struct Case {
    Scope scope;
    std::string url;
    bool allowed;
  };
  const Case cases[] = {
      {Scope::http, "https://" + worker + "/", true},
      {Scope::http, "https://" + worker + "/any/path?q=1", true},
      {Scope::http, "https://" + tolvane + "/v1/profile", true},
      {Scope::http, "http://" + worker + "/", false},
      {Scope::http, "https://" + worker, false},
      {Scope::http, "https://evil" + worker + "/", false},
      {Scope::http, "https://x." + worker + "/", false},
      {Scope::http, "https://" + worker + ".evil.example/", false},
      {Scope::http, "https://" + worker + "@evil.example/", false},
      {Scope::http, "https://user@" + worker + "/", false},
      {Scope::http, "https://" + worker + ":8443/", false},
      {Scope::http, "https://" + worker + "/\n", false},
      {Scope::http, "https://example.com/", false},
      {Scope::http, "not a url", false},
      // The web API origin (the default setting here), as a whole origin: any path, but only its
      // scheme, host and port; the address the front-end used to send its web sign-in to stays out.
      {Scope::http, "https://api.parcelon.app/api/auth/sign-in/email", true},
      {Scope::http, "https://api.parcelon.app/api/v1/auth/authorize?request=1", true},
      {Scope::http, "http://api.parcelon.app/api/auth/sign-in/email", false},
      {Scope::http, "https://api.parcelon.app:8443/api/auth/sign-in/email", false},
      {Scope::http, "https://api.parcelon.app.evil.example/", false},
      {Scope::http, "https://user@api.parcelon.app/", false},
      {Scope::http, "https://api.parcelon.com/api/auth/sign-in/email", false},
      {Scope::opener, "mailto:support@kestrovia.com", true},
      {Scope::opener, "tel:+491234", true},
      {Scope::opener, "http://example.com/", true},
      {Scope::opener, "https://example.com/a", true},
      {Scope::opener, "x-apple.systempreferences:com.apple.preferences.Bluetooth", true},
      {Scope::opener, "ms-settings:bluetooth", true},
      {Scope::opener, "file:///etc/passwd", false},
      {Scope::opener, "javascript:alert(1)", false},
      {Scope::opener, "ftp://example.com/", false},
      {Scope::none, "https://example.com/", false},
  };
  for (const auto& c : cases) EXPECT_EQ(url_in_scope(c.scope, c.url), c.allowed) << c.url;
}

TEST(Capability, TheWebApiOriginIsTheDefaultAndInTheScope) {
  EXPECT_EQ(web_api_origin(), "https://api.parcelon.app");
  // The pattern the scope lists for it.
  auto patterns = scope_patterns(Scope::http);
  EXPECT_NE(std::find(patterns.begin(), patterns.end(), "https://api.parcelon.app/*"), patterns.end());
}

}  // namespace
}  // namespace scrivanta::plexo_ui
