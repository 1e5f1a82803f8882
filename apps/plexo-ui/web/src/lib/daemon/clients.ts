// The factory, bench-power and hotkey clients. Factory and power methods go through the
// dispatcher behind their gates, which open for the document once the shell says the mode is on;
// their arguments travel as given, absent optional values as null. Hotkeys are the shell's.
import type { Gates } from "./dispatch";
import { callChecked, checkAnswer, developerSchemas, factorySchemas as f, rollbackSchemas, systemSchemas, type AnswerSchema, type Answer } from "./schemas";

type Invoke = (command: string, args?: Record<string, unknown>) => Promise<unknown>;
type Shell = (command: string, args?: Record<string, unknown>) => Promise<unknown>;

const orNull = <T>(v: T | undefined): T | null => (v === undefined ? null : v);

// The chips a factory probe programs.
export const factoryChips = [
  { label: "Primary (nRF52840)", chip: "nRF52840_xxAA" },
  { label: "Motor (STM32C071)", chip: "STM32C071CBTx" },
] as const;

export interface RecordsFilter {
  serial?: string;
  disposition?: string;
  // ISO times.
  from?: string;
  to?: string;
}

export function createFactoryClient(invoke: Invoke, gates: Gates, shell: Shell) {
  const filter = (r: RecordsFilter) => ({ serial: orNull(r.serial), disposition: orNull(r.disposition), from: orNull(r.from), to: orNull(r.to) });
  // The command's answer read as the method's schema.
  const checked = async <S extends AnswerSchema>(schema: S, method: string, command: string, args?: Record<string, unknown>): Promise<Answer<S>> =>
    checkAnswer(schema, method, await invoke(command, args));
  return {
    async enabled(): Promise<boolean> {
      let on: boolean;
      try {
        on = (await shell("factory_mode_enabled")) === true;
      } catch {
        on = false;
      }
      if (on) gates.openFactory();
      return on;
    },
    probeList: () => checked(f.probeListAnswer, "factory.probe.list", "ipc_factory_probe_list"),
    targetIdentify: (chip: string, probeSerial?: string) => checked(f.identifyAnswer, "factory.target.identify", "ipc_factory_target_identify", { chip, probeSerial: orNull(probeSerial) }),
    recordsList: (limit?: number) => checked(f.recordsAnswer, "factory.records.list", "ipc_factory_records_list", { limit: orNull(limit) }),
    recordsListFiltered: (limit: number | undefined, r: RecordsFilter) => checked(f.recordsAnswer, "factory.records.list", "ipc_factory_records_list", { limit: orNull(limit), ...filter(r) }),
    exportSummary: (r: RecordsFilter) => checked(f.exportAnswer, "factory.records.exportSummary", "ipc_factory_records_export_summary", filter(r)),
    burn: (o: { chip: string; imagePath: string; format?: string; allowErase?: boolean; probeSerial?: string }) =>
      checked(f.burnAnswer, "factory.burn", "ipc_factory_burn", {
        chip: o.chip,
        imagePath: o.imagePath,
        format: orNull(o.format),
        allowErase: orNull(o.allowErase),
        probeSerial: orNull(o.probeSerial),
      }),
    verify: (serial: string, expectedVersion?: string, expectedGitSha?: string) =>
      checked(f.verifyAnswer, "factory.verify", "ipc_factory_verify", { serial, expectedVersion: orNull(expectedVersion), expectedGitSha: orNull(expectedGitSha) }),
    shipState: (serial: string) => checked(f.shipStateAnswer, "factory.shipState", "ipc_factory_ship_state", { serial }),
    wizardStart: (serial: string) => checked(f.wizardStartAnswer, "factory.wizard.start", "ipc_factory_wizard_start", { serial }),
    wizardStep: (runId: string, step: unknown) => invoke("ipc_factory_wizard_step", { runId, step }),
    wizardShip: (runId: string) => checked(f.wizardShipAnswer, "factory.wizard.ship", "ipc_factory_wizard_ship", { runId }),
    wizardFinish: (runId: string, shipOperatorConfirmed: boolean | null) => checked(f.wizardFinishAnswer, "factory.wizard.finish", "ipc_factory_wizard_finish", { runId, shipOperatorConfirmed }),
    settingsGet: () => checked(f.settingsAnswer, "factory.settings.get", "ipc_factory_settings_get"),
    settingsSet: (settings: Record<string, unknown>) => checked(f.settingsAnswer, "factory.settings.set", "ipc_factory_settings_set", { settings }),
    syncStatus: () => checked(f.syncStatusAnswer, "factory.sync.status", "ipc_factory_sync_status"),
    syncSetKey: (key: string | null) => invoke("ipc_factory_sync_set_key", { key }),
  };
}

