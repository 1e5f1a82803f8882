// @vitest-environment jsdom
import { act, type ReactNode } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { editorToDevice } from "../../src/lib/keymap/color_math";
import { keyList } from "../../src/pages/keymap/key_table";
import { CHASE_STEP_MS, KeyboardBacklightTestPage, LED_FAILED, START_COLOR } from "../../src/pages/device/KeyboardBacklightTestPage";
import { buttonNamed, byTestId, click, FakeFrame, korrin, mountRoot, offReason, setFieldHue, settle, type Mounted } from "./device_fakes";

let m: Mounted;
beforeEach(() => (m = mountRoot()));
afterEach(() => {
  m.unmount();
  vi.useRealTimers();
  vi.restoreAllMocks();
});

const render = (frame: FakeFrame, node: ReactNode) => m.renderInFrame(frame, node);

const colour = editorToDevice(START_COLOR);
const OFF = { h: 0, s: 0, v: 0 };
const count = () => byTestId(m.host, "lit-count").textContent;
const heldIds = () => Array.from(byTestId(m.host, "backlight-drawing").querySelectorAll("[data-held]")).map((e) => e.getAttribute("data-held"));
function frameWith(answer: (params: Record<string, unknown>) => unknown = () => ({ success: true })) {
  const frame = new FakeFrame({ devices: [korrin()], activeDeviceId: "korrin:K-1" });
  frame.handlers["device.led.set"] = answer;
  frame.handlers["device.led.setAll"] = answer;
  return frame;
}
const key = (id: string) => byTestId(m.host, `key-${id}`);

