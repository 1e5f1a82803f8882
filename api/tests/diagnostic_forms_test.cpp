// The diagnostic form of every type that has one, in one table per shape of type.

#include <gtest/gtest.h>

#include <cerrno>
#include <memory>

#include "scrivanta/api/app_results.hpp"
#include "scrivanta/api/device_state.hpp"
#include "scrivanta/api/firmware_results.hpp"
#include "scrivanta/api/service_errors.hpp"
#include "scrivanta/api/store_errors.hpp"
#include "scrivanta/platform/platform_errors.hpp"
#include "scrivanta/protocol/diagnostic.hpp"
#include "scrivanta/protocol/diagnostic_outcomes.hpp"
#include "scrivanta/protocol/errors_device.hpp"
#include "scrivanta/protocol/errors_keymap.hpp"
#include "scrivanta/protocol/keymap/keymap.hpp"

namespace {

using namespace scrivanta::api;
namespace platform = scrivanta::platform;
namespace protocol = scrivanta::protocol;
namespace diag = protocol::diag;
using namespace std::chrono_literals;

// One comparison: the form a value produced and the exact text it must equal. shown owns its text,
// so the row does not depend on the temporary object the form was made from.
struct Row {
  std::string shown;
  const char* expected;
};

// Shared sample action. Its modifier is plain text and so prints in quotes as "ctrl", whereas the
// Modifier values of a Keystroke print as bare names such as Ctrl.
protocol::Action keycode() { return protocol::Action::Keycode{"a", {"ctrl"}}; }

// Records print as the type name followed by their fields in braces, with Some(...) or None for
// optional ones. Records that wrap a single value use parentheses, as in Unsupported("name"), and
// records without fields print the name alone.
TEST(DiagnosticForms, RecordsPrintTheirDeclaredFields) {
  // The two macros differ in whether a chain exists at all: an absent chain prints None, an empty
  // one prints Some([]). The forms must keep these apart, since steps can be empty in either case.
  protocol::MacroDefinition no_chain{"m1", {{"a", {"shift"}, 10}}, std::nullopt};
  protocol::MacroDefinition empty_chain{"m2", {}, std::vector<protocol::ChainStep>{}};
  // Only some members are set. schema_version and keycap_profile are left alone, so the expected 1
  // and Pc in the text below come from their defaults.
  protocol::Keymap keymap;
  keymap.version = 3;
  keymap.device_id = "K1";
  keymap.factory_revision = 1;
  // The binding's chain lists its actions before, the main one and those after, here with both
  // outer lists empty. The key position is set by name but printed as a number, so TopEscape
  // appears as 0.
  keymap.layers = {
      protocol::Layer{0, "Base", {protocol::KeyBinding{protocol::KeyName::TopEscape, {{}, keycode(), {}}}}}};
  // Token rows hide the secret values but still show whether a refresh token was present and when
  // the access expires, so Some(<redacted>) and None stay distinct. Wrapped errors are printed
  // through to their content: the AlreadyRunning row shows the custom error directly, with no
  // SystemError level in between and without the error kind.
  const Row table[] = {
      {BatteryState{80, 3900, true}.diagnostic(),
       "BatteryState { percent: Some(80), voltage_mv: Some(3900), charging: Some(true) }"},
      {BatteryState{}.diagnostic(), "BatteryState { percent: None, voltage_mv: None, charging: None }"},
      {protocol::Keystroke{{protocol::Modifier::Ctrl, protocol::Modifier::Shift}, "A"}.diagnostic(),
       "Keystroke { modifiers: [Ctrl, Shift], key: \"A\" }"},
      {protocol::ChainStep{keycode(), 25}.diagnostic(),
       "ChainStep { action: Keycode { key: \"a\", modifiers: [\"ctrl\"] }, delay_ms: 25 }"},
      {protocol::ActionChain{}.diagnostic(), "ActionChain { pre: [], primary: None, post: [] }"},
      {no_chain.diagnostic(),
       "MacroDefinition { id: \"m1\", steps: [MacroStep { keycode: \"a\", modifiers: [\"shift\"], delay_ms: 10 }], "
       "chain: None }"},
      {empty_chain.diagnostic(), "MacroDefinition { id: \"m2\", steps: [], chain: Some([]) }"},
      {keymap.diagnostic(),
       "Keymap { schema_version: 1, version: 3, device_id: \"K1\", keycap_profile: Pc, layers: [Layer { index: 0, "
       "name: \"Base\", bindings: [KeyBinding { position: 0, chain: ActionChain { pre: [], primary: Some(Keycode { "
       "key: \"a\", modifiers: [\"ctrl\"] }), post: [] } }] }], macros: [], factory_revision: 1 }"},
      {protocol::TokenResponse{"secret-access", std::string("secret-refresh"), 3600}.diagnostic(),
       "TokenResponse { access_token: <redacted>, refresh_token: Some(<redacted>), expires_in: Some(3600) }"},
      {protocol::TokenResponse{"secret-access", std::nullopt, std::nullopt}.diagnostic(),
       "TokenResponse { access_token: <redacted>, refresh_token: None, expires_in: None }"},
      {protocol::Unsupported{"name"}.diagnostic(), "Unsupported(\"name\")"},
      {AlreadyRunning(platform::SystemError(platform::IoError::custom(platform::IoErrorKind::Other, "locked"))).debug(),
       "AlreadyRunning(Custom { error: \"locked\" })"},
      {protocol::UsbAccessDenied{"open USB after 5 attempts: denied"}.diagnostic(),
       "UsbAccessDenied(\"open USB after 5 attempts: denied\")"},
      {Persistence{platform::MigrationError(platform::MigrationError::NewerThanSupported{"/p", 3, 2})}.diagnostic(),
       "Persistence(NewerThanSupported { path: \"/p\", found: 3, current: 2 })"},
      {protocol::KeymapBusy{}.diagnostic(), "KeymapBusy"},
      {protocol::UsbDriveInUse{}.diagnostic(), "UsbDriveInUse"},
  };
  // EXPECT_EQ prints both texts on a mismatch, which is enough to find the row without an extra
  // label.
  for (const auto& row : table) EXPECT_EQ(row.shown, row.expected);
  // No secret reaches the form, in any part.
  const std::string granted =
      protocol::TokenPollOutcome{protocol::TokenResponse{"tok-A", std::string("tok-R"), 1}}.diagnostic();
  // Both sample tokens start with "tok-", so a single search covers the access and the refresh
  // token. Other sample values must keep a shared prefix that does not occur elsewhere in the
  // form, or this check stops proving anything.
  EXPECT_EQ(granted.find("tok-"), std::string::npos) << granted;
}

// A union prints the variant it holds without its own name in front: an Action with a keycode
// starts with Keycode, not Action. When the variant holds a record that has its own form, both
// names appear, which is why one row reads Unsupported(Unsupported("name")): the outer is the
// variant, the inner the record.
TEST(DiagnosticForms, UnionsPrintTheVariantOnly) {
  // Used by three different error types below, which must all print it as Io(...) around the same
  // inner text.
  const auto io = platform::SystemError(platform::IoError::custom(platform::IoErrorKind::Other, "gone"));
  // Appears alone and nested, so the rows show that its text stays the same at any depth:
  // directly, inside Failed, and inside Store(Persistence(...)).
  const auto migration = platform::MigrationError(platform::MigrationError::MissingMigration{"/d/k.json", 1, 2});
  // A keymap with only its id set. Its own form is long, so the checks after the table build their
  // expected text from it and test just what is wrapped around it.
  protocol::Keymap small;
  small.device_id = "K";
  // Durations print in seconds with no needless digits: 30s stays 30s and 2250ms becomes 2.25s.
  // Failed holds its error through a shared pointer, and the form shows the error pointed to.
  // Quotes and line ends inside a text are escaped, so each form stays on one line. For release
  // notes the number is printed only with the unknown answer: 7 gives Unknown(7), while the 0
  // beside not_this_version is left out.
  const Row table[] = {
      {keycode().diagnostic(), "Keycode { key: \"a\", modifiers: [\"ctrl\"] }"},
      {protocol::Action(protocol::Action::WriterAction{"w1", std::nullopt}).diagnostic(),
       "WriterAction { id: \"w1\", fallback: None }"},
      {protocol::Action(protocol::Action::LayerMod{2, protocol::LayerMode::one_shot}).diagnostic(),
       "LayerMod { layer: 2, mode: OneShot }"},
      {protocol::Action(protocol::Action::MediaKey{protocol::MediaKey::play_pause}).diagnostic(),
       "MediaKey { usage: PlayPause }"},
      {protocol::Action(protocol::Action::Disabled{}).diagnostic(), "Disabled"},
      {protocol::DeviceChainAction{protocol::TallyglassAction::reset}.diagnostic(), "Tallyglass(Reset)"},
      {protocol::DeviceChainAction{protocol::TimerAction::cycle_mode}.diagnostic(), "Timer(CycleMode)"},
      {protocol::DriverError{protocol::DriverError::Disconnected{}}.diagnostic(), "Disconnected"},
      {protocol::DriverError{protocol::Unsupported{"name"}}.diagnostic(), "Unsupported(Unsupported(\"name\"))"},
      {protocol::DriverError{protocol::DriverError::Wire{"say \"hi\"\n"}}.diagnostic(), "Wire(\"say \\\"hi\\\"\\n\")"},
      {protocol::KeystrokeParseError::empty().diagnostic(), "Empty"},
      {protocol::KeystrokeParseError::unknown_modifier("Hyper").diagnostic(), "UnknownModifier(\"Hyper\")"},
      {migration.debug(), "MissingMigration { path: \"/d/k.json\", from: 1, current: 2 }"},
      {platform::PersistenceStatus(platform::PersistenceStatus::Slow{"/d/k.json", 30s}).debug(),
       "Slow { path: \"/d/k.json\", wait: 30s }"},
      {platform::PersistenceStatus(platform::PersistenceStatus::Slow{"/d/k.json", 2250ms}).debug(),
       "Slow { path: \"/d/k.json\", wait: 2.25s }"},
      {platform::PersistenceStatus(
           platform::PersistenceStatus::Failed{std::make_shared<const platform::MigrationError>(migration)})
           .debug(),
       "Failed(MissingMigration { path: \"/d/k.json\", from: 1, current: 2 })"},
      {platform::PathsError(io).debug(), "Io(Custom { error: \"gone\" })"},
      {platform::BleDevicesError(platform::BleDevicesError::Malformed{platform::JsonError("x")}).debug(),
       "Malformed(Error(\"x\"))"},
      {platform::PreferencesStoreError(io).debug(), "Io(Custom { error: \"gone\" })"},
      {platform::DirsIoError(io).debug(), "Io(Custom { error: \"gone\" })"},
      {platform::DeviceBondError(platform::DeviceBondError::Replaced{}).debug(), "Replaced"},
      {platform::DeviceStoreError(platform::DeviceStoreError::InvalidSerial{"a/b"}).debug(), "InvalidSerial(\"a/b\")"},
      {platform::DeviceStoreError(platform::DeviceStoreError::Task{"t"}).debug(), "Task(\"t\")"},
      {FocusProfilesError(FocusProfilesError::NotFound{"p"}).debug(), "NotFound(\"p\")"},
      {FocusProfilesError(Persistence{migration}).debug(),
       "Store(Persistence(MissingMigration { path: \"/d/k.json\", from: 1, current: 2 }))"},
      {CatalogError(CatalogError::DefaultMissing{"/cat"}).debug(), "DefaultMissing(\"/cat\")"},
      {CatalogError(CatalogError::OverridesUnusable{"/o", "bad"}).debug(),
       "OverridesUnusable { path: \"/o\", problem: \"bad\" }"},
      {CatalogError(CatalogError::FileTooLarge{"/c", 5, 4}).debug(), "FileTooLarge { path: \"/c\", size: 5, max: 4 }"},
      {CatalogError(CatalogError::InvalidKeystroke{"/c", "save", "x",
                                                   KeystrokeError(protocol::KeystrokeParseError::no_key("x"))})
           .debug(),
       "InvalidKeystroke { path: \"/c\", action: \"save\", value: \"x\", source: NoKey(\"x\") }"},
      {CatalogError(CatalogError::WatcherSetup{MessageError("w")}).debug(), "WatcherSetup(Error(\"w\"))"},
      {platform::ServiceControlError(platform::ServiceControlError::Command{"systemctl", std::nullopt, "e"}).debug(),
       "Command { program: \"systemctl\", status: None, stderr: \"e\" }"},
      {platform::ServiceControlError(platform::ServiceControlError::RequiresApproval{}).debug(), "RequiresApproval"},
      {protocol::DriveEjectError{protocol::DriveEjectError::InUse{}}.diagnostic(), "InUse"},
      {protocol::DriveEjectError{protocol::DriveEjectError::NotEjected{"busy"}}.diagnostic(), "NotEjected(\"busy\")"},
      {protocol::DndToggleOutcome{protocol::DndToggleOutcome::ManualToggleRequired{}}.diagnostic(),
       "ManualToggleRequired"},
      {protocol::DndToggleOutcome{protocol::DndToggleOutcome::Failed{"no bus"}}.diagnostic(),
       "Failed { message: \"no bus\" }"},
      {protocol::ChainRunOutcome{protocol::ChainRunOutcome::Completed{3}}.diagnostic(), "Completed { steps_run: 3 }"},
      {protocol::ChainRunOutcome{protocol::ChainRunOutcome::Cancelled{1}}.diagnostic(), "Cancelled { steps_run: 1 }"},
      {protocol::ChainRunOutcome{protocol::ChainRunOutcome::Empty{}}.diagnostic(), "Empty"},
      {protocol::keymap_write_result_diagnostic(nullptr), "Ok(None)"},
      {protocol::keymap_write_error_diagnostic("another change"), "Err(\"another change\")"},
      {protocol::TokenPollOutcome{protocol::TokenPollOutcome::SlowDown{}}.diagnostic(), "SlowDown"},
      {protocol::TokenPollOutcome{protocol::TokenPollOutcome::Error{"invalid_grant"}}.diagnostic(),
       "Error(\"invalid_grant\")"},
      {protocol::TokenPollOutcome{protocol::TokenResponse{"a", std::nullopt, 60}}.diagnostic(),
       "Granted(TokenResponse { access_token: <redacted>, refresh_token: None, expires_in: Some(60) })"},
      {protocol::ActionOrigin{protocol::ActionOrigin::User{}}.diagnostic(), "User"},
      {protocol::ActionOrigin{protocol::ActionOrigin::Device{"S1"}}.diagnostic(), "Device { serial: \"S1\" }"},
      {protocol::ReleaseNotesOutcome{protocol::ReleaseNotesOutcome::Answer::not_this_version, 0}.diagnostic(),
       "NotThisVersion"},
      {protocol::ReleaseNotesOutcome{protocol::ReleaseNotesOutcome::Answer::unknown, 7}.diagnostic(), "Unknown(7)"},
  };
  for (const auto& row : table) EXPECT_EQ(row.shown, row.expected);

  // A keymap write result is passed by pointer, and a null pointer means that the write succeeded
  // without an outcome, printed as Ok(None) in the table above. A real outcome adds two levels, so
  // a written keymap reads Ok(Some(Written(...))).
  const protocol::KeymapWriteOutcome written{protocol::KeymapWriteOutcome::Written{small}};
  EXPECT_EQ(protocol::keymap_write_result_diagnostic(&written), "Ok(Some(Written(" + small.diagnostic() + ")))");
  const protocol::KeymapWriteOutcome conflict{protocol::KeymapWriteOutcome::VersionConflict{small}};
  // The conflict variant names its field, so it uses braces with "current:" where Written uses
  // plain parentheses.
  EXPECT_EQ(conflict.diagnostic(), "VersionConflict { current: " + small.diagnostic() + " }");
}

// These names are for diagnostics and are separate from the JSON texts of the same values: the
// family dorvik_pad prints as Dorvik here but is written as "dorvik-pad" in a snapshot.
TEST(DiagnosticForms, EnumerationsPrintTheirCamelCaseNames) {
  // Most names follow the enumerator, so cycle_mode becomes CycleMode, but not all do: automatic
  // prints as Auto, linux_os as Linux and dorvik_pad as Dorvik. The name therefore cannot be
  // worked out from the enumerator alone. The optional and list rows show that the wrappers use
  // the same names for their elements, as in Some(SignedIn) and [Mute, VolumeUp].
  const Row table[] = {
      {diag::name(protocol::TimerAction::cycle_mode), "CycleMode"},
      {diag::name(protocol::TallyglassAction::toggle_display), "ToggleDisplay"},
      {diag::name(protocol::LayerMode::tap_hold), "TapHold"},
      {diag::name(protocol::MediaKey::brightness_down), "BrightnessDown"},
      {diag::name(protocol::TimerMode::pomodoro_work), "PomodoroWork"},
      {diag::name(protocol::UpdateChannel::release), "Release"},
      {diag::name(protocol::DeviceFamily::dorvik_pad), "Dorvik"},
      {diag::name(protocol::DeviceFamily::sarnetor), "Sarnetor"},
      {diag::name(protocol::ClientKind::plexo_ui), "PlexoUi"},
      {diag::name(protocol::RedirectMode::automatic), "Auto"},
      {diag::name(protocol::RedirectMode::deep_link), "DeepLink"},
      {diag::name(protocol::ClientOs::macos), "Macos"},
      {diag::name(protocol::ClientOs::windows), "Windows"},
      {diag::name(protocol::ClientOs::linux_os), "Linux"},
      {diag::name(protocol::ClientOs::ios), "Ios"},
      {diag::name(protocol::ClientOs::android), "Android"},
      {diag::name(protocol::ClientOs::unset), "Unset"},
      {diag::name(protocol::SignInState::signed_out), "SignedOut"},
      {diag::name(protocol::SignInState::awaiting_approval), "AwaitingApproval"},
      {diag::name(protocol::SignInState::signed_in), "SignedIn"},
      {diag::name(protocol::SignInState::denied), "Denied"},
      {diag::name(protocol::SignInState::expired), "Expired"},
      {diag::name(protocol::SignInState::error), "Error"},
      {diag::optional(std::optional<protocol::SignInState>(protocol::SignInState::signed_in)), "Some(SignedIn)"},
      {diag::name(protocol::UsbEjectOutcome::done), "Done"},
      {diag::name(protocol::UsbEjectOutcome::pending), "Pending"},
      {diag::name(protocol::UsbEjectOutcome::no_host), "NoHost"},
      {diag::name(protocol::UsbEjectOutcome::plexo_ejects), "PlexoEjects"},
      {diag::name(protocol::UsbEjectOutcome::replug), "Replug"},
      {diag::name(protocol::UsbEjectOutcome::not_attached), "NotAttached"},
      {diag::name(protocol::UsbEjectOutcome::unsupported), "Unsupported"},
      {diag::name(protocol::UsbEjectOutcome::failed), "Failed"},
      {diag::name(protocol::UsbEjectOutcome::in_use), "InUse"},
      {name(AccessStatus::granted), "Granted"},
      {name(OfflineUpdatePhase::awaiting_confirmation), "AwaitingConfirmation"},
      {name(OfflineUpdatePhase::up_to_date), "UpToDate"},
      {name(FirmwareStep::activating), "Activating"},
      {name(OfflineDeviceState::need_archives), "NeedArchives"},
      {diag::optional(std::optional<OfflineDeviceState>(OfflineDeviceState::awaiting_confirm)),
       "Some(AwaitingConfirm)"},
      {diag::optional(std::optional<OfflineUpdateError>()), "None"},
      {name(OfflineUpdateError::BusyNetworkUpdate), "BusyNetworkUpdate"},
      {name(OfflineUpdateError::HostInternal), "HostInternal"},
      {diag::list(std::vector<protocol::MediaKey>{protocol::MediaKey::mute, protocol::MediaKey::volume_up}),
       "[Mute, VolumeUp]"},
  };
  for (const auto& row : table) EXPECT_EQ(row.shown, row.expected);
}

// Covers the helpers for plain values, on which a readable one-line form depends when a text holds
// control characters or a path holds bytes that are not valid text.
TEST(DiagnosticForms, TextsAndPathsAreEscaped) {
  // The second row passes a length of 5 because the sample contains a zero byte: without it the
  // string would end after "a" and the escapes for zero, tab and backslash would go untested. The
  // byte 0xFF can never occur in UTF-8, so the path form writes it as \xFF and keeps the readable
  // characters around it. Numbers and booleans print without quotes, and an empty list prints as
  // [].
  const Row table[] = {
      {diag::text("say \"hi\"\nbye"), "\"say \\\"hi\\\"\\nbye\""},
      {diag::text(std::string("a\0b\t\\", 5)), "\"a\\0b\\t\\\\\""},
      {diag::path(std::filesystem::path(std::string("/tmp/\xFF"
                                                    "x"))),
       "\"/tmp/\\xFFx\""},
      {diag::value(std::int64_t{-5}), "-5"},
      {diag::value(false), "false"},
      {diag::list(std::vector<std::string>{}), "[]"},
      {diag::optional(std::optional<std::uint16_t>(5)), "Some(5)"},
  };
  for (const auto& row : table) EXPECT_EQ(row.shown, row.expected);
}

// The message is built only for outcomes that are unexpected in a code exchange, and it names the
// outcome. The result is optional, so "no message" differs from an empty one.
TEST(DiagnosticForms, TheCodeExchangeMessageNeverCarriesAToken) {
  EXPECT_EQ(protocol::token_exchange_message({protocol::TokenPollOutcome::Pending{}}),
            "the token endpoint answered a code exchange with Pending");
  EXPECT_EQ(protocol::token_exchange_message({protocol::TokenPollOutcome::SlowDown{}}),
            "the token endpoint answered a code exchange with SlowDown");
  // A granted response yields no message at all, so its token has no text to appear in, not even
  // in redacted form.
  EXPECT_FALSE(
      protocol::token_exchange_message({protocol::TokenResponse{"a", std::nullopt, std::nullopt}}).has_value());
}

}  // namespace
