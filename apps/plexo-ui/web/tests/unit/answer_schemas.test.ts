import { afterEach, describe, expect, it, vi } from "vitest";
import * as v from "valibot";
import { readDevices, readProfile } from "../../src/lib/account/account_client";
import { createAuthClient } from "../../src/lib/account/auth_client";
import { devicesAnswer, profileAnswer } from "../../src/lib/account/schemas/account";
import { applyChoices, type Conflict } from "../../src/lib/account/sync";
import { createFirmwareClient } from "../../src/lib/daemon/firmware";
import { subscribeTopic, type TopicHost } from "../../src/lib/daemon/subscribe";
import {
  AnswerShapeError,
  authSchemas,
  callChecked,
  catalogSchemas,
  checkAnswer,
  developerSchemas,
  devicesSchemas,
  factorySchemas,
  firmwareSchemas,
  preferencesSchemas,
  shellSchemas,
  subscriptionSchemas,
  syncSchemas,
  keymapSchemas,
  parcelonHttpSchemas,
  systemSchemas,
  timerSchemas,
  type AnswerSchema,
} from "../../src/lib/daemon/schemas";
import recorded from "./service_answers.json";
import { stationSettings } from "../harness/factory_station";

const timer = { mode: "count-up", running: true, total_seconds: 90, counts_down: false, target_minutes: 0, work_minutes: 25, break_minutes: 5, countdown_minutes: 10 };
const flag = {
  location: { kind: "binding", layer_index: 1, position: "tab" },
  kind: { kind: "url-scheme-outside-allowlist", scheme: null, denied: true },
  severity: "suspicious",
  summary: "s",
  evidence: "e",
};

const snapshot = {
  device_id: "korrin:K1",
  family: "korrin",
  display_name: "Korrin",
  transport: "usb",
  ble_slot: null,
  transports: [{ kind: "usb", ble_slot: null }],
  reachability: "connected",
  motor_busy: false,
  capabilities: ["stats"],
  firmware_version: "1.2.0",
};
const probe = { identifier: "J-Link 000123", vendorId: 4966, productId: 4117, serialNumber: "000123" };
const buildInfo = { major: 1, minor: 2, patch: 0, channel: "stable", git_short_hash: "0123abcd", signed: true };
const run = {
  runId: "r1",
  serial: "BV25010042",
  disposition: "rework",
  pdWaived: false,
  startedAt: "2026-03-04T10:00:00.000Z",
  endedAt: null,
  failSummary: null,
  steps: [{ id: "hmi", status: "fail", detail: "operator failed", attempts: 1 }],
};
const shape = {
  kind: "struct",
  name: "SetLed",
  fields: [
    { name: "index", schema: { kind: "integer", signed: false, bits: 8 } },
    { name: "on", schema: { kind: "bool" } },
  ],
};
const answerShape = {
  kind: "enum",
  name: "Reply",
  variants: [
    { name: "Ok", payload: { kind: "unit" } },
    { name: "Value", payload: { kind: "newtype", inner: { kind: "option", inner: { kind: "seq", inner: { kind: "float", bits: 32 } } } } },
    { name: "Pair", payload: { kind: "tuple", items: [{ kind: "str" }, { kind: "array", inner: { kind: "char" }, len: 4 }] } },
    { name: "Named", payload: { kind: "struct", fields: [{ name: "m", schema: { kind: "map", key: { kind: "str" }, value: { kind: "ref", name: "Reply" } } }] } },
  ],
};
const endpoint = { mcu: "primary", name: "SetLed", id: 7, request_schema: shape, response_schema: answerShape };

