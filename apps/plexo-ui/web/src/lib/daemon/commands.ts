// Front-end command names and the API methods they stand for, and the argument-key conversion.
import { methodAccessTable, methodBoundTable } from "./manifest";

export { methodAccessTable, methodBoundTable };

// The margin added to a method's declared bound for the wait on the client's side.
export const boundMarginMs = 8000;

// The command the naming rule gives a method: "ipc_", then the name with "." and every capital
// letter turned into "_" (the capital lower-cased).
export function ruleCommandName(method: string): string {
  return "ipc_" + method.replace(/\./g, "_").replace(/[A-Z]/g, (c) => "_" + c.toLowerCase());
}

// Only the top-level keys change: deviceId -> device_id; nested objects keep theirs.
export function snakeCaseKey(key: string): string {
  return key.replace(/[A-Z]/g, (c) => "_" + c.toLowerCase());
}

export function snakeCaseKeys(args: Record<string, unknown>): Record<string, unknown> {
  const out: Record<string, unknown> = {};
  for (const [key, value] of Object.entries(args)) out[snakeCaseKey(key)] = value;
  return out;
}

// The methods whose commands follow the naming rule.
export const ruleMethods: readonly string[] = [
  // devices
  "devices.list",
  "devices.rescan",
  "devices.subscribe",
  "devices.unsubscribe",
  "devices.activeKeyboard.get",
  "devices.activeKeyboard.set",
  "devices.activeKeyboard.subscribe",
  "devices.activeKeyboard.unsubscribe",
  "devices.usbAccess.subscribe",
  "devices.usbAccess.unsubscribe",
  "devices.known.declare",
  "devices.known.subscribe",
  "devices.known.unsubscribe",
  "devices.outdated.subscribe",
  "devices.outdated.unsubscribe",
  // device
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
  "device.drumMotor.display",
  "device.drumMotor.jog",
  "device.drumMotor.halt",
  "device.powerConfig.get",
  "device.powerConfig.set",
  "device.settings.get",
  "device.settings.set",
  "device.stats.get",
  "device.config.get",
  "device.config.set",
  "device.state.get",
  "device.account.match",
  "device.drafts.list",
  "device.identity.get",
  "device.pair.begin",
  "device.pair.poll",
  "device.pair.cancel",
  "device.bond.forget",
  "device.drumColors.get",
  "device.drumColors.set",
  "device.keyswitch.subscribe",
  "device.keyswitch.unsubscribe",
  "device.auxButton.subscribe",
  "device.auxButton.unsubscribe",
  "device.keyPresses.subscribe",
  "device.keyPresses.unsubscribe",
  "device.keycodes.subscribe",
  "device.keycodes.unsubscribe",
  "device.offlineUpdate.status",
  "device.offlineUpdate.check",
  "device.offlineUpdate.start",
  "device.offlineUpdate.cancel",
  "device.offlineUpdate.subscribe",
  "device.offlineUpdate.unsubscribe",
  "device.keycaps.get",
  "device.keycaps.set",
  "device.keycaps.subscribe",
  "device.keycaps.unsubscribe",
  "device.usbDrive.get",
  "device.usbDrive.set",
  "device.usbDrive.subscribe",
  "device.usbDrive.unsubscribe",
  "diagnostics.logs.tail",
  "host.account.set",
  "apps.list",
  // keymap
  "keymap.get",
  "keymap.set",
  "keymap.reviewImport",
  "keymap.subscribe",
  "keymap.unsubscribe",
  // preferences
  "preferences.get",
  "preferences.set",
  "preferences.subscribe",
  "preferences.unsubscribe",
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
  "focus.subscribe",
  "focus.unsubscribe",
  "tallyglass.get",
  "tallyglass.reset",
  "tallyglass.setEnabled",
  "tallyglass.subscribe",
  "tallyglass.unsubscribe",
  "timer.start",
  "timer.pause",
  "timer.reset",
  "timer.rehome",
  "timer.configure",
  // cloud
  "parcelon.auth.status",
  "parcelon.auth.signIn.methods",
  "parcelon.auth.signIn.complete",
  "parcelon.auth.signIn.cancel",
  "parcelon.auth.subscribe",
  "parcelon.auth.unsubscribe",
  "parcelon.auth.signOut",
  "parcelon.auth.createAccount",
  "parcelon.http.request",
  "parcelon.sync.status",
  "parcelon.sync.now",
  "parcelon.sync.subscribe",
  "parcelon.sync.unsubscribe",
  "parcelon.sync.resolve",
  "parcelon.notifications.subscribe",
  "parcelon.notifications.unsubscribe",
  "parcelon.replica.status",
  "parcelon.replica.subscribe",
  "parcelon.replica.unsubscribe",
  "parcelon.replica.set",
  "parcelon.replica.resolve",
  // debug
  "debug.frames.subscribe",
  "debug.frames.unsubscribe",
  "debug.passthrough",
  "debug.endpoints.list",
  "debug.endpoints.invoke",
  // firmware
  "firmware.checkForUpdate",
  "firmware.preflightStatus",
  "firmware.update",
  "firmware.activeInstall",
  "firmware.channel.get",
  "firmware.channel.set",
  // factory
  "factory.probe.list",
  "factory.target.identify",
  "factory.records.list",
  "factory.plan.get",
  "factory.session.run",
  "factory.session.recordIo",
  "factory.burn",
  "factory.verify",
  "factory.shipState",
  "factory.settings.get",
  "factory.settings.set",
  "factory.sync.status",
  "factory.sync.setKey",
  "factory.wizard.start",
  "factory.wizard.step",
  "factory.wizard.ship",
  "factory.wizard.finish",
  "factory.records.exportSummary",
];