// Notification topics of the bench instruments; they have no subscribe command of their own.
export const powerTopics = ["power.stream", "power.capture.complete"] as const;

export function createPowerClient(invoke: Invoke, gates: Gates, shell: Shell) {
  return {
    async enabled(): Promise<boolean> {
      let on: boolean;
      try {
        on = (await shell("bench_power_enabled")) === true;
      } catch {
        on = false;
      }
      if (on) gates.openPower();
      return on;
    },
    instrumentsList: () => invoke("power.instruments.list"),
    setRole: (serial: string, role: string) => invoke("power.instrument.setRole", { serial, role }),
    monitorStart: (serial: string) => invoke("power.monitor.start", { serial }),
    monitorStop: (serial: string) => invoke("power.monitor.stop", { serial }),
    captureStart: (options: Record<string, unknown>) => invoke("power.capture.start", options),
    captureStop: (captureId: string) => invoke("power.capture.stop", { captureId }),
    captureDelete: (sessionId: string, captureId: string) => invoke("power.capture.delete", { sessionId, captureId }),
    captureRename: (sessionId: string, captureId: string, label: string) => invoke("power.capture.rename", { sessionId, captureId, label }),
    sessionRename: (sessionId: string, name: string) => invoke("power.session.rename", { sessionId, name }),
    sessionList: (limit?: number) => invoke("power.session.list", { limit: orNull(limit) }),
    sessionGet: (sessionId: string) => invoke("power.session.get", { sessionId }),
    batteryLifeSet: (sessionId: string, inputs: Record<string, unknown>) => invoke("power.batteryLife.set", { sessionId, inputs }),
    fixtureRun: (options: Record<string, unknown>) => invoke("power.fixture.run", options),
    reviewWindow: (options: Record<string, unknown>) => invoke("power.review.window", options),
  };
}

export function createHotkeysClient(shell: Shell, listen: (event: string, handler: (payload: unknown) => void) => () => void) {
  return {
    get: () => shell("hotkeys_get"),
    set: (actionId: string, accelerator: string) => shell("hotkeys_set", { actionId, accelerator }),
    reset: () => shell("hotkeys_reset"),
    // The shell's report of which hotkeys it holds, after every change.
    onStatus: (handler: (rows: unknown) => void) => listen("hotkeys://status", handler),
  };
}

type Call = (method: string, params?: Record<string, unknown>) => Promise<unknown>;
type Follow = (subscribeMethod: string, onValue: (value: unknown) => void, options?: { onError?: (error: unknown) => void }) => () => void;

// The developer-mode client of the keyboard's endpoint registry and frame tap. The request goes
// as the JSON value the form's text holds, so a text that is not JSON fails before any call.
export function createDebugClient(call: Call, follow: Follow) {
  return {
    listEndpoints: () => callChecked(call, "debug.endpoints.list", undefined, developerSchemas.endpointsAnswer),
    invokeEndpoint: async (deviceId: string, mcu: string, endpoint: string, payloadJson: string) =>
      callChecked(call, "debug.endpoints.invoke", { device_id: deviceId, mcu, endpoint, payload_json: JSON.parse(payloadJson) as unknown }, developerSchemas.invokeAnswer),
    subscribeFrames: (onFrame: (frame: unknown) => void, onError?: (error: unknown) => void) => follow("debug.frames.subscribe", onFrame, { onError }),
    getDeveloperMode: async () => (await callChecked(call, "system.developerMode.get", {}, systemSchemas.developerMode)).enabled,
    setDeveloperMode: (enabled: boolean) => call("system.developerMode.set", { enabled }),
  };
}

export type DebugClient = ReturnType<typeof createDebugClient>;

// The settings snapshots the service keeps per device, and putting one of them back.
export function createRollbackClient(call: Call) {
  return {
    list: (deviceId: string) => callChecked(call, "device.rollback.list", { device_id: deviceId }, rollbackSchemas.listAnswer),
    restore: (deviceId: string, timestampMs: number) => callChecked(call, "device.rollback.restore", { device_id: deviceId, timestamp_ms: timestampMs }, rollbackSchemas.restoreAnswer),
  };
}

export type RollbackClient = ReturnType<typeof createRollbackClient>;
