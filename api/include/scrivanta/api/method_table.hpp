/*
 * Keeps the methods as constant rows and looks a name up by binary search, at run time or while
 * compiling. kMethodTable is the only state and never changes, so a lookup needs no set-up and no
 * lock. method_index does the searching; has_method and find_method turn its index into a yes or
 * no, or into a pointer to the row. The search is right only while the rows are sorted, so the
 * static_asserts at the end stop the build when a row is out of place, repeated, or carries a kind
 * other than the one kind_of derives. A new method therefore needs just one row, put at its sorted
 * position.
 */
#pragma once
// The local API's method list: every method's name, access class, kind and declared bound, in one
// table. The service checks each method it registers against its entry, the method manifest is
// built from it, and the client library carries the manifest text generated from it when the
// client is built.
//
//   const MethodEntry* entry = find_method("keymap.set");
//   entry->access == "DeviceWrite", entry->kind == MethodKind::call, entry->bound_ms == 95'000
//
// The 18 factory.* and 14 power.* entries are published for the clients but served by no handler
// of this service. The compiler checks that the names are sorted byte by byte and unique, and that
// each kind is the one the name gives.

#include <algorithm>
#include <array>
#include <cstdint>
#include <string_view>

namespace scrivanta::api {

// Stored in one byte. `call` is the zero value, so a value-initialized MethodEntry counts as a
// call. A new enumerator needs a case in kind_name and a rule in kind_of, or the table check below
// rejects rows that use it.
enum class MethodKind : std::uint8_t { call, subscribe, unsubscribe };

// "call", "subscribe" or "unsubscribe".
constexpr std::string_view kind_name(MethodKind kind) {
  // There is no default label, so a compiler that warns about unhandled enumerators can point here
  // when one is added. The returned views refer to string literals and stay valid for the whole
  // run.
  switch (kind) {
    case MethodKind::call: return "call";
    case MethodKind::subscribe: return "subscribe";
    case MethodKind::unsubscribe: return "unsubscribe";
  }
  // Reached only by a value that is none of the three enumerators, for example one cast from the
  // number 7. It gives such a value a defined result instead of running off the end of the
  // function.
  return "call";
}

// The kind a name gives: "<topic>.subscribe" and "<topic>.unsubscribe" (the topic may be empty)
// open and close a stream; every other name is a call.
constexpr MethodKind kind_of(std::string_view name) {
  // ".unsubscribe" is 12 characters long, so the size test admits exactly the names that could
  // hold it. "keymap.unsubscribe" matches, and so does ".unsubscribe" with its empty topic, but a
  // bare "unsubscribe" has 11 characters and no dot and falls through to a call.
  if (name.size() > 11 && name.ends_with(".unsubscribe")) return MethodKind::unsubscribe;
  // ".subscribe" is 10 characters long. An unsubscribe name could not match here even if this test
  // came first: in "keymap.unsubscribe" the character before "subscribe" is 'n', not the dot, so
  // the two tests exclude each other and their order does not matter.
  if (name.size() >= 10 && name.ends_with(".subscribe")) return MethodKind::subscribe;
  // The comparison is exact and case-sensitive, and only the end of the name counts: "timer.start"
  // is a call, and "keymap.subscribe.now" would be one too, because the suffix is not last.
  return MethodKind::call;
}

// Zero is reserved to mean that no bound is declared, so a real bound of 0 ms cannot be expressed.
// Code that reads bound_ms has to test for this value before it uses the number as a duration, or
// an unbounded method would look like one that expires at once.
inline constexpr std::uint64_t kNoBound = 0;

// One row of the table. The two views do not own their text; in kMethodTable they point at string
// literals, so a copied entry stays valid. An entry built elsewhere must not outlive the strings
// it was given. The compile-time checks look at name and kind only, so access and bound_ms have to
// be right as typed.
struct MethodEntry {
  std::string_view name;
  // Plain text rather than an enumeration, so spelling and capitals matter: "DeviceWrite" and
  // "devicewrite" are different values to anything that compares it. A stream's two ends may
  // differ here: device.keyPresses.subscribe needs DeviceWrite while its unsubscribe is public,
  // yet both ends of debug.frames need Developer.
  std::string_view access;  // "public", or the name of the capability a caller needs
  MethodKind kind;
  // Given by calls only; the subscribe and unsubscribe rows all carry kNoBound. The digit
  // separators have no effect on the value: 140'150 is 140150 ms, or 140.15 seconds.
  std::uint64_t bound_ms;  // the declared bound in milliseconds; kNoBound when none