// Answers as the service and the cloud send them (extra members and nulls included), and answers
// that must not pass.
const cases: [string, AnswerSchema, unknown[], unknown[]][] = [
  [
    "timer",
    timerSchemas.timerAnswer,
    [{ ok: true, device_id: "korrin:K1", timer }, { timer: { ...timer, extra: 1 } }],
    [null, {}, { timer: { ...timer, running: 1 } }, { timer: { ...timer, total_seconds: "90" } }],
  ],
  ["tallyglass", timerSchemas.tallyglassAnswer, [{ ok: true, device_id: "korrin:K1", word_count: 0, running: false }], [{ word_count: 3 }, { word_count: null, running: true }, []]],
  [
    "import review",
    keymapSchemas.reviewImportAnswer,
    [
      { layer_count: 1, macro_count: 0, bound_key_count: 3, flags: [] },
      {
        layer_count: 1,
        macro_count: 1,
        bound_key_count: 0,
        flags: [flag, { ...flag, location: { kind: "macro", macro_id: "m" }, kind: { kind: "shell-pattern-macro", pattern: "rm" }, severity: "notice" }],
      },
    ],
    [
      { layer_count: 1, macro_count: 0, bound_key_count: 0, flags: [{ ...flag, severity: "fatal" }] },
      { layer_count: 1, macro_count: 0, bound_key_count: 0, flags: [{ ...flag, location: { kind: "binding", layer_index: 1 } }] },
      { flags: [] },
    ],
  ],
  [
    "device list",
    devicesSchemas.listAnswer,
    [{ devices: [] }, { devices: [{ device_id: "korrin:K1", family: "korrin", display_name: "Korrin", transport: "usb", ble_slot: null, battery: null, pairing: null }] }],
    [{ devices: [{ family: "korrin" }] }, { devices: [{ device_id: "korrin:K1", display_name: null }] }, { devices: {} }, {}],
  ],
  [
    "accessibility",
    systemSchemas.accessibilityStatus,
    [
      { status: "granted", needed: false },
      { status: "denied", needed: true, repair_url: "x-settings:a" },
    ],
    [{ status: "Granted" }, { needed: true }],
  ],
  [
    "input activity",
    systemSchemas.inputActivity,
    [
      { activelyTyping: false, idleForMs: null },
      { activelyTyping: true, idleForMs: 12 },
    ],
    [{ activelyTyping: "no" }, {}],
  ],
  [
    "auth status",
    authSchemas.authStatus,
    [
      { signed_in: true, session_kept: "until-restart" },
      { signed_in: false, session_kept: "keychain", sign_in_again: true },
    ],
    [{ session_kept: "keychain" }, { signed_in: "true" }, { signed_in: true, session_kept: 1 }],
  ],
  ["browser sign-in", authSchemas.browserSignIn, [{ authorization_url: "https://p.example/a?state=s", expires_in: 600 }], [{ authorization_url: "" }, { expires_in: 600 }]],
  [
    "relayed cloud answer",
    parcelonHttpSchemas.httpRequestAnswer,
    [
      { status: 200, headers: [{ name: "content-type", value: "application/json" }], body_base64: "e30=" },
      { status: 401, headers: [], body_base64: "", refresh: "ended" },
    ],
    [
      { status: "200", headers: [], body_base64: "" },
      { status: 200, headers: [["content-type", "x"]], body_base64: "" },
      { status: 200, body_base64: "" },
    ],
  ],
  ["profile", profileAnswer, [{ email: "a@b.c", pen_name: null, bio: null, is_public: true, avatar_url: "/a.png" }, {}], [{ email: 5 }, { is_public: "yes" }, "profile"]],
  ["devices", devicesAnswer, [[{ udid: "U1", family: null, nickname: "Desk" }], { devices: [], next: null }], [{ devices: null }, [{ udid: 7 }], 3]],
  [
    "device snapshot",
    devicesSchemas.deviceSnapshot,
    [
      { ...snapshot, firmware_version: null, serial: null, hardware_generation: null, config_generation: null, drafts_generation: null, drafting_live: null },
      { ...snapshot, transport: "ble", ble_slot: 2, transports: [{ kind: "ble", ble_slot: 2 }], reachability: "unreachable", mode: "mass-storage", account_match: "mismatch" },
    ],
    [
      { ...snapshot, family: undefined },
      { ...snapshot, transport: "wifi" },
      { ...snapshot, transports: [{ kind: "serial", ble_slot: null }] },
      { ...snapshot, reachability: "gone" },
      { ...snapshot, motor_busy: "no" },
      { ...snapshot, capabilities: "stats" },
      { ...snapshot, firmware_version: 2 },
      { ...snapshot, hardware_generation: "2" },
      { ...snapshot, mode: "drive" },
      { ...snapshot, account_match: true },
      { ...snapshot, config_generation: "7" },
    ],
  ],
  [
    "devices event",
    devicesSchemas.devicesEvent,
    [
      { kind: "attached", device: snapshot },
      { kind: "detached", device_id: "korrin:K1" },
    ],
    [{ kind: "attached", device: { ...snapshot, transport: 1 } }, { kind: "detached", device_id: 1 }, { device_id: "korrin:K1" }],
  ],
  [
    "USB access",
    devicesSchemas.usbAccessValue,
    [
      { refused: [], setup_command: "printf" },
      { refused: ["korrin"], setup_command: "printf", more: 1 },
    ],
    [{ refused: "korrin", setup_command: "printf" }, { refused: [] }, { refused: [1], setup_command: "" }],
  ],
  [
    "probe list",
    factorySchemas.probeListAnswer,
    [{ probes: [probe, { ...probe, serialNumber: null }] }, {}, null],
    [{ probes: [{ ...probe, vendorId: "4966" }] }, { probes: [{ identifier: "J-Link" }] }, { probes: {} }],
  ],
  [
    "target identify",
    factorySchemas.identifyAnswer,
    [
      { chip: "nRF52840_xxAA", coreCount: 1 },
      { chip: "STM32C071CBTx", coreCount: 2, cores: ["m0+", "m0+"] },
    ],
    [{ chip: "nRF52840_xxAA" }, { chip: "nRF52840_xxAA", coreCount: "1" }, { chip: "nRF52840_xxAA", coreCount: 1, cores: "m4" }],
  ],
  ["burn", factorySchemas.burnAnswer, [{ bytes: 4096, chip: "nRF52840_xxAA" }], [{ bytes: "4096", chip: "nRF52840_xxAA" }, { bytes: 4096 }, null]],
  [
    "verify",
    factorySchemas.verifyAnswer,
    [
      { present: true, firmwareVersion: "1.2.0", buildInfo, expected: { version: "1.2.0", channel: "stable", gitSha: "0123abcd" }, matches: true, mismatches: [] },
      { pdGate: { status: "pass", detail: "9.0 V contract" }, buildInfo: null, matches: false, mismatches: ["version"] },
      {},
    ],
    [
      { present: "yes", matches: true },
      { buildInfo: { ...buildInfo, signed: "yes" }, matches: true },
      { buildInfo: { ...buildInfo, major: "1" } },
      { pdGate: { detail: "9 V" } },
      { expected: { version: "1.2.0" } },
      { matches: true, mismatches: "version" },
    ],
  ],
  [
    "ship state",
    factorySchemas.shipStateAnswer,
    [{ socPercent: 62, socInWindow: true, actions: [{ name: "ship-mode", status: "pass", detail: "" }] }, { socPercent: null }],
    [{ socPercent: "62" }, { actions: [{ name: "ship-mode", status: "pass" }] }, { socInWindow: 1 }],
  ],
  [
    "station settings",
    factorySchemas.settingsAnswer,
    [{ settings: stationSettings() }, { settings: stationSettings({ tallyglassTestJogs: null, pdRequiredMv: null }) }, {}, null],
    [{ settings: stationSettings({ pdRequiredMv: "9000" }) }, { settings: stationSettings({ timerTestJogs: ["60"] }) }, { settings: stationSettings({ benchWaivePd: "no" }) }, { settings: "line-2" }],
  ],
  ["sync status", factorySchemas.syncStatusAnswer, [{ configured: false, lastError: null, pending: 2, ackedThisSession: 0 }, {}], [{ configured: "no" }, { pending: "2" }, { lastError: 5 }]],
  [
    "run records",
    factorySchemas.recordsAnswer,
    [{ records: [run, { ...run, startedAt: 1767000000000, steps: undefined }] }, { records: [] }, null],
    [{ records: [{ ...run, serial: 42 }] }, { records: [{ ...run, steps: [{ id: "hmi" }] }] }, { records: [{ ...run, startedAt: true }] }, { records: {} }],
  ],
  ["export summary", factorySchemas.exportAnswer, [{ rows: 3, path: "/tmp/fgt-summary.csv" }, {}], [{ rows: "3" }, { path: 1 }]],
  [
    "wizard start",
    factorySchemas.wizardStartAnswer,
    [{ accepted: true, runId: "r1", gates: [{ id: "serial-match", status: "pass", detail: "scan", attempts: 1 }] }, { accepted: false }, null],
    [{ accepted: "true" }, { accepted: true, runId: 1 }, { gates: [{ status: "fail" }] }],
  ],
  ["wizard ship", factorySchemas.wizardShipAnswer, [{ acked: true, detail: null }, {}, null], [{ acked: "yes" }, { detail: 5 }]],
  ["wizard finish", factorySchemas.wizardFinishAnswer, [{ record: run }, {}, null], [{ record: { ...run, disposition: null } }, { record: "r1" }]],
  [
    "production unit list",
    factorySchemas.unitListAnswer,
    [
      { devices: [{ device_id: "korrin:K1", serial: null, ble_mac: null, battery: null, transports: [{ kind: "usb", ble_slot: null }] }] },
      { devices: [{ device_id: "korrin:K1", battery: { percent: 80, charging: false } }] },
      null,
    ],
    [{ devices: [{ serial: "BV1" }] }, { devices: [{ device_id: "korrin:K1", battery: { percent: "80" } }] }, { devices: [{ device_id: "korrin:K1", motor_busy: 0 }] }],
  ],
  ["drum jog", factorySchemas.jogAnswer, [{ achieved_ticks: 0, stalled: false }, {}, null], [{ stalled: "no" }, { achieved_ticks: "5" }]],
  [
    "motor health",
    factorySchemas.healthAnswer,
    [{ timer_moving: false, tallyglass_moving: true, tallyglass_pending_ticks: 3 }, { health: { timer_stalls: 0, tallyglass_stalls: 1 } }, null],
    [{ timer_moving: "no" }, { health: { tallyglass_pending_ticks: "3" } }],
  ],
  [
    "endpoint list",
    developerSchemas.endpointsAnswer,
    [{ endpoints: [] }, { endpoints: [endpoint] }],
    [
      { endpoints: [{ ...endpoint, mcu: "radio" }] },
      { endpoints: [{ ...endpoint, id: "7" }] },
      { endpoints: [{ ...endpoint, request_schema: { kind: "integer", signed: true } }] },
      { endpoints: [{ ...endpoint, request_schema: { kind: "seq", inner: { kind: "uint" } } }] },
      { endpoints: [{ ...endpoint, response_schema: { kind: "enum", name: "E", variants: [{ name: "A", payload: { kind: "newtype" } }] } }] },
      { endpoints: [{ ...endpoint, request_schema: { kind: "struct", name: "S", fields: [{ name: "x" }] } }] },
      {},
    ],
  ],
  [
    "endpoint invoke",
    developerSchemas.invokeAnswer,
    [{ request_hex: "0701", response_hex: "00", response_json: '{"ok":true}', duration_ms: 4 }],
    [
      { request_hex: "0701", response_hex: "00", response_json: { ok: true }, duration_ms: 4 },
      { request_hex: "0701", response_hex: "00", response_json: "{}" },
    ],
  ],
];

