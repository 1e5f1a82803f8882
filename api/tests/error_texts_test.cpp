// Every display text of the service's shared error types, and those of the host-slot and
// rollback errors, in one table each.

#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <string>

#include "scrivanta/api/device_params.hpp"
#include "scrivanta/api/service_errors.hpp"
#include "scrivanta/api/slot_errors.hpp"
#include "scrivanta/api/store_errors.hpp"
#include "scrivanta/platform/os/focused_app.hpp"
#include "scrivanta/platform/platform_errors.hpp"
#include "scrivanta/platform/stores/settings.hpp"
#include "scrivanta/protocol/errors_device.hpp"
#include "scrivanta/protocol/errors_keychain.hpp"
#include "scrivanta/protocol/errors_keymap.hpp"

namespace {

using namespace scrivanta::api;
namespace platform = scrivanta::platform;
namespace protocol = scrivanta::protocol;
using namespace std::chrono_literals;

// Serves as text inside the errors. It must stay above kNewer, which calls kDoc.string() while it
// is being initialised: variables of one source file are initialised from top to bottom.
const std::filesystem::path kDoc = "/home/u/.config/scrivanta-plexo/devices/S1/keymap.json";

// Built from the error number, so the expected wording is the system's own text for ENOENT
// followed by the number, as spelled out in kEnoent.
platform::SystemError enoent() { return platform::SystemError::from_errno(ENOENT); }
// A fixed message in place of a real parse, so the rows that wrap it do not depend on the wording
// of a JSON parser.
platform::JsonError json_error() { return platform::JsonError("expected value at line 1 column 1"); }
// The numbers are the version found in the file, 3, and the highest one supported, 2, in the order
// kNewer shows them. This error has no cause beneath it, which the cause tests rely on.
platform::MigrationError newer() {
  return platform::MigrationError(platform::MigrationError::NewerThanSupported{kDoc, 3, 2});
}
// Takes nanoseconds so that callers can write 5s or 750ms and have it converted without loss.
platform::PersistenceStatus slow(std::chrono::nanoseconds wait) {
  return platform::PersistenceStatus(platform::PersistenceStatus::Slow{kDoc, wait});
}
// Failed holds its migration error through a shared pointer to const. It shows the inner text
// unchanged, so errors built on this helper are expected to read exactly kNewer.
platform::PersistenceStatus failed() {
  return platform::PersistenceStatus(
      platform::PersistenceStatus::Failed{std::make_shared<const platform::MigrationError>(newer())});
}
// Wrapped below by several file errors, which are expected to pass its text on without a prefix.
platform::PathsError unknown_home() { return platform::PathsError(platform::PathsError::UnknownHome{}); }

// Both sides are plain strings, so errors of unrelated types can share one table; display() has
// already run by the time a row exists.
struct Row {
  std::string shown;
  std::string expected;
};

// The escaped bytes are the UTF-8 form of a long dash. Writing them as escapes keeps the expected
// bytes independent of the encoding the source is read in.
const std::string kNewer =
    "file at " + kDoc.string() +
    " reports schema_version 3, but this build only understands up to 2; refusing to load (a newer Plexo wrote it "
    "\xE2\x80\x94 restart this Plexo or upgrade)";
// The wording and the number 2 are those of Linux, so rows that end in this text expect that
// platform.
const std::string kEnoent = "No such file or directory (os error 2)";

// Two patterns run through the rows. A case that adds context puts its own words before the inner
// text, such as "settings file is malformed JSON: " before the parser message. A case that merely
// stands for another error repeats that error's text unchanged, so kNewer comes back identical
// through DeviceStoreError, DriveChoiceError and FocusProfilesError. Adding a prefix to one of the
// inner errors therefore changes the rows of its wrappers too.
TEST(ErrorTexts, SharedErrorTypesShowTheirFixedMessages) {
  using MigrationError = platform::MigrationError;
  using CatalogError = CatalogError;
  // Waits of a second or more are shown in seconds with a fraction where needed, shorter ones in
  // milliseconds: 1500ms reads "1.5s" and 750ms stays "750ms". An exit code is shown as Some(1) or
  // None, and an empty error output leaves the text ending in a colon and a space. An empty serial
  // or keystroke still gets its pair of backquotes. The row for an already running service expects
  // error 11, the Linux number of EWOULDBLOCK.
  const Row table[] = {
      // MigrationError
      {MigrationError(MigrationError::Io{kDoc, enoent()}).display(),
       "io error reading or writing " + kDoc.string() + ": " + kEnoent},
      {MigrationError(MigrationError::Malformed{kDoc, json_error()}).display(),
       "file at " + kDoc.string() + " is malformed JSON: expected value at line 1 column 1"},
      {newer().display(), kNewer},
      {MigrationError(MigrationError::MissingMigration{kDoc, 1, 3}).display(),
       "no migration registered to advance schema_version 1 for " + kDoc.string() + "; cannot reach v3"},
      {MigrationError(MigrationError::PostMigrationParse{kDoc, json_error()}).display(),
       "post-migration payload at " + kDoc.string() +
           " did not parse as the current schema: expected value at line 1 column 1"},
      // PersistenceStatus
      {slow(5s).display(), "the stored document at " + kDoc.string() + " couldn't be read within 5s"},
      {slow(1500ms).display(), "the stored document at " + kDoc.string() + " couldn't be read within 1.5s"},
      {slow(750ms).display(), "the stored document at " + kDoc.string() + " couldn't be read within 750ms"},
      {failed().display(), kNewer},
      // PathsError and the small per-user files
      {unknown_home().display(), "could not determine user directories for the current platform"},
      {platform::PathsError(enoent()).display(), kEnoent},
      {platform::settings::SettingsError::no_directories().display(),
       "could not determine user directories for the current platform"},
      {platform::settings::SettingsError(platform::settings::SettingsError::Json{json_error()}).display(),
       "settings file is malformed JSON: expected value at line 1 column 1"},
      {platform::BleDevicesError(platform::BleDevicesError::Malformed{json_error()}).display(),
       "ble-devices file is malformed JSON: expected value at line 1 column 1"},
      {platform::BleDevicesError(unknown_home()).display(),
       "could not determine user directories for the current platform"},
      {platform::PreferencesStoreError(platform::PreferencesStoreError::Encode{json_error()}).display(),
       "preferences could not be encoded: expected value at line 1 column 1"},
      {platform::PreferencesStoreError(enoent()).display(), kEnoent},
      {platform::DirsIoError(unknown_home()).display(),
       "could not determine user directories for the current platform"},
      {platform::DirsIoError(enoent()).display(), kEnoent},
      // DeviceBondError
      {platform::DeviceBondError(platform::DeviceBondError::Malformed{json_error()}).display(),
       "device-bonds file is malformed JSON: expected value at line 1 column 1"},
      {platform::DeviceBondError(platform::DeviceBondError::AlreadyBonded{}).display(),
       "this computer already holds a pairing for that device"},
      {platform::DeviceBondError(platform::DeviceBondError::Seal{}).display(), "could not seal the bond secret"},
      {platform::DeviceBondError(platform::DeviceBondError::Replaced{}).display(),
       "this device's pairing changed meanwhile; nothing was recorded"},
      {platform::DeviceBondError(unknown_home()).display(),
       "could not determine user directories for the current platform"},
      // DeviceStoreError
      {platform::DeviceStoreError(platform::DeviceStoreError::InvalidSerial{""}).display(),
       "invalid device serial `` \xE2\x80\x94 must be non-empty and may not contain path separators"},
      {platform::DeviceStoreError(platform::DeviceStoreError::Persistence{newer()}).display(), kNewer},
      {platform::DeviceStoreError(platform::DeviceStoreError::Store{failed()}).display(), kNewer},
      {platform::DeviceStoreError(platform::DeviceStoreError::Task{"worker gone"}).display(),
       "storage task failed: worker gone"},
      // DeviceDocumentError, DriveChoiceError
      {DeviceDocumentError::empty_device_id().display(), "device id is empty"},
      {DeviceDocumentError(slow(250ms)).display(),
       "the stored document at " + kDoc.string() + " couldn't be read within 250ms"},
      {DeviceDocumentError(DeviceDocumentError::InvalidSerial{"korrin:.."}).display(),
       "invalid device serial `korrin:..` \xE2\x80\x94 must be non-empty and may not contain path separators"},
      {DriveChoiceError(DriveChoiceError::StillWriting{}).display(), "the stored choice is still being written"},
      {DriveChoiceError(failed()).display(), kNewer},
      // LayerRulesError, FocusProfilesError
      {protocol::LayerRulesError{protocol::LayerRulesError::EmptyDeviceId{}}.display(), "device id is empty"},
      {protocol::LayerRulesError{protocol::LayerRulesError::Persistence{"disk full"}}.display(),
       "layer rules persistence error: disk full"},
      {FocusProfilesError(FocusProfilesError::NotFound{"p9"}).display(), "no such profile: p9"},
      {FocusProfilesError(FocusProfilesError::InvalidArg{"name must not be empty"}).display(),
       "name must not be empty"},
      {FocusProfilesError(Persistence{newer()}).display(), kNewer},
      // CatalogError
      {CatalogError(CatalogError::DirectoryUnreadable{"/cat", enoent()}).display(),
       "catalog directory `/cat` does not exist or is not readable: " + kEnoent},
      {CatalogError(CatalogError::DefaultMissing{"/cat"}).display(),
       "default catalog `_default.toml` is missing from `/cat`"},
      {CatalogError(CatalogError::ParseError{"/cat/a.toml", MessageError("expected `=`")}).display(),
       "catalog file `/cat/a.toml` failed to parse: expected `=`"},
      {CatalogError(CatalogError::OverridesUnreadable{"/o.json", enoent()}).display(),
       "couldn't read the app catalog overrides at `/o.json`: " + kEnoent},
      {CatalogError(CatalogError::OverridesUnusable{"/o.json", "not an object"}).display(),
       "the app catalog overrides at `/o.json` can't be used: not an object"},
      {CatalogError(CatalogError::OverridesNotSaved{"/o.json", enoent()}).display(),
       "couldn't save the app catalog overrides to `/o.json`: " + kEnoent},
      {CatalogError(CatalogError::InvalidKeystroke{"/cat/a.toml", "save", "",
                                                   KeystrokeError(protocol::KeystrokeParseError::empty())})
           .display(),
       "catalog file `/cat/a.toml` has invalid keystroke `` for action `save`: keystroke string is empty"},
      {CatalogError(CatalogError::WatcherSetup{MessageError("inotify limit reached")}).display(),
       "filesystem watcher could not be created: inotify limit reached"},
      {CatalogError(CatalogError::FileTooLarge{"/cat/big.toml", 2000000, 1048576}).display(),
       "catalog file `/cat/big.toml` is 2000000 bytes, over the 1048576-byte limit; refusing to read"},
      {CatalogError(CatalogError::Io{enoent()}).display(), kEnoent},
      // AutostartError
      {platform::ServiceControlError(platform::ServiceControlError::HomeDirUnavailable{}).display(),
       "could not resolve home directory for the current user"},
      {platform::ServiceControlError(platform::ServiceControlError::Io{"/u/unit", enoent()}).display(),
       "filesystem error at /u/unit: " + kEnoent},
      {platform::ServiceControlError(platform::ServiceControlError::Command{"systemctl", 1, "Unit not found."})
           .display(),
       "autostart command `systemctl` failed (exit Some(1)): Unit not found."},
      {platform::ServiceControlError(platform::ServiceControlError::Command{"systemctl", std::nullopt, ""}).display(),
       "autostart command `systemctl` failed (exit None): "},
      {platform::ServiceControlError(platform::ServiceControlError::DaemonExecutableMissing{"gone"}).display(),
       "daemon executable not resolvable: gone"},
      {platform::ServiceControlError(platform::ServiceControlError::DaemonDidNotStop{"timeout"}).display(),
       "background service did not stop cleanly: timeout"},
      {platform::ServiceControlError(platform::ServiceControlError::RequiresApproval{}).display(),
       "registration is blocked pending Login Items approval (System Settings \xE2\x86\x92 General \xE2\x86\x92 Login "
       "Items & Extensions)"},
      // Single-purpose records
      {AlreadyRunning(platform::SystemError::from_errno(EWOULDBLOCK)).display(),
       "another scrivanta-plexod of this instance is already running: Resource temporarily unavailable (os error 11)"},
      {protocol::KeymapBusy{}.display(),
       "another change to this keyboard's keymap is still running; try again once it has ended"},
      {protocol::UsbAccessDenied::after_attempts(5, "Access denied (insufficient permissions)").display(),
       "open USB after 5 attempts: Access denied (insufficient permissions)"},
      {protocol::UsbDriveInUse{}.display(), "the computer is still using the device's drive"},
      // DriveEjectError, FocusWatcherError
      {protocol::DriveEjectError{protocol::DriveEjectError::InUse{}}.display(),
       "the computer is still using the device's drive"},
      {protocol::DriveEjectError{protocol::DriveEjectError::NotEjected{"busy"}}.display(),
       "the device's drive wasn't ejected: busy"},
      {platform::focused_app::FocusWatcherError{platform::focused_app::FocusWatcherError::Kind::InitFailed,
                                                "no display"}
           .display(),
       "focused-app watcher init failed: no display"},
      {platform::focused_app::FocusWatcherError{platform::focused_app::FocusWatcherError::Kind::AlreadyStarted, ""}
           .display(),
       "focused-app watcher already started"},
      {platform::focused_app::FocusWatcherError{platform::focused_app::FocusWatcherError::Kind::Unavailable, "Wayland"}
           .display(),
       "focused-app watcher unavailable: Wayland"},
      // KeychainError
      {protocol::KeychainError{protocol::KeychainError::TimedOut{}}.display(), "the keychain didn't answer in time"},
      {protocol::KeychainError{protocol::KeychainError::NoKeychain{}}.display(), "no keychain in this session"},
      {protocol::KeychainError{protocol::KeychainError::Other{"the keychain thread isn't running"}}.display(),
       "keychain error: the keychain thread isn't running"},
      // The active-keyboard choice and the keycap methods' wording
      {ActiveKeyboardChoiceError{ActiveKeyboardChoiceError::EmptyDeviceId{}}.display(), "a device id can't be empty"},
      {device_document_message("device.keycaps.get", "K1", DeviceDocumentError(slow(5s))),
       "device.keycaps.get for K1: the stored document at " + kDoc.string() + " couldn't be read within 5s"},
  };
  // EXPECT rather than ASSERT lets the remaining rows run after a mismatch. Rows carry no label;
  // the two printed strings identify the failing one.
  for (const auto& row : table) EXPECT_EQ(row.shown, row.expected);
}

TEST(ErrorTexts, HostSlotAndRollbackErrorsShowTheirMessages) {
  // The errors are built by hand, so these rows fix the wording and do not test which index is
  // refused. SlotsError and SlotProfileSyncError add nothing to what they wrap. ApplyText and
  // ApplyError share the prefix "apply settings to firmware: ", which stays in place even when the
  // text after it is empty, so the display alone cannot tell the two apart; their debug forms can.
  const Row table[] = {
      {SlotsError(SlotsError::EmptyDeviceId{}).display(), "device id is empty"},
      {SlotsError(SlotsError::SlotIndexOutOfRange{7}).display(), "slot_index 7 out of range (must be 0..4)"},
      {SlotsError(SlotsError::SlotIndexOutOfRange{255}).display(), "slot_index 255 out of range (must be 0..4)"},
      {SlotsError(newer()).display(), kNewer},
      {SlotsError(failed()).display(), kNewer},
      {SlotsError(slow(2500ms)).display(), "the stored document at " + kDoc.string() + " couldn't be read within 2.5s"},
      {SlotProfileSyncError(SlotsError(SlotsError::SlotIndexOutOfRange{4})).display(),
       "slot_index 4 out of range (must be 0..4)"},
      {SlotProfileSyncError(protocol::KeymapBusy{}).display(),
       "another change to this keyboard's keymap is still running; try again once it has ended"},
      {RollbackError(RollbackError::EmptyDeviceId{}).display(), "device id is empty"},
      {RollbackError(RollbackError::NoSnapshot{42}).display(), "no snapshot at timestamp 42"},
      {RollbackError(RollbackError::ApplyText{""}).display(), "apply settings to firmware: "},
      {RollbackError(RollbackError::ApplyError{"device disconnected"}).display(),
       "apply settings to firmware: device disconnected"},
      {RollbackError(protocol::KeymapBusy{}).display(),
       "another change to this keyboard's keymap is still running; try again once it has ended"},
      {RollbackError(platform::DeviceStoreError(platform::DeviceStoreError::Store{failed()})).display(), kNewer},
  };
  for (const auto& row : table) EXPECT_EQ(row.shown, row.expected);
}

TEST(ErrorTexts, WrappingVariantsPassTheirCauseOn) {
  // Kept in a named variable because cause() returns a pointer; with a temporary error the pointer
  // could outlive what it points to by the next statement.
  const CatalogError parse(CatalogError::ParseError{"/c.toml", MessageError("bad")});
  // A null cause must end the test here, since the next line dereferences it.
  ASSERT_NE(parse.cause(), nullptr);
  EXPECT_EQ(parse.cause()->display(), "bad");
  // Nests four levels: the store error holds a status, the status a migration error, and that one
  // the JSON error. The two outer levels show the inner text as their own, so handing out the
  // migration error as the cause would make a printed chain say the same thing twice.
  const platform::DeviceStoreError store(platform::DeviceStoreError::Store{
      platform::PersistenceStatus(platform::PersistenceStatus::Failed{std::make_shared<const platform::MigrationError>(
          platform::MigrationError(platform::MigrationError::Malformed{kDoc, json_error()}))})});
  // Shown unchanged, so the cause is the inner error's own cause: the JSON error.
  ASSERT_NE(store.cause(), nullptr);
  EXPECT_EQ(store.cause()->display(), "expected value at line 1 column 1");
  // Passing on the inner error's cause gives null when that error has none, as with a version that
  // is too new. Null therefore does not mean that nothing is wrapped.
  EXPECT_EQ(SlotsError(newer()).cause(), nullptr);
  // Here the outer error has words of its own, "another scrivanta-plexod of this instance is
  // already running", so the system error itself is the cause and not the cause of that error.
  const AlreadyRunning running(enoent());
  ASSERT_NE(running.cause(), nullptr);
  EXPECT_EQ(running.cause()->display(), kEnoent);
}

// The debug form of each kind of case, and the cause it names: a case holding another error by a
// field names that error, a case that is another error passes on that error's own cause.
TEST(ErrorTexts, DebugFormsAndCausesOfEachKindOfCase) {
  // Chosen because it has a JSON error beneath it. Wrapping this one makes a passed-on cause
  // visible, while wrapping newer() gives the matching case without a cause.
  const platform::MigrationError malformed(platform::MigrationError::Malformed{kDoc, json_error()});
  // The same migration error one level deeper, to show that the JSON error is still reached
  // through a status.
  const platform::PersistenceStatus failed_malformed(
      platform::PersistenceStatus::Failed{std::make_shared<const platform::MigrationError>(malformed)});
  // Taken from the error itself, so the catalog row checks how the wrapper surrounds the inner
  // debug text without fixing that text.
  const std::string io = enoent().debug();
  // The member is a reference to the common base, so errors of different types fit in one table
  // and are neither copied nor sliced. The errors are named variables declared before the table,
  // which keeps them alive for as long as its rows are used.
  struct Case {
    const char* name;
    const platform::ErrorSource& error;
    std::optional<std::string> cause;  // the cause's display text; none: no cause
    // The exact debug text, in which case names and quoted payloads appear that the display text
    // leaves out.
    std::string debug;
  };
  // Its debug form names the case, Store, around the status, but its cause skips the status and
  // the migration error and is the JSON error.
  const DeviceDocumentError document_store(failed_malformed);
  const DeviceDocumentError document_empty = DeviceDocumentError::empty_device_id();
  // Same shape as the document error above, but the status wraps the error without a cause, so the
  // row expects none even though something is wrapped.
  const DriveChoiceError drive_store(failed());
  const DriveChoiceError drive_writing(DriveChoiceError::StillWriting{});
  // The quote inside the id checks escaping: the debug form must put a backslash before it, giving
  // NotFound("p\"1").
  const FocusProfilesError profile_missing(FocusProfilesError::NotFound{"p\"1"});
  const FocusProfilesError profile_invalid(FocusProfilesError::InvalidArg{"bad name"});
  // Persistence is a type of its own here, so it adds a second name to the debug form:
  // Store(Persistence(...)). Neither level becomes the cause.
  const FocusProfilesError profile_store(Persistence{malformed});
  const SlotsError slots_range(SlotsError::SlotIndexOutOfRange{9});
  // SlotsError can take a migration error directly or inside a status. The debug names keep the
  // two apart, Persistence here and Store in the next one, although both lead to the same cause.
  const SlotsError slots_migration(malformed);
  const SlotsError slots_store(failed_malformed);
  // The braces are needed. With parentheses the line would declare a function that takes a
  // SlotsError parameter called malformed. In its debug form this wrapper leaves no name of its
  // own, so the row expects just what slots_migration shows.
  const SlotProfileSyncError sync_slots{SlotsError(malformed)};
  // Unlike the slots case, this one does name itself, hence KeymapBusy twice: once for the case
  // and once for the value in it.
  const SlotProfileSyncError sync_busy(protocol::KeymapBusy{});
  const RollbackError rollback_apply(RollbackError::ApplyText{"x"});
  // Debug shows ApplyDevice for this case and Apply for the one before it, which is where two
  // errors with the same display prefix become distinguishable. Both hold plain text and so have
  // no cause.
  const RollbackError rollback_device(RollbackError::ApplyError{"gone"});
  const RollbackError rollback_busy(protocol::KeymapBusy{});
  // Three wrappers deep and still the same cause: the rollback error passes the question to the
  // store error, which passes it to the migration error, which names its JSON error.
  const RollbackError rollback_store(platform::DeviceStoreError(platform::DeviceStoreError::Persistence{malformed}));
  const CatalogError catalog_missing(CatalogError::DefaultMissing{"/c"});
  // Stands for the system error rather than adding to it, so the cause is that error's own, which
  // is none. Compare the watcher case below, which puts words before its message and therefore
  // names it as the cause.
  const CatalogError catalog_io(CatalogError::Io{enoent()});
  // The debug form shows the inner message as Error("no inotify"), with a type name that differs
  // from MessageError.
  const CatalogError catalog_watcher(CatalogError::WatcherSetup{MessageError("no inotify")});
  // A case with several fields prints them by name, in braces and in order, where cases with a
  // single value use parentheses. The sizes 9 and 4 differ so that swapped fields would be
  // noticed.
  const CatalogError catalog_large(CatalogError::FileTooLarge{"/c/a.toml", 9, 4});
  // Shared by the rows whose cause is the JSON error, so those rows cannot drift apart in wording.
  const std::string json = json_error().display();
  // The second column binds to the errors declared above. The third is the display text of the
  // expected cause and the fourth the full debug form. Where the payload is itself an error, the
  // expected text is joined from that error's debug() so that the row tests just the wrapping.
  const Case cases[] = {
      {"document store", document_store, json, "Store(" + failed_malformed.debug() + ")"},
      {"document empty id", document_empty, std::nullopt, "EmptyDeviceId"},
      {"drive store", drive_store, std::nullopt, "Store(" + failed().debug() + ")"},
      {"drive still writing", drive_writing, std::nullopt, "StillWriting"},
      {"profile missing", profile_missing, std::nullopt, "NotFound(\"p\\\"1\")"},
      {"profile invalid", profile_invalid, std::nullopt, "InvalidArg(\"bad name\")"},
      {"profile store", profile_store, json, "Store(Persistence(" + malformed.debug() + "))"},
      {"slots range", slots_range, std::nullopt, "SlotIndexOutOfRange(9)"},
      {"slots migration", slots_migration, json, "Persistence(" + malformed.debug() + ")"},
      {"slots store", slots_store, json, "Store(" + failed_malformed.debug() + ")"},
      {"sync over slots", sync_slots, json, "Persistence(" + malformed.debug() + ")"},
      {"sync busy", sync_busy, std::nullopt, "KeymapBusy(KeymapBusy)"},
      {"rollback apply", rollback_apply, std::nullopt, "Apply(\"x\")"},
      {"rollback device", rollback_device, std::nullopt, "ApplyDevice(\"gone\")"},
      {"rollback busy", rollback_busy, std::nullopt, "KeymapBusy(KeymapBusy)"},
      {"rollback store", rollback_store, json, "Store(Persistence(" + malformed.debug() + "))"},
      {"catalog default missing", catalog_missing, std::nullopt, "DefaultMissing(\"/c\")"},
      {"catalog io", catalog_io, std::nullopt, "Io(" + io + ")"},
      {"catalog watcher", catalog_watcher, "no inotify", "WatcherSetup(Error(\"no inotify\"))"},
      {"catalog too large", catalog_large, std::nullopt, "FileTooLarge { path: \"/c/a.toml\", size: 9, max: 4 }"},
  };
  for (const auto& c : cases) {
    // Adds the row's name to failures in this pass, as causes and debug texts repeat between rows
    // and would not identify one.
    SCOPED_TRACE(c.name);
    const platform::ErrorSource* cause = c.error.cause();
    // Turns a null pointer into an empty optional before comparing, so a missing cause is a normal
    // value to expect and is not dereferenced. An unexpected cause and an absent one both fail
    // here with the row's name.
    EXPECT_EQ(cause ? std::optional<std::string>(cause->display()) : std::nullopt, c.cause);
    EXPECT_EQ(c.error.debug(), c.debug);
  }
  // method_message differs from display in that it puts the method's name and a colon in front of
  // the error's words.
  EXPECT_EQ(ActiveKeyboardChoiceError{ActiveKeyboardChoiceError::NotKorrin{"usb:S-1"}}.method_message(),
            "devices.activeKeyboard.set: usb:S-1 isn't a Korrin");
}

}  // namespace
