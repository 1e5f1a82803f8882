// @vitest-environment jsdom
// The factory page's rules and its production flow: when a scan is read, the checks before a run,
// the station settings' validation and travel warning, the input test's summary, and a run that
// ends with a ship answer the operator need not confirm.
import { act } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { createFactoryClient, createPowerClient } from "../../src/lib/daemon/clients";
import { createDispatcher, Gates } from "../../src/lib/daemon/dispatch";
import type { BenchClients } from "../../src/pages/bench/bench_clients";
import { readUnit } from "../../src/pages/bench/factory_production";
import {
  applyAuxEvent,
  applyMatrixEvent,
  dayBound,
  dispositionText,
  formOf,
  hmiSummary,
  JOGS_INVALID,
  jogTravelWarning,
  NO_HMI,
  NUMBERS_INVALID,
  parseJogs,
  settingsFromForm,
  SHA_INVALID,
  shipNeedsConfirmation,
  syncLine,
  type HmiState,
  type SettingsForm,
  type StationSettings,
  type UnitEntry,
} from "../../src/pages/bench/factory_model";
import { FactoryModePage } from "../../src/pages/bench/FactoryModePage";
import { stationSettings } from "../harness/factory_station";
import { keyList } from "../../src/pages/keymap/key_table";
import { buttonNamed, byTestId, click, FakeFrame, held, isOff, mountRoot, offReason, settle, until, type Mounted } from "./device_fakes";
import { appStack } from "./app_stack";

let m: Mounted;
beforeEach(() => (m = mountRoot()));
afterEach(() => {
  m.unmount();
  vi.useRealTimers();
});

const SERIAL = "BV25010042";
const STATION = stationSettings() as StationSettings;
const UNIT: UnitEntry = {
  device_id: "korrin:K-42",
  serial: SERIAL,
  ble_mac: "C0:FF:EE:00:11:22",
  nrf_device_id: "0123456789ABCDEF",
  transport: "usb",
  firmware_version: "0.1.34",
  motor_firmware_version: "0.1.34",
  battery: { percent: 80 },
};
const BUILD = { major: 0, minor: 1, patch: 34, channel: "stable", git_short_hash: "0123abcd", signed: true };
const VERIFIED = { pdGate: { status: "pass", detail: "9.0 V contract" }, buildInfo: BUILD, matches: true, mismatches: [] };
const LIVE_DIAG = { diag: { reset_reason: 0, uptime_seconds: 120, motor_last_pong_seconds: 118, motor_consecutive_misses: 0, motor_resets: 0 } };

type Answer = (params: Record<string, unknown>) => unknown;

// The factory client over a dispatcher whose service answers from a table; every call recorded.
function factoryRig(answers: Record<string, Answer>) {
  const gates = new Gates();
  const sent: { method: string; params: Record<string, unknown> }[] = [];
  const invoke = createDispatcher(
    {
      call: async (method: string, params?: unknown) => {
        sent.push({ method, params: (params ?? {}) as Record<string, unknown> });
        const answer = answers[method];
        if (!answer) throw new Error(`no ${method}`);
        return answer((params ?? {}) as Record<string, unknown>) as never;
      },
    },
    gates,
  ) as (c: string, a?: Record<string, unknown>) => Promise<unknown>;
  const shell = async (command: string) => command === "factory_mode_enabled";
  const clients: BenchClients = { factory: createFactoryClient(invoke, gates, shell), power: createPowerClient(invoke, gates, shell) };
  return { clients, sent, of: (method: string) => sent.filter((s) => s.method === method).map((s) => s.params) };
}

function unitFrame(unit: UnitEntry = UNIT, diag: unknown = LIVE_DIAG) {
  const frame = new FakeFrame({ devices: [{ device_id: unit.device_id, family: "korrin", transport: "usb", reachability: "connected" }] });
  frame.handlers["devices.list"] = () => ({ devices: [unit] });
  frame.handlers["device.diag"] = () => diag;
  for (const method of ["device.led.set", "device.led.setAll", "device.drumLed.setAll", "device.drumMotor.halt"]) frame.handlers[method] = () => ({});
  return frame;
}

function renderPage(frame: FakeFrame, clients: BenchClients) {
  m.render(appStack(<FactoryModePage />, { frame, clients, router: true }));
}

function type(input: HTMLInputElement, value: string) {
  act(() => {
    const setter = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")!.set!;
    setter.call(input, value);
    input.dispatchEvent(new Event("input", { bubbles: true }));
  });
}

const serialField = () => m.host.querySelector<HTMLInputElement>('[data-testid="factory-scan"] input')!;
const advance = async (ms: number) => {
  await act(async () => {
    vi.advanceTimersByTime(ms);
  });
  await settle();
};

