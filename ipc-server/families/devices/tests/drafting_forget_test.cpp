// Forgetting a keyboard: this computer's bond slot cleared on a keyboard connected over
// Bluetooth, the serial marked forgotten in the Bluetooth registry file, and the operating
// system's own pairing left to the user.

#include <gtest/gtest.h>

#include "drafting_fixture.hpp"
#include "scrivanta/testing/log_capture.hpp"

namespace scrivanta::ipc_server::devices::testing {
namespace {

using scrivanta::testing::LogCapture;
namespace steps = scrivanta::testing::steps;

// The answer when no slot was cleared, whether there was none to clear or the firmware refused or
// failed. It still says ok, because forgetting the serial in the registry is what decides success.
constexpr std::string_view kNothingCleared = R"({"cleared_slots":[],"needs_os_bond_removal":true,"ok":true})";

// Checks the mark in two places: the registry object the server's handlers share with the fixture,
// and the file behind it.
class DeviceForget : public DraftingMethodsTest {
 protected:
  bool forgotten(const std::string& serial) { return ble->is_forgotten(serial); }
  // What the registry file says, read afresh.
  bool forgotten_in_file(const std::string& serial) {
    // A second registry loaded from the same folders sees only what was saved. A load that fails
    // counts as not forgotten, so the expectation fails instead of crashing on an empty result.
    auto reloaded = platform::ble_devices::BleRegistry::load(dirs);
    return reloaded && (*reloaded)->is_forgotten(serial);
  }
};

// The keyboard has no Bluetooth slot, so its clear-bond script must see no call.
TEST_F(DeviceForget, UsbOnlyKeyboardIsForgottenWithoutAskingIt) {
  auto keyboard = attach_fake(FakeSessionConfig::keyboard("KB-1", "K-1"));
  LogCapture logs;
  EXPECT_EQ(client().result("device.forget", R"({"device_id":"korrin:K-1"})"), kNothingCleared);
  EXPECT_EQ(keyboard->ble_clear_bond_script.calls(), 0u);
  EXPECT_EQ(logs.with_message("device.forget: no live BLE slot for this host (offline / USB-only); clearing allowlist "
                              "+ OS guidance only")
                .size(),
            1u);
  EXPECT_TRUE(forgotten("K-1"));
  EXPECT_TRUE(forgotten_in_file("K-1"));
  auto applied = logs.with_message("device.forget applied");
  ASSERT_EQ(applied.size(), 1u);
  EXPECT_EQ(applied[0].field("serial"), "K-1");
  EXPECT_EQ(applied[0].field("changed"), "true");

  // Again: nothing left to change, the same answer.
  EXPECT_EQ(client().result("device.forget", R"(["korrin:K-1"])"), kNothingCleared);
  // The capture spans both calls, so the list now holds two lines and the second call's is at
  // index 1. "changed" is false there because the serial was already marked.
  applied = logs.with_message("device.forget applied");
  ASSERT_EQ(applied.size(), 2u);
  EXPECT_EQ(applied[1].field("changed"), "false");
}

// The firmware's answer decides the cleared_slots list and the log line, but not the outcome: the
// serial ends up forgotten in all three rows.
TEST_F(DeviceForget, BluetoothSlotOutcomes) {
  const struct {
    const char* name;
    scrivanta::testing::ScriptStep<bool> answer;
    std::string result;
    platform::LogLevel level;
    std::string message;
  } cases[] = {
      {"cleared", steps::value(true), R"({"cleared_slots":[3],"needs_os_bond_removal":true,"ok":true})",
       platform::LogLevel::Info, "device.forget: cleared firmware bond for this host's slot"},
      {"refused", steps::value(false), std::string(kNothingCleared), platform::LogLevel::Warn,
       "device.forget: firmware rejected clear-bond; allowlist forget proceeds"},
      {"failed", steps::error<bool>(dd::device_error("link lost")), std::string(kNothingCleared),
       platform::LogLevel::Warn, "device.forget: firmware clear-bond failed; allowlist forget proceeds"},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Each row gets its own serial, B-1 to B-3, since the registry lasts for the whole test and a
    // mark left by an earlier row would otherwise satisfy the check.
    const std::string serial = "B-" + std::to_string(++n);
    auto config = FakeSessionConfig::keyboard("BLE-" + serial, serial, dd::Transport::Ble);
    // Slots count from 0 in the session and from 1 in answers and logs, so 2 here is reported as
    // 3.
    config.ble_slot = 2;
    auto keyboard = attach_fake(std::move(config));
    keyboard->ble_clear_bond_script.push(c.answer);
    // Made anew for each row, so the single expected line belongs to this row's call.
    LogCapture logs;
    EXPECT_EQ(client().result("device.forget", R"({"device_id":"korrin:)" + serial + "\"}"), c.result) << c.name;
    EXPECT_EQ(keyboard->ble_clear_bond_script.calls(), 1u) << c.name;
    auto lines = logs.with_message(c.message);
    ASSERT_EQ(lines.size(), 1u) << c.name;
    EXPECT_EQ(lines[0].level, c.level) << c.name;
    EXPECT_EQ(lines[0].field("device_id"), "korrin:" + serial) << c.name;
    if (std::string_view(c.name) == "failed") {
      EXPECT_EQ(lines[0].field("error"), "link lost");
    } else {
      EXPECT_EQ(lines[0].field("slot"), "3") << c.name;  // counted from 1
    }
    EXPECT_TRUE(forgotten(serial)) << c.name;
  }
}

// A keyboard that is away is forgotten by the serial its id carries, after the last colon.
TEST_F(DeviceForget, DetachedKeyboardByTheSerialInItsId) {
  // Splitting at the first colon would give "ble:SN-9"; the two checks below rule that out.
  EXPECT_EQ(client().result("device.forget", R"({"device_id":"korrin:ble:SN-9"})"), kNothingCleared);
  EXPECT_TRUE(forgotten("SN-9"));
  EXPECT_FALSE(forgotten("ble:SN-9"));
  // No colon at all, nothing after the colon, and an empty id: none of them yields a serial. The
  // empty id leaves two spaces in the message, after "for".
  for (const char* id : {"SN9", "korrin:", ""}) {
    EXPECT_EQ(client().result("device.forget", fmt::format(R"({{"device_id":"{}"}})", id)),
              fmt::format(R"x(error {{"code":-32602,"message":"device.forget: no serial known for {} (not attached )x"
                          R"x(and the id carries none)"}})x",
                          id))
        << id;
  }
}