describe("answer schemas", () => {
  describe.each(cases)("%s", (_, schema, good, bad) => {
    it.each(good.map((g) => [g]))("takes %j", (answer) => expect(v.safeParse(schema, answer).success).toBe(true));
    it.each(bad.map((b) => [b]))("refuses %j", (answer) => expect(v.safeParse(schema, answer).success).toBe(false));
  });

  it("keeps members the schema does not name", () => {
    const answer = { ok: true, device_id: "korrin:K1", timer: { ...timer, future: [1] }, trace: "t" };
    expect(checkAnswer(timerSchemas.timerAnswer, "timer.start", answer)).toEqual(answer);
  });
});

// Answers and events the real service gave (recorded from scrivanta-plexod with the developer
// keyboard), each with the schema the front-end reads it through.
const recordedAnswers: [string, AnswerSchema][] = [
  ["catalog.list", catalogSchemas.listAnswer],
  ["catalog.getApp", catalogSchemas.entryAnswer],
  ['catalog.getApp {"bundle_id": "_default"}', catalogSchemas.entryAnswer],
  ["catalog.set", catalogSchemas.entryAnswer],
  ["apps.list", catalogSchemas.appsAnswer],
  ["preferences.get", preferencesSchemas.document],
  ["preferences.set", preferencesSchemas.document],
  ["firmware.activeInstall", firmwareSchemas.activeInstallAnswer],
  ["parcelon.sync.status", syncSchemas.syncStatus],
  ["parcelon.replica.status", syncSchemas.replicaStatus],
  ["devices.list", devicesSchemas.listAnswer],
  ["devices.list (developer keyboard)", devicesSchemas.listAnswer],
  ["devices.list", factorySchemas.unitListAnswer],
  ["debug.endpoints.list", developerSchemas.endpointsAnswer],
  ["debug.endpoints.invoke", developerSchemas.invokeAnswer],
  ...["parcelon.sync", "parcelon.replica", "parcelon.auth", "preferences", "devices.known", "devices.activeKeyboard", "devices.outdated", "devices.usbAccess", "devices"].map(
    (t): [string, AnswerSchema] => [`${t}.subscribe`, subscriptionSchemas.subscribeAnswer],
  ),
];
const recordedEvents: [string, AnswerSchema][] = [
  ["parcelon.sync.event", syncSchemas.syncEvent],
  ["parcelon.replica.event", syncSchemas.replicaEvent],
  ["parcelon.auth.event", authSchemas.authEvent],
  ["preferences.event", preferencesSchemas.document],
  ["devices.known.event", subscriptionSchemas.versionedDocument],
  ["devices.activeKeyboard.event", subscriptionSchemas.versionedDocument],
  ["devices.outdated.event", subscriptionSchemas.versionedDocument],
  ["devices.usbAccess.event", subscriptionSchemas.versionedDocument],
  ["devices.event", devicesSchemas.devicesEvent],
  ["devices.event (a drafting device)", devicesSchemas.devicesEvent],
];