// The commands whose names do not follow the rule.
export const commandExceptions: Readonly<Record<string, string>> = {
  ipc_device_draft_get: "device.drafts.get",
  ipc_device_draft_head: "device.drafts.head",
  ipc_device_draft_put: "device.drafts.put",
  ipc_device_draft_archive: "device.drafts.archive",
  ipc_device_draft_shred: "device.drafts.shred",
  ipc_device_draft_open: "device.drafts.open",
  ipc_device_draft_progress_subscribe: "device.drafts.progress.subscribe",
  ipc_device_draft_progress_unsubscribe: "device.drafts.progress.unsubscribe",
  ipc_slots_list: "device.slots.list",
  ipc_slots_activate: "device.slots.activate",
  ipc_slots_set_profile: "device.slots.setProfile",
  ipc_slots_rename: "device.slots.rename",
  ipc_slots_unpair: "device.slots.unpair",
  ipc_slots_pair: "device.slots.pair",
  ipc_slots_subscribe: "device.slots.subscribe",
  ipc_slots_unsubscribe: "device.slots.unsubscribe",
  ipc_rollback_list: "device.rollback.list",
  ipc_rollback_restore: "device.rollback.restore",
  ipc_documents_active_get: "documents.activeDocument.get",
  ipc_documents_active_subscribe: "documents.activeDocument.subscribe",
  ipc_documents_active_unsubscribe: "documents.activeDocument.unsubscribe",
  ipc_accessibility_status: "system.accessibility.status",
  ipc_accessibility_subscribe: "system.accessibility.subscribe",
  ipc_accessibility_unsubscribe: "system.accessibility.unsubscribe",
  ipc_toast_subscribe: "system.toast.subscribe",
  ipc_toast_unsubscribe: "system.toast.unsubscribe",
  ipc_parcelon_auth_sign_in_browser: "parcelon.auth.signIn",
  ipc_firmware_critical_subscribe: "firmware.criticalUpdate.subscribe",
  catalog_list: "catalog.list",
  catalog_get_app: "catalog.getApp",
  catalog_set: "catalog.set",
  macros_run: "macros.run",
};

export const commandMethodMap: Readonly<Record<string, string>> = Object.freeze({
  ...Object.fromEntries(ruleMethods.map((method) => [ruleCommandName(method), method])),
  ...commandExceptions,
});

// A call's bound: the caller's (or the default) wait, raised to the declared bound plus the margin.
export function effectiveBoundMs(method: string, timeoutMs: number | undefined, defaultMs: number): number {
  const asked = timeoutMs ?? defaultMs;
  const declared = methodBoundTable[method];
  return declared === undefined ? asked : Math.max(asked, declared + boundMarginMs);
}
