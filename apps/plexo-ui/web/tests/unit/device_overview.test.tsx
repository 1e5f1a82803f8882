// @vitest-environment jsdom
import { act, type ReactNode } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { FrameDevice } from "../../src/frame/frame_services";
import { OverviewPage } from "../../src/pages/device/OverviewPage";
import { BACKLIGHT_FAILED, BACKLIGHT_SEND_DELAY_MS } from "../../src/pages/device/overview_parts";
import {
  auxLit,
  connectionsSummary,
  firmwareSummary,
  idleConfig,
  IDLE_MESSAGE,
  keymapSummary,
  levelValue,
  matchCount,
  MATCH_MESSAGE,
  MINUTES_MESSAGE,
  statusLine,
  swatchMatches,
  tallyFontPx,
  timerClock,
  timerConfigure,
  timerFontPx,
  timerModeText,
  valueLevel,
} from "../../src/pages/device/overview";
import { buttonNamed, byTestId, click, FakeFrame, isOff, korrin, mountRoot, offReason, settle, type Mounted } from "./device_fakes";
import { errorCodes, RpcError } from "../../src/lib/daemon/errors";
import { TALLY_ABSENT } from "../../src/pages/device/overview_drums";

describe("overview texts", () => {
  it.each([
    [3599, "59:59"],
    [3600, "1:00:00"],
    [0, "0:00"],
    [65, "1:05"],
    [36005, "10:00:05"],
    [null, "--:--"],
  ])("timer of %s seconds reads %s", (seconds, text) => {
    expect(timerClock(seconds)).toBe(text);
  });

  it("sizes the timer and the count by their length", () => {
    expect([timerFontPx("59:59"), timerFontPx("10:00"), timerFontPx("100:00"), timerFontPx("1:00:00")]).toEqual([46, 46, 38, 32]);
    expect([tallyFontPx("12,345"), tallyFontPx("123,456"), tallyFontPx("1,234,567"), tallyFontPx("12,345,678")]).toEqual([46, 38, 30, 30]);
  });

  it.each([
    [{ running: true, mode: "pomodoro-work", counts_down: true }, "Interval · Work"],
    [{ running: false, mode: "pomodoro-break", counts_down: true }, "Interval · Break · paused"],
    [{ running: true, mode: "count-up", counts_down: false }, "Counting up"],
    [{ running: false, mode: "count-down", counts_down: true }, "Counting down · paused"],
    [null, "—"],
  ])("timer mode %j reads %s", (timer, text) => {
    expect(timerModeText(timer)).toBe(text);
  });

  const usb = korrin("korrin:K-1");
  it.each<[string, FrameDevice | null, boolean, { name?: string; bundle_id?: string } | null, string, boolean]>([
    ["no device", null, false, { name: "Writer" }, "Not connected — plug in over USB or pair over Bluetooth", false],
    ["updating first", { ...usb, motor_busy: true }, true, null, "Updating — keep Korrin connected", true],
    ["motor busy", { ...usb, motor_busy: true }, false, null, "Working — moving the drum", true],
    ["unreachable", { ...usb, reachability: "unreachable" }, false, null, "Not responding — check the connection", false],
    ["usb with an app", usb, false, { name: "Writer" }, "Active on USB · Writing in Writer", false],
    ["ble slot", { ...usb, transport: "ble", ble_slot: 1 }, false, { name: "unknown" }, "Active on BLE slot 2", false],
    ["bluetooth", { ...usb, transport: "ble", ble_slot: null }, false, { name: "" }, "Active on Bluetooth", false],
    ["itself", usb, false, { name: "Scrivanta Plexo" }, "Active on USB", false],
  ])("status line: %s", (_name, device, updating, app, text, pulse) => {
    expect(statusLine(device, updating, app)).toEqual({ text, pulse });
  });

  it("maps brightness levels and values both ways", () => {
    expect([1, 2, 3, 4, 5].map(levelValue)).toEqual([10, 25, 40, 55, 70]);
    expect([0, 10, 17, 18, 40, 100].map(valueLevel)).toEqual([1, 1, 1, 2, 3, 5]);
  });

  it.each([
    ["White", { h: 200, s: 3, v: 25 }, true],
    ["White", { h: 0, s: 5, v: 25 }, false],
    ["Amber", { h: 40, s: 86, v: 25 }, true],
    ["Amber", { h: 42, s: 88, v: 25 }, false],
    ["Red", { h: 358, s: 100, v: 25 }, true],
    ["Red", { h: 0, s: 2, v: 25 }, false],
  ])("swatch %s against %j: %s", (name, color, marked) => {
    const swatches: Record<string, { h: number; s: number }> = { White: { h: 0, s: 0 }, Amber: { h: 38, s: 88 }, Red: { h: 0, s: 100 } };
    expect(swatchMatches({ name, ...swatches[name] }, color)).toBe(marked);
  });

  it.each([
    ["interval", { work: "25", break: "5", countdown: "" }, { mode: "pomodoro-work", work_minutes: 25, break_minutes: 5, countdown_minutes: 0 }],
    ["count-down", { work: "", break: "", countdown: "999" }, { mode: "count-down", work_minutes: 0, break_minutes: 0, countdown_minutes: 999 }],
    ["count-up", { work: "", break: "", countdown: "" }, { mode: "count-up", work_minutes: 0, break_minutes: 0, countdown_minutes: 0 }],
    ["interval", { work: "0", break: "5", countdown: "" }, MINUTES_MESSAGE],
    ["interval", { work: "25", break: "", countdown: "" }, MINUTES_MESSAGE],
    ["count-down", { work: "", break: "", countdown: "1000" }, MINUTES_MESSAGE],
    ["count-down", { work: "", break: "", countdown: "2.5" }, MINUTES_MESSAGE],
    ["count-up", { work: "abc", break: "", countdown: "" }, MINUTES_MESSAGE],
  ] as const)("timer editor %s with %j", (mode, fields, result) => {
    expect(timerConfigure(mode, fields)).toEqual(result);
  });

  it.each([
    ["0", "0", { dim_secs: 0, sleep_secs: 0 }],
    ["60", "65535", { dim_secs: 60, sleep_secs: 65535 }],
    ["-1", "600", IDLE_MESSAGE],
    ["1.5", "600", IDLE_MESSAGE],
    ["60", "65536", IDLE_MESSAGE],
    ["", "600", IDLE_MESSAGE],
  ])("idle fields %s and %s", (dim, sleep, result) => {
    expect(idleConfig(dim, sleep)).toEqual(result);
  });

  it("checks the matched count", () => {
    expect([matchCount("0"), matchCount("99999999"), matchCount("100000000"), matchCount("-3"), matchCount("1e3")]).toEqual([0, 99999999, MATCH_MESSAGE, MATCH_MESSAGE, MATCH_MESSAGE]);
  });

  it("summarises the manage cards", () => {
    expect(keymapSummary({ layers: [{ name: "Base", bindings: [{}, {}, {}] }] })).toBe("Base layer · 3 keys");
    expect(keymapSummary(null)).toBe("Configure keys");
    expect(connectionsSummary(null, null)).toBe("USB + 3 BLE slots");
    expect(connectionsSummary(usb, null)).toBe("1 of 4 active");
    expect(connectionsSummary(usb, [{ state: "connected" }, { state: "connected" }, { state: "empty" }, { state: "bonded" }])).toBe("2 of 4 active");
    expect(firmwareSummary(null)).toBe("Check for updates");
    expect(firmwareSummary({ ...usb, firmware_version: "1.4.0" })).toBe("primary v1.4.0");
    expect(firmwareSummary({ ...usb, firmware_version: "1.4.0", motor_firmware_version: "0.9.1" })).toBe("primary v1.4.0 · motor v0.9.1");
  });

  it("lights the control of each aux event", () => {
    expect(["timer-toggle", "timer-reset", "tallyglass-toggle", "joystick-click", "joystick-tilt", "joystick-rotate", "power-button", "special"].map((kind) => auxLit({ kind }))).toEqual([
      "timer-start-stop",
      "timer-reset",
      "tallyglass-start-stop",
      "knob",
      "knob",
      "knob",
      null,
      null,
    ]);
  });
});