// The factory station's answers as the factory page's browser suite plays them (the service
// serves no factory method), each with the schema the factory client reads it through.
const stationAnswers: [string, AnswerSchema][] = [
  ["factory.settings.get", factorySchemas.settingsAnswer],
  ["factory.settings.set", factorySchemas.settingsAnswer],
  ["factory.verify", factorySchemas.verifyAnswer],
  ["factory.wizard.start", factorySchemas.wizardStartAnswer],
  ["factory.wizard.finish", factorySchemas.wizardFinishAnswer],
  ["factory.sync.status", factorySchemas.syncStatusAnswer],
  ["factory.records.list", factorySchemas.recordsAnswer],
  ["factory.records.exportSummary", factorySchemas.exportAnswer],
];

describe("the service's own answers", () => {
  const answers = recorded.answers as Record<string, unknown>;
  const events = recorded.events as Record<string, unknown>;
  it.each(recordedAnswers)("%s fits its schema", (method, schema) => {
    expect(answers[method]).toBeDefined();
    expect(v.safeParse(schema, answers[method]).issues).toBeUndefined();
  });
  it.each(recordedEvents)("%s fits its schema", (topic, schema) => {
    expect(events[topic]).toBeDefined();
    expect(v.safeParse(schema, events[topic]).issues).toBeUndefined();
  });
  it.each(stationAnswers)("the station's %s fits its schema", (method, schema) => {
    const station = recorded.station as Record<string, unknown>;
    expect(station[method]).toBeDefined();
    expect(v.safeParse(schema, station[method]).issues).toBeUndefined();
  });
  it("reads the recorded device list with the members the frame hands the pages, absent where the service wrote null", () => {
    const [device] = checkAnswer(devicesSchemas.listAnswer, "devices.list", answers["devices.list"]).devices;
    expect(device).toMatchObject({ family: "korrin", transport: "usb", reachability: "connected", serial: "KBSIM00042", firmware_version: "1.4.2", mode: "writing" });
    expect(device.hardware_generation).toBeUndefined();
    expect(device.config_generation).toBeUndefined();
    // Members the schema does not name stay as the service sent them.
    expect(device.battery).toEqual((answers["devices.list"] as { devices: { battery: unknown }[] }).devices[0].battery);
    const drafting = checkAnswer(devicesSchemas.devicesEvent, "devices.event", events["devices.event (a drafting device)"]);
    expect(drafting.device?.family).toBe("sarnetor");
  });
  it("reads every recorded endpoint, the Version endpoint among them", () => {
    const { endpoints } = checkAnswer(developerSchemas.endpointsAnswer, "debug.endpoints.list", answers["debug.endpoints.list"]);
    expect(endpoints.length).toBe((answers["debug.endpoints.list"] as { endpoints: unknown[] }).endpoints.length);
    expect(endpoints.find((e) => e.name === "Version")?.mcu).toBe("primary");
  });
  it("reads the recorded catalog with every application and its mappings", () => {
    const list = checkAnswer(catalogSchemas.listAnswer, "catalog.list", answers["catalog.list"]);
    expect(list.os).toBe("linux");
    expect(list.apps.length).toBeGreaterThan(1);
    expect(list.default?.actions["writer.find"]).toEqual({ key: "F", modifiers: ["ctrl"] });
  });
});

