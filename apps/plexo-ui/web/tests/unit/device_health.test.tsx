// @vitest-environment jsdom
import type { ReactNode } from "react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import {
  batteryVerdict,
  connectionVerdict,
  diagnostics,
  durationText,
  motorLinkVerdict,
  resetReasonText,
  knobInput,
  linkText,
  signalQuality,
  usbPowerText,
  type LinkSlot,
} from "../../src/pages/device/health";
import { KnobTestPage } from "../../src/pages/device/KnobTestPage";
import { TroubleshootingPage } from "../../src/pages/device/TroubleshootingPage";
import { buttonNamed, byTestId, click, FakeFrame, korrin, mountRoot, offReason, settle, type Mounted } from "./device_fakes";

describe("battery verdicts", () => {
  it.each<[boolean, object | null, string, string, string]>([
    [false, { percent: 80 }, "unknown", "Offline", "Connect a Korrin over USB or Bluetooth to see its battery."],
    [true, {}, "unknown", "Unknown", "This device doesn’t report battery state."],
    [true, { percent: 80, voltage_mv: 4500 }, "warn", "Check the pack", "Cell voltage reads 4.50 V, outside the pack’s normal 3.0–4.4 V range."],
    [true, { percent: 80, voltage_mv: 2899, charging: true }, "warn", "Check the pack", "Cell voltage reads 2.90 V, outside the pack’s normal 3.0–4.4 V range."],
    [true, { percent: 55, voltage_mv: 4000, charging: true }, "ok", "Charging", "Currently at 55% and charging."],
    [true, { voltage_mv: 4000, charging: true }, "ok", "Charging", "Charging."],
    [true, { voltage_mv: 4000 }, "unknown", "Battery state unavailable", "Couldn’t read the charge level. Reconnect or try again."],
    [true, { percent: 9 }, "fail", "Critical", "9% remaining. Charge to avoid shutdown."],
    [true, { percent: 19 }, "warn", "Low — charge soon", "19% remaining."],
    [true, { percent: 20, charging: false }, "ok", "Healthy", "20% remaining on battery."],
    [true, { percent: 88 }, "ok", "Healthy", "88% remaining."],
  ])("device %s, battery %j", (has, battery, tone, label, note) => expect(batteryVerdict(has, battery)).toEqual({ tone, label, note }));
});

