#include <gtest/gtest.h>

#include <chrono>

#include "scrivanta/platform/os/volumes.hpp"
#include "scrivanta/platform/platform_errors.hpp"

namespace {

using namespace scrivanta::platform;
using namespace std::chrono_literals;

TEST(PlatformErrors, Texts) {
  auto json = JsonError("expected value at line 1 column 1");
  auto malformed = std::make_shared<const MigrationError>(MigrationError::Malformed{"/x/identity.json", json});
  struct Case {
    std::string got, want;
  } cases[] = {
      {MigrationError(MigrationError::NewerThanSupported{"/x/layer-rules.json", 3, 1}).display(),
       "file at /x/layer-rules.json reports schema_version 3, but this build only understands up to 1; refusing to "
       "load (a newer Plexo wrote it \xE2\x80\x94 restart this Plexo or upgrade)"},
      {MigrationError(MigrationError::MissingMigration{"/x/layer-rules.json", 0, 1}).display(),
       "no migration registered to advance schema_version 0 for /x/layer-rules.json; cannot reach v1"},
      {MigrationError(MigrationError::Io{"/x/a", IoError::from_errno(EACCES)}).display(),
       "io error reading or writing /x/a: Permission denied (os error 13)"},
      {MigrationError(MigrationError::PostMigrationParse{"/x/a", JsonError("missing field `data`")}).display(),
       "post-migration payload at /x/a did not parse as the current schema: missing field `data`"},
      {PersistenceStatus(PersistenceStatus::Slow{"/x/a", 1500ms}).display(),
       "the stored document at /x/a couldn't be read within 1.5s"},
      {PersistenceStatus(PersistenceStatus::Slow{"/x/a", 250ms}).display(),
       "the stored document at /x/a couldn't be read within 250ms"},
      {DeviceStoreError(DeviceStoreError::InvalidSerial{""}).display(),
       "invalid device serial `` \xE2\x80\x94 must be non-empty and may not contain path separators"},
      {DeviceStoreError(DeviceStoreError::Store{PersistenceStatus(PersistenceStatus::Failed{malformed})}).display(),
       "file at /x/identity.json is malformed JSON: expected value at line 1 column 1"},
      {DeviceStoreError(DeviceStoreError::Task{"cancelled"}).display(), "storage task failed: cancelled"},
      {ServiceControlError(ServiceControlError::Command{"systemctl --user enable", std::nullopt, "x"}).display(),
       "autostart command `systemctl --user enable` failed (exit None): x"},
      {ServiceControlError(ServiceControlError::Command{"systemctl", 1, ""}).display(),
       "autostart command `systemctl` failed (exit Some(1)): "},
      {ServiceControlError(ServiceControlError::HomeDirUnavailable{}).display(),
       "could not resolve home directory for the current user"},
      {PathsError(PathsError::UnknownHome{}).display(),
       "could not determine user directories for the current platform"},
      {DirsIoError(SystemError(IoError::from_errno(ENOENT))).display(), "No such file or directory (os error 2)"},
      {BleDevicesError(BleDevicesError::Malformed{json}).display(),
       "ble-devices file is malformed JSON: expected value at line 1 column 1"},
      {BleDevicesError(PathsError(PathsError::UnknownHome{})).display(),
       "could not determine user directories for the current platform"},
      {PreferencesStoreError(PreferencesStoreError::Encode{json}).display(),
       "preferences could not be encoded: expected value at line 1 column 1"},
      {PreferencesStoreError(PreferencesStoreError::Unreadable{json}).display(),
       "preferences.json does not parse; not overwriting it: expected value at line 1 column 1"},
      {DeviceBondError(DeviceBondError::Replaced{}).display(),
       "this device's pairing changed meanwhile; nothing was recorded"},
      {DeviceBondError(DeviceBondError::AlreadyBonded{}).display(),
       "this computer already holds a pairing for that device"},
      {usb_mounts::EjectError::not_mounted().display(), "the volume is no longer mounted from that device"},
      {usb_mounts::EjectError::in_use("busy").display(), "the volume is in use: busy"},
      {(usb_mounts::UsbVolumesError{"x"}).display(), "couldn't read this computer's USB volumes: x"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(PlatformErrors, CausesWalkToTheRoot) {
  auto malformed = std::make_shared<const MigrationError>(
      MigrationError::Malformed{"/x/a", JsonError("trailing characters at line 1 column 3")});
  DeviceStoreError e(DeviceStoreError::Store{PersistenceStatus(PersistenceStatus::Failed{malformed})});
  ASSERT_NE(e.cause(), nullptr);
  EXPECT_EQ(e.cause()->display(), "trailing characters at line 1 column 3");
  EXPECT_EQ(e.cause()->cause(), nullptr);
  EXPECT_EQ(MigrationError(MigrationError::NewerThanSupported{"/x", 2, 1}).cause(), nullptr);
  EXPECT_EQ(MigrationError(MigrationError::NewerThanSupported{"/x", 2, 1}).debug(),
            "NewerThanSupported { path: \"/x\", found: 2, current: 1 }");
  EXPECT_EQ(DeviceStoreError(DeviceStoreError::InvalidSerial{"a/b"}).debug(), "InvalidSerial(\"a/b\")");
}

TEST(PlatformErrors, FolderErrorsInTheirDiagnosticForm) {
  const PathsError unknown_home(PathsError::UnknownHome{});
  const SystemError denied(IoError::from_errno(EACCES));
  const std::string denied_form = "Os { code: 13, message: \"Permission denied\" }";
  struct Case {
    std::string got, want;
  } cases[] = {
      {unknown_home.debug(), "UnknownHome"},
      {PathsError(denied).debug(), "Io(" + denied_form + ")"},
      {DirsIoError(unknown_home).debug(), "Paths(UnknownHome)"},
      {BleDevicesError(unknown_home).debug(), "Paths(UnknownHome)"},
      {PreferencesStoreError(unknown_home).debug(), "Paths(UnknownHome)"},
      {PreferencesStoreError(MigrationError(MigrationError::NewerThanSupported{"/x", 2, 1})).debug(),
       "Migration(NewerThanSupported { path: \"/x\", found: 2, current: 1 })"},
      {DeviceBondError(PathsError(denied)).debug(), "Paths(Io(" + denied_form + "))"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(ShortDuration, Forms) {
  EXPECT_EQ(short_duration(5s), "5s");
  EXPECT_EQ(short_duration(1500ms), "1.5s");
  EXPECT_EQ(short_duration(250ms), "250ms");
  EXPECT_EQ(short_duration(1250us), "1.25ms");
  EXPECT_EQ(short_duration(12us), "12\xC2\xB5s");
  EXPECT_EQ(short_duration(7ns), "7ns");
}

}  // namespace
