/*
 * Pins the exact display texts, debug forms and causes of the platform error types, so a change in
 * wording or nesting shows up as a failed string comparison. The errors are built directly from
 * their cases, and the paths in them are plain text that no test here opens. A wrapping error may
 * pass on the inner text unchanged or put its own words before it, and the tables hold examples of
 * both. The cause tests look at different error types through their common ErrorSource view. The
 * last test covers the duration format whose forms also appear in the slow-read status texts.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "scrivanta/platform/os/volumes.hpp"
#include "scrivanta/platform/platform_errors.hpp"

namespace {

using namespace scrivanta::platform;
using namespace std::chrono_literals;

// Optional and empty parts stay visible in the texts: an absent exit status reads "exit None", a
// status of 1 reads "exit Some(1)", an empty serial leaves two backticks with nothing between
// them, and an empty stderr leaves the colon and blank at the end.
TEST(PlatformErrors, Texts) {
  // No parsing happens here; the message is handed in ready-made and has to come back word for
  // word at the end of each text that wraps it.
  auto json = JsonError("expected value at line 1 column 1");
  // Failed takes a shared pointer to a const error, so the malformed case is built before the
  // table.
  auto malformed = std::make_shared<const MigrationError>(MigrationError::Malformed{"/x/identity.json", json});
  // Both columns own their strings. The errors in the rows are temporaries that end while the
  // table is being built, so a view into one of them would dangle by the time of the loop.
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
  // Rows carry no name: a mismatch prints both strings, and the expected one identifies the row.
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

// One step replaces three layers. The JSON error sits in a migration error, which sits in a
// persistence status, which sits in a device store error, yet the outermost cause() goes straight
// to the JSON error.
TEST(PlatformErrors, CausesWalkToTheRoot) {
  auto malformed = std::make_shared<const MigrationError>(
      MigrationError::Malformed{"/x/a", JsonError("trailing characters at line 1 column 3")});
  DeviceStoreError e(DeviceStoreError::Store{PersistenceStatus(PersistenceStatus::Failed{malformed})});
  // Has to stop the test on null, because the next lines dereference the pointer.
  ASSERT_NE(e.cause(), nullptr);
  // The text is the parser message alone. With the words about the file and its path around it,
  // the cause would be the migration error instead.
  EXPECT_EQ(e.cause()->display(), "trailing characters at line 1 column 3");
  // The chain ends with null, which is what a loop following cause() needs in order to stop.
  EXPECT_EQ(e.cause()->cause(), nullptr);
  // A version refusal has no error beneath it. The pointer comes from a temporary, so it is only
  // compared within this statement and not kept.
  EXPECT_EQ(MigrationError(MigrationError::NewerThanSupported{"/x", 2, 1}).cause(), nullptr);
  EXPECT_EQ(MigrationError(MigrationError::NewerThanSupported{"/x", 2, 1}).debug(),
            "NewerThanSupported { path: \"/x\", found: 2, current: 1 }");
  // A case with a single unnamed value prints it in parentheses, while one with named fields, as
  // above, prints them in braces. Text is quoted and numbers are bare.
  EXPECT_EQ(DeviceStoreError(DeviceStoreError::InvalidSerial{"a/b"}).debug(), "InvalidSerial(\"a/b\")");
}

// Each layer adds the name of its case around the inner form, so a bond error over a denied folder
// reads Paths(Io(Os { ... })). The errors are passed in without naming a case; the type of the
// argument selects it.
TEST(PlatformErrors, FolderErrorsInTheirDiagnosticForm) {
  const PathsError unknown_home(PathsError::UnknownHome{});
  const SystemError denied(IoError::from_errno(EACCES));
  // Spelt out by hand instead of taken from denied.debug(), so the innermost form is checked too
  // and not merely compared with itself.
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

// Which link of the chain each case names as its cause, and its debug form: a case that holds
// another error by a field names that error; a case that is another error passes on that error's
// own cause.
TEST(PlatformErrors, EachCaseNamesItsCauseAndItsDebugForm) {
  const SystemError io = IoError::from_errno(EACCES);
  const JsonError json("expected value at line 1 column 1");
  const MigrationError migration(MigrationError::Malformed{"/x/a", json});
  // The shared error is a copy of the local one, so the rows can build the expected text from
  // migration.debug().
  const PersistenceStatus failed(PersistenceStatus::Failed{std::make_shared<const MigrationError>(migration)});
  const PathsError paths_io(io);
  // Inner forms are taken from the inner errors here, so a row checks only what its own layer
  // adds. The literal form of a system error is pinned by the folder error test.
  const std::string io_debug = io.debug();
  struct Case {
    const char* name;
    // A reference lets one table hold several error types through their common base; a base held
    // by value would lose the concrete type. The errors are locals declared before the table, so
    // they outlive it.
    const ErrorSource& error;
    std::optional<std::string> cause;  // the cause's display text; none: no cause
    std::string debug;
  };
  const MigrationError newer(MigrationError::NewerThanSupported{"/x/a", 2, 1});
  // Store and Persistence reach the same JSON error by different routes, one through a status and
  // one directly. Their causes are therefore equal while their debug forms differ.
  const DeviceStoreError store(DeviceStoreError::Store{failed});
  const DeviceStoreError persistence(DeviceStoreError::Persistence{migration});
  const DeviceStoreError serial(DeviceStoreError::InvalidSerial{"a/b"});
  // Holds the system error in a named field beside a path, so that error is the cause. The paths
  // error above holds the same system error as a case of its own and answers no cause, since the
  // system error has none to pass on.
  const ServiceControlError control_io(ServiceControlError::Io{"/x/u", io});
  const ServiceControlError command(ServiceControlError::Command{"systemctl", 1, "no"});
  const PathsError unknown(PathsError::UnknownHome{});
  const DirsIoError dirs_paths(paths_io);
  const DirsIoError dirs_io(io);
  const BleDevicesError ble(BleDevicesError::Malformed{json});
  const PreferencesStoreError prefs_migration(newer);
  const PreferencesStoreError prefs_unreadable(PreferencesStoreError::Unreadable{json});
  const DeviceBondError bond_paths(paths_io);
  const DeviceBondError bond_replaced(DeviceBondError::Replaced{});
  const Case cases[] = {
      {"migration malformed", migration, json.display(),
       "Malformed { path: \"/x/a\", source: Error(\"expected value at line 1 column 1\") }"},
      {"migration newer", newer, std::nullopt, "NewerThanSupported { path: \"/x/a\", found: 2, current: 1 }"},
      {"persistence failed", failed, json.display(), "Failed(" + migration.debug() + ")"},
      {"device store over a status", store, json.display(), "Store(" + failed.debug() + ")"},
      {"device store over a migration", persistence, json.display(), "Persistence(" + migration.debug() + ")"},
      {"device store serial", serial, std::nullopt, "InvalidSerial(\"a/b\")"},
      {"service control io", control_io, io.display(), "Io { path: \"/x/u\", source: " + io_debug + " }"},
      {"service control command", command, std::nullopt,
       "Command { program: \"systemctl\", status: Some(1), stderr: \"no\" }"},
      {"paths unknown", unknown, std::nullopt, "UnknownHome"},
      {"paths io", paths_io, std::nullopt, "Io(" + io_debug + ")"},
      {"dirs over paths", dirs_paths, std::nullopt, "Paths(Io(" + io_debug + "))"},
      {"dirs io", dirs_io, std::nullopt, "Io(" + io_debug + ")"},
      {"ble malformed", ble, json.display(), "Malformed(" + json.debug() + ")"},
      {"preferences over a migration", prefs_migration, std::nullopt, "Migration(" + newer.debug() + ")"},
      {"preferences unreadable", prefs_unreadable, json.display(), "Unreadable(" + json.debug() + ")"},
      {"bond over paths", bond_paths, std::nullopt, "Paths(Io(" + io_debug + "))"},
      {"bond replaced", bond_replaced, std::nullopt, "Replaced"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ErrorSource* cause = c.error.cause();
    // Null becomes an empty optional, so a missing or an unexpected cause fails as a comparison
    // instead of a null dereference.
    EXPECT_EQ(cause ? std::optional<std::string>(cause->display()) : std::nullopt, c.cause);
    EXPECT_EQ(c.error.debug(), c.debug);
  }
}

// In these examples the unit is the largest one in which the value reaches at least one, and no
// trailing zeros are printed: 1500ms gives "1.5s", 250ms stays in milliseconds and 5s has no
// decimal point.
TEST(ShortDuration, Forms) {
  EXPECT_EQ(short_duration(5s), "5s");
  EXPECT_EQ(short_duration(1500ms), "1.5s");
  EXPECT_EQ(short_duration(250ms), "250ms");
  EXPECT_EQ(short_duration(1250us), "1.25ms");
  // The micro sign is two bytes in UTF-8. The letter s can follow the escape directly because it
  // is not a hexadecimal digit.
  EXPECT_EQ(short_duration(12us), "12\xC2\xB5s");
  EXPECT_EQ(short_duration(7ns), "7ns");
}

}  // namespace