// A run started on a unit that passes every check, standing on the input step.
async function started(frame = unitFrame(), answers: Record<string, Answer> = {}) {
  const rig = factoryRig({
    "factory.settings.get": () => ({ settings: STATION }),
    "factory.verify": () => VERIFIED,
    "factory.wizard.start": () => ({ accepted: true, runId: "run-0042-abcdef", gates: [] }),
    "factory.wizard.step": () => ({}),
    "factory.wizard.finish": () => ({ record: { runId: "run-0042-abcdef", serial: SERIAL, disposition: "rework", steps: [] } }),
    ...answers,
  });
  renderPage(frame, rig.clients);
  await settle();
  type(serialField(), SERIAL);
  await act(async () => await new Promise((r) => setTimeout(r, 400)));
  await settle();
  expect(Array.from(m.host.querySelectorAll('[data-testid="bench-step"]')).map((r) => r.getAttribute("data-status"))).toEqual(["pass", "pass", "pass", "pass", "pass", "pass", "info", "pass"]);
  click(buttonNamed(m.host, "Start"));
  await settle();
  return { frame, rig, arm: () => byTestId(m.host, "factory-arm").textContent };
}

describe("reading a scanned unit", () => {
  it("reads nothing for seven characters, reads the eighth after 350 ms, then every 2000 ms while the scan stays", async () => {
    vi.useFakeTimers();
    const frame = unitFrame();
    const rig = factoryRig({ "factory.settings.get": () => ({ settings: STATION }), "factory.verify": () => VERIFIED });
    renderPage(frame, rig.clients);
    await settle();
    const reads = () => frame.callsOf("devices.list").length;
    type(serialField(), SERIAL.slice(0, 7).toLowerCase());
    expect(serialField().value).toBe(SERIAL.slice(0, 7));
    await advance(5000);
    expect(reads()).toBe(0);
    expect(m.host.textContent).not.toContain("Reading unit…");
    type(serialField(), SERIAL.slice(0, 8));
    expect(m.host.textContent).toContain("Reading unit…");
    await advance(349);
    expect(reads()).toBe(0);
    await advance(1);
    expect(reads()).toBe(1);
    await advance(1999);
    expect(reads()).toBe(1);
    // No attached unit reports the eight characters, so nothing else is asked.
    expect(byTestId(m.host, "factory-checks").textContent).toBe("FAIL Programmed serial no attached unit reports this serial");
    expect(rig.of("factory.verify")).toEqual([]);
    await advance(1);
    expect(reads()).toBe(2);
    // A keystroke starts the wait again.
    type(serialField(), SERIAL);
    await advance(349);
    expect(reads()).toBe(2);
    await advance(1);
    expect(reads()).toBe(3);
    expect(rig.of("factory.verify")).toEqual([{ serial: SERIAL, expectedVersion: null, expectedGitSha: null }]);
  });

  it("shows a reading that takes longer than the pause between reads, and starts the next one only after it", async () => {
    vi.useFakeTimers();
    const frame = unitFrame();
    frame.handlers["devices.list"] = () => new Promise((answer) => setTimeout(() => answer({ devices: [UNIT] }), 3000));
    const rig = factoryRig({ "factory.settings.get": () => ({ settings: STATION }), "factory.verify": () => VERIFIED });
    renderPage(frame, rig.clients);
    await settle();
    const reads = () => frame.callsOf("devices.list").length;
    type(serialField(), SERIAL);
    await advance(350);
    expect(reads()).toBe(1);
    await advance(2999);
    expect(reads()).toBe(1);
    expect(m.host.textContent).toContain("Reading unit…");
    await advance(1);
    expect(byTestId(m.host, "factory-checks").textContent).toContain(`PASS Programmed serial ${SERIAL} = scan`);
    await advance(1999);
    expect(reads()).toBe(1);
    await advance(1);
    expect(reads()).toBe(2);
    await advance(3000);
    expect(byTestId(m.host, "factory-checks").textContent).toContain(`PASS Programmed serial ${SERIAL} = scan`);
  });

  it("holds Start off while a check fails and while the start runs, saying why, and a press or Enter starts nothing", async () => {
    const answer = held<unknown>();
    let unit: UnitEntry = { ...UNIT, battery: { percent: 39 } };
    const frame = unitFrame();
    frame.handlers["devices.list"] = () => ({ devices: [unit] });
    const rig = factoryRig({ "factory.settings.get": () => ({ settings: STATION }), "factory.verify": () => VERIFIED, "factory.wizard.start": () => answer.promise });
    renderPage(frame, rig.clients);
    await settle();
    type(serialField(), SERIAL);
    await until("the checks", () => m.host.querySelector('[data-testid="factory-checks"]') !== null);
    expect(offReason(buttonNamed(m.host, "Start"))).toBe("Every check must pass before a run starts.");
    click(buttonNamed(m.host, "Start"));
    act(() => void serialField().dispatchEvent(new KeyboardEvent("keydown", { key: "Enter", bubbles: true })));
    await settle();
    expect(rig.of("factory.wizard.start")).toEqual([]);
    unit = UNIT;
    await until("every check passing", () => !isOff(buttonNamed(m.host, "Start")));
    click(buttonNamed(m.host, "Start"));
    await settle();
    expect(offReason(buttonNamed(m.host, "Starting…"))).toBe("Wait for the request to finish.");
    click(buttonNamed(m.host, "Starting…"));
    await settle();
    expect(rig.of("factory.wizard.start")).toEqual([{ serial: SERIAL }]);
    answer.resolve({ accepted: true, runId: "run-0042-abcdef", gates: [] });
    await settle();
    expect(byTestId(m.host, "factory-footer").textContent).toBe("Run run-0042 · step 2 of 5");
  });

  type Case = [string, Partial<UnitEntry>, { verify?: unknown; diag?: unknown; radio?: unknown; settings?: StationSettings }, string, string, string];
  it.each<Case>([
    ["a good unit over USB", {}, {}, "BLE MAC", "pass", "C0:FF:EE:00:11:22"],
    ["a lower-case MAC", { ble_mac: "c0:ff:ee:00:11:22" }, {}, "BLE MAC", "fail", "c0:ff:ee:00:11:22"],
    ["no MAC", { ble_mac: null }, {}, "BLE MAC", "fail", "not reported (needs hardware_id firmware)"],
    ["a short nRF id", { nrf_device_id: "0123456789ABCDE" }, {}, "nRF device ID", "fail", "0123456789ABCDE"],
    ["a skipped PD gate", {}, { verify: { ...VERIFIED, pdGate: { status: "skip", detail: "waived (bench)" } } }, "USB-PD negotiation", "info", "waived (bench)"],
    ["a failed PD gate", {}, { verify: { ...VERIFIED, pdGate: { status: "fail", detail: "5 V only" } } }, "USB-PD negotiation", "fail", "5 V only"],
    ["no PD gate", {}, { verify: { ...VERIFIED, pdGate: null } }, "USB-PD negotiation", "fail", "unreadable: the service returned no USB-PD gate for this unit"],
    ["a matching build", {}, {}, "Firmware build", "pass", "primary 0.1.34 stable 0123abcd signed · motor 0.1.34"],
    [
      "a mismatching unsigned build and an old motor",
      { motor_firmware_version: "0.1.30" },
      { verify: { ...VERIFIED, buildInfo: { ...BUILD, git_short_hash: null, signed: false }, matches: false, mismatches: ["hash differs", "unsigned"] } },
      "Firmware build",
      "fail",
      "primary 0.1.34 stable unknown UNSIGNED · motor 0.1.30 (need 0.1.34) — hash differs; unsigned",
    ],
    [
      "unreadable BuildInfo",
      { motor_firmware_version: null },
      { verify: { ...VERIFIED, buildInfo: null, firmwareVersion: "0.1.33", matches: false, mismatches: [] } },
      "Firmware build",
      "fail",
      "primary 0.1.33 (BuildInfo unreadable) · motor ? (need 0.1.34) — ",
    ],
    ["no expected SHA", {}, { settings: { ...STATION, expectedGitSha: null } }, "Firmware build", "fail", "expected git SHA not set (Factory Settings) — BuildInfo hash cannot be verified"],
    ["a battery under the floor", { battery: { percent: 39 } }, {}, "Battery level", "fail", "39% (≥40%)"],
    ["no battery reading", { battery: null }, {}, "Battery level", "fail", "unreadable"],
    ["a unit over USB", {}, {}, "RSSI", "info", "USB — n/a"],
    [
      "a unit over Bluetooth",
      { transport: "ble" },
      {
        radio: {
          status: {
            slots: [
              { connected: true, rssi_dbm: -80 },
              { connected: true, rssi_dbm: -61 },
              { connected: false, rssi_dbm: -20 },
            ],
          },
        },
      },
      "RSSI",
      "pass",
      "-61 dBm (≥-70)",
    ],
    ["a Bluetooth unit without a reading", { transport: "ble" }, { radio: { status: { slots: [{ connected: true }] } } }, "RSSI", "fail", "radio status read, but no connected slot reported an RSSI"],
    [
      "a watchdog reset with a live link",
      {},
      { diag: { diag: { ...LIVE_DIAG.diag, reset_reason: 2 | 1 } } },
      "Internal self-test",
      "fail",
      "last reset was a watchdog — power-cycle the keyboard to clear",
    ],
    [
      "a live motor link with resets",
      {},
      { diag: { diag: { ...LIVE_DIAG.diag, motor_resets: 2 } } },
      "Internal self-test",
      "pass",
      "motor link alive (pong 2 s ago) · 2 wedge-recovery reset(s) since power-on (recorded, not gated)",
    ],
    [
      "a stale link with misses",
      {},
      { diag: { diag: { ...LIVE_DIAG.diag, motor_last_pong_seconds: 90, motor_consecutive_misses: 3 } } },
      "Internal self-test",
      "fail",
      "motor link stale — last pong 30 s ago; 3 active motor miss(es)",
    ],
    ["a booting unit", {}, { diag: { diag: { uptime_seconds: 9, motor_last_pong_seconds: 0 } } }, "Internal self-test", "fail", "no motor pong yet (uptime 9 s — still booting?)"],
    ["no diagnostics", {}, { diag: {} }, "Internal self-test", "fail", "unreadable: device returned no diagnostics"],
  ])("%s", async (_what, unitChange, given, row, status, detail) => {
    const unit = { ...UNIT, ...unitChange };
    const call = async (method: string) => {
      if (method === "devices.list") return { devices: [unit] };
      if (method === "device.diag") return given.diag ?? LIVE_DIAG;
      if (method === "device.bleRadioStatus") return given.radio;
      throw new Error(`no ${method}`);
    };
    const reading = await readUnit(call, { verify: async () => given.verify ?? VERIFIED }, given.settings ?? STATION, SERIAL.toLowerCase());
    expect(reading.rows.map((r) => r.name)).toEqual(["Programmed serial", "BLE MAC", "nRF device ID", "USB-PD negotiation", "Firmware build", "Battery level", "RSSI", "Internal self-test"]);
    expect(reading.rows.find((r) => r.name === row)).toEqual({ name: row, status, detail });
    expect(reading.rows[0]).toEqual({ name: "Programmed serial", status: "pass", detail: `${SERIAL} = scan` });
  });

  it.each<[string, () => Promise<unknown>, string]>([
    ["no unit reports the serial", async () => ({ devices: [{ ...UNIT, serial: "BV25010043" }] }), "no attached unit reports this serial"],
    ["the list fails", async () => Promise.reject(new Error("socket closed")), "devices.list failed: socket closed"],
  ])("runs no further check when %s", async (_what, list, detail) => {
    const asked: string[] = [];
    const reading = await readUnit(async (method) => (asked.push(method), list()), { verify: async () => (asked.push("verify"), VERIFIED) }, STATION, SERIAL);
    expect(reading).toEqual({ unit: null, rows: [{ name: "Programmed serial", status: "fail", detail }] });
    expect(asked).toEqual(["devices.list"]);
  });
});