describe("the keyboard backlight test", () => {
  it("toggles one key's LED in the picked colour and counts it once accepted", async () => {
    const frame = frameWith();
    render(frame, <KeyboardBacklightTestPage />);
    expect(byTestId(m.host, "backlight-test").querySelector(".pill")!.textContent).toBe("Live");
    click(key("qwe-w"));
    await settle();
    expect(frame.callsOf("device.led.set")).toEqual([{ device_id: "korrin:K-1", row: 2, col: 2, ...colour }]);
    expect(count()).toBe("1 / 88 LEDs on");
    click(key("qwe-w"));
    await settle();
    expect(frame.callsOf("device.led.set")[1]).toEqual({ device_id: "korrin:K-1", row: 2, col: 2, ...OFF });
    expect(count()).toBe("0 / 88 LEDs on");
  });

  it.each<[string, (p: Record<string, unknown>) => unknown]>([
    ["a refused call", () => Promise.reject(new Error("busy"))],
    ["an answer that it did not go through", () => ({ success: false })],
  ])("a key stays dark and the page says so on %s", async (_what, answer) => {
    const logged = vi.spyOn(console, "error").mockImplementation(() => undefined);
    const frame = frameWith(answer);
    render(frame, <KeyboardBacklightTestPage />);
    click(key("qwe-w"));
    await settle();
    expect(count()).toBe("0 / 88 LEDs on");
    expect(m.host.querySelector('[role="alert"]')!.textContent).toBe(LED_FAILED);
    expect(logged.mock.calls[0][0]).toBe("[backlight] LED command failed:");
    frame.handlers["device.led.set"] = () => ({ success: true });
    click(key("qwe-w"));
    await settle();
    expect(m.host.querySelector('[role="alert"]')).toBeNull();
  });

  it("lights all, clears all and inverts", async () => {
    const frame = frameWith();
    render(frame, <KeyboardBacklightTestPage />);
    click(buttonNamed(m.host, "All on"));
    await settle();
    expect(frame.callsOf("device.led.setAll")).toEqual([{ device_id: "korrin:K-1", ...colour }]);
    expect(count()).toBe("88 / 88 LEDs on");
    click(buttonNamed(m.host, "All off"));
    expect(count()).toBe("0 / 88 LEDs on");
    await settle();
    expect(frame.callsOf("device.led.setAll")[1]).toEqual({ device_id: "korrin:K-1", ...OFF });
    click(key("fn-escape"));
    await settle();
    frame.calls.length = 0;
    click(buttonNamed(m.host, "Invert"));
    await settle(30);
    const sent = frame.callsOf("device.led.set");
    expect(sent.length).toBe(88);
    expect(sent.filter((p) => p.v === 0)).toEqual([{ device_id: "korrin:K-1", row: 0, col: 0, ...OFF }]);
    expect(count()).toBe("87 / 88 LEDs on");
    expect(heldIds()).not.toContain("fn-escape");
  });

  it("chases through every key in layout order and stops with only the first lit", async () => {
    vi.useFakeTimers();
    const frame = frameWith();
    render(frame, <KeyboardBacklightTestPage />);
    click(buttonNamed(m.host, "Chase"));
    await settle();
    expect(heldIds()).toEqual([keyList[0].id]);
    for (let step = 1; step < 3; step++) {
      await act(async () => void vi.advanceTimersByTime(CHASE_STEP_MS));
      await settle();
      expect(heldIds()).toEqual([keyList[step].id]);
    }
    expect(buttonNamed(m.host, "Stop chase")).toBeTruthy();
    await act(async () => void vi.advanceTimersByTime(CHASE_STEP_MS * (keyList.length - 2) - 1));
    await settle();
    // 88 × 90 ms less one: the last key is lit and the chase still runs.
    expect(heldIds()).toEqual([keyList[keyList.length - 1].id]);
    expect(buttonNamed(m.host, "Stop chase")).toBeTruthy();
    await act(async () => void vi.advanceTimersByTime(1));
    await settle();
    expect(heldIds()).toEqual([keyList[0].id]);
    expect(buttonNamed(m.host, "Chase")).toBeTruthy();
    const ons = frame.callsOf("device.led.set").filter((p) => p.v !== 0);
    expect(ons.length).toBe(keyList.length + 1);
    expect(ons.slice(0, 3).map((p) => [p.row, p.col])).toEqual([
      [0, 0],
      [0, 1],
      [0, 2],
    ]);
  });

  it.each<[string, boolean, number]>([
    ["after lighting a key", true, 1],
    ["without ever lighting one", false, 0],
  ])("leaving turns the board dark %s", async (_what, light, offs) => {
    const frame = frameWith();
    render(frame, <KeyboardBacklightTestPage />);
    if (light) {
      click(key("qwe-w"));
      await settle();
    }
    m.render(<div />);
    await settle();
    expect(frame.callsOf("device.led.setAll")).toEqual(Array(offs).fill({ device_id: "korrin:K-1", ...OFF }));
  });

  it("sends one round of commands for colour changes within the settling time", async () => {
    vi.useFakeTimers();
    const frame = frameWith();
    render(frame, <KeyboardBacklightTestPage />);
    click(key("qwe-w"));
    click(key("qwe-e"));
    await settle();
    frame.calls.length = 0;
    setFieldHue(m.host, 100);
    await act(async () => void vi.advanceTimersByTime(60));
    setFieldHue(m.host, 200);
    await act(async () => void vi.advanceTimersByTime(119));
    expect(frame.callsOf("device.led.set")).toEqual([]);
    await act(async () => void vi.advanceTimersByTime(1));
    await settle();
    const sent = frame.callsOf("device.led.set");
    expect(sent.length).toBe(2);
    expect(sent.every((p) => p.h === editorToDevice({ ...START_COLOR, h: 200 }).h)).toBe(true);
  });

  it.each<[string, unknown, string]>([
    ["accepted", { success: true }, "88 / 88 LEDs on"],
    ["refused", { success: false }, "0 / 88 LEDs on"],
  ])("a colour change on a fully lit board is one whole-board command, %s", async (_what, answer, after) => {
    vi.spyOn(console, "error").mockImplementation(() => undefined);
    vi.useFakeTimers();
    const frame = frameWith();
    render(frame, <KeyboardBacklightTestPage />);
    click(buttonNamed(m.host, "All on"));
    await settle();
    frame.calls.length = 0;
    frame.handlers["device.led.setAll"] = () => answer;
    setFieldHue(m.host, 50);
    await act(async () => void vi.advanceTimersByTime(120));
    await settle();
    expect(frame.callsOf("device.led.set")).toEqual([]);
    expect(frame.callsOf("device.led.setAll")).toEqual([{ device_id: "korrin:K-1", ...editorToDevice({ ...START_COLOR, h: 50 }) }]);
    expect(count()).toBe(after);
  });

  it("previews without a keyboard", () => {
    render(new FakeFrame(), <KeyboardBacklightTestPage />);
    expect(byTestId(m.host, "backlight-test").querySelector(".pill")!.textContent).toBe("Preview");
    expect(m.host.textContent).toContain("Connect your Korrin over USB to light the real board.");
    expect(["All on", "All off", "Invert", "Chase"].map((name) => offReason(buttonNamed(m.host, name)))).toEqual(Array(4).fill("Connect a Korrin over USB first."));
  });
});
