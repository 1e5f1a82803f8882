// The five pre-flight checks with their sentences, the free-space check behind a stand-in file
// system and once on the real one.

#include "scrivanta/update_orchestrator/preflight.hpp"

#include <gtest/gtest.h>

#include "scrivanta/testing/files.hpp"

namespace scrivanta::update_orchestrator::manifest {
namespace {

namespace fs = std::filesystem;

const std::string kBle = "This firmware version can't update over Bluetooth. Plug in USB to update.";
const std::string kCloud = "This device receives updates via Parcelon; a local update is not supported.";
const std::string kNoBattery = "Can't read the battery level over Bluetooth. Plug in USB to update.";
const std::string kLock = "Another tool is using this keyboard. Close it and try again.";
// Stands for space that could not be measured: statfs failed, no existing parent was found, or the
// path contains a zero byte. Too little space gets another sentence with the number in it.
const std::string kNoSpace = "Couldn't determine free disk space for the update cache. Free up space and try again.";

// Each case runs through both checks, since the transport also decides how a missing battery level
// is judged: USB passes without one, while the other transports are refused.
TEST(Preflight, TransportAndBattery) {
  struct Case {
    std::string name;
    Transport transport;
    std::vector<std::string> capabilities;
    // The first member tells whether the level is known. If it is false, the number is ignored:
    // Battery{false, 90} over the cloud transport is refused as unreadable, although 90 would be
    // enough.
    std::optional<Battery> battery;
    std::optional<std::string> transport_reason, battery_reason;
  };
  const Case cases[] = {
      {"USB, unknown battery", Transport::Usb, {}, std::nullopt, std::nullopt, std::nullopt},
      {"USB, level not known", Transport::Usb, {}, Battery{false, 0}, std::nullopt, std::nullopt},
      {"USB at 49 %",
       Transport::Usb,
       {},
       Battery{true, 49},
       std::nullopt,
       "Battery is at 49%. Charge to at least 50% before updating."},
      {"USB at 50 %", Transport::Usb, {}, Battery{true, 50}, std::nullopt, std::nullopt},
      {"Bluetooth without motor routing", Transport::BluetoothLe, {"keymap"}, std::nullopt, kBle, kNoBattery},
      {"Bluetooth with a capability that only contains the name",
       Transport::BluetoothLe,
       {"ble-motor-routing-v2"},
       Battery{true, 80},
       kBle,
       std::nullopt},
      {"Bluetooth with motor routing",
       Transport::BluetoothLe,
       {"keymap", "ble-motor-routing"},
       Battery{true, 80},
       std::nullopt,
       std::nullopt},
      {"Bluetooth at 10 %",
       Transport::BluetoothLe,
       {"ble-motor-routing"},
       Battery{true, 10},
       std::nullopt,
       "Battery is at 10%. Charge to at least 50% before updating."},
      {"the cloud transport, unknown battery",
       Transport::CloudDocument,
       {"ble-motor-routing"},
       std::nullopt,
       kCloud,
       kNoBattery},
      {"the cloud transport, level not known", Transport::CloudDocument, {}, Battery{false, 90}, kCloud, kNoBattery},
  };
  // The capability must match as a whole string; "ble-motor-routing-v2" does not count as
  // "ble-motor-routing".
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The check names are fixed identifiers. "usb_connected" is also the name when Bluetooth
    // passes, and "battery_over_50" passes at exactly 50.
    EXPECT_EQ(check_transport(c.transport, c.capabilities), (PreflightCheck{"usb_connected", c.transport_reason}));
    EXPECT_EQ(check_battery(c.transport, c.battery), (PreflightCheck{"battery_over_50", c.battery_reason}));
  }
  EXPECT_EQ(check_exclusive_lock(true), (PreflightCheck{"exclusive_lock", std::nullopt}));
  EXPECT_EQ(check_exclusive_lock(false), (PreflightCheck{"exclusive_lock", kLock}));
}

TEST(Preflight, ServiceVersion) {
  struct Case {
    std::string running;
    std::optional<std::string> minimum;
    bool passes;
  };
  // Parts are compared as numbers, so 1.10.0 is newer than 1.2.0. Suffixes after '-' or '+' do not
  // count, so 1.2.0-beta satisfies 1.2.0. A version that cannot be read as three numbers fails on
  // either side: "dev" as the running one, and "1.2" as the minimum even for 1.2.0.
  const Case cases[] = {
      {"1.0.0", std::nullopt, true}, {"1.10.0", "1.2.0", true}, {"1.2.0-beta", "1.2.0", true},
      {"1.2.0", "1.2.0", true},      {"1.1.9", "1.2.0", false}, {"0.9.0", "1.2.0", false},
      {"1.2.0", "1.2", false},       {"dev", "1.2.0", false},   {"2.0.0", "1.2.0+build", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.running + " / " + c.minimum.value_or("none"));
    const auto check = check_version_compatible(c.running, c.minimum);
    EXPECT_EQ(check.name, "version_compatible");
    if (c.passes) {
      EXPECT_EQ(check.reason, std::nullopt);
    } else {
      // The sentence repeats both versions as they were given. Reading the minimum is valid here
      // because the only case without one passes.
      EXPECT_EQ(check.reason, "This firmware needs Plexo " + *c.minimum + " or newer. You're on " + c.running +
                                  "; please update Plexo first.");
    }
  }
}

// A file system where only some paths exist and statfs answers what the case says.
struct FakeFs {
  std::vector<fs::path> existing;
  std::optional<FileSystemSpace> space;
  // Records each path whose space is asked for, so a test can tell which folder was measured and
  // whether one was measured at all.
  std::vector<fs::path> measured;