describe("the station settings", () => {
  const form = (change: Partial<SettingsForm> = {}): SettingsForm => ({ ...formOf(STATION), ...change });
  it.each<[string, Partial<SettingsForm>, string]>([
    ["a zero jog", { timerTestJogs: "60, 0" }, JOGS_INVALID],
    ["a fractional jog before bad volts", { tallyglassTestJogs: "1.5", pdVolts: "" }, JOGS_INVALID],
    ["no volts", { pdVolts: "" }, NUMBERS_INVALID],
    ["zero volts", { pdVolts: "0" }, NUMBERS_INVALID],
    ["a battery floor over 100", { batteryMinPercent: "101" }, NUMBERS_INVALID],
    ["a fractional RSSI floor before a bad SHA", { rssiMinDbm: "-70.5", expectedGitSha: "xyz" }, NUMBERS_INVALID],
    ["a short SHA", { expectedGitSha: "0123abc" }, SHA_INVALID],
    ["a 41-digit SHA", { expectedGitSha: "a".repeat(41) }, SHA_INVALID],
  ])("refuses %s", (_what, change, error) => {
    expect(settingsFromForm(form(change), STATION)).toEqual({ error });
  });

  it("stores volts as millivolts, empty texts as null, the SHA in lower case, and keeps what it does not edit", () => {
    const outcome = settingsFromForm(form({ pdVolts: "14.9995", expectedFirmware: "  ", expectedGitSha: "ABCDEF0123", exportDir: "", timerTestJogs: " 200,-200 " }), STATION);
    expect(outcome).toEqual({ settings: { ...STATION, pdRequiredMv: 15000, expectedFirmware: null, expectedGitSha: "abcdef0123", exportDir: null, timerTestJogs: [200, -200] } });
  });

  it.each<[string, string | null]>([
    ["60, -60", null],
    ["120, -120", null],
    [
      "200, -200",
      "200 ticks is 3.3 full drum rotations — roughly 20 s of travel each way at ~0.1 s per tick. Ticks are minutes on the timer drum, not tallyglass counts; 60, -60 is the full-rotation test.",
    ],
    [
      "1, -721",
      "721 ticks is 12.0 full drum rotations — roughly 72 s of travel each way at ~0.1 s per tick. Ticks are minutes on the timer drum, not tallyglass counts; 60, -60 is the full-rotation test.",
    ],
  ])("warns of the travel of timer jogs %s", (jogs, warning) => {
    expect(jogTravelWarning(parseJogs(jogs))).toBe(warning);
  });

  it("saves through the tab, holding Save off while it saves, and shows the saved settings", async () => {
    const saved: unknown[] = [];
    const answer = held<void>();
    const rig = factoryRig({
      "factory.settings.get": () => ({ settings: STATION }),
      "factory.settings.set": (p) => (saved.push(p.settings), answer.promise.then(() => ({ settings: p.settings }))),
    });
    renderPage(unitFrame(), rig.clients);
    await settle();
    click(buttonNamed(m.host, "Settings"));
    await settle();
    type(m.host.querySelector<HTMLInputElement>('input[aria-label="Required USB-PD contract (V)"]')!, "15V");
    type(m.host.querySelector<HTMLInputElement>('input[aria-label="Timer test jogs (signed ticks)"]')!, "200, -200");
    expect(byTestId(m.host, "factory-jog-warning").textContent).toContain("3.3 full drum rotations");
    expect(isOff(buttonNamed(m.host, "Save settings"))).toBe(false);
    click(buttonNamed(m.host, "Save settings"));
    await settle();
    expect(offReason(buttonNamed(m.host, "Saving…"))).toBe("Wait for the request to finish.");
    click(buttonNamed(m.host, "Saving…"));
    await settle();
    expect(saved.length).toBe(1);
    answer.resolve();
    await settle();
    expect(byTestId(m.host, "factory-settings-message").textContent).toBe("Saved.");
    expect(saved).toEqual([{ ...STATION, pdRequiredMv: 15000, timerTestJogs: [200, -200] }]);
  });
});

