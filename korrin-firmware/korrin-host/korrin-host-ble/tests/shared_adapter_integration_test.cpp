// The process-wide adapter cell. It lives for the process, so this program holds its only test.
#include <chrono>
#include <thread>

#include "ble_fixture.hpp"

namespace korrin::host::ble::testing {
namespace {

using namespace std::chrono_literals;

class SharedAdapterTest : public BleFixture {
  void SetUp() override {}
};

TEST_F(SharedAdapterTest, AFailedOpenLeavesTheCellEmptyAndOneOpenServesEveryone) {
  {
    scrivanta::testing::ScopedEnv bus("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + (folder.path() / "absent").string());
    auto failed = run(shared_adapter());
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().display(), "Bluetooth adapter unavailable: no default Bluetooth adapter on this host");
  }

  start_mock({"hci0"}, {"hci0"});
  auto first = rt::spawn(runtime, shared_adapter());
  auto second = rt::spawn(runtime, shared_adapter());
  std::this_thread::sleep_for(300ms);  // both wait behind the one open, which waits for power
  EXPECT_FALSE(first.is_finished());
  EXPECT_FALSE(second.is_finished());
  mock->set_powered("hci0", true);
  auto a = join(first);
  auto b = join(second);
  ASSERT_TRUE(a.has_value()) << a.error().full_display();
  ASSERT_TRUE(b.has_value()) << b.error().full_display();
  EXPECT_EQ(a->bus, b->bus);  // one connection shared by every handle
  EXPECT_EQ(a->name, "hci0");
  std::size_t powered_reads = 0;
  for (const auto& line : mock->log_lines()) {
    if (line.find("Get /org/bluez/hci0 org.bluez.Adapter1.Powered") != std::string::npos) ++powered_reads;
  }
  EXPECT_EQ(powered_reads, 1u);
  auto again = run(shared_adapter());
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->bus, a->bus);
}

}  // namespace
}  // namespace korrin::host::ble::testing
