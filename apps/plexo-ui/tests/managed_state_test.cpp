/*
 * Checks a store that keeps one shared object per type: a lookup before the first insert gives
 * null, a second insert of the same type is refused, and the store and its caller go on sharing
 * the object.
 */
#include "scrivanta/plexo_ui/managed_state.hpp"

#include <gtest/gtest.h>

namespace scrivanta::plexo_ui {
namespace {

TEST(ManagedState, ValuesByTypeCreatedOnce) {
  ManagedState state;
  EXPECT_EQ(state.find<AppState>(), nullptr);
  EXPECT_FALSE(keyboard_known(state));  // no flag yet reads as false

  auto app = std::make_shared<AppState>();
  app->install_id = "67e55044-10b1-426f-9247-bb680e5fe0c8";
  EXPECT_TRUE(state.manage(app));
  EXPECT_FALSE(state.manage(std::make_shared<AppState>()));  // the first one stays
  EXPECT_EQ(state.find<AppState>()->install_id, "67e55044-10b1-426f-9247-bb680e5fe0c8");

  EXPECT_TRUE(state.manage(std::make_shared<PendingAppUpdate>()));
  EXPECT_FALSE(state.find<PendingAppUpdate>()->update.has_value());
  EXPECT_TRUE(state.manage(std::make_shared<HotkeyOutcomeList>()));
  EXPECT_TRUE(state.find<HotkeyOutcomeList>()->snapshot().empty());

  auto flag = std::make_shared<KeyboardKnownFlag>();
  EXPECT_TRUE(state.manage(flag));
  EXPECT_FALSE(keyboard_known(state));
  // The test's pointer and the store refer to the same object, so this write shows in the next
  // keyboard_known call without another manage.
  flag->value = true;
  EXPECT_TRUE(keyboard_known(state));

  EXPECT_TRUE(state.manage(std::make_shared<PreferencesBridge>()));
  EXPECT_FALSE(state.find<PreferencesBridge>()->connected.load());
}

}  // namespace
}  // namespace scrivanta::plexo_ui
