// @vitest-environment jsdom
// The factory page's rules and its production flow: when a scan is read, the checks before a run,
// the station settings' validation and travel warning, the input test's summary, and a run that
// ends with a ship answer the operator need not confirm.
import { act } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { FrameContext } from "../../src/frame/frame_services";
import { HashRouter } from "../../src/frame/router";
import { createFactoryClient, createPowerClient } from "../../src/lib/daemon/clients";
import { createDispatcher, Gates } from "../../src/lib/daemon/dispatch";
import { BenchClientsProvider, type BenchClients } from "../../src/pages/bench/bench_clients";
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
import { buttonNamed, byTestId, click, FakeFrame, mountRoot, settle, type Mounted } from "./device_fakes";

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
  m.render(
    <FrameContext.Provider value={frame.services}>
      <BenchClientsProvider clients={clients}>
        <HashRouter>
          <FactoryModePage />
        </HashRouter>
      </BenchClientsProvider>
    </FrameContext.Provider>,
  );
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
    ["unreadable BuildInfo", { motor_firmware_version: null }, { verify: { ...VERIFIED, buildInfo: null, firmwareVersion: "0.1.33", matches: false, mismatches: [] } }, "Firmware build", "fail", "primary 0.1.33 (BuildInfo unreadable) · motor ? (need 0.1.34) — "],
    ["no expected SHA", {}, { settings: { ...STATION, expectedGitSha: null } }, "Firmware build", "fail", "expected git SHA not set (Factory Settings) — BuildInfo hash cannot be verified"],
    ["a battery under the floor", { battery: { percent: 39 } }, {}, "Battery level", "fail", "39% (≥40%)"],
    ["no battery reading", { battery: null }, {}, "Battery level", "fail", "unreadable"],
    ["a unit over USB", {}, {}, "RSSI", "info", "USB — n/a"],
    ["a unit over Bluetooth", { transport: "ble" }, { radio: { status: { slots: [{ connected: true, rssi_dbm: -80 }, { connected: true, rssi_dbm: -61 }, { connected: false, rssi_dbm: -20 }] } } }, "RSSI", "pass", "-61 dBm (≥-70)"],
    ["a Bluetooth unit without a reading", { transport: "ble" }, { radio: { status: { slots: [{ connected: true }] } } }, "RSSI", "fail", "radio status read, but no connected slot reported an RSSI"],
    ["a watchdog reset with a live link", {}, { diag: { diag: { ...LIVE_DIAG.diag, reset_reason: 2 | 1 } } }, "Internal self-test", "fail", "last reset was a watchdog — power-cycle the keyboard to clear"],
    ["a live motor link with resets", {}, { diag: { diag: { ...LIVE_DIAG.diag, motor_resets: 2 } } }, "Internal self-test", "pass", "motor link alive (pong 2 s ago) · 2 wedge-recovery reset(s) since power-on (recorded, not gated)"],
    ["a stale link with misses", {}, { diag: { diag: { ...LIVE_DIAG.diag, motor_last_pong_seconds: 90, motor_consecutive_misses: 3 } } }, "Internal self-test", "fail", "motor link stale — last pong 30 s ago; 3 active motor miss(es)"],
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
    ["1, -721", "721 ticks is 12.0 full drum rotations — roughly 72 s of travel each way at ~0.1 s per tick. Ticks are minutes on the timer drum, not tallyglass counts; 60, -60 is the full-rotation test."],
  ])("warns of the travel of timer jogs %s", (jogs, warning) => {
    expect(jogTravelWarning(parseJogs(jogs))).toBe(warning);
  });

  it("saves through the tab and shows the saved settings", async () => {
    const saved: unknown[] = [];
    const rig = factoryRig({
      "factory.settings.get": () => ({ settings: STATION }),
      "factory.settings.set": (p) => (saved.push(p.settings), { settings: p.settings }),
    });
    renderPage(unitFrame(), rig.clients);
    await settle();
    click(buttonNamed(m.host, "Settings"));
    await settle();
    type(m.host.querySelector<HTMLInputElement>('input[aria-label="Required USB-PD contract (V)"]')!, "15V");
    type(m.host.querySelector<HTMLInputElement>('input[aria-label="Timer test jogs (signed ticks)"]')!, "200, -200");
    expect(byTestId(m.host, "factory-jog-warning").textContent).toContain("3.3 full drum rotations");
    click(buttonNamed(m.host, "Save settings"));
    await settle();
    expect(byTestId(m.host, "factory-settings-message").textContent).toBe("Saved.");
    expect(saved).toEqual([{ ...STATION, pdRequiredMv: 15000, timerTestJogs: [200, -200] }]);
  });
});

describe("the input test's summary", () => {
  const press = (row: number, col: number) => [{ row, col, pressed: true }, { row, col, pressed: false }];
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
      [{ kind: "joystick-rotate", dir: 2 }, { kind: "joystick-rotate", dir: "ccw" }, { kind: "joystick-tilt", direction: "down" }, { kind: "joystick-tilt", direction: "right" }, { kind: "power-button" }, { kind: "joystick-click", pressed: true }],
      "0/91 matrix switches; knob cw✓/ccw✓; tilt up✕/down✓/left✕/right✓; power ✓; press ✓",
    ],
    ["a release of the click and a negative turn", [], [{ kind: "joystick-click", pressed: false }, { kind: "joystick-rotate", dir: -1 }], "0/91 matrix switches; knob cw✕/ccw✓; tilt up✕/down✕/left✕/right✕; power ✕; press ✕"],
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

  it("finishes a run whose ship answer is neither acknowledged nor asks to confirm", async () => {
    const record = { runId: "run-0042-abcdef", serial: SERIAL, disposition: "incomplete", durationMs: 65432, failSummary: "hmi skipped", steps: [{ id: "hmi", status: "skip", detail: "", attempts: 1 }] };
    const rig = factoryRig({
      "factory.settings.get": () => ({ settings: STATION }),
      "factory.verify": () => VERIFIED,
      "factory.wizard.start": () => ({ accepted: true, runId: "run-0042-abcdef", gates: [{ id: "serial-match", status: "pass", detail: "ok" }] }),
      "factory.wizard.step": () => ({}),
      "factory.wizard.ship": () => ({ acked: false, detail: "link dropped before the ack" }),
      "factory.wizard.finish": () => ({ record }),
    });
    const frame = unitFrame();
    renderPage(frame, rig.clients);
    await settle();
    type(serialField(), SERIAL);
    await act(async () => await new Promise((r) => setTimeout(r, 400)));
    await settle();
    expect(Array.from(m.host.querySelectorAll('[data-testid="bench-step"]')).map((r) => r.getAttribute("data-status"))).toEqual(["pass", "pass", "pass", "pass", "pass", "pass", "info", "pass"]);
    click(buttonNamed(m.host, "Start"));
    await settle();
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