describe("the export folder", () => {
  const g = globalThis as { __PLEXO__?: unknown };
  afterEach(() => delete g.__PLEXO__);

  it.each<[string, unknown, string, string | null]>([
    ["a chosen folder fills the field", "/srv/records", "/srv/records", null],
    ["a cancelled pick leaves the field as it was", null, "/home/op/Korrin", null],
    ["a refused pick shows the shell's error", new Error("dialog:open not allowed"), "/home/op/Korrin", "dialog:open not allowed"],
  ])("%s", async (_what, answer, field, error) => {
    const asked: unknown[] = [];
    g.__PLEXO__ = {
      operation: async (name: string, args: unknown) => {
        asked.push([name, args]);
        if (answer instanceof Error) throw answer.message;
        return answer;
      },
    };
    const rig = factoryRig({ "factory.settings.get": () => ({ settings: { ...STATION, exportDir: "/home/op/Korrin" } }) });
    renderPage(unitFrame(), rig.clients);
    await settle();
    click(buttonNamed(m.host, "Settings"));
    await settle();
    click(buttonNamed(m.host, "Choose…"));
    await settle();
    expect(asked).toEqual([["dialog:open", { title: "Records export directory", defaultPath: "/home/op/Korrin", directory: true, multiple: false }]]);
    expect(m.host.querySelector<HTMLInputElement>('input[aria-label="Records export directory"]')!.value).toBe(field);
    const message = m.host.querySelector('[data-testid="factory-settings-message"]');
    expect(message?.textContent ?? null).toBe(error);
  });
});