TEST_F(DeviceForget, RegistryThatCannotBeSaved) {
  // The file's place is taken by a folder, so the registry's write cannot land.
  std::filesystem::create_directories(dirs.config / "ble-devices.json" / "taken");
  // The registry was already loaded in SetUp, before the folder took the file's place, so it is
  // the save that fails. The reason after the prefix is left unchecked.
  const std::string answer = client().result("device.forget", R"({"device_id":"korrin:SN-5"})");
  EXPECT_TRUE(answer.starts_with(R"(error {"code":-32603,"message":"device.forget: could not persist: )")) << answer;
}

class DeviceForgetWithoutRegistry : public DraftingMethodsTest {
 protected:
  // Replaces the base SetUp without calling it, so no registry is loaded and the handlers are
  // given a null one.
  void SetUp() override { start(false); }
};

// The keyboard is attached and its serial known, so the missing registry is the only thing left to
// refuse over.
TEST_F(DeviceForgetWithoutRegistry, IsRefused) {
  attach_fake(FakeSessionConfig::keyboard("KB-1", "K-1"));
  EXPECT_EQ(client().result("device.forget", R"({"device_id":"korrin:K-1"})"),
            R"(error {"code":-32603,"message":"device.forget: BLE device registry not wired in this daemon"})");
}

}  // namespace
}  // namespace scrivanta::ipc_server::devices::testing