let m: Mounted;
beforeEach(() => (m = mountRoot()));
afterEach(() => {
  m.unmount();
  vi.useRealTimers();
  localStorage.clear();
});

const render = (frame: FakeFrame, node: ReactNode = <OverviewPage />) => m.renderInFrame(frame, node);

const ID = "korrin:K-1";
const timerState = (extra: Record<string, unknown> = {}) => ({
  mode: "count-down",
  running: false,
  total_seconds: 3599,
  counts_down: true,
  target_minutes: 60,
  work_minutes: 25,
  break_minutes: 5,
  countdown_minutes: 60,
  ...extra,
});
const palette = {
  pomodoro_work: { h: 648, s: 226, v: 209 },
  pomodoro_break: { h: 39, s: 195, v: 255 },
  countdown: { h: 165, s: 223, v: 255 },
  countup: { h: 894, s: 225, v: 255 },
  tallyglass: { h: 169, s: 41, v: 255 },
};

function keyboardFrame(device: Record<string, unknown> = {}, tally: unknown = { device_id: ID, word_count: 1234, target: 0, running: true }) {
  const frame = new FakeFrame({ devices: [korrin(ID, { serial: "K-1", firmware_version: "1.4.0", ...device })], activeDeviceId: ID });
  frame.handlers["device.timer"] = () => ({ state: timerState() });
  frame.handlers["device.drumColors.get"] = () => palette;
  frame.handlers["tallyglass.get"] = () => ({ snapshot: tally });
  frame.handlers["documents.activeDocument.get"] = () => ({ focused_app: { name: "Writer" } });
  frame.handlers["keymap.get"] = () => ({ keymap: { layers: [{ name: "Base", bindings: [{}, {}] }] } });
  frame.handlers["device.slots.list"] = () => ({ slots: [{ state: "connected" }, { state: "empty" }, { state: "empty" }, { state: "empty" }] });
  frame.handlers["device.powerConfig.get"] = () => ({ config: { dim_secs: 60, sleep_secs: 600 } });
  frame.handlers["device.led.setAll"] = () => ({ success: true });
  return frame;
}