describe("the input test's summary", () => {
  const press = (row: number, col: number) => [
    { row, col, pressed: true },
    { row, col, pressed: false },
  ];
  const run = (matrix: unknown[], aux: unknown[]): HmiState => {
    let s = NO_HMI;
    for (const e of matrix) s = applyMatrixEvent(s, e, () => undefined);
    for (const e of aux) s = applyAuxEvent(s, e);
    return s;
  };
  const key = keyList[0];
  it.each<[string, unknown[], unknown[], string]>([
    ["nothing", [], [], "0/91 matrix switches; knob cw✕/ccw✕; tilt up✕/down✕/left✕/right✕; power ✕; press ✕"],
    [
      "a key, the joystick on the matrix and a clockwise turn in text",
      [...press(key.row, key.col), ...press(5, 14), ...press(14, 5), ...press(5, 16)],
      [{ kind: "joystick-rotate", dir: "cw", ticks: 1 }],
      "1/91 matrix switches; knob cw✓/ccw✕; tilt up✓/down✕/left✕/right✕; power ✕; press ✓ (matrix 5,16)",
    ],
    [
      "aux events only, a clockwise turn as a number",
      [],
      [
        { kind: "joystick-rotate", dir: 2 },
        { kind: "joystick-rotate", dir: "ccw" },
        { kind: "joystick-tilt", direction: "down" },
        { kind: "joystick-tilt", direction: "right" },
        { kind: "power-button" },
        { kind: "joystick-click", pressed: true },
      ],
      "0/91 matrix switches; knob cw✓/ccw✓; tilt up✕/down✓/left✕/right✓; power ✓; press ✓",
    ],
    [
      "a release of the click and a negative turn",
      [],
      [
        { kind: "joystick-click", pressed: false },
        { kind: "joystick-rotate", dir: -1 },
      ],
      "0/91 matrix switches; knob cw✕/ccw✓; tilt up✕/down✕/left✕/right✕; power ✕; press ✕",
    ],
    ["the drum buttons", [...press(3, 13), ...press(3, 14), ...press(3, 15)], [], "3/91 matrix switches; knob cw✕/ccw✕; tilt up✕/down✕/left✕/right✕; power ✕; press ✕"],
  ])("after %s", (_what, matrix, aux, summary) => {
    expect(hmiSummary(run(matrix, aux))).toBe(summary);
  });

  it("names an unmapped matrix position and keeps current until that switch is released", () => {
    const warned: string[] = [];
    let s = applyMatrixEvent(NO_HMI, { row: 9, col: 30, pressed: true }, (t) => warned.push(t));
    expect(warned).toEqual(["[factory] unmapped matrix position (9,30)"]);
    s = applyMatrixEvent(s, { row: key.row, col: key.col, pressed: true });
    expect(s.current).toBe(key.id);
    s = applyMatrixEvent(s, { row: 3, col: 13, pressed: false });
    expect(s.current).toBe(key.id);
    s = applyMatrixEvent(s, { row: key.row, col: key.col, pressed: false });
    expect(s.current).toBeNull();
    expect([...s.registered]).toEqual([key.id]);
  });
});

