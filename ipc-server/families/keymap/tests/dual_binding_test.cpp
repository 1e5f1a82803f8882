// The dual-binding fallbacks: the fill of keymap.set (missing fallbacks from the `_default` table
// of the catalog's own system, present ones kept) and the recompute for a host slot's OS profile
// (every fallback replaced by the mapped system's entry or removed), over a real catalog.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dual_binding_cases.hpp"
#include "scrivanta/ipc_server/dual_binding.hpp"
#include "scrivanta/testing/log_capture.hpp"

namespace scrivanta::ipc_server::keymap::test {
namespace {

using protocol::OsProfile;

TEST(DualBindingFill, FillsOnlyMissingFallbacksFromTheCatalogsOwnSystem) {
  struct Case {
    ic::AppOs system;
    std::vector<std::string> expected;  // bold, italic, copy (pre), undo (post), unknown
  };
  const std::vector<Case> cases = {
      {ic::AppOs::linux, {t("ctrl+b"), t("ctrl+i"), "-", "-", "-"}},
      {ic::AppOs::windows, {t("ctrl+shift+b"), t("ctrl+i"), "-", t("ctrl+z"), "-"}},
      {ic::AppOs::macos, {t("cmd+b"), t("ctrl+i"), t("cmd+c"), t("cmd+z"), "-"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(ic::app_os_file_name(c.system)));
    ic::SharedCatalog catalog(test_catalog(c.system));
    protocol::Keymap keymap = writer_keymap();
    fill_dual_binding_fallbacks(keymap, catalog);
    EXPECT_EQ(fallbacks(keymap), c.expected);
    EXPECT_TRUE(macro_untouched(keymap));
  }
}

TEST(DualBindingFill, ProfileFillReplacesEveryFallbackForTheMappedSystem) {
  ic::SharedCatalog catalog(test_catalog(ic::AppOs::linux));
  struct Case {
    OsProfile profile;
    std::vector<std::string> expected;  // bold, italic, copy (pre), undo (post), unknown
  };
  const std::vector<std::string> mac = {t("cmd+b"), t("alt+i"), t("cmd+c"), t("cmd+z"), "-"};
  const std::vector<std::string> win = {t("ctrl+shift+b"), t("alt+i"), "-", t("ctrl+z"), "-"};
  const std::vector<Case> cases = {
      {OsProfile::macos, mac},
      {OsProfile::ios, mac},
      {OsProfile::windows, win},
      {OsProfile::android, win},
      {OsProfile::linux_os, {t("ctrl+b"), t("alt+i"), "-", "-", "-"}},
      {OsProfile::unset, fallbacks(writer_keymap())},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(protocol::name_of(c.profile)));
    protocol::Keymap keymap = writer_keymap();
    // A fallback the catalog does not know is removed.
    keymap.layers.front().bindings.back().chain.primary = Writer{"unknown", stroke("ctrl+u")};
    if (c.profile == OsProfile::unset) {
      const protocol::Keymap before = keymap;
      fill_profile_dual_binding_fallbacks(keymap, catalog, c.profile);
      EXPECT_EQ(keymap, before);
      continue;
    }
    fill_profile_dual_binding_fallbacks(keymap, catalog, c.profile);
    EXPECT_EQ(fallbacks(keymap), c.expected);
    EXPECT_TRUE(macro_untouched(keymap));
    // The result depends only on the ids and the mapped system: a second run changes nothing.
    protocol::Keymap again = keymap;
    fill_profile_dual_binding_fallbacks(again, catalog, c.profile);
    EXPECT_EQ(again, keymap);
  }
  // The shared catalog's own system is left as it was.
  EXPECT_EQ((*catalog.read())->os(), ic::AppOs::linux);
}

TEST(DualBindingFill, NoWriterActionsOrAPoisonedLockLeaveTheKeymapUnchanged) {
  ic::SharedCatalog catalog(test_catalog(ic::AppOs::macos));
  const protocol::Keymap plain = keymap_with({bound(KeyName::TopEscape, Action::Keycode{"a", {}})});
  protocol::Keymap keymap = plain;
  fill_dual_binding_fallbacks(keymap, catalog);
  EXPECT_EQ(keymap, plain);
  fill_profile_dual_binding_fallbacks(keymap, catalog, OsProfile::macos);
  EXPECT_EQ(keymap, plain);

  scrivanta::testing::LogCapture log;
  catalog.poison();
  const protocol::Keymap writers = writer_keymap();
  keymap = writers;
  fill_dual_binding_fallbacks(keymap, catalog);
  EXPECT_EQ(keymap, writers);
  fill_profile_dual_binding_fallbacks(keymap, catalog, OsProfile::macos);
  EXPECT_EQ(keymap, writers);
  EXPECT_EQ(log.count("catalog lock poisoned; skipping dual-binding fallback fill"), 1u);
  EXPECT_EQ(log.count("catalog lock poisoned; skipping per-profile dual-binding fallback fill"), 1u);
}

}  // namespace
}  // namespace scrivanta::ipc_server::keymap::test