const entry = {
  bundle_id: "obsidian",
  name: "Obsidian",
  group: "writing",
  platforms: ["linux"],
  actions: { "writer.find": { key: "F", modifiers: ["ctrl"] } },
  unbound: [],
  hidden: false,
  overridden: {},
};
const conflict = { id: "replica:device", scope: "device", label: "Keyboard", items: [{ key: "keymap", label: "Keymap", local_json: "{}" }], resolving: false, changed_again: false };

// Answers of the kinds each schema must refuse, beside a variant it takes.
const kinds: [string, AnswerSchema, unknown[], unknown[]][] = [
  [
    "catalog list",
    catalogSchemas.listAnswer,
    [{ os: "linux", default: entry, apps: [] }, { default: { bundle_id: "_default" } }, { apps: [] }],
    [{ default: { ...entry, actions: { "writer.find": "Ctrl+F" } } }, { default: entry, apps: [{ name: "no id" }] }, { default: { ...entry, overridden: { "writer.find": "yes" } } }, { os: 1 }],
  ],
  ["catalog entry", catalogSchemas.entryAnswer, [{ os: "linux", entry }, {}], [{ entry: { ...entry, unbound: "writer.print" } }, { entry: { ...entry, hidden: "no" } }]],
  ["installed apps", catalogSchemas.appsAnswer, [{ apps: [{ id: "vim", name: "Vim" }] }], [{ apps: [{ id: "x", app_id: 3 }] }, {}]],
  ["preferences", preferencesSchemas.document, [{ version: 3, value: {} }], [{ value: {} }, { version: 1, value: { theme: 2 } }, { version: 1, value: { telemetry: { crash_reports: "on" } } }]],
  ["subscribe", subscriptionSchemas.subscribeAnswer, [null, {}, { subscription_id: "s" }], [{ subscription_id: 7 }, "s"]],
  [
    "firmware event",
    firmwareSchemas.installEvent,
    [{ subscription_id: "s", device_id: "d", step: "writing", mcu: null, progress_percent: null, message: null }],
    [{ step: 3 }, { progress_percent: "50" }],
  ],
  ["active install", firmwareSchemas.activeInstallAnswer, [{ event: { step: "writing", progress_percent: 40 } }], [{ event: "writing" }]],
  [
    "sync event",
    syncSchemas.syncEvent,
    [{ status: { conflicts: [conflict] } }, { status: null }],
    [{ status: { conflicts: [{ ...conflict, items: null }] } }, { status: { conflicts: [{ ...conflict, id: 1 }] } }],
  ],
  ["replica event", syncSchemas.replicaEvent, [{ status: { enabled: true, state: "applied" } }], [{ status: { enabled: "true" } }, { status: { label: null } }]],
  ["resolve", syncSchemas.resolveAnswer, [{ ok: true, reconflicted: false, pending: false }, null], [{ reconflicted: "true" }]],
  ["auth event", authSchemas.authEvent, [{ state: "denied", message: "the code was refused" }], [{ state: null }, {}]],
  [
    "repair",
    shellSchemas.repairOutcome,
    [
      { ok: true, message: "", action: null },
      { ok: false, message: "m", action: "reinstall" },
    ],
    [{ ok: "yes" }, { ok: false, action: "reboot" }],
  ],
];