describe("the ship answer", () => {
  it.each<[string, unknown, boolean]>([
    ["an acknowledgement", { acked: true, detail: "please confirm" }, false],
    ["a detail without confirming", { acked: false, detail: "link dropped before the ack" }, false],
    ["a detail asking to confirm", { acked: false, detail: "Link lost: CONFIRM the power-off" }, true],
    ["no answer", null, false],
  ])("%s", (_what, answer, confirm) => {
    expect(shipNeedsConfirmation(answer as never)).toBe(confirm);
  });

  it("asks the operator when the answer mentions confirming, and repeats a failed save with the same answer", async () => {
    let saves = 0;
    const { rig } = await started(unitFrame(), {
      "factory.wizard.ship": () => ({ acked: false, detail: "Link dropped — Confirm the unit powered off" }),
      "factory.wizard.finish": () =>
        ++saves === 1
          ? Promise.reject(new Error("records store is read-only"))
          : { record: { runId: "run-0042-abcdef", serial: SERIAL, disposition: "pass", pdWaived: true, durationMs: 1000, steps: [] } },
    });
    for (let i = 0; i < 3; i++) {
      click(buttonNamed(m.host, "Skip"));
      await settle();
    }
    click(buttonNamed(m.host, "Ship it"));
    await settle();
    expect(byTestId(m.host, "factory-ship-confirm").textContent).toBe("Link dropped — Confirm the unit powered offDid the unit power off (display dark, no response)?Yes — powered offNo — still on");
    expect(rig.of("factory.wizard.finish")).toEqual([]);
    click(buttonNamed(m.host, "No — still on"));
    await settle();
    expect(byTestId(m.host, "factory-ship").textContent).toContain("records store is read-only");
    click(buttonNamed(m.host, "Retry save"));
    await settle();
    expect(rig.of("factory.wizard.finish")).toEqual([
      { runId: "run-0042-abcdef", shipOperatorConfirmed: false },
      { runId: "run-0042-abcdef", shipOperatorConfirmed: false },
    ]);
    expect(byTestId(m.host, "factory-disposition").textContent).toBe("PASS · PD waived (bench)");
    expect(m.host.textContent).toContain("Bench run: the USB-PD check was waived, so this is not a production result. The record says so.");
  });

  it("shows the failing gates of a refused start", async () => {
    await started(unitFrame(), {
      "factory.wizard.start": () => ({
        accepted: false,
        gates: [
          { id: "pd-negotiation", status: "fail", detail: "5 V only" },
          { id: "rssi", status: "pass", detail: "USB" },
          { id: "x-custom", status: "fail", detail: "station says no" },
        ],
      }),
    });
    expect(byTestId(m.host, "factory-refused").textContent).toBe(
      "Start refused — the daemon’s authoritative gate check failed:USB-PD negotiation: 5 V onlyx-custom: station says noThis refusal was saved to Run History (and queued to Tolvane) with the details above.",
    );
    expect(m.host.querySelector('[data-testid="factory-run"]')).toBeNull();
  });

  it("finishes a run whose ship answer is neither acknowledged nor asks to confirm", async () => {
    const record = {
      runId: "run-0042-abcdef",
      serial: SERIAL,
      disposition: "incomplete",
      durationMs: 65432,
      failSummary: "hmi skipped",
      steps: [{ id: "hmi", status: "skip", detail: "", attempts: 1 }],
    };
    const { frame, rig } = await started(unitFrame(), {
      "factory.wizard.start": () => ({ accepted: true, runId: "run-0042-abcdef", gates: [{ id: "serial-match", status: "pass", detail: "ok" }] }),
      "factory.wizard.ship": () => ({ acked: false, detail: "link dropped before the ack" }),
      "factory.wizard.finish": () => ({ record }),
    });
    expect(byTestId(m.host, "factory-footer").textContent).toBe("Run run-0042 · step 2 of 5");
    expect(frame.following("device.keyswitch.subscribe")).toBe(1);
    for (const page of ["3", "4", "5"]) {
      click(buttonNamed(m.host, "Skip"));
      await settle();
      expect(byTestId(m.host, "factory-footer").textContent).toBe(`Run run-0042 · step ${page} of 5`);
    }
    expect(frame.following("device.keyswitch.subscribe")).toBe(0);
    expect(frame.callsOf("device.drumMotor.halt").length).toBe(1);
    expect(rig.of("factory.wizard.step").map((p) => [(p.step as { id: string }).id, (p.step as { status: string }).status])).toEqual([
      ["hmi", "skip"],
      ["backlight", "skip"],
      ["motor-timer", "skip"],
      ["motor-tallyglass", "skip"],
    ]);
    click(buttonNamed(m.host, "Ship it"));
    await settle();
    expect(rig.of("factory.wizard.finish")).toEqual([{ runId: "run-0042-abcdef", shipOperatorConfirmed: null }]);
    expect(byTestId(m.host, "factory-disposition").textContent).toBe("INCOMPLETE");
    expect(byTestId(m.host, "factory-result-line").textContent).toBe(`${SERIAL} · 65.4 s — hmi skipped`);
    expect(m.host.textContent).toContain("Tests were skipped — this run proves nothing. Re-run the unit.");
    expect(byTestId(m.host, "factory-result").textContent).toContain("SKIP HMI inputs skipped");
    click(buttonNamed(m.host, "Test next unit"));
    expect(serialField()).not.toBeNull();
  });
});

