// @vitest-environment jsdom
import { act } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { FrameDevice } from "../../src/frame/frame_services";
import { tallySyncKey } from "../../src/lib/keymap/drums";
import { useDrumReadouts } from "../../src/lib/keymap/use_drum_readouts";
import { FakeFrame, korrin, mountRoot, settle, type Mounted } from "./device_fakes";
import { appStack } from "./app_stack";

type Readouts = ReturnType<typeof useDrumReadouts>;
let ui: Mounted;
let frame: FakeFrame;
let seen: Readouts;
const now = () => Date.now();
function Probe({ device }: { device: FrameDevice | null }) {
  seen = useDrumReadouts(device, now);
  return null;
}
const render = (device: FrameDevice | null) => ui.render(appStack(<Probe device={device} />, { frame }));

beforeEach(() => {
  vi.useFakeTimers({ toFake: ["setInterval", "clearInterval", "setTimeout", "clearTimeout", "Date"] });
  vi.setSystemTime(1_000_000);
  localStorage.clear();
  ui = mountRoot();
  frame = new FakeFrame();
  frame.handlers["device.drumColors.get"] = () => ({ device_id: "k", tallyglass: { h: 1, s: 2, v: 3 } });
  frame.handlers["tallyglass.get"] = () => ({ snapshot: { device_id: "k", word_count: 120, target: 500, running: true } });
  frame.handlers["device.timer"] = () => ({ state: { running: false, total_seconds: 42, counts_down: false } });
});
afterEach(() => {
  ui.unmount();
  vi.useRealTimers();
});

const tickBy = (ms: number) => act(async () => void (await vi.advanceTimersByTimeAsync(ms)));

describe("drum readouts", () => {
  it.each<[number, number, number]>([
    [5, 5, 125],
    [120, 0, 120],
    [150, 30, 150],
  ])("a device count of 120 then %d adds %d words", async (next, added, shown) => {
    localStorage.setItem(tallySyncKey("k"), JSON.stringify({ base: 100, accumulated: 20 }));
    render(korrin("k"));
    await settle();
    expect(seen.displayedTallyCount).toBe(120);
    frame.push("tallyglass.subscribe", { kind: "snapshot", snapshot: { device_id: "k", word_count: next, target: 500, running: true } });
    await settle();
    expect(JSON.parse(localStorage.getItem(tallySyncKey("k"))!)).toEqual({ base: 100, accumulated: 20 + added });
    expect(seen.displayedTallyCount).toBe(shown);
  });

  it("ignores counts of other keyboards, clears on a cleared event and resets the record on sync", async () => {
    render(korrin("k"));
    await settle();
    frame.push("tallyglass.subscribe", { kind: "snapshot", snapshot: { device_id: "other", word_count: 9, target: 0, running: true } });
    await settle();
    expect(seen.tally?.word_count).toBe(120);
    seen.applyTallySync(7);
    await settle();
    expect(seen.displayedTallyCount).toBe(7);
    expect(JSON.parse(localStorage.getItem(tallySyncKey("k"))!)).toEqual({ base: 7, accumulated: 0 });
    frame.push("tallyglass.subscribe", { kind: "cleared" });
    await settle();
    expect(seen.displayedTallyCount).toBeNull();
    expect(seen.drumPalette).toEqual({ device_id: "k", tallyglass: { h: 1, s: 2, v: 3 } });
  });

  it("polls a timer that does not push every second and clears the state when a read fails", async () => {
    render(korrin("k"));
    await settle();
    expect(seen.timerSeconds).toBe(42);
    expect(frame.callsOf("device.timer")).toHaveLength(1);
    await tickBy(3000);
    expect(frame.callsOf("device.timer")).toHaveLength(4);
    frame.handlers["device.timer"] = () => Promise.reject(new Error("gone"));
    await tickBy(1000);
    await settle();
    expect(seen.timerSeconds).toBeNull();
  });

  // A timer of the wrong shape is no reading: the readouts show none rather than part of it.
  it.each<[string, unknown]>([
    ["flags of the wrong kind", { state: { running: "yes", total_seconds: 42, counts_down: 1 } }],
    ["seconds as text", { state: { running: true, total_seconds: "42", counts_down: false } }],
    ["no state member", { timer: { running: true, total_seconds: 42, counts_down: false } }],
  ])("shows no timer for an answer with %s", async (_, answer) => {
    vi.spyOn(console, "warn").mockImplementation(() => undefined);
    frame.handlers["device.timer"] = () => answer;
    render(korrin("k"));
    await settle();
    expect(frame.callsOf("device.timer")).toHaveLength(1);
    expect(seen.timerSeconds).toBeNull();
    vi.restoreAllMocks();
  });

  it.each<[string, Record<string, unknown>, number]>([
    ["runs a pushed count-down forward", { reachability: "connected" }, 590],
    ["holds it on an unreachable keyboard", { reachability: "unreachable" }, 600],
  ])("%s", async (_, extra, seconds) => {
    frame.handlers["device.timer"] = () => ({ state: { running: true, total_seconds: 900, counts_down: true } });
    const device = { ...korrin("k"), capabilities: ["timer-state"], ...extra, timer_running: true, timer_base_seconds: 600, timer_captured_ms: 1_000_000, timer_mode: "count-down" } as FrameDevice;
    // The device's own snapshot is newer than the read made before it.
    vi.setSystemTime(999_000);
    render(device);
    await settle();
    vi.setSystemTime(1_009_000);
    await tickBy(1000);
    expect(seen.timerSeconds).toBe(seconds);
    await tickBy(13_000);
    expect(frame.callsOf("device.timer")).toHaveLength(1);
    await tickBy(1_000);
    expect(frame.callsOf("device.timer")).toHaveLength(2);
  });

  it("reads nothing without a device", async () => {
    render(null);
    await settle();
    expect([seen.timerSeconds, seen.displayedTallyCount, seen.drumPalette]).toEqual([null, null, null]);
    expect(frame.callsOf("device.timer")).toEqual([]);
  });
});