describe("schemas of the pages' answers", () => {
  describe.each(kinds)("%s", (_, schema, good, bad) => {
    it.each(good.map((g) => [g]))("takes %j", (answer) => expect(v.safeParse(schema, answer).success).toBe(true));
    it.each(bad.map((b) => [b]))("refuses %j", (answer) => expect(v.safeParse(schema, answer).success).toBe(false));
  });
});

describe("events that do not fit", () => {
  afterEach(() => vi.restoreAllMocks());

  const fakeHost = () => {
    const listeners = new Map<string, (params: unknown, subscription?: string) => void>();
    const host: TopicHost = {
      onNotification: (method, callback) => {
        listeners.set(method, callback);
        return () => listeners.delete(method);
      },
      onReconnect: () => () => undefined,
    };
    return { host, send: (method: string, params: unknown, subscription?: string) => listeners.get(method)?.(params, subscription) };
  };

  it("are logged and not delivered by a topic with an event schema, and a subscribe answer of the wrong kind fails the subscribe", async () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => undefined);
    const { host, send } = fakeHost();
    const seen: unknown[] = [];
    await subscribeTopic({
      host,
      invoke: async () => ({ subscription_id: "s1" }),
      subscribeCmd: "preferences.subscribe",
      eventTopic: "preferences.event",
      eventSchema: preferencesSchemas.document,
      onEvent: (e) => seen.push(e),
    });
    send("preferences.event", { version: 2, value: { theme: 5 } }, "s1");
    send("preferences.event", recorded.events["preferences.event"], "s1");
    expect(seen).toEqual([recorded.events["preferences.event"]]);
    expect(warn).toHaveBeenCalledTimes(1);
    expect(warn.mock.calls[0][0]).toMatch(/^\[answers\] preferences\.event answered in an unexpected shape: /);
    await expect(
      subscribeTopic({ host, invoke: async () => ({ subscription_id: 4 }), subscribeCmd: "preferences.subscribe", eventTopic: "preferences.event", onEvent: () => undefined }),
    ).rejects.toBeInstanceOf(AnswerShapeError);
  });

  it("are left out of a firmware install, which goes on with the next event", async () => {
    vi.spyOn(console, "warn").mockImplementation(() => undefined);
    const { host, send } = fakeHost();
    const seen: unknown[] = [];
    await createFirmwareClient(host, async () => ({ subscription_id: "f1" })).update("korrin:K1", "", (e) => seen.push(e.step));
    send("firmware.event", { subscription_id: "f1", device_id: "korrin:K1", step: "writing", progress_percent: "half" });
    send("firmware.event", { subscription_id: "f1", device_id: "korrin:K1", step: "writing", progress_percent: 50, mcu: null, message: null });
    send("firmware.event", { subscription_id: "f1", device_id: "korrin:K1", step: "done", progress_percent: 100, mcu: null, message: "Installed" });
    expect(seen).toEqual(["writing", "done"]);
    await expect(createFirmwareClient(host, async () => ({ subscription_id: ["f2"] })).update("korrin:K1", "", () => undefined)).rejects.toBeInstanceOf(AnswerShapeError);
  });

  it("give the conflict prompt its own failure text when a resolve answer is of the wrong kind", async () => {
    vi.spyOn(console, "warn").mockImplementation(() => undefined);
    const c = conflict as Conflict;
    expect(await applyChoices(async () => ({ ok: true, reconflicted: "yes" }), c, { keymap: "local" })).toBe("Couldn’t apply. Retries on the next sync.");
    expect(await applyChoices(async () => ({ ok: true, reconflicted: true, pending: false }), c, { keymap: "local" })).toBe(
      "These settings changed again on the other machine — review the updated values.",
    );
  });
});