describe("the run history", () => {
  it.each<[string, Parameters<typeof syncLine>[0], string, boolean]>([
    ["no station key", { configured: false, pending: 3 }, "Tolvane sync off (no station key provisioned) — 3 record(s) queued locally", false],
    ["an upload error", { configured: true, pending: 2, lastError: "401 station key revoked" }, "Tolvane sync error — 2 queued · 401 station key revoked", true],
    ["records uploading", { configured: true, pending: 4, lastError: null }, "Tolvane: 4 record(s) uploading…", false],
    ["everything uploaded", { configured: true, pending: 0, ackedThisSession: 12 }, "Tolvane: synced (12 uploaded this session)", false],
  ])("shows %s", (_what, status, text, error) => {
    expect(syncLine(status)).toEqual({ text, error });
  });

  it.each<[string, boolean, string]>([
    ["pass", false, "PASS"],
    ["rework", false, "FAIL"],
    ["incomplete", false, "INCOMPLETE"],
    ["pass", true, "PASS · PD waived (bench)"],
  ])("names a %s run (waived %s) %s", (disposition, pdWaived, text) => {
    expect(dispositionText({ disposition, pdWaived })).toBe(text);
  });

  it("sends a date filter as the local day's first and last instant", () => {
    expect(new Date(dayBound("2026-03-04", false)!).toString()).toBe(new Date(2026, 2, 4, 0, 0, 0, 0).toString());
    const end = new Date(dayBound("2026-03-04", true)!);
    expect([end.getDate(), end.getHours(), end.getMinutes(), end.getSeconds(), end.getMilliseconds()]).toEqual([4, 23, 59, 59, 999]);
    expect(dayBound("", true)).toBeUndefined();
  });
});

describe("the input and backlight steps", () => {
  it("arms the keyswitch stream before the aux buttons, and arms again on Retry after a refusal", async () => {
    const { frame, arm } = await started();
    expect(arm()).toBe("Arming matrix mode…");
    expect(frame.following("device.keyswitch.subscribe")).toBe(1);
    expect(frame.followOptions.get("device.keyswitch.subscribe")?.deviceId).toBe(UNIT.device_id);
    expect(frame.following("device.auxButton.subscribe")).toBe(0);
    frame.confirmFollow("device.keyswitch.subscribe");
    expect(frame.following("device.auxButton.subscribe")).toBe(1);
    frame.confirmFollow("device.auxButton.subscribe");
    expect(arm()).toBe("Armed");
    frame.refuseFollow("device.auxButton.subscribe", new Error("this device has no aux surface"));
    expect(arm()).toBe("✕ NOT armed — keys will type to this computer. this device has no aux surface Retry");
    click(buttonNamed(m.host, "Retry"));
    expect(arm()).toBe("Arming matrix mode…");
    expect(frame.unfollowed).toEqual(["device.keyswitch.subscribe", "device.auxButton.subscribe"]);
    expect(frame.following("device.keyswitch.subscribe")).toBe(1);
  });

  it("says it is not armed while the service reconnects", async () => {
    const frame = unitFrame();
    const { arm, rig } = await started(frame);
    frame.with({ status: { kind: "disconnected" } });
    renderPage(frame, rig.clients);
    await settle();
    expect(frame.following("device.keyswitch.subscribe")).toBe(0);
    expect(arm()).toBe("Daemon reconnecting — not armed…");
  });

  it("registers all 99 inputs and reports the step passed with its summary", async () => {
    const { frame, rig } = await started();
    frame.confirmFollow("device.keyswitch.subscribe");
    const presses = [...keyList.map((k) => [k.row, k.col]), [3, 13], [3, 14], [3, 15], [12, 5], [13, 5], [14, 5], [15, 5], [16, 5]].flatMap(([row, col]) => [
      { row, col, pressed: true },
      { row, col, pressed: false },
    ]);
    frame.pushAll("device.keyswitch.subscribe", presses);
    expect(offReason(buttonNamed(m.host, "Next"))).toBe("Register every input first.");
    click(buttonNamed(m.host, "Next"));
    await settle();
    expect(rig.of("factory.wizard.step")).toEqual([]);
    frame.pushAll("device.auxButton.subscribe", [{ kind: "joystick-rotate", dir: "cw" }, { kind: "joystick-rotate", dir: "ccw" }, { kind: "power-button" }]);
    expect(isOff(buttonNamed(m.host, "Next"))).toBe(false);
    expect(byTestId(m.host, "factory-hmi-count").textContent).toBe("99 / 99 registered");
    expect(byTestId(m.host, "factory-remaining").textContent).toBe("RemainingEvery input registered");
    click(buttonNamed(m.host, "Next"));
    await settle();
    expect(rig.of("factory.wizard.step")).toEqual([
      {
        runId: "run-0042-abcdef",
        step: {
          id: "hmi",
          kind: "FunctionalInputs",
          status: "pass",
          attempts: 1,
          measurements: [],
          detail: "91/91 matrix switches; knob cw✓/ccw✓; tilt up✓/down✓/left✓/right✓; power ✓; press ✓ (matrix 16,5)",
        },
      },
    ]);
    expect(byTestId(m.host, "factory-footer").textContent).toBe("Run run-0042 · step 3 of 5");
  });

  it("lights the board and both drums in each colour, tells a failed all-off, and reports the colours shown", async () => {
    const { frame, rig } = await started();
    click(buttonNamed(m.host, "Skip"));
    await settle();
    const colours: [string, number, number, number][] = [
      ["Red", 0, 255, 255],
      ["Green", 512, 255, 255],
      ["Blue", 1024, 255, 255],
    ];
    for (const [name, h, s, v] of colours) {
      const mark = frame.calls.length;
      click(buttonNamed(m.host, new RegExp(`^${name}`)));
      await settle();
      expect(frame.calls.slice(mark).map((c) => [c.method, c.params])).toEqual([
        ["device.led.setAll", { device_id: UNIT.device_id, h, s, v }],
        ["device.drumLed.setAll", { device_id: UNIT.device_id, drum: "timer", h, s, v }],
        ["device.drumLed.setAll", { device_id: UNIT.device_id, drum: "tallyglass", h, s, v }],
      ]);
      expect(byTestId(m.host, "factory-lit-count").textContent).toBe(`${keyList.length} / 88 key LEDs on`);
    }
    expect(offReason(buttonNamed(m.host, "Next"))).toBe("Set each color first.");
    click(buttonNamed(m.host, "Next"));
    await settle();
    expect(rig.of("factory.wizard.step").map((p) => (p.step as { id: string }).id)).toEqual(["hmi"]);
    frame.handlers["device.drumLed.setAll"] = () => Promise.reject(new Error("drum window busy"));
    const errors = vi.spyOn(console, "error").mockImplementation(() => undefined);
    click(buttonNamed(m.host, "All off"));
    await settle();
    expect(m.host.querySelector('[role="alert"]')!.textContent).toBe("Couldn’t turn all backlights off: drum window busy; drum window busy");
    expect(errors.mock.calls[0][0]).toBe("[factory] backlight all-off incomplete — LEDs may still be on:");
    errors.mockRestore();
    frame.handlers["device.drumLed.setAll"] = () => ({});
    click(buttonNamed(m.host, "Fail"));
    await settle();
    expect(rig.of("factory.wizard.step").at(-1)).toEqual({
      runId: "run-0042-abcdef",
      step: {
        id: "backlight",
        kind: "FunctionalOutputs",
        status: "fail",
        attempts: 1,
        measurements: [],
        detail: "operator failed backlight test — colors shown board-wide: red, green, blue (keys + timer + tallyglass drums, full brightness)",
      },
    });
    expect(rig.of("factory.wizard.finish")).toEqual([{ runId: "run-0042-abcdef", shipOperatorConfirmed: null }]);
    expect(byTestId(m.host, "factory-disposition").textContent).toBe("FAIL");
  });
});

