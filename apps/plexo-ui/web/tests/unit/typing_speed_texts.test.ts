import { describe, expect, it } from "vitest";
import { emptyRate, type Rate } from "../../src/lib/typing/rate";
import { odometerText, sessionAge, speedSubtitle, statsLine, timerText, transportText, versionsLine, widgetStatus, type WidgetStatusInput } from "../../src/lib/typing/typing_speed_texts";

const korrin = { device_id: "k1", display_name: "Desk Korrin", capability_names: ["matrix-subscribe"] };
const rate = (r: Partial<Rate>): Rate => ({ ...emptyRate, ...r });

describe("odometer and timer panel", () => {
  it.each([
    [0, "00,000,000"],
    [1234, "00,001,234"],
    [12_345_678.9, "12,345,678"],
    [123_456_789, "23,456,789"],
    [-5, "00,000,000"],
    [null, undefined],
    [Number.NaN, undefined],
    [Number.POSITIVE_INFINITY, undefined],
  ])("count %s reads %s", (count, shown) => expect(odometerText(count)).toBe(shown));

  it.each([
    [0, "0:00"],
    [59, "0:00"],
    [61, "0:01"],
    [3600 + 5 * 60 + 59, "1:05"],
    [36000, "10:00"],
    [null, undefined],
    [Number.NaN, undefined],
  ])("timer seconds %s read %s", (seconds, shown) => expect(timerText(seconds)).toBe(shown));

  it.each([
    [0, "0:00"],
    [65_000, "1:05"],
    [3_599_999, "59:59"],
    [3_600_000, "1:00:00"],
    [-10, "0:00"],
  ])("a session %s ms old reads %s", (ms, shown) => expect(sessionAge(ms)).toBe(shown));
});

describe("page subtitle", () => {
  const at = 1_000_000;
  it.each([
    ["no device", { device: null, supported: false, rate: emptyRate, counterRunning: null }, "Not connected. The dial follows the Korrin while typing."],
    ["fresh session", { device: korrin, supported: true, rate: emptyRate, counterRunning: null }, "Desk Korrin · nothing typed yet this session"],
    [
      "running session with a counter",
      { device: korrin, supported: true, rate: rate({ sessionStartedAt: at - 65_000 }), counterRunning: true },
      "Desk Korrin · session started 1:05 ago · word counter running",
    ],
    [
      "paused counter",
      { device: { device_id: "k2" }, supported: true, rate: rate({ sessionStartedAt: at - 3_723_000 }), counterRunning: false },
      "Korrin · session started 1:02:03 ago · word counter paused",
    ],
    ["old firmware", { device: korrin, supported: false, rate: emptyRate, counterRunning: null }, "Desk Korrin · this firmware can’t stream key presses, update it to see typing speed"],
  ])("%s", (_, input, shown) => expect(speedSubtitle({ ...input, now: at })).toBe(shown));
});

describe("header and stats", () => {
  it.each([
    [{ transport: "usb" }, "USB"],
    [{ transport: "ble", ble_slot: 0 }, "BLE slot 1"],
    [{ transport: "ble", ble_slot: 2 }, "BLE slot 3"],
    [{ transport: "ble" }, "Bluetooth"],
    [{ transport: "ble", ble_slot: null }, "Bluetooth"],
    [{ transport: "parcelon" }, "Parcelon"],
    [{}, "Parcelon"],
  ])("transport %j reads %s", (d, shown) => expect(transportText({ device_id: "k", ...d })).toBe(shown));

  it.each([
    [{ serial: "KB-1", firmware_version: "2.1.0", motor_firmware_version: "1.4" }, "KB-1 · primary v2.1.0 · motor v1.4"],
    [{ firmware_version: "2.1.0" }, "primary v2.1.0"],
    [{ serial: "", motor_firmware_version: 7 }, ""],
  ])("versions %j read %s", (d, shown) => expect(versionsLine({ device_id: "k", ...d })).toBe(shown));

  it.each([
    ["no device", null, emptyRate, "no device"],
    ["nothing yet", korrin, emptyRate, "now · 0 words this session"],
    ["a long session", korrin, rate({ peakWpm: 88.6, averageWpm: 41.2, sessionWords: 12_345 }), "now · peak 89 · average 41 · 12,345 words this session"],
    ["peak but no average yet", korrin, rate({ peakWpm: 60, sessionWords: 3 }), "now · peak 60 · 3 words this session"],
  ])("%s", (_, device, r, shown) => expect(statsLine(device, r)).toBe(shown));
});

describe("widget status", () => {
  const base: WidgetStatusInput = { connection: "connected", live: true, serviceBuildId: "b1", appBuildId: "b1", device: korrin, supported: true, rate: emptyRate, wpm: 0 };
  it.each<[string, Partial<WidgetStatusInput>, string | null]>([
    ["live and typing", { rate: rate({ typing: true, sessionWords: 2 }) }, "Live"],
    ["idle after words", { rate: rate({ sessionWords: 2 }) }, "Idle"],
    ["nothing typed", {}, null],
    ["no keyboard", { device: null, supported: false }, "No Korrin"],
    ["old firmware", { supported: false }, "Needs newer firmware"],
    ["another build of the service", { serviceBuildId: "b2" }, "Different build"],
    ["a service without a build id", { serviceBuildId: null, rate: rate({ typing: true }) }, "Live"],
    ["stale data", { live: false }, "Reconnecting…"],
    ["incompatible service", { connection: "incompatible-version", live: false }, "Restart Plexo"],
    ["disconnected", { connection: "disconnected", live: false }, "Connecting…"],
    ["before any status", { connection: null, live: false }, "Connecting…"],
  ])("%s", (_, change, shown) => expect(widgetStatus({ ...base, ...change })).toBe(shown));
});