const text = (id: string) => byTestId(m.host, id).textContent ?? "";
const input = (label: string) => {
  const found = Array.from(m.host.querySelectorAll("label"))
    .find((l) => l.textContent?.startsWith(label))
    ?.querySelector("input");
  if (!found) throw new Error(`no field ${label}`);
  return found;
};
function type(el: HTMLInputElement, value: string) {
  act(() => {
    const setter = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")!.set!;
    setter.call(el, value);
    el.dispatchEvent(new Event("input", { bubbles: true }));
  });
}

describe("the overview page", () => {
  it("shows the keyboard, both drums and the manage cards", async () => {
    const frame = keyboardFrame();
    render(frame);
    await settle();
    expect(text("overview-subtitle")).toBe("K-1 · Firmware v1.4.0");
    expect(text("overview-status")).toBe("Active on USB · Writing in Writer");
    expect(text("timer-clock")).toBe("59:59");
    expect(text("timer-mode")).toBe("Counting down · paused");
    expect(text("timer-card")).toContain("remaining");
    expect(text("timer-card")).toContain("of 60 min");
    expect(text("tally-state")).toBe("On");
    // The count shown is Plexo's own, matched to the wheels: words the keyboard counts add to it.
    expect(text("tally-count")).toBe("0");
    frame.push("tallyglass.subscribe", { kind: "snapshot", snapshot: { device_id: ID, word_count: 1240, target: 500, running: true } });
    await settle();
    expect(text("tally-count")).toBe("6");
    expect(text("tally-card")).toContain("/ 500 words");
    expect(text("manage-keymap")).toContain("Base layer · 2 keys");
    expect(text("manage-connections")).toContain("1 of 4 active");
    expect(text("manage-firmware")).toContain("primary v1.4.0");
  });

  // A keyboard that answers it has no timer is shown as one without a timer; a read that fails
  // otherwise, or finds no state yet, still waits for the timer's state.
  it.each<[string, () => unknown, string]>([
    [
      "no timer on the keyboard",
      () => {
        throw new RpcError("device.timer for korrin:K-1: this device has no Korrin family surface", errorCodes.DEVICE_UNSUPPORTED, null, "t");
      },
      "This keyboard has no timer.",
    ],
    [
      "a failed read",
      () => {
        throw new RpcError("device.timer for korrin:K-1: timed out", -32603, null, "t");
      },
      "Waiting for the timer’s state from the Korrin.",
    ],
    ["no state yet", () => ({ state: null }), "Waiting for the timer’s state from the Korrin."],
  ])("with %s, the timer's actions say why they are off", async (_name, answer, reason) => {
    const frame = keyboardFrame();
    frame.handlers["device.timer"] = answer;
    render(frame);
    await settle();
    const card = byTestId(m.host, "timer-card");
    expect([offReason(buttonNamed(card, "Start")), offReason(buttonNamed(card, "Reset"))]).toEqual([reason, reason]);
    expect(text("timer-mode")).toBe("—");
  });

  it("starts, stops and resets the timer, adopting each answer and naming each failure", async () => {
    const frame = keyboardFrame();
    // The keyboard keeps what it answered: the page's own polls read the same timer.
    let state = timerState();
    frame.handlers["device.timer"] = () => ({ state });
    frame.handlers["timer.start"] = () => ({ ok: true, device_id: ID, timer: (state = timerState({ running: true, total_seconds: 3600 })) });
    render(frame);
    await settle();
    click(buttonNamed(byTestId(m.host, "timer-card"), "Start"));
    await settle();
    expect(text("timer-mode")).toBe("Counting down");
    expect(text("timer-clock")).toBe("1:00:00");
    frame.handlers["timer.pause"] = () => {
      throw new Error("device went away");
    };
    click(buttonNamed(byTestId(m.host, "timer-card"), "Stop"));
    await settle();
    expect(text("timer-card")).toContain("Couldn’t pause the timer");
    expect(frame.callsOf("timer.pause")).toEqual([{ device_id: ID }]);
  });

  it("saves the timer mode only with whole minutes", async () => {
    const frame = keyboardFrame();
    let state = timerState();
    frame.handlers["device.timer"] = () => ({ state });
    frame.handlers["timer.configure"] = (p) => ({
      ok: true,
      device_id: ID,
      timer: (state = timerState({ mode: p.mode, work_minutes: p.work_minutes, break_minutes: p.break_minutes })),
    });
    render(frame);
    await settle();
    click(buttonNamed(m.host, "Mode"));
    click(buttonNamed(m.host, "Interval"));
    type(input("Work (min)"), "0");
    type(input("Break (min)"), "5");
    click(buttonNamed(byTestId(m.host, "timer-mode-editor"), "Save"));
    await settle();
    expect(text("timer-save-note")).toBe(MINUTES_MESSAGE);
    expect(frame.callsOf("timer.configure")).toEqual([]);
    type(input("Work (min)"), "50");
    click(buttonNamed(byTestId(m.host, "timer-mode-editor"), "Save"));
    await settle();
    expect(frame.callsOf("timer.configure")).toEqual([{ device_id: ID, mode: "pomodoro-work", work_minutes: 50, break_minutes: 5, countdown_minutes: 60 }]);
    expect(text("timer-save-note")).toBe("Saved to the device.");
    expect(text("timer-mode")).toBe("Interval · Work · paused");
  });

  // An answer that does not fit is a failed action: the card's failure text, the raw answer in
  // the log, and nothing of the answer adopted.
  it.each<[string, string, "timer-card" | "tally-card", string, unknown]>([
    ["timer.start", "Start", "timer-card", "Couldn’t start the timer", { ok: true, device_id: ID, timer: { running: "yes", total_seconds: 60 } }],
    ["timer.start", "Start", "timer-card", "Couldn’t start the timer", { ok: true, device_id: ID }],
    ["timer.reset", "Reset", "timer-card", "Couldn’t reset the timer", null],
    ["tallyglass.setEnabled", "Stop", "tally-card", "Couldn’t toggle the tallyglass", { ok: true, device_id: ID, word_count: "7", running: false }],
  ])("%s answered %j shows its failure text and adopts nothing", async (method, button, card, failure, answer) => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => undefined);
    const frame = keyboardFrame();
    frame.handlers[method] = () => answer;
    render(frame);
    await settle();
    const before = [text("timer-clock"), text("timer-mode"), text("tally-count"), text("tally-state")];
    click(buttonNamed(byTestId(m.host, card), button));
    await settle();
    expect(text(card)).toContain(failure);
    expect([text("timer-clock"), text("timer-mode"), text("tally-count"), text("tally-state")]).toEqual(before);
    expect(warn.mock.calls.some(([line, raw]) => String(line).includes(`${method} answered in an unexpected shape`) && raw === answer)).toBe(true);
    warn.mockRestore();
  });

  it("keeps the count a button that is off with its reason without a Tallyglass reading for this keyboard", async () => {
    const frame = keyboardFrame({}, { device_id: "korrin:OTHER", word_count: 5, target: 0, running: true });
    render(frame);
    await settle();
    // Nothing to match the wheels against: the button stays in reach, says why it is off, and its
    // press opens nothing.
    const count = byTestId(m.host, "tally-count");
    expect([count.matches("button"), offReason(count)]).toEqual([true, "The Tallyglass count button is disabled without a Tallyglass snapshot for this device."]);
    click(count);
    expect(m.host.querySelector('[data-testid="tally-match-dialog"]')).toBeNull();
    expect(text("tally-state")).toBe("—");
    // No record of a Tallyglass for this keyboard: Start, Reset and Backlight are off, in reach,
    // with their reason, and a press sends nothing.
    const card = byTestId(m.host, "tally-card");
    expect(["Start", "Reset", "Backlight"].map((name) => [name, offReason(buttonNamed(card, name))])).toEqual(["Start", "Reset", "Backlight"].map((name) => [name, TALLY_ABSENT]));
    click(buttonNamed(card, "Start"));
    await settle();
    expect(frame.callsOf("tallyglass.setEnabled")).toEqual([]);
    // This keyboard's record, once it comes, turns them on; Start asks the keyboard, and its
    // answer is this keyboard's reading.
    frame.push("tallyglass.subscribe", { kind: "snapshot", snapshot: { device_id: ID, word_count: 5, target: 0, running: false } });
    await settle();
    expect(["Start", "Reset", "Backlight"].map((name) => isOff(buttonNamed(card, name)))).toEqual([false, false, false]);
    frame.handlers["tallyglass.setEnabled"] = (p) => ({ ok: true, device_id: ID, word_count: 7, running: p.enabled });
    click(buttonNamed(card, "Start"));
    await settle();
    expect(frame.callsOf("tallyglass.setEnabled")).toEqual([{ device_id: ID, enabled: true }]);
    expect(text("tally-state")).toBe("On");
    expect([byTestId(m.host, "tally-count").matches("button"), isOff(byTestId(m.host, "tally-count"))]).toEqual([true, false]);
  });

  it("matches the count to the wheels and resets it without asking the keyboard", async () => {
    const frame = keyboardFrame();
    render(frame);
    await settle();
    click(byTestId(m.host, "tally-count"));
    type(input("Words shown on the wheels"), "100000000");
    click(buttonNamed(m.host, "Match"));
    expect(text("tally-match-dialog")).toContain(MATCH_MESSAGE);
    type(input("Words shown on the wheels"), "4321");
    click(buttonNamed(m.host, "Match"));
    await settle();
    expect(text("tally-count")).toBe((4321).toLocaleString());
    // The count as the page writes it, grouped, reads back; a stray letter is refused.
    for (const [typed, shown] of [
      ["1,234", (1234).toLocaleString()],
      ["99,999,999", (99999999).toLocaleString()],
      ["12a", null],
      ["1,23", null],
      ["-5", null],
    ] as const) {
      click(byTestId(m.host, "tally-count"));
      type(input("Words shown on the wheels"), typed);
      click(buttonNamed(m.host, "Match"));
      await settle();
      if (shown === null) {
        expect(text("tally-match-dialog")).toContain(MATCH_MESSAGE);
        click(buttonNamed(byTestId(m.host, "tally-match-dialog"), "Cancel"));
        await settle();
      } else expect(text("tally-count")).toBe(shown);
    }
    click(buttonNamed(byTestId(m.host, "tally-card"), "Reset"));
    click(buttonNamed(byTestId(m.host, "tally-reset-dialog"), "Reset"));
    await settle();
    expect(text("tally-count")).toBe("0");
    expect(frame.calls.filter((c) => c.method.startsWith("tallyglass.") && c.method !== "tallyglass.get")).toEqual([]);
  });

  it("refuses idle timeouts that are not whole seconds and saves 0 as never", async () => {
    const frame = keyboardFrame();
    frame.handlers["device.powerConfig.set"] = (p) => ({ config: p.config });
    render(frame);
    await settle();
    for (const bad of ["-5", "2.5", "70000"]) {
      type(input("Dim after (s)"), bad);
      click(buttonNamed(byTestId(m.host, "idle-timeouts"), "Save"));
      await settle();
      expect(text("idle-timeouts")).toContain(IDLE_MESSAGE);
    }
    expect(frame.callsOf("device.powerConfig.set")).toEqual([]);
    type(input("Dim after (s)"), "0");
    click(buttonNamed(byTestId(m.host, "idle-timeouts"), "Save"));
    await settle();
    expect(frame.callsOf("device.powerConfig.set")).toEqual([{ device_id: ID, config: { dim_secs: 0, sleep_secs: 600 } }]);
    expect(text("idle-timeouts")).not.toContain(IDLE_MESSAGE);
  });

  it("names a saved idle timeout whose answer is not a stored config as not saved", async () => {
    vi.spyOn(console, "warn").mockImplementation(() => undefined);
    const frame = keyboardFrame();
    frame.handlers["device.powerConfig.set"] = (p) => ({ config: { ...(p.config as object), sleep_secs: null } });
    render(frame);
    await settle();
    type(input("Dim after (s)"), "30");
    click(buttonNamed(byTestId(m.host, "idle-timeouts"), "Save"));
    await settle();
    expect(text("idle-timeouts")).toContain("Couldn’t save the idle timeouts.");
    expect(frame.callsOf("device.powerConfig.set")).toEqual([{ device_id: ID, config: { dim_secs: 30, sleep_secs: 600 } }]);
    vi.restoreAllMocks();
  });

  it("turns a dark backlight on at level 2, and an older snapshot does not undo an edit", async () => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
    const frame = keyboardFrame({ backlight: { h: 0, s: 0, v: 0 }, backlight_captured_ms: 1000 });
    render(frame);
    await settle();
    const toggle = m.host.querySelector<HTMLInputElement>('input[aria-label="Keyboard backlight"]')!;
    expect(toggle.checked).toBe(false);
    click(toggle);
    await settle();
    expect(frame.callsOf("device.led.setAll")).toEqual([{ device_id: ID, h: 0, s: 0, v: 64 }]);
    click(buttonNamed(m.host, "Level 4"));
    // A snapshot captured before the edit arrives: the page keeps the edit.
    frame.with({ devices: [korrin(ID, { serial: "K-1", backlight: { h: 0, s: 0, v: 0 }, backlight_captured_ms: 1000 })] });
    render(frame);
    await settle();
    act(() => void vi.advanceTimersByTime(BACKLIGHT_SEND_DELAY_MS));
    await settle();
    expect(toggle.checked).toBe(true);
    expect(frame.callsOf("device.led.setAll").at(-1)).toEqual({ device_id: ID, h: 0, s: 0, v: 140 });
    // A failed send puts back what the keyboard last reported.
    frame.handlers["device.led.setAll"] = () => {
      throw new Error("no");
    };
    click(buttonNamed(m.host, "Level 5"));
    act(() => void vi.advanceTimersByTime(BACKLIGHT_SEND_DELAY_MS));
    await settle();
    expect(text("backlight-section")).toContain(BACKLIGHT_FAILED);
    expect(toggle.checked).toBe(false);
  });

  // The editor sits beside its row; cancelling a previewed edit, by its button or by Escape, closes
  // it, leaves the dialog open, and writes the saved colour back once, and only once.
  it.each<[string, (editor: HTMLElement) => void]>([
    ["its Cancel button", (editor) => click(buttonNamed(editor, "Cancel"))],
    ["Escape", (editor) => act(() => void editor.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", bubbles: true })))],
  ])("places the drum colour editor beside its row, and writes the saved colour back once after a previewed edit is cancelled with %s", async (_how, cancel) => {
    const frame = keyboardFrame();
    frame.handlers["device.drumLed.setAll"] = () => ({ success: true });
    frame.handlers["device.drumColors.set"] = () => palette;
    render(frame);
    await settle();
    click(buttonNamed(byTestId(m.host, "timer-card"), "Backlight"));
    await settle();
    const row = byTestId(m.host, "drum-row-count-down");
    click(row);
    const editor = byTestId(m.host, "drum-color-editor");
    expect(editor.getAttribute("role")).toBe("dialog");
    expect(editor.getAttribute("aria-label")).toBe("Drum color");
    expect(row.getAttribute("aria-expanded")).toBe("true");
    // Placed in the window by the anchoring hook, not inside the dialog's flow.
    expect(editor.style.position).toBe("fixed");
    const lights = editor.querySelector<HTMLButtonElement>('[role="switch"]')!;
    expect(lights.getAttribute("aria-checked")).toBe("true");
    click(lights);
    await settle();
    expect(frame.callsOf("device.drumLed.setAll")).toEqual([{ device_id: ID, drum: "timer", h: 165, s: 223, v: 0 }]);
    cancel(editor);
    await settle();
    expect(m.host.querySelector('[data-testid="drum-color-editor"]')).toBeNull();
    expect(row.getAttribute("aria-expanded")).toBe("false");
    // The dialog stays, and the previewed colour was written back once.
    expect(m.host.querySelector('[data-testid="timer-backlight-dialog"]')).not.toBeNull();
    const writtenBack = [{ device_id: ID, state: "count-down", color: { h: 165, s: 223, v: 255 } }];
    expect(frame.callsOf("device.drumColors.set")).toEqual(writtenBack);
    click(buttonNamed(byTestId(m.host, "timer-backlight-dialog"), "Done"));
    await settle();
    expect(frame.callsOf("device.drumColors.set")).toEqual(writtenBack);
  });

  it("lights a pressed aux control briefly and held keys from the key-press stream", async () => {
    const frame = keyboardFrame();
    render(frame);
    await settle();
    frame.push("device.keyPresses.subscribe", { row: 1, col: 1, pressed: true });
    const drawing = byTestId(m.host, "overview-drawing");
    expect(drawing.querySelectorAll("[data-held]").length).toBeGreaterThan(0);
    frame.push("device.keyPresses.subscribe", { row: 1, col: 1, pressed: false });
    expect(drawing.querySelectorAll("[data-held]").length).toBe(0);
  });

  it("keeps its streams and a held key through device updates, and asks again on a new connection", async () => {
    const frame = keyboardFrame();
    render(frame);
    await settle();
    frame.push("device.keyPresses.subscribe", { row: 1, col: 1, pressed: true });
    const held = () => byTestId(m.host, "overview-drawing").querySelectorAll("[data-held]").length;
    // A new battery reading gives a new device list and a new frame, not new streams.
    for (const percent of [81, 80]) {
      render(frame.with({ devices: [korrin(ID, { serial: "K-1", firmware_version: "1.4.0", battery: { percent, charging: false } })] }));
      await settle();
    }
    expect(frame.unfollowed).toEqual([]);
    expect([frame.following("device.keyPresses.subscribe"), frame.following("device.auxButton.subscribe")]).toEqual([1, 1]);
    expect(held()).toBeGreaterThan(0);
    // A new connection has lost the old subscriptions and whatever was held meanwhile.
    render(frame.with({ epoch: 2 }));
    await settle();
    expect(frame.unfollowed).toEqual(expect.arrayContaining(["device.keyPresses.subscribe", "device.auxButton.subscribe"]));
    expect([frame.following("device.keyPresses.subscribe"), frame.following("device.auxButton.subscribe")]).toEqual([1, 1]);
    expect(held()).toBe(0);
  });
});
