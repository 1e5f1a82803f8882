// The bench power page's arithmetic and texts: units, figures, chart ranges and zoom, conditions
// and their device calls, the driver's error texts, the device lines and the SI export.
import { describe, expect, it } from "vitest";
import {
  activityText,
  captureFileName,
  clockText,
  conditionCalls,
  conditionText,
  deviceLine,
  deviceOption,
  devicePower,
  exportCapture,
  exportSession,
  formatCurrent,
  formatPower,
  formatVoltage,
  instrumentLabel,
  p95,
  pickDut,
  powerErrorText,
  presets,
  rms,
  selectRange,
  sessionFileName,
  visiblePoints,
  yRange,
  zoomBy,
  type Capture,
  type Condition,
  type DutDevice,
  type Session,
  type StreamStats,
  type Zoom,
} from "../../src/pages/bench/power_model";

describe("unit texts", () => {
  it.each<[string, (v: number) => string, number, string]>([
    ["current in A", formatCurrent, 1.23456, "1.235 A"],
    ["current in mA", formatCurrent, 0.0123456, "12.35 mA"],
    ["current at the mA floor", formatCurrent, 0.001, "1.000 mA"],
    ["current in µA", formatCurrent, 0.0000045, "4.500 µA"],
    ["current in nA", formatCurrent, 0.00000012, "120.0 nA"],
    ["negative current", formatCurrent, -0.0025, "-2.500 mA"],
    ["zero current", formatCurrent, 0, "0 A"],
    ["NaN current", formatCurrent, NaN, "—"],
    ["infinite current", formatCurrent, Infinity, "—"],
    ["power in W", formatPower, 1500, "1.500 W"],
    ["power in mW", formatPower, 12.3456, "12.35 mW"],
    ["power just under a watt", formatPower, 999.94, "999.9 mW"],
    ["power in µW", formatPower, 0.5, "500.0 µW"],
    ["zero power", formatPower, 0, "0 mW"],
    ["infinite power", formatPower, -Infinity, "—"],
    ["voltage", formatVoltage, 3.7, "3.700 V"],
    ["NaN voltage", formatVoltage, NaN, "—"],
  ])("%s", (_what, format, value, text) => expect(format(value)).toBe(text));

  it.each([
    [0, "0s"],
    [42.9, "42s"],
    [60, "1:00"],
    [125, "2:05"],
    [-3, "0s"],
  ])("%s seconds read %s", (s, text) => expect(clockText(s)).toBe(text));
});

describe("figures of the shown window", () => {
  it.each<[number[], number]>([
    [[5], 5],
    [[1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20], 20],
    [Array.from({ length: 100 }, (_, i) => 100 - i), 96],
    [[3, 1, 2], 3],
  ])("P95 of %j is the sorted value at floor(n × 0.95)", (values, expected) => expect(p95(values)).toBe(expected));

  it("has no P95 or RMS without values", () => {
    expect(p95([])).toBeNaN();
    expect(rms([])).toBeNaN();
  });

  it("takes the root mean square", () => expect(rms([3, 4])).toBeCloseTo(Math.sqrt(12.5), 12));

  it.each<[string, number[], [number, number] | null]>([
    ["pads by 15 % of the span", [10, 20], [8.5, 21.5]],
    ["pads by 5 % of the largest value when the span is small", [100, 101], [94.95, 106.05]],
    ["pads a flat zero line by a millionth", [0, 0], [-0.000001, 0.000001]],
    ["uses the largest magnitude for negative values", [-200, -199], [-210, -189]],
    ["ignores values that are not finite", [NaN, 10, Infinity, 20], [8.5, 21.5]],
    ["has no range without values", [NaN], null],
  ])("the y range %s", (_what, values, range) => {
    const got = yRange(values);
    if (range === null) return expect(got).toBeNull();
    expect(got![0]).toBeCloseTo(range[0], 9);
    expect(got![1]).toBeCloseTo(range[1], 9);
  });
});