describe("link readings", () => {
  it.each<[number | null, number, string, string]>([
    [null, 0, "unknown", "—"],
    [-55, 4, "ok", "Excellent"],
    [-56, 3, "ok", "Good"],
    [-65, 3, "ok", "Good"],
    [-75, 2, "warn", "Fair"],
    [-85, 1, "warn", "Weak"],
    [-86, 0, "fail", "Poor"],
  ])("%s dBm", (dbm, bars, tone, label) => expect(signalQuality(dbm)).toMatchObject({ bars, tone, label }));

  const s = (slot_index: number, state: string, signal_dbm: number | null = null): LinkSlot => ({ slot_index, kind: slot_index === 0 ? "usb" : "ble", state, signal_dbm });
  it.each<[string, boolean, LinkSlot[], string]>([
    ["no device", false, [s(0, "connected")], "unknown Offline"],
    ["nothing connected", true, [s(0, "empty"), s(1, "paired-but-not-connected", -50)], "unknown Offline"],
    ["only a connected USB slot", true, [s(0, "connected"), s(1, "empty")], "ok Wired"],
    ["Bluetooth without signals", true, [s(1, "connected")], "ok Connected"],
    ["two slots at -60 and -80", true, [s(1, "connected", -60), s(2, "connected", -80)], "warn Fair"],
    ["one poor slot", true, [s(1, "connected", -60), s(3, "connected", -90)], "fail Weak link"],
    ["strong", true, [s(0, "connected"), s(2, "connected", -50)], "ok Strong"],
  ])("connection verdict: %s", (_name, has, slots, verdict) => {
    const v = connectionVerdict(has, slots);
    expect(`${v.tone} ${v.label}`).toBe(verdict);
  });

  it.each([
    [null, "—"],
    [{ transport: "usb" }, "USB"],
    [{ transport: "ble", ble_slot: 0 }, "BLE slot 1"],
    [{ transport: "ble" }, "Bluetooth"],
    [{ transport: "parcelon" }, "Parcelon"],
  ])("link of %j reads %s", (device, text) => expect(linkText(device)).toBe(text));

  it.each<[object | null, object | null]>([
    [null, null],
    [
      { contract_exists: true, pdo_voltage_mv: 20000, pdo_max_current_ma: 3250, operating_current_ma: 1234 },
      { label: "USB-PD NEGOTIATED", value: "20 V · 3.3 A", extra: "65 W · requested 1.23 A" },
    ],
    [
      { contract_exists: true, pdo_voltage_mv: 90000, pdo_max_current_ma: 9000, operating_current_ma: -5 },
      { value: "48 V · 5.0 A", extra: "240 W · requested 0.00 A" },
    ],
    [
      { contract_exists: false, pdo_voltage_mv: 5000, vbus_mv: 5120, connected: true },
      { label: "BUS POWER", value: "5 V · no PD contract", extra: "VBUS 5 V" },
    ],
    [{ contract_exists: false, pdo_voltage_mv: 5000, connected: false }, { extra: "not connected" }],
  ])("USB power %j", (status, text) => {
    const out = usbPowerText(status);
    if (text === null) expect(out).toBeNull();
    else expect(out).toMatchObject(text);
  });

  it.each([
    [0, false, "0m"],
    [59, true, "0m 59s"],
    [61, false, "1m"],
    [3661, true, "1h 1m"],
    [90000, true, "1d 1h"],
  ])("%d s reads %s", (seconds, withSeconds, text) => expect(durationText(seconds, withSeconds)).toBe(text));
});

describe("knob inputs", () => {
  it.each<[object | null, string | null]>([
    [{ kind: "joystick-tilt", direction: "up" }, "tilt-up"],
    [{ kind: "joystick-tilt", direction: "left" }, "tilt-left"],
    [{ kind: "joystick-tilt", direction: "sideways" }, null],
    [{ kind: "joystick-rotate", dir: "ccw", ticks: 1 }, "rotate-ccw"],
    [{ kind: "joystick-rotate", dir: "cw", ticks: 1 }, "rotate-cw"],
    [{ kind: "joystick-rotate", dir: -2 }, "rotate-ccw"],
    [{ kind: "joystick-rotate", dir: 3 }, "rotate-cw"],
    [{ kind: "joystick-click", pressed: true }, "press"],
    [{ kind: "joystick-click", pressed: false }, null],
    [{ kind: "timer-toggle" }, null],
    [{ kind: "mystery" }, null],
    [null, null],
  ])("%j lights %s", (event, input) => expect(knobInput(event)).toBe(input));
});