  // Compares all four members, the views by their characters and not by address, so an entry
  // assembled at run time equals the table's row when the contents agree.
  friend constexpr bool operator==(const MethodEntry&, const MethodEntry&) = default;
};

// to_array takes the length from the rows, so there is no count to keep up to date. Being inline,
// the table is one object for the whole program, and a pointer into it means the same row
// everywhere. Rows go in byte order, not dictionary order: capitals come before small letters, so
// "device.keyPresses.subscribe" precedes "device.keycaps.get"; the dot comes before letters, so
// every "device." row precedes "devices.activeKeyboard.get"; and a prefix comes first, so
// "device.led.set" precedes "device.led.setAll". A subscribe row may stand without an unsubscribe
// partner, as firmware.criticalUpdate.subscribe does.
inline constexpr std::array kMethodTable = std::to_array<MethodEntry>({
    {"apps.list", "public", MethodKind::call, kNoBound},
    {"catalog.getApp", "public", MethodKind::call, kNoBound},
    {"catalog.list", "public", MethodKind::call, kNoBound},
    {"catalog.set", "DeviceWrite", MethodKind::call, kNoBound},
    {"debug.endpoints.invoke", "Developer", MethodKind::call, kNoBound},
    {"debug.endpoints.list", "Developer", MethodKind::call, kNoBound},
    {"debug.frames.subscribe", "Developer", MethodKind::subscribe, kNoBound},
    {"debug.frames.unsubscribe", "Developer", MethodKind::unsubscribe, kNoBound},
    {"debug.passthrough", "Developer", MethodKind::call, kNoBound},
    {"device.account.match", "DeviceWrite", MethodKind::call, kNoBound},
    {"device.auxButton.subscribe", "public", MethodKind::subscribe, kNoBound},
    {"device.auxButton.unsubscribe", "public", MethodKind::unsubscribe, kNoBound},
    {"device.bleRadioStatus", "public", MethodKind::call, kNoBound},
    {"device.bond.forget", "Pairing", MethodKind::call, kNoBound},
    {"device.config.get", "public", MethodKind::call, kNoBound},
    {"device.config.set", "DeviceWrite", MethodKind::call, kNoBound},
    {"device.diag", "public", MethodKind::call, kNoBound},
    {"device.drafts.archive", "DeviceWrite", MethodKind::call, 367'000},
    {"device.drafts.get", "Documents", MethodKind::call, 367'000},
    {"device.drafts.head", "Documents", MethodKind::call, 367'000},
    {"device.drafts.list", "Documents", MethodKind::call, 367'000},
    {"device.drafts.open", "DeviceWrite", MethodKind::call, 367'000},
    {"device.drafts.progress.subscribe", "Documents", MethodKind::subscribe, kNoBound},
    {"device.drafts.progress.unsubscribe", "public", MethodKind::unsubscribe, kNoBound},
    {"device.drafts.put", "DeviceWrite", MethodKind::call, 140'150},
    {"device.drafts.shred", "DeviceWrite", MethodKind::call, 367'000},
    {"device.drumColors.get", "public", MethodKind::call, kNoBound},
    {"device.drumColors.set", "DeviceWrite", MethodKind::call, kNoBound},
    {"device.drumLed.setAll", "DeviceWrite", MethodKind::call, kNoBound},
    {"device.drumMotor.display", "DeviceWrite", MethodKind::call, 30'000},
    {"device.drumMotor.encoder", "public", MethodKind::call, kNoBound},
    {"device.drumMotor.halt", "DeviceWrite", MethodKind::call, kNoBound},
    {"device.drumMotor.health", "public", MethodKind::call, kNoBound},
    {"device.drumMotor.jog", "DeviceWrite", MethodKind::call, 30'000},
    {"device.forget", "Pairing", MethodKind::call, kNoBound},
    {"device.identity.get", "Account", MethodKind::call, kNoBound},
    {"device.keyPresses.subscribe", "DeviceWrite", MethodKind::subscribe, kNoBound},
    {"device.keyPresses.unsubscribe", "public", MethodKind::unsubscribe, kNoBound},
    {"device.keycaps.get", "public", MethodKind::call, kNoBound},
    {"device.keycaps.set", "DeviceWrite", MethodKind::call, kNoBound},
    {"device.keycaps.subscribe", "public", MethodKind::subscribe, kNoBound},
    {"device.keycaps.unsubscribe", "public", MethodKind::unsubscribe, kNoBound},
    {"device.keycodes.subscribe", "DeviceWrite", MethodKind::subscribe, kNoBound},
    {"device.keycodes.unsubscribe", "public", MethodKind::unsubscribe, kNoBound},
    {"device.keyswitch.subscribe", "DeviceWrite", MethodKind::subscribe, kNoBound},
    {"device.keyswitch.unsubscribe", "public", MethodKind::unsubscribe, kNoBound},
    {"device.led.set", "DeviceWrite", MethodKind::call, kNoBound},
    {"device.led.setAll", "DeviceWrite", MethodKind::call, kNoBound},
    {"device.limits", "public", MethodKind::call, kNoBound},
    {"device.offlineUpdate.cancel", "FirmwareUpdate", MethodKind::call, kNoBound},
    {"device.offlineUpdate.check", "FirmwareUpdate", MethodKind::call, 60'000},
    {"device.offlineUpdate.start", "FirmwareUpdate", MethodKind::call, kNoBound},
    {"device.offlineUpdate.status", "FirmwareUpdate", MethodKind::call, kNoBound},
    {"device.offlineUpdate.subscribe", "FirmwareUpdate", MethodKind::subscribe, kNoBound},
    {"device.offlineUpdate.unsubscribe", "FirmwareUpdate", MethodKind::unsubscribe, kNoBound},
    {"device.pair.begin", "Pairing", MethodKind::call, kNoBound},
    {"device.pair.cancel", "Pairing", MethodKind::call, kNoBound},
    {"device.pair.poll", "Pairing", MethodKind::call, kNoBound},
    {"device.power", "public", MethodKind::call, kNoBound},
    {"device.powerConfig.get", "public", MethodKind::call, kNoBound},
    {"device.powerConfig.set", "DeviceWrite", MethodKind::call, kNoBound},
    {"device.rollback.list", "public", MethodKind::call, kNoBound},
    {"device.rollback.restore", "DeviceWrite", MethodKind::call, 165'000},
    {"device.settings.get", "public", MethodKind::call, kNoBound},
    {"device.settings.set", "DeviceWrite", MethodKind::call, kNoBound},
    {"device.slots.activate", "DeviceWrite", MethodKind::call, kNoBound},
    {"device.slots.list", "public", MethodKind::call, kNoBound},
    {"device.slots.pair", "Pairing", MethodKind::call, kNoBound},
    {"device.slots.rename", "DeviceWrite", MethodKind::call, kNoBound},
    {"device.slots.setProfile", "DeviceWrite", MethodKind::call, 215'000},
    {"device.slots.subscribe", "public", MethodKind::subscribe, kNoBound},
    {"device.slots.unpair", "Pairing", MethodKind::call, 40'000},
    {"device.slots.unsubscribe", "public", MethodKind::unsubscribe, kNoBound},
    {"device.state.get", "public", MethodKind::call, kNoBound},
    {"device.stats.get", "public", MethodKind::call, kNoBound},
    {"device.storageStats", "public", MethodKind::call, kNoBound},
    {"device.timer", "public", MethodKind::call, kNoBound},
    {"device.usbDrive.get", "public", MethodKind::call, kNoBound},
    {"device.usbDrive.set", "DeviceWrite", MethodKind::call, 35'000},
    {"device.usbDrive.subscribe", "public", MethodKind::subscribe, kNoBound},
    {"device.usbDrive.unsubscribe", "public", MethodKind::unsubscribe, kNoBound},
    {"devices.activeKeyboard.get", "public", MethodKind::call, kNoBound},
    {"devices.activeKeyboard.set", "AppSettings", MethodKind::call, kNoBound},
    {"devices.activeKeyboard.subscribe", "public", MethodKind::subscribe, kNoBound},
    {"devices.activeKeyboard.unsubscribe", "public", MethodKind::unsubscribe, kNoBound},
    {"devices.known.declare", "AppSettings", MethodKind::call, kNoBound},
    {"devices.known.get", "public", MethodKind::call, kNoBound},
    {"devices.known.subscribe", "public", MethodKind::subscribe, kNoBound},
    {"devices.known.unsubscribe", "public", MethodKind::unsubscribe, kNoBound},
    {"devices.list", "public", MethodKind::call, kNoBound},
    {"devices.outdated.get", "public", MethodKind::call, kNoBound},
    {"devices.outdated.subscribe", "public", MethodKind::subscribe, kNoBound},
    {"devices.outdated.unsubscribe", "public", MethodKind::unsubscribe, kNoBound},
    {"devices.rescan", "public", MethodKind::call, kNoBound},
    {"devices.subscribe", "public", MethodKind::subscribe, kNoBound},
    {"devices.unsubscribe", "public", MethodKind::unsubscribe, kNoBound},
    {"devices.usbAccess.get", "public", MethodKind::call, kNoBound},
    {"devices.usbAccess.subscribe", "public", MethodKind::subscribe, kNoBound},
    {"devices.usbAccess.unsubscribe", "public", MethodKind::unsubscribe, kNoBound},
    {"diagnostics.logs.tail", "Diagnostics", MethodKind::call, 10'000},
    {"documents.activeDocument.get", "Documents", MethodKind::call, kNoBound},
    {"documents.activeDocument.subscribe", "Documents", MethodKind::subscribe, kNoBound},
    {"documents.activeDocument.unsubscribe", "Documents", MethodKind::unsubscribe, kNoBound},
    {"factory.burn", "Factory", MethodKind::call, kNoBound},
    {"factory.plan.get", "Factory", MethodKind::call, kNoBound},
    {"factory.probe.list", "Factory", MethodKind::call, kNoBound},
    {"factory.records.exportSummary", "Factory", MethodKind::call, kNoBound},
    {"factory.records.list", "Factory", MethodKind::call, kNoBound},
    {"factory.session.recordIo", "Factory", MethodKind::call, kNoBound},
    {"factory.session.run", "Factory", MethodKind::call, kNoBound},
    {"factory.settings.get", "Factory", MethodKind::call, kNoBound},
    {"factory.settings.set", "Factory", MethodKind::call, kNoBound},
    {"factory.shipState", "Factory", MethodKind::call, kNoBound},
    {"factory.sync.setKey", "Factory", MethodKind::call, kNoBound},
    {"factory.sync.status", "Factory", MethodKind::call, kNoBound},
    {"factory.target.identify", "Factory", MethodKind::call, 20'000},
    {"factory.verify", "Factory", MethodKind::call, kNoBound},
    {"factory.wizard.finish", "Factory", MethodKind::call, kNoBound},
    {"factory.wizard.ship", "Factory", MethodKind::call, kNoBound},
    {"factory.wizard.start", "Factory", MethodKind::call, kNoBound},
    {"factory.wizard.step", "Factory", MethodKind::call, kNoBound},
    {"firmware.activeInstall", "public", MethodKind::call, kNoBound},
    {"firmware.channel.get", "public", MethodKind::call, kNoBound},
    {"firmware.channel.set", "DeviceWrite", MethodKind::call, kNoBound},
    {"firmware.checkForUpdate", "public", MethodKind::call, 35'000},
    {"firmware.criticalUpdate.subscribe", "public", MethodKind::subscribe, kNoBound},
    {"firmware.preflightStatus", "public", MethodKind::call, 35'000},
    {"firmware.update", "FirmwareUpdate", MethodKind::call, 165'000},
    {"focus.activate", "DeviceWrite", MethodKind::call, kNoBound},
    {"focus.create", "DeviceWrite", MethodKind::call, kNoBound},
    {"focus.delete", "DeviceWrite", MethodKind::call, kNoBound},
    {"focus.duplicate", "DeviceWrite", MethodKind::call, kNoBound},
    {"focus.endSession", "DeviceWrite", MethodKind::call, kNoBound},
    {"focus.get", "public", MethodKind::call, kNoBound},
    {"focus.list", "public", MethodKind::call, kNoBound},
    {"focus.restoreDefaults", "DeviceWrite", MethodKind::call, kNoBound},
    {"focus.subscribe", "public", MethodKind::subscribe, kNoBound},
    {"focus.toggle", "DeviceWrite", MethodKind::call, 20'000},
    {"focus.toggleProfile", "DeviceWrite", MethodKind::call, 20'000},
    {"focus.unsubscribe", "public", MethodKind::unsubscribe, kNoBound},
    {"focus.update", "DeviceWrite", MethodKind::call, kNoBound},
    {"host.account.set", "DeviceWrite", MethodKind::call, kNoBound},
    {"keymap.get", "public", MethodKind::call, 145'000},
    {"keymap.reviewImport", "public", MethodKind::call, kNoBound},
    {"keymap.set", "DeviceWrite", MethodKind::call, 95'000},
    {"keymap.subscribe", "public", MethodKind::subscribe, kNoBound},
    {"keymap.unsubscribe", "public", MethodKind::unsubscribe, kNoBound},
    {"layerRules.get", "public", MethodKind::call, kNoBound},
    {"layerRules.set", "DeviceWrite", MethodKind::call, kNoBound},
    {"layerRules.subscribe", "public", MethodKind::subscribe, kNoBound},
    {"layerRules.unsubscribe", "public", MethodKind::unsubscribe, kNoBound},
    {"macros.run", "DeviceWrite", MethodKind::call, 40'000},
    {"parcelon.auth.accessToken", "Account", MethodKind::call, 75'000},
    {"parcelon.auth.createAccount", "Account", MethodKind::call, 105'000},
    {"parcelon.auth.setSession", "Account", MethodKind::call, 15'000},
    {"parcelon.auth.signIn", "Account", MethodKind::call, 30'000},
    {"parcelon.auth.signIn.cancel", "Account", MethodKind::call, 15'000},
    {"parcelon.auth.signIn.complete", "Account", MethodKind::call, 45'000},
    {"parcelon.auth.signIn.finish", "Account", MethodKind::call, kNoBound},
    {"parcelon.auth.signIn.methods", "public", MethodKind::call, 30'000},
    {"parcelon.auth.signIn.password", "Account", MethodKind::call, 45'000},
    {"parcelon.auth.signOut", "Account", MethodKind::call, 60'000},
    {"parcelon.auth.status", "public", MethodKind::call, 15'000},
    {"parcelon.auth.subscribe", "public", MethodKind::subscribe, kNoBound},
    {"parcelon.auth.unsubscribe", "public", MethodKind::unsubscribe, kNoBound},
    {"parcelon.http.request", "Account", MethodKind::call, 135'000},
    {"parcelon.notifications.subscribe", "Account", MethodKind::subscribe, kNoBound},
    {"parcelon.notifications.unsubscribe", "Account", MethodKind::unsubscribe, kNoBound},
    {"parcelon.replica.resolve", "Account", MethodKind::call, kNoBound},
    {"parcelon.replica.set", "Account", MethodKind::call, kNoBound},
    {"parcelon.replica.status", "public", MethodKind::call, kNoBound},
    {"parcelon.replica.subscribe", "public", MethodKind::subscribe, kNoBound},
    {"parcelon.replica.unsubscribe", "public", MethodKind::unsubscribe, kNoBound},
    {"parcelon.sync.now", "Account", MethodKind::call, 15'000},
    {"parcelon.sync.resolve", "Account", MethodKind::call, 5'000},
    {"parcelon.sync.status", "public", MethodKind::call, 15'000},
    {"parcelon.sync.subscribe", "public", MethodKind::subscribe, kNoBound},
    {"parcelon.sync.unsubscribe", "public", MethodKind::unsubscribe, kNoBound},
    {"power.batteryLife.set", "DeviceWrite", MethodKind::call, kNoBound},
    {"power.capture.delete", "DeviceWrite", MethodKind::call, kNoBound},
    {"power.capture.rename", "DeviceWrite", MethodKind::call, kNoBound},
    {"power.capture.start", "DeviceWrite", MethodKind::call, kNoBound},
    {"power.capture.stop", "DeviceWrite", MethodKind::call, kNoBound},
    {"power.fixture.run", "DeviceWrite", MethodKind::call, kNoBound},
    {"power.instrument.setRole", "DeviceWrite", MethodKind::call, kNoBound},
    {"power.instruments.list", "public", MethodKind::call, kNoBound},
    {"power.monitor.start", "DeviceWrite", MethodKind::call, kNoBound},
    {"power.monitor.stop", "DeviceWrite", MethodKind::call, kNoBound},
    {"power.review.window", "public", MethodKind::call, kNoBound},
    {"power.session.get", "public", MethodKind::call, kNoBound},
    {"power.session.list", "public", MethodKind::call, kNoBound},
    {"power.session.rename", "DeviceWrite", MethodKind::call, kNoBound},
    {"preferences.get", "public", MethodKind::call, kNoBound},
    {"preferences.set", "AppSettings", MethodKind::call, kNoBound},
    {"preferences.subscribe", "public", MethodKind::subscribe, kNoBound},
    {"preferences.unsubscribe", "public", MethodKind::unsubscribe, kNoBound},
    {"system.accessibility.status", "public", MethodKind::call, kNoBound},
    {"system.accessibility.subscribe", "public", MethodKind::subscribe, kNoBound},
    {"system.accessibility.unsubscribe", "public", MethodKind::unsubscribe, kNoBound},
    {"system.capabilities", "public", MethodKind::call, kNoBound},
    {"system.clientTokens.issue", "ConnectedApps", MethodKind::call, kNoBound},
    {"system.clientTokens.list", "ConnectedApps", MethodKind::call, kNoBound},
    {"system.clientTokens.revoke", "ConnectedApps", MethodKind::call, kNoBound},
    {"system.developerMode.get", "public", MethodKind::call, kNoBound},
    {"system.developerMode.set", "Developer", MethodKind::call, kNoBound},
    {"system.handshake", "public", MethodKind::call, kNoBound},
    {"system.inputActivity.get", "public", MethodKind::call, kNoBound},
    {"system.prepareForLifecycle", "Lifecycle", MethodKind::call, kNoBound},
    {"system.toast.show", "DeviceWrite", MethodKind::call, kNoBound},
    {"system.toast.subscribe", "public", MethodKind::subscribe, kNoBound},
    {"system.toast.unsubscribe", "public", MethodKind::unsubscribe, kNoBound},
    {"system.version", "public", MethodKind::call, kNoBound},
    {"tallyglass.get", "public", MethodKind::call, kNoBound},
    {"tallyglass.reset", "DeviceWrite", MethodKind::call, kNoBound},
    {"tallyglass.setEnabled", "DeviceWrite", MethodKind::call, kNoBound},
    {"tallyglass.subscribe", "public", MethodKind::subscribe, kNoBound},
    {"tallyglass.toggle", "DeviceWrite", MethodKind::call, 10'000},
    {"tallyglass.unsubscribe", "public", MethodKind::unsubscribe, kNoBound},
    {"timer.configure", "DeviceWrite", MethodKind::call, kNoBound},
    {"timer.pause", "DeviceWrite", MethodKind::call, kNoBound},
    {"timer.rehome", "DeviceWrite", MethodKind::call, kNoBound},
    {"timer.reset", "DeviceWrite", MethodKind::call, kNoBound},
    {"timer.start", "DeviceWrite", MethodKind::call, kNoBound},
    {"timer.toggle", "DeviceWrite", MethodKind::call, 10'000},
});

// The entry under exactly this name, or null.
// The index of the entry named `name`, or the table's size when there is none. Indices rather
// than pointers: under the sanitizers GCC no longer treats a comparison of an entry's address with
// null as a constant, and the compile-time checks below must stay constant.
constexpr std::size_t method_index(std::string_view name) {
  // The search keeps two facts true: every row before `low` sorts before `name`, and every row
  // from `high` on does not. Both hold at the start because neither range contains a row yet.
  std::size_t low = 0;
  std::size_t high = kMethodTable.size();
  // Each pass shrinks the half-open range [low, high), since either `low` moves past `middle` or
  // `high` drops to it. The loop therefore ends, with `low` equal to `high`, after a number of
  // passes that grows with the logarithm of the table's size.
  while (low < high) {
    // Taking half of the distance avoids the sum low + high, which could overflow for huge
    // indices. The division rounds down, so `middle` is always below `high` and is a valid index:
    // low 4 and high 7 give 4 + 3 / 2 = 5.
    const std::size_t middle = low + (high - low) / 2;
    // The same byte-wise comparison that the sortedness check uses. The two must agree, or the
    // search could step past a row that exists.
    if (kMethodTable[middle].name < name) {
      // The row at `middle` is too small to be the answer, so it is left out as well. Keeping it
      // with low = middle would loop forever once the range holds a single row.
      low = middle + 1;
    } else {
      // The row at `middle` may be the one sought, so `high` becomes its index and not one less.
      // Equality is not tested here; the match is confirmed once, after the loop.
      high = middle;
    }
  }
  // `low` is now the first row that does not sort before `name`, which need not be a match.
  // "catalog.get" stops at index 1, "catalog.getApp", and fails the equality test, so the table's
  // size is returned. A name beyond the last row, such as "zzz", leaves `low` at the size; the
  // bounds test has to come first so that no row past the end is read. An empty name stops at
  // index 0 and is reported as absent.
  return low < kMethodTable.size() && kMethodTable[low].name == name ? low : kMethodTable.size();
}

// Relies on method_index returning the table's size for an absent name. It yields a plain index
// comparison, so it can be used in a static_assert.
constexpr bool has_method(std::string_view name) { return method_index(name) < kMethodTable.size(); }

// The pointer refers to the table's own row, so the caller must not free it and may keep it for
// the whole run. It is null for a name that is not listed, which has to be tested before the entry
// is read. Where only presence matters, or the result must be a compile-time constant, has_method
// avoids the pointer.
constexpr const MethodEntry* find_method(std::string_view name) {
  const std::size_t index = method_index(name);
  return index < kMethodTable.size() ? &kMethodTable[index] : nullptr;
}

namespace detail {
// Guards the precondition of method_index. Comparing neighbours is enough: if each name is less
// than the next, each is also less than all later ones, so no two rows anywhere can share a name.
constexpr bool table_sorted_and_unique() {
  // Starts at 1 because each step looks back at row i - 1; a table with a single row would pass
  // without a comparison.
  for (std::size_t i = 1; i < kMethodTable.size(); ++i) {
    // The test is a strict "less than", so equal neighbours fail just as swapped ones do. Two rows
    // named "timer.start" side by side would give false, and so would "timer.start" placed before
    // "timer.reset".
    if (!(kMethodTable[i - 1].name < kMethodTable[i].name)) return false;
  }
  return true;
}
// The kind is written out in each row although the name already implies it; this check keeps the
// two from drifting apart. It works in both directions: a ".subscribe" name marked as a call
// fails, and so does "timer.start" marked as a subscribe.
constexpr bool kinds_follow_names() {
  // Stops at the first row that disagrees. The result says only that some row is wrong, not which
  // one, so the row edited last is the place to look.
  return std::ranges::all_of(kMethodTable, [](const MethodEntry& e) { return e.kind == kind_of(e.name); });
}
}  // namespace detail

// Evaluated while compiling, in each source file that includes this header, so a misplaced row
// never reaches a running program. When it fails, move the row to its byte-order position;
// relaxing the check would make method_index miss names that are present.
static_assert(detail::table_sorted_and_unique(), "the method table must be sorted by name, each name once");
// Renaming a method to or from a ".subscribe" or ".unsubscribe" ending means changing its kind in
// the same edit, or the build stops here.
static_assert(detail::kinds_follow_names(), "a method's kind must be the one its name gives");

}  // namespace scrivanta::api
