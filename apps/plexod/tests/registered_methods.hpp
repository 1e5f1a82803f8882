/*
 * Holds the expected outcome of the service's registration as a compile-time list of names and
 * checks each name against the method table while compiling. The registration test copies the list
 * into a vector and compares it with the names the router reports, so both the content and the
 * order of the entries matter. The two checks complement each other: the compiler catches a name
 * the table lacks, and the test catches a name that is missing, extra or out of place in the
 * running registration. Nothing here registers a method; the list only states what must come out.
 */
#pragma once
// Every method the service registers at start, in registration order (family by family).
// Families that do not exist yet are missing here exactly as they are missing from the
// registration table. Access, kind and bound of each come from the method table, which must list
// every name here.

#include <algorithm>
#include <array>
#include <string_view>

#include "scrivanta/api/method_table.hpp"

namespace plexod_test {

// The size is part of the type. One entry too many does not compile; one too few leaves an empty
// string_view at the end, which the check below looks up like any other name. A new method
// therefore needs the number raised, say from 192 to 193, and its name placed where its family
// registers it, not simply at the end. The group comments follow the families and have no effect
// on the check. The views point at string literals, which live as long as the program, and
// `inline` lets several test sources include the header and share one array.
inline constexpr std::array<std::string_view, 192> kRegisteredMethods = {
    // system
    "system.handshake",
    "system.version",
    "system.capabilities",
    // documents
    "documents.activeDocument.get",
    "documents.activeDocument.subscribe",
    "documents.activeDocument.unsubscribe",
    "apps.list",
    // account sign-in
    "parcelon.auth.status",
    "parcelon.auth.signIn.methods",
    "parcelon.auth.signIn",
    "parcelon.auth.signIn.complete",
    "parcelon.auth.signIn.cancel",
    "parcelon.auth.signIn.finish",
    "parcelon.auth.subscribe",
    "parcelon.auth.unsubscribe",
    "parcelon.auth.signOut",
    "parcelon.auth.accessToken",
    "parcelon.auth.setSession",
    "parcelon.auth.signIn.password",
    "parcelon.auth.createAccount",
    "parcelon.http.request",
    // account notifications
    "parcelon.notifications.subscribe",
    "parcelon.notifications.unsubscribe",
    // settings replica
    "parcelon.replica.status",
    "parcelon.replica.subscribe",
    "parcelon.replica.unsubscribe",
    "parcelon.replica.set",
    "parcelon.replica.resolve",
    "catalog.list",
    "catalog.getApp",
    "catalog.set",
    // devices
    "devices.list",
    "devices.rescan",
    "devices.subscribe",
    "devices.unsubscribe",
    "device.forget",
    "device.storageStats",
    "device.limits",
    "device.bleRadioStatus",
    "device.timer",
    "device.power",
    "device.diag",
    "device.led.setAll",
    "device.led.set",
    "device.drumLed.setAll",
    "device.drumMotor.health",
    "device.drumMotor.encoder",
    "device.powerConfig.get",
    "device.powerConfig.set",
    "device.settings.get",
    "device.settings.set",
    "device.stats.get",
    "device.config.get",
    "device.config.set",
    "device.state.get",
    "device.account.match",
    "host.account.set",
    "device.drafts.list",
    "device.drafts.get",
    "device.drafts.head",
    "device.drafts.progress.subscribe",
    "device.drafts.progress.unsubscribe",
    "device.drafts.put",
    "device.drafts.archive",
    "device.drafts.shred",
    "device.drafts.open",
    "device.identity.get",
    "device.pair.begin",
    "device.pair.poll",
    "device.pair.cancel",
    "device.bond.forget",
    "device.drumColors.get",
    "device.drumColors.set",
    "device.drumMotor.display",
    "device.drumMotor.jog",
    "device.drumMotor.halt",
    "device.keyswitch.subscribe",
    "device.keyswitch.unsubscribe",
    "device.auxButton.subscribe",
    "device.auxButton.unsubscribe",
    "device.keyPresses.subscribe",
    "device.keyPresses.unsubscribe",
    "device.keycodes.subscribe",
    "device.keycodes.unsubscribe",
    // tallyglass
    "tallyglass.get",
    "tallyglass.subscribe",
    "tallyglass.unsubscribe",
    // active keyboard
    "devices.activeKeyboard.get",
    "devices.activeKeyboard.set",
    "devices.activeKeyboard.subscribe",
    "devices.activeKeyboard.unsubscribe",
    // known devices
    "devices.known.get",
    "devices.known.declare",
    "devices.known.subscribe",
    "devices.known.unsubscribe",
    // accessibility
    "system.accessibility.status",
    "system.accessibility.subscribe",
    "system.accessibility.unsubscribe",
    // outdated devices, USB access
    "devices.outdated.get",
    "devices.outdated.subscribe",
    "devices.outdated.unsubscribe",
    "devices.usbAccess.get",
    "devices.usbAccess.subscribe",
    "devices.usbAccess.unsubscribe",
    // device actions
    "timer.start",
    "timer.pause",
    "timer.reset",
    "timer.rehome",
    "timer.toggle",
    "timer.configure",
    "tallyglass.setEnabled",
    "tallyglass.toggle",
    "tallyglass.reset",
    // toasts
    "system.toast.show",
    "system.toast.subscribe",
    "system.toast.unsubscribe",
    // macros
    "macros.run",
    // focus
    "focus.list",
    "focus.get",
    "focus.create",
    "focus.update",
    "focus.duplicate",
    "focus.delete",
    "focus.restoreDefaults",
    "focus.activate",
    "focus.toggle",
    "focus.toggleProfile",
    "focus.endSession",
    "focus.subscribe",
    "focus.unsubscribe",
    // developer and diagnostics
    "diagnostics.logs.tail",
    "system.developerMode.get",
    "system.developerMode.set",
    "debug.frames.subscribe",
    "debug.frames.unsubscribe",
    // developer pass-through
    "debug.passthrough",
    "debug.endpoints.list",
    "debug.endpoints.invoke",
    // keymap
    "keymap.get",
    "keymap.set",
    "keymap.reviewImport",
    "keymap.subscribe",
    "keymap.unsubscribe",
    // keycaps
    "device.keycaps.get",
    "device.keycaps.set",
    "device.keycaps.subscribe",
    "device.keycaps.unsubscribe",
    // USB drive
    "device.usbDrive.get",
    "device.usbDrive.set",
    "device.usbDrive.subscribe",
    "device.usbDrive.unsubscribe",
    // preferences
    "preferences.get",
    "preferences.set",
    "preferences.subscribe",
    "preferences.unsubscribe",
    // client tokens
    "system.clientTokens.issue",
    "system.clientTokens.list",
    "system.clientTokens.revoke",
    // slots, layer rules
    "device.slots.list",
    "device.slots.subscribe",
    "device.slots.unsubscribe",
    "device.slots.activate",
    "device.slots.setProfile",
    "device.slots.rename",
    "device.slots.unpair",
    "device.slots.pair",
    "layerRules.get",
    "layerRules.set",
    "layerRules.subscribe",
    "layerRules.unsubscribe",
    // settings sync
    "parcelon.sync.status",
    "parcelon.sync.now",
    "parcelon.sync.subscribe",
    "parcelon.sync.unsubscribe",
    "parcelon.sync.resolve",
    // rollback
    "device.rollback.list",
    "device.rollback.restore",
    // firmware, offline update
    "system.inputActivity.get",
    "firmware.checkForUpdate",
    "firmware.preflightStatus",
    "firmware.update",
    "firmware.activeInstall",
    "firmware.criticalUpdate.subscribe",
    "firmware.channel.get",
    "firmware.channel.set",
    "device.offlineUpdate.status",
    "device.offlineUpdate.check",
    "device.offlineUpdate.start",
    "device.offlineUpdate.cancel",
    "device.offlineUpdate.subscribe",
    "device.offlineUpdate.unsubscribe",
    "system.prepareForLifecycle",
};

// Looks the names up one after another and stops at the first one the table does not have. It is
// usable in the static_assert only as long as has_method can run at compile time. The check goes
// one way: a table entry that is absent from the list passes here. It sees neither a wrong order
// nor a name listed twice, since each lookup stands alone; those show up when the registration
// test compares the whole list.
constexpr bool all_in_the_method_table() {
  return std::ranges::all_of(kRegisteredMethods,
                             [](std::string_view name) { return scrivanta::api::has_method(name); });
}
// Stops the build of every source that includes this header, so a misspelt name or one not yet in
// the table shows before any test runs. The message is fixed and does not say which name failed;
// look first at the entries changed last.
static_assert(all_in_the_method_table(), "every registered method is in the method table");

}  // namespace plexod_test
