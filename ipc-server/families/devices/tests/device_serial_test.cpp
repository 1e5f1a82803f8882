// The serial a device id stands for: the registered device's own serial first, else the text
// after the id's last ':'.

#include <gtest/gtest.h>

#include "drafting_fixture.hpp"
#include "scrivanta/ipc_server/device_serial.hpp"

namespace scrivanta::ipc_server::devices::testing {
namespace {

class DeviceSerial : public DraftingMethodsTest {};

TEST_F(DeviceSerial, RegisteredSerialThenTheIdsLastPart) {
  // A serial with a colon in it shows that a registered device's own serial wins over the id.
  attach_fake(FakeSessionConfig::keyboard("KB-1", "A:B"));
  // A device whose serial is empty is kept under its wire id.
  attach_fake(FakeSessionConfig::keyboard("korrin:usb:K9", ""));
  ASSERT_EQ(snapshot("korrin:A:B").serial, "A:B");
  ASSERT_EQ(snapshot("korrin:usb:K9").serial, "");

  const struct {
    const char* name;
    std::string device_id;
    std::optional<std::string> serial;
  } cases[] = {
      {"registered: its snapshot's serial", "korrin:A:B", "A:B"},
      {"registered with an empty serial: the id's last part", "korrin:usb:K9", "K9"},
      {"detached, family and serial", "korrin:SN-7", "SN-7"},
      {"detached, family, transport and serial", "korrin:ble:SN-7", "SN-7"},
      {"an empty part between the colons", "korrin::SN-7", "SN-7"},
      {"no colon", "SN-7", std::nullopt},
      {"nothing after the last colon", "korrin:SN-7:", std::nullopt},
      {"a colon alone", ":", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(run(serial_for_device(*manager, c.device_id)), c.serial) << c.name;
    // Without the device, only the id speaks.
    if (c.device_id != "korrin:A:B") {
      EXPECT_EQ(serial_from_device_id(c.device_id), c.serial) << c.name;
    }
  }
  EXPECT_EQ(serial_from_device_id("korrin:A:B"), "B");
}

}  // namespace
}  // namespace scrivanta::ipc_server::devices::testing