describe("zoom", () => {
  it.each<[string, Zoom, number, Zoom]>([
    ["zooming out doubles the window", { windowMs: 30000 }, 2, { windowMs: 60000 }],
    ["zooming in halves it", { windowMs: 30000 }, 0.5, { windowMs: 15000 }],
    ["the window grows to 300000 ms at most", { windowMs: 200000 }, 2, { windowMs: 300000 }],
    ["and shrinks to 2000 ms at least", { windowMs: 3000 }, 0.5, { windowMs: 2000 }],
    ["a range scales about its centre", { startMs: 1000, endMs: 3000 }, 2, { startMs: 0, endMs: 4000 }],
    ["keeping a half-width of 50 ms at least", { startMs: 1000, endMs: 1080 }, 0.5, { startMs: 990, endMs: 1090 }],
  ])("%s", (_what, zoom, factor, expected) => expect(zoomBy(zoom, factor)).toEqual(expected));

  it("takes a drag selection in either direction and widens a narrow one", () => {
    expect(selectRange(5000, 2000)).toEqual({ startMs: 2000, endMs: 5000 });
    expect(selectRange(1000, 1010)).toEqual({ startMs: 955, endMs: 1055 });
  });

  it("shows the last window up to the newest point, or the selected range", () => {
    const points = [0, 10000, 20000, 40000, 50000].map((tMs) => ({ tMs, pMinMw: 1, pMaxMw: 1, pMeanMw: 1, vMeanV: 1, iMeanA: 1 }));
    expect(visiblePoints(points, { windowMs: 30000 }).map((p) => p.tMs)).toEqual([20000, 40000, 50000]);
    expect(visiblePoints(points, { startMs: 5000, endMs: 20000 }).map((p) => p.tMs)).toEqual([10000, 20000]);
    expect(visiblePoints([], { windowMs: 30000 })).toEqual([]);
  });
});

const stats = (s: Partial<StreamStats>): StreamStats => ({
  avgPowerMw: 10,
  minPowerMw: 1,
  maxPowerMw: 30,
  stddevPowerMw: 2,
  avgVoltageV: 5,
  avgCurrentA: 0.002,
  chargeMah: 1,
  energyMwh: 2,
  sampleCount: 100,
  durationMs: 1000,
  ...s,
});

describe("device power", () => {
  it("is USB less battery", () => {
    expect(devicePower(stats({ avgPowerMw: 50, avgCurrentA: 0.01, energyMwh: 5 }), stats({ avgPowerMw: 20, avgCurrentA: 0.004, energyMwh: 2 }))).toEqual({
      powerMw: 30,
      currentA: 0.006,
      energyMwh: 3,
      usbMw: 50,
      batteryMw: 20,
    });
  });

  it.each<[string, StreamStats | null, StreamStats | null]>([
    ["only the battery rail", null, stats({})],
    ["a rail without samples", stats({ sampleCount: 0 }), stats({})],
    ["a power that is not finite", stats({}), stats({ avgPowerMw: NaN })],
    ["an energy that is not finite", stats({ energyMwh: Infinity }), stats({})],
    ["a current that is not finite", stats({}), stats({ avgCurrentA: NaN })],
  ])("is not shown with %s", (_what, usb, battery) => expect(devicePower(usb, battery)).toBeNull());
});

const off: Condition = presets.korrin[0].condition;

// What a Korrin is sent: the key LEDs' value, then both drums' value.
const korrinCalls = (keys: number, drums: number) => [
  { method: "device.led.setAll", params: { device_id: "d1", h: 0, s: 0, v: keys } },
  ...["timer", "tallyglass"].map((drum) => ({ method: "device.drumLed.setAll", params: { device_id: "d1", drum, h: 0, s: 0, v: drums } })),
];

