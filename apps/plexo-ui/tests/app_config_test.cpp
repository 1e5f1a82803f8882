/*
 * Pins the application's built-in settings by value: identity, the two windows, asset addresses,
 * the content security policy and the plugin settings. A deliberate change to one of them
 * therefore needs the same change here. The policy and the plugin settings arrive as text and are
 * parsed first, so a failure points at a directive or a key and not at one long string.
 */
#include "scrivanta/plexo_ui/app_config.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "scrivanta/protocol/json/text_reader.hpp"

namespace scrivanta::plexo_ui {
namespace {

namespace json = protocol::json;

TEST(AppConfig, IdentityAndMainWindow) {
  EXPECT_EQ(kProductName, "Scrivanta Plexo");
  EXPECT_EQ(kVersion, "1.0.1");
  EXPECT_EQ(kIdentifier, "com.kestrovia.scrivanta-plexo");
  const auto& main = main_window_config();
  EXPECT_EQ(main.label, "main");
  EXPECT_EQ(main.url, "index.html");
  EXPECT_EQ(main.title, "Scrivanta Plexo");
  EXPECT_EQ(main.width, 1280);
  EXPECT_EQ(main.height, 900);
  EXPECT_TRUE(main.maximized);
  EXPECT_TRUE(main.decorations);
  EXPECT_TRUE(main.resizable);
  EXPECT_FALSE(main.skip_taskbar);
  EXPECT_EQ(package_info().description, "Scrivanta Plexo desktop UI");
  EXPECT_EQ(package_info().package_name, "plexo-ui");
  EXPECT_EQ(bundle_config().sidecar, "binaries/scrivanta-plexod");
  EXPECT_EQ(bundle_config().icons.size(), 5u);
}

TEST(AppConfig, WidgetWindowSettings) {
  const auto& widget = widget_window_config();
  EXPECT_EQ(widget.label, "typing-speed-widget");
  EXPECT_EQ(widget.url, "widget/typing-speed");
  EXPECT_EQ(widget.title, "Typing speed");
  EXPECT_EQ(widget.width, 268);
  EXPECT_EQ(widget.height, 244);
  EXPECT_FALSE(widget.resizable);
  EXPECT_FALSE(widget.minimizable);
  EXPECT_FALSE(widget.maximizable);
  EXPECT_FALSE(widget.decorations);
  EXPECT_TRUE(widget.transparent);
  EXPECT_TRUE(widget.always_on_top);
  EXPECT_TRUE(widget.all_workspaces);
  EXPECT_TRUE(widget.skip_taskbar);
}

// A new widget window goes to the bottom right of the work area, clear of the top where the main
// window's header is, wherever the area lies among the monitors.
TEST(AppConfig, WidgetWindowFirstPlace) {
  struct Case {
    const char* what;
    ScreenArea work_area;
    ScreenArea expected;
  };
  // Where there is room, the window keeps 24 pixels from the right and bottom edges: x = 0 + 1920
  // - 268 - 24 = 1628 and y = 27 + 1053 - 244 - 24 = 812. Where there is not, it goes to the
  // area's own top left corner and keeps its full size, even if it then sticks out as in the last
  // row.
  const Case cases[] = {
      {"a full-HD screen under a top panel", {0, 27, 1920, 1053}, {1628, 812, 268, 244}},
      {"the second screen, right of the first", {1920, 0, 1280, 1024}, {2908, 756, 268, 244}},
      {"a screen left of the primary one", {-1600, 0, 1600, 900}, {-292, 632, 268, 244}},
      {"an area just the window's size", {10, 20, 268, 244}, {10, 20, 268, 244}},
      {"an area smaller than the window", {0, 0, 200, 100}, {0, 0, 268, 244}},
  };
  for (const auto& c : cases) {
    const auto at = widget_window_area(c.work_area);
    EXPECT_EQ(at, c.expected) << c.what << ": " << at.x << "," << at.y;
    // Clear of the main window's header: a main window filling the area has its header at the top.
    if (c.work_area.height >= 2 * 244) {
      // Only areas at least two window heights tall (488) can promise this. In the first row the
      // offset is 812 - 27 = 785, beyond half of 1053.
      EXPECT_GE(at.y - c.work_area.y, c.work_area.height / 2) << c.what;
    }
  }
}

TEST(AppConfig, AssetAddresses) {
  EXPECT_EQ(asset_origin(), "plexo://localhost");
  EXPECT_EQ(asset_url("index.html"), "plexo://localhost/index.html");
  // The leading slash is optional in the argument, and the address gets exactly one either way.
  EXPECT_EQ(asset_url("/widget/typing-speed"), "plexo://localhost/widget/typing-speed");
}

// Splits a policy text into directive -> sources.
std::map<std::string, std::vector<std::string>> directives(const std::string& text) {
  std::map<std::string, std::vector<std::string>> out;
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find("; ", start);
    // The last directive has no "; " after it, so npos stands for the rest of the text.
    std::string part = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    std::vector<std::string> words;
    std::size_t w = 0;
    while (w < part.size()) {
      auto sp = part.find(' ', w);
      // Words are split at single spaces, so a doubled space in the policy would show up as an
      // empty source and fail the comparison.
      words.push_back(part.substr(w, sp == std::string::npos ? std::string::npos : sp - w));
      if (sp == std::string::npos) break;
      w = sp + 1;
    }
    std::string name = words.front();
    words.erase(words.begin());
    // Browsers ignore a repeated directive, and the map would hide it by overwriting the first, so
    // it is reported here.
    EXPECT_FALSE(out.contains(name)) << name;
    out[name] = words;
    if (end == std::string::npos) break;
    start = end + 2;
  }
  return out;
}

TEST(AppConfig, PolicyWithoutHashes) {
  auto policy = directives(content_security_policy_text({}));
  std::map<std::string, std::vector<std::string>> expected{
      {"default-src", {"'self'"}},
      {"connect-src", {"'self'", "ipc:", "http://ipc.localhost", "ws://127.0.0.1:*"}},
      {"font-src", {"'self'", "data:"}},
      {"img-src", {"'self'", "asset:", "http://asset.localhost", "data:", "blob:"}},
      {"script-src", {"'self'"}},
      {"style-src", {"'self'", "'unsafe-inline'"}},
  };
  // The map makes the order of directives irrelevant, but the order of sources within a directive
  // still counts.
  EXPECT_EQ(policy, expected);
}

TEST(AppConfig, PolicyHashesAreQuotedSortedAndOnlyInScriptSources) {
  // Four hashes go in and three come out, because the repeated AAA is merged. The order is by byte
  // value, with upper case before lower case: AAA, mmm, zzz.
  std::vector<std::string> hashes{"sha256-zzz=", "sha256-AAA=", "sha256-mmm=", "sha256-AAA="};
  auto policy = directives(content_security_policy_text(hashes));
  std::vector<std::string> script{"'self'", "'sha256-AAA='", "'sha256-mmm='", "'sha256-zzz='"};
  EXPECT_EQ(policy["script-src"], script);
  EXPECT_EQ(policy["default-src"], std::vector<std::string>{"'self'"});
  // The same six directives as without hashes: adding hashes must not add a directive.
  EXPECT_EQ(policy.size(), 6u);
}

TEST(AppConfig, PluginSettings) {
  auto settings = json::parse(plugin_settings_json());
  ASSERT_TRUE(settings);
  const auto& schemes = (*settings)["deep-link"]["desktop"]["schemes"];
  ASSERT_TRUE(schemes.is_array());
  // The size is asserted before element 0 is read, since a failed ASSERT leaves the test and a
  // failed EXPECT would go on to the access.
  ASSERT_EQ(schemes.as_array()->size(), 1u);
  EXPECT_EQ(*(*schemes.as_array())[0].as_string(), "scrivanta-plexo");
  const auto& updater = (*settings)["updater"];
  ASSERT_EQ(updater["endpoints"].as_array()->size(), 1u);
  EXPECT_EQ(*(*updater["endpoints"].as_array())[0].as_string(), update_manifest_url("release"));
  // The channel name becomes one path segment, so "beta" gives /plexo/beta/manifest.json.
  EXPECT_EQ(update_manifest_url("beta"),
            "https://" + std::string(update_manifest_host()) + "/plexo/beta/manifest.json");
  ASSERT_TRUE(updater["pubkey"].as_string());
  // Just the length of the key is checked, so another key of 152 characters would pass too.
  EXPECT_EQ(updater["pubkey"].as_string()->size(), 152u);
  EXPECT_EQ(*updater["windows"]["installMode"].as_string(), "passive");
  // Exactly the two sections read above; a further plugin section has to be added to this test.
  EXPECT_EQ(settings->as_object()->size(), 2u);
}

}  // namespace
}  // namespace scrivanta::plexo_ui