  // The two functions keep a pointer to this object, so it has to outlive the probe made from it.
  FileSystemProbe probe() {
    return {[this](const fs::path& p) { return std::find(existing.begin(), existing.end(), p) != existing.end(); },
            [this](const fs::path& p) {
              measured.push_back(p);
              return space;
            }};
  }
};

TEST(Preflight, FreeSpace) {
  struct Case {
    std::string name;
    std::optional<FileSystemSpace> space;
    std::optional<std::string> reason;
  };
  // Free bytes are the block count times the fragment size, or times the block size if the
  // fragment size is 0. 25600 * 4096 is 104857600, exactly 100 MiB, and passes; 25600 * 1024 is
  // 26214400, shown as 25 MB. The shown number is rounded down, so one byte short reads as 99 MB.
  // A product too large for 64 bits must not wrap to a small value and be refused.
  const Case cases[] = {
      {"one byte short of 100 MiB", FileSystemSpace{104857599, 1, 4096},
       "Only 99 MB free in the update cache; need at least 100 MB."},
      {"exactly 100 MiB", FileSystemSpace{104857600, 1, 4096}, std::nullopt},
      {"the block size when no fragment size", FileSystemSpace{25600, 0, 4096}, std::nullopt},
      {"the fragment size first", FileSystemSpace{25600, 1024, 4096},
       "Only 25 MB free in the update cache; need at least 100 MB."},
      {"an overflowing product counts as the most", FileSystemSpace{UINT64_MAX, 4096, 4096}, std::nullopt},
      {"nothing free", FileSystemSpace{0, 4096, 4096}, "Only 0 MB free in the update cache; need at least 100 MB."},
      {"statfs fails", std::nullopt, kNoSpace},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeFs fake{{"/var/cache", "/var", "/"}, c.space, {}};
    const auto check = check_free_space("/var/cache/plexo/firmware", fake.probe());
    EXPECT_EQ(check, (PreflightCheck{"free_space", c.reason}));
    // The cache folder does not exist yet: its nearest existing parent is measured.
    EXPECT_EQ(fake.measured, std::vector<fs::path>{"/var/cache"});
  }
  // There would be plenty of space, but no parent exists to measure, so the check fails without a
  // statfs call.
  FakeFs nothing{{}, FileSystemSpace{UINT64_MAX, 1, 1}, {}};
  EXPECT_EQ(check_free_space("/a/b", nothing.probe()).reason, kNoSpace);
  EXPECT_TRUE(nothing.measured.empty());
  FakeFs any{{"/", "/a"}, FileSystemSpace{UINT64_MAX, 1, 1}, {}};
  // The explicit length of 6 keeps the zero byte and the 'c' after it. Without it the string would
  // end at "/a/b", whose parent /a exists here, and the check would pass.
  EXPECT_EQ(check_free_space(fs::path(std::string("/a/b\0c", 6)), any.probe()).reason, kNoSpace);

  // On the real file system, a folder not made yet is measured on the temporary folder.
  scrivanta::testing::TempDir dir;
  const auto real = check_free_space(dir.path() / "not" / "yet");
  EXPECT_EQ(real.name, "free_space");
  // How much is free on the machine is not known, so either a pass or the too-little sentence is
  // accepted. Only a failure to measure counts as an error.
  EXPECT_NE(real.reason, kNoSpace);
}

TEST(Preflight, FiveChecksInOrder) {
  // One free byte makes the space check fail as well. With all five failing together, the test
  // shows that an early failure does not cut the list short.
  FakeFs fake{{"/cache"}, FileSystemSpace{1, 1, 1}, {}};
  const auto checks = preflight_checks({.transport = Transport::BluetoothLe,
                                        .capabilities = {},
                                        .battery = std::nullopt,
                                        .exclusive_claim_obtained = false,
                                        .cache_dir = "/cache/firmware",
                                        .service_version = "1.0.0",
                                        .min_service_version = "1.2"},
                                       fake.probe());
  // Stops the test on a wrong count, as the loop and the check of the last entry index into the
  // list.
  ASSERT_EQ(checks.size(), 5u);
  const char* names[] = {"usb_connected", "battery_over_50", "exclusive_lock", "free_space", "version_compatible"};
  for (std::size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(checks[i].name, names[i]);
    EXPECT_FALSE(checks[i].passed()) << names[i];
  }
  // The minimum "1.2" has only two parts, so it is refused by the same rule as in the version
  // test, and it is shown without being filled up to three.
  EXPECT_EQ(checks[4].reason, "This firmware needs Plexo 1.2 or newer. You're on 1.0.0; please update Plexo first.");
  // The counterpart in which all checks pass, with 1 GiB free and no minimum version. The file
  // system here is a temporary that lives until the end of this statement, which is long enough
  // because the checks are finished by then.
  const auto passing = preflight_checks({.transport = Transport::Usb,
                                         .capabilities = {},
                                         .battery = Battery{true, 100},
                                         .exclusive_claim_obtained = true,
                                         .cache_dir = "/cache/firmware",
                                         .service_version = "1.2.0",
                                         .min_service_version = std::nullopt},
                                        FakeFs{{"/cache"}, FileSystemSpace{1u << 30, 1, 1}, {}}.probe());
  for (const auto& c : passing) EXPECT_TRUE(c.passed()) << c.name;
}

}  // namespace
}  // namespace scrivanta::update_orchestrator::manifest