describe("conditions on the device", () => {
  it.each<[string, DutDevice["family"], Partial<Condition>, { method: string; params: Record<string, unknown> }[]]>([
    ["Korrin with key LEDs at half brightness and drums on", "korrin", { backlightPercent: 50, keyLedsOn: true, drumLedsOn: true }, korrinCalls(128, 200)],
    ["Korrin with brightness but the key LEDs off", "korrin", { backlightPercent: 100, keyLedsOn: false }, korrinCalls(0, 0)],
    ["Korrin with a brightness past 100 clamped to 255", "korrin", { backlightPercent: 140, keyLedsOn: true }, korrinCalls(255, 0)],
    [
      "Ostrel with the backlight on",
      "ostrel",
      { backlightPercent: 70 },
      [{ method: "device.settings.set", params: { device_id: "d1", settings: { backlight_enabled: true, backlight_brightness: 70 } } }],
    ],
    [
      "Ostrel with the backlight off",
      "ostrel",
      { backlightPercent: 0 },
      [{ method: "device.settings.set", params: { device_id: "d1", settings: { backlight_enabled: false, backlight_brightness: 0 } } }],
    ],
    ["another family, recorded only", "wendal", { backlightPercent: 100, keyLedsOn: true }, []],
  ])("%s", (_what, family, c, calls) => {
    const f = family === "korrin" ? "korrin" : family === "ostrel" ? "ostrel" : "other";
    expect(conditionCalls(f, "d1", { ...off, ...c })).toEqual(calls);
  });

  it("has the presets of each family", () => {
    expect(presets.korrin.map((p) => p.name)).toEqual(["All off", "Backlight 100%", "LEDs on (keys + drums)", "Connected · backlight 100%", "Sleep"]);
    expect(presets.ostrel.map((p) => p.name)).toEqual(["All off", "Backlight 100%", "WiFi syncing", "Connected · backlight 100%", "Deep sleep"]);
    expect(presets.other.map((p) => p.name)).toEqual(["All off"]);
    expect(presets.korrin[4].condition.power).toBe("sleep");
    expect(presets.ostrel[3].condition).toMatchObject({ backlightPercent: 100, radio: "connected", wifi: "connected", power: "awake" });
  });

  it.each<[Partial<Condition> | null, string]>([
    [{ ...off, backlightPercent: 100, keyLedsOn: true, drumLedsOn: true, radio: "connected" }, "bl 100% · keyLED · drumLED · radio connected · awake"],
    [{ ...off, power: "sleep" }, "sleep"],
    [{}, "—"],
    [null, "—"],
  ])("the condition %j reads %s", (c, text) => expect(conditionText(c)).toBe(text));

  it.each<[Capture["workload"], string]>([
    [{ kind: "idle", wpm: null, durationS: 30, text: null }, "idle · 30s"],
    [{ kind: "manual-typing", wpm: null, durationS: 120, text: null }, "typing · 120s"],
    [{ kind: "fixture-typing", wpm: 60, durationS: 90, text: "x" }, "typing (fixture) · 60 wpm · 90s"],
  ])("the activity %j reads %s", (w, text) => expect(activityText(w)).toBe(text));
});

describe("the driver's errors", () => {
  const inUse = "The Joulescope is in use by another app. Quit the Joulescope desktop app, then Start monitor again.";
  it.each([
    ["power.monitor.start: jsdrv open failed (rc=3)", inUse],
    ["power.monitor.start: backend: jsdrv open failed: return code -3", inUse],
    ["jsdrv open: rc 17", inUse],
    ["jsdrv open error -17", inUse],
    ["jsdrv open failed (rc=16)", "The Joulescope is disconnected. Reconnect it and select Refresh."],
    ["jsdrv open failed (rc=5)", "Couldn’t open the Joulescope. Quit the Joulescope desktop app or reconnect the device, then try again."],
    ["jsdrv open failed", "Couldn’t open the Joulescope. Quit the Joulescope desktop app or reconnect the device, then try again."],
    ["power.monitor.start: jsdrv stream_start failed (rc=2)", "Couldn’t start streaming from the Joulescope. Reconnect it and try again."],
    ["jsdrv initialize failed", "The Joulescope driver couldn’t start. Reconnect the device and retry."],
    ["power.capture.start: no instrument available", "No Joulescope connected. Connect one and select Refresh."],
    ["power.session.get: backend: session not found", "session not found"],
    ["something else: entirely", "something else: entirely"],
  ])("%s", (message, text) => expect(powerErrorText(message)).toBe(text));
});

describe("instruments and the device under test", () => {
  it.each([
    [{ model: "js-220", serial: "/dev/joulescope/js220/004512" }, "Joulescope JS220 · 004512"],
    [{ model: "JS110", serial: "000415" }, "Joulescope JS110 · 000415"],
    [{ model: "js-2-20", serial: "u/js220/000777/" }, "Joulescope JS220 · 000777"],
  ])("%j reads %s", (i, text) => expect(instrumentLabel(i)).toBe(text));

  const korrin: DutDevice = { device_id: "korrin:1", family: "korrin", display_name: "Desk Korrin", serial: "K-100", firmware_version: "4.2.0", transports: [{ kind: "usb" }, { kind: "ble" }] };
  const ostrel: DutDevice = { device_id: "ostrel:1", family: "ostrel", display_name: "Ostrel", serial: null, transports: [{ kind: "parcelon" }] };
  const other: DutDevice = { device_id: "wendal:1", family: "wendal", display_name: "Wendal 2", serial: "W-9", transports: [{ kind: "usb" }] };

  it.each<[DutDevice, string, string]>([
    [korrin, "Korrin · firmware 4.2.0 · K-100 · USB, BLE", "Korrin · K-100 (USB, BLE)"],
    [ostrel, "Ostrel · firmware unknown · no serial · Cloud", "Ostrel · no serial (Cloud)"],
    [other, "Wendal 2 · firmware unknown · W-9 · USB", "Wendal 2 · W-9 (USB)"],
  ])("%j", (d, line, option) => {
    expect(deviceLine(d)).toBe(line);
    expect(deviceOption(d)).toBe(option);
  });

  it.each<[string, DutDevice[], string | null, string | null]>([
    ["keeps the chosen device while listed", [korrin, other], "wendal:1", "wendal:1"],
    ["else takes the first Korrin", [other, korrin], "gone", "korrin:1"],
    ["else the first with a serial", [ostrel, other], null, "wendal:1"],
    ["else the first", [ostrel], null, "ostrel:1"],
    ["none without devices", [], null, null],
  ])("the selection %s", (_what, list, chosen, picked) => expect(pickDut(list, chosen)?.device_id ?? null).toBe(picked));
});

