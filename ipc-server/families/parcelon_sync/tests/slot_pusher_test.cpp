// The slot-profiles section's carrier to the keyboard: the slots family's setProfile transaction
// over the real slot store and a fake keyboard; a refused change is its error text.
#include <gtest/gtest.h>

#include "../../slots/tests/slot_fixture.hpp"
#include "scrivanta/ipc_server/parcelon_sync/section_handlers.hpp"

namespace scrivanta::ipc_server::parcelon_sync {
namespace {

class SlotPusher : public slots::test::SlotFixture {};

TEST_F(SlotPusher, StoresAndCarriesTheProfileOrAnswersTheRefusal) {
  register_family();
  const std::string device_id = attach(keyboard("KB-1", "S1"));
  auto push = slot_profile_pusher(context);

  auto pushed = run(push(device_id, 1, protocol::OsProfile::macos));
  ASSERT_TRUE(pushed) << pushed.error();
  auto stored = run(store->load_within(device_id));
  ASSERT_TRUE(stored) << stored.error().display();
  bool found = false;
  for (const auto& slot : stored->slots) {
    if (slot.slot_index == 1) {
      found = true;
      EXPECT_EQ(slot.os_profile, protocol::OsProfile::macos);
    }
  }
  EXPECT_TRUE(found);

  auto refused = run(push(device_id, 9, protocol::OsProfile::linux_os));
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("slot_index 9"), std::string::npos) << refused.error();
}

}  // namespace
}  // namespace scrivanta::ipc_server::parcelon_sync