describe("the motor step", () => {
  it("holds Done off until a run, and the drum controls, Run, Fail and Skip off while the drums move, saying why; a press does nothing", async () => {
    const health = held<unknown>();
    const frame = unitFrame();
    for (const method of ["device.drumMotor.jog", "device.drumMotor.display"]) frame.handlers[method] = () => ({});
    frame.handlers["device.drumMotor.health"] = () => health.promise;
    const { rig } = await started(frame);
    for (let i = 0; i < 2; i++) {
      click(buttonNamed(m.host, "Skip"));
      await settle();
    }
    const motors = byTestId(m.host, "factory-motors");
    const drumControls = () => [
      ...Array.from(byTestId(m.host, "factory-drum-timer").querySelectorAll("button, input")),
      ...Array.from(byTestId(m.host, "factory-drum-tallyglass").querySelectorAll("button, input")),
    ];
    expect(offReason(buttonNamed(motors, "Done"))).toBe("Run the motor test first.");
    click(buttonNamed(motors, "Done"));
    await settle();
    expect(rig.of("factory.wizard.step").map((p) => (p.step as { id: string }).id)).toEqual(["hmi", "backlight"]);
    expect(["Run", "E-STOP", "Fail", "Skip"].map((name) => isOff(buttonNamed(motors, name)))).toEqual([false, false, false, false]);
    expect(drumControls().map(isOff)).toEqual(drumControls().map(() => false));

    click(buttonNamed(motors, "Run"));
    click(buttonNamed(m.host, "Confirmed — run"));
    await settle();
    const moving = "Wait for the drums to stop moving.";
    expect(["Running…", "Done", "Fail", "Skip"].map((name) => offReason(buttonNamed(motors, name)))).toEqual([moving, moving, moving, moving]);
    expect(isOff(buttonNamed(motors, "E-STOP"))).toBe(false);
    expect(drumControls().length).toBe(13);
    expect(drumControls().map(offReason)).toEqual(drumControls().map(() => moving));
    const mark = frame.calls.length;
    for (const name of ["Fail", "Skip", "Running…"]) click(buttonNamed(motors, name));
    for (const control of drumControls()) if (control instanceof HTMLButtonElement) click(control);
    await settle();
    expect(frame.calls.slice(mark).map((c) => c.method)).toEqual([]);
    expect(rig.of("factory.wizard.step").length).toBe(2);
    expect(m.host.querySelector('[data-testid="factory-motor-confirm"]')).toBeNull();
  });
});