describe("field diagnostics", () => {
  it.each<[number, string]>([
    [0, "Power-on / brown-out"],
    [1, "pin reset"],
    [2 | 4, "watchdog, soft reset"],
    [8 | 65536, "CPU lockup, wake from off"],
    [16, "0x10"],
    [0x20000, "0x20000"],
  ])("reset reason %d reads %j", (reason, text) => expect(resetReasonText(reason)).toBe(text));

  it.each<[number, number, number, string, string]>([
    [1, 5, 10, "warn", "1 missed reply"],
    [3, 5, 10, "warn", "3 missed replies"],
    [0, 0, 10, "unknown", "No reply yet"],
    [0, 12, 10, "unknown", "Unknown"],
    [0, 5, 26, "unknown", "No reply for 21s"],
    [0, 5, 25, "ok", "OK · reply 20s ago"],
  ])("misses %d, last reply at %ds, uptime %ds", (misses, pong, uptime, tone, text) => expect(motorLinkVerdict(misses, pong, uptime)).toEqual({ tone, text }));

  const healthy = {
    uptime_seconds: 3600,
    reset_reason: 4,
    frames_dropped: 0,
    motor_consecutive_misses: 0,
    motor_resets: 0,
    motor_last_pong_seconds: 3598,
    estop_count: 0,
    boot_state: 1,
    timer_commands_dropped: 0,
  };
  const value = (diag: Record<string, unknown>, label: string) => diagnostics(diag).rows.find((r) => r.label === label)!;
  it.each<[string, Record<string, unknown> | null, string, string]>([
    ["no reading", null, "unknown", "Offline"],
    ["all quiet", healthy, "ok", "Healthy"],
    ["a dropped frame", { ...healthy, frames_dropped: 1 }, "warn", "Check"],
    ["a motor reset", { ...healthy, motor_resets: 2 }, "warn", "Check"],
    ["a rolled-back image", { ...healthy, boot_state: 3 }, "warn", "Check"],
    ["a hard-reset E-STOP", { ...healthy, estop_count: 1, estop_last_reason: 2 }, "warn", "Check"],
    ["an E-STOP without a hard reset", { ...healthy, estop_count: 2, escape_press_halts: 1 }, "ok", "Healthy"],
    ["a dropped timer command", { ...healthy, timer_commands_dropped: 1 }, "warn", "Check"],
    ["a stale motor reply", { ...healthy, motor_last_pong_seconds: 100 }, "unknown", "Not confirmed"],
  ])("%s", (_what, diag, tone, label) => {
    const v = diagnostics(diag);
    expect([v.tone, v.label]).toEqual([tone, label]);
  });

  it.each<[Record<string, unknown>, string, string, boolean]>([
    [{ ...healthy, estop_count: 3, escape_press_halts: 2, estop_last_reason: 3 }, "Drum E-STOPs", "3 · 2 via Escape · hard reset: still moving after settle", true],
    [{ ...healthy, estop_count: 2, escape_press_halts: 1 }, "Drum E-STOPs", "2 · 1 via Escape", false],
    [healthy, "Drum E-STOPs", "None", false],
    [healthy, "Boot state", "Confirmed image", false],
    [{ ...healthy, boot_state: 9 }, "Boot state", "Unknown", false],
    [healthy, "Bounce suppressed", "0", false],
    [healthy, "Uptime", "1h 0m", false],
    [healthy, "Motor link", "OK · reply 2s ago", false],
    [{ ...healthy, motor_consecutive_misses: 2 }, "Motor link", "2 missed replies", true],
  ])("row %#: %s", (diag, label, text, warn) => expect(value(diag, label)).toEqual({ label, value: text, warn }));
});

let m: Mounted;
beforeEach(() => (m = mountRoot()));
afterEach(() => m.unmount());

const render = (frame: FakeFrame, node: ReactNode) => m.renderInFrame(frame, node);

describe("the knob test page", () => {
  it("lights each input once and resets", async () => {
    const frame = new FakeFrame({ devices: [korrin()], activeDeviceId: "korrin:K-1" });
    render(frame, <KnobTestPage />);
    expect(frame.following("device.auxButton.subscribe")).toBe(1);
    frame.push("device.auxButton.subscribe", { kind: "joystick-rotate", dir: "ccw", ticks: 1 });
    frame.push("device.auxButton.subscribe", { kind: "joystick-click", pressed: false });
    frame.push("device.auxButton.subscribe", { kind: "joystick-tilt", direction: "down" });
    const lit = () => Array.from(m.host.querySelectorAll('.knob-label[data-lit="true"]')).map((l) => l.getAttribute("data-input"));
    expect(lit()).toEqual(["tilt-down", "rotate-ccw"]);
    click(buttonNamed(m.host, "Reset"));
    expect(lit()).toEqual([]);
    expect(offReason(buttonNamed(m.host, "Reset"))).toBe("Nothing to reset yet.");
  });

  it("asks for a keyboard without one and does not subscribe", () => {
    const frame = new FakeFrame();
    render(frame, <KnobTestPage />);
    expect(byTestId(m.host, "device-gate").textContent).toContain("Connect your Korrin to run this test");
    expect(frame.following("device.auxButton.subscribe")).toBe(0);
  });
});