describe("the JSON export", () => {
  const capture: Capture = {
    captureId: "abcdef1234567890",
    sessionId: "s1",
    label: "Idle 30s / bench #2",
    dutSerial: "K-100",
    startedAt: 1700000000000,
    endedAt: 1700000030000,
    durationMs: 30000,
    conditions: { ...off, batteryMv: 3850 },
    workload: { kind: "idle", wpm: null, durationS: 30, text: null },
    channels: [
      {
        serial: "js220-1",
        role: "battery-rail",
        jlsRef: "a.jls",
        stats: stats({ avgPowerMw: 12, minPowerMw: 2, maxPowerMw: 40, stddevPowerMw: 3, chargeMah: 2, energyMwh: 5, durationMs: 30000 }),
        envelope: [{ tMs: 1500, pMinMw: 1, pMaxMw: 3, pMeanMw: 2, vMeanV: 3.8, iMeanA: 0.0005 }],
      },
    ],
    batteryLife: { usableMwh: 1000, avgPowerMw: 12, lifeHours: 2 },
    schemaVersion: 1,
  };

  it("writes a capture in SI units", () => {
    const out = exportCapture(capture);
    expect(Object.keys(out).slice(0, 3)).toEqual(["units", "schemaVersion", "captureId"]);
    expect(out.units).toBe("SI base units — power W, current A, voltage V, charge C, energy J, time s");
    expect(out.durationS).toBe(30);
    expect(out.stoppedEarly).toBe(false);
    expect(out.conditions).not.toHaveProperty("batteryMv");
    expect(out.conditions!.batteryV).toBeCloseTo(3.85, 12);
    const ch = out.channels[0];
    expect(ch.stats).toMatchObject({ avgPowerW: 0.012, minPowerW: 0.002, maxPowerW: 0.04, stddevPowerW: 0.003, sampleCount: 100, durationS: 30 });
    expect(ch.stats!.chargeC).toBeCloseTo(7.2, 12);
    expect(ch.stats!.energyJ).toBeCloseTo(18, 12);
    expect(ch.envelope).toEqual([{ tS: 1.5, pMinW: 0.001, pMaxW: 0.003, pMeanW: 0.002, vMeanV: 3.8, iMeanA: 0.0005 }]);
    expect(out.batteryLife!.usableJ).toBeCloseTo(3600, 9);
    expect(out.batteryLife!.avgPowerW).toBeCloseTo(0.012, 12);
    expect(out.batteryLife!.lifeS).toBe(7200);
  });

  it("writes a session with its capacity in coulombs", () => {
    const session: Session = {
      sessionId: "s1",
      name: "",
      dutSerial: "K-100",
      createdAt: 1,
      batteryInputs: { capacityMah: 500, nominalV: 3.7, deratingFraction: 0.9 },
      captures: [capture],
      schemaVersion: 2,
    };
    const out = exportSession(session);
    expect(out.batteryInputs).toEqual({ capacityC: 1800, nominalV: 3.7, deratingFraction: 0.9 });
    expect(out.captures[0].captureId).toBe(capture.captureId);
    expect(exportSession({ ...session, batteryInputs: null }).batteryInputs).toBeNull();
  });

  it.each([
    [{ ...capture }, "Idle-30s-bench-2-abcdef12.json"],
    [{ ...capture, label: "  ~~ " }, "capture-abcdef12.json"],
  ])("names a capture file %#", (c, name) => expect(captureFileName(c)).toBe(name));

  it.each([
    ["Bench — Monday", "Bench-Monday.json"],
    ["", "session.json"],
  ])("names the session %j's file %s", (name, file) => expect(sessionFileName({ name } as Session)).toBe(file));
});