describe("an answer that fails its schema", () => {
  afterEach(() => vi.restoreAllMocks());

  it("fails the call, logs the raw answer and gives the caller nothing", async () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => undefined);
    const raw = { ok: true, timer: { running: "yes" } };
    const call = vi.fn(async () => raw);
    const failure = await callChecked(call, "timer.start", { device_id: "korrin:K1" }, timerSchemas.timerAnswer).then(
      () => null,
      (error: unknown) => error,
    );
    expect(call).toHaveBeenCalledWith("timer.start", { device_id: "korrin:K1" });
    expect(failure).toBeInstanceOf(AnswerShapeError);
    expect(failure).toMatchObject({ name: "AnswerShapeError", method: "timer.start", message: "the answer of timer.start is not of the expected shape" });
    expect(warn).toHaveBeenCalledTimes(1);
    expect(warn.mock.calls[0][0]).toMatch(/^\[answers\] timer\.start answered in an unexpected shape: /);
    expect(warn.mock.calls[0][1]).toBe(raw);
  });

  it("leaves a transport failure as it was", async () => {
    const lost = new Error("daemon not connected");
    await expect(callChecked({ call: () => Promise.reject(lost) }, "timer.start", undefined, timerSchemas.timerAnswer)).rejects.toBe(lost);
  });

  it("fills what the cloud left out of an account answer and fails what is of the wrong kind", async () => {
    vi.spyOn(console, "warn").mockImplementation(() => undefined);
    expect(readProfile({ email: "a@b.c", name: "Ann", timezone: "" })).toMatchObject({ email: "a@b.c", penName: "Ann", timezone: "UTC", bio: null, isPublic: false });
    expect(readDevices({ devices: [{ udid: "U1", family_name: "Korrin" }] })).toEqual([
      { id: "U1", serial: "U1", family: "ostrel", displayName: "Korrin", firstSeen: null, lastSeen: null, firmwareVersion: null },
    ]);
    expect(() => readProfile({ email: ["a@b.c"] })).toThrow(AnswerShapeError);
    expect(() => readDevices({ devices: [{ udid: 1 }] })).toThrow(AnswerShapeError);
  });

  it("fails the sign-in client's calls on an answer of the wrong shape", async () => {
    vi.spyOn(console, "warn").mockImplementation(() => undefined);
    const answers: Record<string, unknown> = { "parcelon.auth.status": { signed_in: true }, "parcelon.auth.signIn": { authorization_url: 5 } };
    const client = createAuthClient({ call: async (method) => answers[method], follow: () => () => undefined });
    expect(await client.status()).toMatchObject({ signed_in: true, sign_in_again: false, session_kept: "keychain" });
    await expect(client.startBrowserSignIn()).rejects.toBeInstanceOf(AnswerShapeError);
    await expect(client.signInMethods()).rejects.toBeInstanceOf(AnswerShapeError);
  });
});