describe("the troubleshooting page", () => {
  it.each<[string, boolean, unknown, boolean]>([
    ["an internal build in the shell", true, true, true],
    ["a release build in the shell", true, false, false],
    ["the browser, outside the shell", false, true, false],
  ])("field diagnostics in %s", async (_what, insideShell, internal, shown) => {
    const frame = new FakeFrame({ devices: [korrin()], activeDeviceId: "korrin:K-1", insideShell });
    frame.shellHandlers["internal_build"] = () => internal;
    frame.handlers["system.accessibility.status"] = () => ({ status: "unknown", needed: false, repair_url: null });
    frame.handlers["device.diag"] = () => ({ diag: { uptime_seconds: 70, reset_reason: 2, frames_dropped: 3, motor_last_pong_seconds: 69, boot_state: 1 } });
    render(frame, <TroubleshootingPage />);
    await settle();
    expect(m.host.querySelector('[data-testid="diagnostics-card"]') !== null).toBe(shown);
    expect(frame.callsOf("device.diag").length > 0).toBe(shown);
    if (!shown) return;
    const card = byTestId(m.host, "diagnostics-card");
    expect(card.querySelector(".pill")!.textContent).toBe("Check");
    expect(card.querySelector('[data-row="Dropped frames"]')!.getAttribute("data-warn")).toBe("true");
    expect(card.querySelector('[data-row="Reset reason"] dd')!.textContent).toBe("watchdog");
    expect(card.textContent).toContain("RAM-only health counters read live from the device. Include them in a support request.");
  });

  it("reads the keyboard's power, uptime and links", async () => {
    const frame = new FakeFrame({
      devices: [{ ...korrin(), serial: "KO-1", firmware_version: "1.2.0", battery: { percent: 82, voltage_mv: 4050, charging: true } }],
      activeDeviceId: "korrin:K-1",
    });
    frame.handlers["system.accessibility.status"] = () => ({ status: "unknown", needed: false, repair_url: null });
    frame.handlers["device.power"] = () => ({ status: { contract_exists: false, pdo_voltage_mv: 5000, vbus_mv: 5000, connected: true } });
    frame.handlers["device.storageStats"] = () => ({ stats: { uptime_seconds: 125 } });
    frame.handlers["device.slots.list"] = () => ({
      slots: [
        { slot_index: 0, kind: "usb", state: "connected" },
        { slot_index: 1, kind: "ble", state: "empty" },
      ],
    });
    render(frame, <TroubleshootingPage />);
    await settle();
    expect(byTestId(m.host, "troubleshooting-readouts").textContent).toBe("SERIALKO-1FIRMWAREv1.2.0LINKUSB");
    expect(byTestId(m.host, "power-card").querySelector(".pill")!.textContent).toBe("Charging");
    expect(byTestId(m.host, "battery-percent").textContent).toBe("82%");
    expect(byTestId(m.host, "usb-power").textContent).toContain("5 V · no PD contract");
    expect(byTestId(m.host, "uptime").textContent).toBe("2m 5s");
    expect(byTestId(m.host, "connection-card").querySelector(".pill")!.textContent).toBe("Wired");
    expect(frame.callsOf("device.bleRadioStatus")).toEqual([]);
    expect(byTestId(m.host, "test-card-keyswitch").textContent).toContain("88 switches");
    // A failed poll blanks its reading.
    frame.handlers["device.storageStats"] = () => Promise.reject(new Error("busy"));
    frame.push("device.slots.subscribe", { device_id: "korrin:K-1", slots: [] });
    expect(byTestId(m.host, "connection-card").textContent).toContain("No active connections. Pair a host from the Connections page.");
  });
});
