// @vitest-environment jsdom
import { act, type ReactNode } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { TallyglassTestPage, TimerTestPage } from "../../src/pages/device/DrumTestPage";
import {
  BACKLIGHT_REFUSED,
  CALIBRATION_CHECK_MS,
  DRUM_TESTS,
  REHOME_REFUSED,
  backlightPill,
  calibrationOver,
  drumButton,
  encoderText,
  jogStatus,
  previewOpacity,
  sensorTiles,
  tickTile,
  timeTileText,
  type JogState,
} from "../../src/pages/device/drum_test";
import { buttonNamed, byTestId, click, FakeFrame, held, isOff, korrin, mountRoot, offReason, setFieldHue, settle, type Mounted } from "./device_fakes";

describe("drum test readings", () => {
  it.each<[unknown, string]>([
    [0, "00:00"],
    [59, "00:59"],
    [1500, "25:00"],
    [5999, "99:59"],
    [6000, "99:59"],
    [-5, "00:00"],
    [61.9, "01:01"],
    [null, "—"],
    ["90", "—"],
  ])("the time tile shows %s seconds as %s", (seconds, text) => expect(timeTileText(seconds)).toBe(text));

  it.each<[unknown, ReturnType<typeof tickTile>]>([
    [false, { value: "Advancing" }],
    [true, { value: "Settled", tone: "ok" }],
    [undefined, { value: "—" }],
  ])("the tick tile for adopted %s", (adopted, tile) => expect(tickTile(adopted)).toEqual(tile));

  it.each<[unknown, string]>([
    [0, "sector 0 · 0°"],
    [7, "sector 7 · 252°"],
    [null, "—"],
  ])("the encoder tile for sector %s", (sector, text) => expect(encoderText(sector)).toBe(text));

  it("the Tallyglass drum shows a dash in all three tiles whatever it is given", () => {
    expect(sensorTiles(DRUM_TESTS.tallyglass, { timer_displaying: 90, timer_adopted: true }, 3)).toEqual([
      { label: "Count", value: "—" },
      { label: "Tick · PB13", value: "—" },
      { label: "Reference", value: "—" },
    ]);
    expect(sensorTiles(DRUM_TESTS.timer, null, null).map((t) => t.value)).toEqual(["—", "—", "—"]);
  });

  it.each<[JogState, string]>([
    [{ phase: "ready" }, "Ready"],
    [{ phase: "moving" }, "Moving…"],
    [{ phase: "jogged", ticks: 10 }, "Jogged +10"],
    [{ phase: "jogged", ticks: -1 }, "Jogged -1"],
  ])("jog status %j reads %s", (state, text) => expect(jogStatus(state)).toBe(text));

  it.each<[number, boolean, boolean]>([
    [2500, false, false],
    [2501, false, true],
    [3000, true, false],
    [239999, true, false],
    [240000, true, true],
  ])("a calibration %i ms in, busy %s, is over: %s", (elapsed, busy, over) => expect(calibrationOver(elapsed, busy)).toBe(over));

  it.each<[boolean, number, number]>([
    [false, 100, 0],
    [true, 0, 0.3],
    [true, 50, 0.6],
    [true, 100, 0.9],
  ])("the number window, lit %s at value %i, has opacity %f", (lit, v, opacity) => expect(previewOpacity(lit, v)).toBeCloseTo(opacity));

  it.each<[boolean, boolean, string]>([
    [false, false, "No device"],
    [false, true, "No device"],
    [true, false, "Ready"],
    [true, true, "Lit"],
  ])("backlight pill connected %s lit %s", (connected, lit, pill) => expect(backlightPill(connected, lit)).toBe(pill));

  it.each<[keyof typeof DRUM_TESTS, unknown, string | null]>([
    ["timer", { kind: "timer-toggle" }, "timer-toggle"],
    ["timer", { kind: "timer-reset" }, "timer-reset"],
    ["timer", { kind: "tallyglass-toggle" }, null],
    ["tallyglass", { kind: "tallyglass-toggle" }, "tallyglass-toggle"],
    ["tallyglass", { kind: "timer-toggle" }, null],
    ["timer", { kind: "joystick-click", pressed: true }, null],
    ["timer", { kind: "made-up" }, null],
    ["timer", "timer-toggle", null],
    ["timer", null, null],
  ])("on the %s page the aux event %j is button %s", (kind, event, button) => expect(drumButton(DRUM_TESTS[kind], event)).toBe(button));
});

let m: Mounted;
beforeEach(() => (m = mountRoot()));
afterEach(() => {
  m.unmount();
  vi.useRealTimers();
  vi.restoreAllMocks();
});

const render = (frame: FakeFrame, node: ReactNode) => m.renderInFrame(frame, node);

const saved = { device_id: "korrin:K-1", countdown: { h: 165, s: 223, v: 255 }, tallyglass: { h: 169, s: 41, v: 255 }, pomodoro_work: { h: 648, s: 226, v: 209 } };
function frameWith(extra: Partial<Parameters<typeof korrin>[1]> = {}) {
  const frame = new FakeFrame({ devices: [korrin("korrin:K-1", extra)], activeDeviceId: "korrin:K-1" });
  frame.handlers["device.drumMotor.health"] = () => ({ timer_displaying: 1500, timer_adopted: true });
  frame.handlers["device.drumMotor.encoder"] = () => ({ sector: 4 });
  frame.handlers["device.drumMotor.jog"] = (p) => ({ achieved_ticks: p.ticks, stalled: false });
  frame.handlers["device.drumColors.get"] = () => saved;
  frame.handlers["device.drumColors.set"] = () => saved;
  frame.handlers["device.drumLed.setAll"] = () => ({ success: true });
  frame.handlers["timer.rehome"] = () => ({});
  return frame;
}
const tileValues = () => Array.from(byTestId(m.host, "drum-sensors").querySelectorAll("dd")).map((d) => d.textContent);
const advance = async (ms: number) => {
  await act(async () => void vi.advanceTimersByTime(ms));
  await settle();
};

describe("the timer test page", () => {
  it("reads the motor once a second and the encoder every two seconds, never two at once, and stops on leaving", async () => {
    vi.useFakeTimers();
    const frame = frameWith();
    const encoder = held<unknown>();
    frame.handlers["device.drumMotor.encoder"] = () => encoder.promise;
    render(frame, <TimerTestPage />);
    await settle();
    expect(byTestId(m.host, "drum-motor").querySelector("h3")!.textContent).toBe("Sensor readout live");
    expect(tileValues()).toEqual(["25:00", "Settled", "—"]);
    await advance(4000);
    expect(frame.callsOf("device.drumMotor.health").length).toBe(5);
    expect(frame.callsOf("device.drumMotor.encoder").length).toBe(1);
    encoder.resolve({ sector: 4 });
    await settle();
    expect(tileValues()[2]).toBe("sector 4 · 144°");
    await advance(2000);
    expect(frame.callsOf("device.drumMotor.encoder").length).toBe(2);
    // A failed reading blanks its tile without a message.
    frame.handlers["device.drumMotor.health"] = () => Promise.reject(new Error("gone"));
    await advance(1000);
    expect(tileValues().slice(0, 2)).toEqual(["—", "—"]);
    expect(byTestId(m.host, "drum-motor").querySelector("h3")!.textContent).toBe("Sensor readout");
    expect(m.host.querySelector('[role="alert"]')).toBeNull();
    m.render(null);
    const asked = frame.calls.length;
    await advance(5000);
    expect(frame.calls.length).toBe(asked);
  });

  it("drops a motor reading that comes back after a newer one", async () => {
    vi.useFakeTimers();
    const frame = frameWith();
    const first = held<unknown>();
    let n = 0;
    frame.handlers["device.drumMotor.health"] = () => (++n === 1 ? first.promise : { timer_displaying: 60, timer_adopted: false });
    render(frame, <TimerTestPage />);
    await advance(1000);
    expect(tileValues().slice(0, 2)).toEqual(["01:00", "Advancing"]);
    first.resolve({ timer_displaying: 1500, timer_adopted: true });
    await settle();
    expect(tileValues().slice(0, 2)).toEqual(["01:00", "Advancing"]);
  });

  it("jogs the timer drum by each step and says where it got", async () => {
    const frame = frameWith();
    const jog = held<unknown>();
    frame.handlers["device.drumMotor.jog"] = () => jog.promise;
    render(frame, <TimerTestPage />);
    await settle();
    expect(byTestId(m.host, "jog-status").textContent).toBe("Ready");
    click(buttonNamed(m.host, "−10"));
    await settle();
    expect(byTestId(m.host, "jog-status").textContent).toBe("Moving…");
    expect([offReason(buttonNamed(m.host, "+1")), offReason(buttonNamed(m.host, "Calibrate home position"))]).toEqual(["Wait for the drum to stop moving.", "Wait for the drum to stop moving."]);
    // A press while the drum moves sends no second jog.
    click(buttonNamed(m.host, "+1"));
    await settle();
    expect(frame.callsOf("device.drumMotor.jog")).toHaveLength(1);
    jog.resolve({ achieved_ticks: -10 });
    await settle();
    expect(byTestId(m.host, "jog-status").textContent).toBe("Jogged -10");
    frame.handlers["device.drumMotor.jog"] = () => ({});
    click(buttonNamed(m.host, "+1"));
    await settle();
    expect(byTestId(m.host, "jog-status").textContent).toBe("Jogged +1");
    const logged = vi.spyOn(console, "error").mockImplementation(() => undefined);
    frame.handlers["device.drumMotor.jog"] = () => Promise.reject(new Error("stalled"));
    click(buttonNamed(m.host, "+10"));
    await settle();
    expect(byTestId(m.host, "jog-status").textContent).toBe("Ready");
    expect(logged.mock.calls.map(([first, e]) => [first, String(e)])).toEqual([["[drum-motor] jog failed:", "Error: stalled"]]);
    logged.mockRestore();
    expect(frame.callsOf("device.drumMotor.jog")).toEqual([
      { device_id: "korrin:K-1", drum: "timer", ticks: -10 },
      { device_id: "korrin:K-1", drum: "timer", ticks: 1 },
      { device_id: "korrin:K-1", drum: "timer", ticks: 10 },
    ]);
  });

  it("ends a calibration on a drum that never reports busy between 2500 and 3250 ms after it was accepted", async () => {
    vi.useFakeTimers();
    const frame = frameWith();
    render(frame, <TimerTestPage />);
    await settle();
    click(buttonNamed(m.host, "Calibrate home position"));
    await settle();
    expect(frame.callsOf("timer.rehome")).toEqual([{ device_id: "korrin:K-1" }]);
    expect(byTestId(m.host, "calibration-status").textContent).toBe("Calibrating… sweeps to zero, then returns");
    expect(offReason(buttonNamed(m.host, "Calibrating…"))).toBe("Wait for the drum to stop moving.");
    await advance(2500);
    expect(byTestId(m.host, "calibration-status").textContent).toBe("Calibrating… sweeps to zero, then returns");
    await advance(750);
    expect(byTestId(m.host, "calibration-status").textContent).toBe("Homed ✓ · drum back at the configured time");
    expect(isOff(buttonNamed(m.host, "Calibrate home position"))).toBe(false);
  });

  it("keeps calibrating while the device reports the motor busy", async () => {
    vi.useFakeTimers();
    const frame = frameWith({ motor_busy: true });
    render(frame, <TimerTestPage />);
    await settle();
    click(buttonNamed(m.host, "Calibrate home position"));
    await settle();
    await advance(CALIBRATION_CHECK_MS * 10);
    expect(buttonNamed(m.host, "Calibrating…")).toBeTruthy();
    frame.with({ devices: [korrin("korrin:K-1", { motor_busy: false })] });
    render(frame, <TimerTestPage />);
    await advance(CALIBRATION_CHECK_MS);
    expect(byTestId(m.host, "calibration-status").textContent).toBe("Homed ✓ · drum back at the configured time");
  });

  it("says so when the device refuses the re-home", async () => {
    const logged = vi.spyOn(console, "error").mockImplementation(() => undefined);
    const frame = frameWith();
    frame.handlers["timer.rehome"] = () => Promise.reject(new Error("not now"));
    render(frame, <TimerTestPage />);
    await settle();
    click(buttonNamed(m.host, "Calibrate home position"));
    await settle();
    expect(m.host.querySelector('[role="alert"]')!.textContent).toBe(REHOME_REFUSED);
    expect(logged.mock.calls[0][0]).toBe("[drum-motor] rehome failed:");
    expect(isOff(buttonNamed(m.host, "Calibrate home position"))).toBe(false);
  });

  it("lights the number window, follows colour changes while lit, and puts the saved colour back on leaving", async () => {
    const frame = frameWith();
    render(frame, <TimerTestPage />);
    await settle();
    const card = byTestId(m.host, "drum-backlight");
    expect(card.querySelector(".pill")!.textContent).toBe("Ready");
    expect(offReason(buttonNamed(card, "Off"))).toBe("The backlight isn’t lit.");
    expect(byTestId(m.host, "drum-window").getAttribute("opacity")).toBe("0");
    click(buttonNamed(card, "Light backlight"));
    await settle();
    expect(frame.callsOf("device.drumLed.setAll")).toEqual([{ device_id: "korrin:K-1", drum: "timer", ...saved.countdown }]);
    expect(card.querySelector(".pill")!.textContent).toBe("Lit");
    expect(Number(byTestId(m.host, "drum-window").getAttribute("opacity"))).toBeCloseTo(0.9);
    setFieldHue(card, 200);
    await settle();
    expect(frame.callsOf("device.drumLed.setAll").length).toBe(2);
    click(buttonNamed(card, "Off"));
    await settle();
    expect(frame.callsOf("device.drumLed.setAll")[2]).toEqual({ device_id: "korrin:K-1", drum: "timer", h: 0, s: 0, v: 0 });
    expect(card.querySelector(".pill")!.textContent).toBe("Ready");
    m.render(null);
    await settle();
    expect(frame.callsOf("device.drumColors.set")).toEqual([{ device_id: "korrin:K-1", state: "count-down", color: saved.countdown }]);
  });

  it.each<[string, () => unknown]>([
    ["a refused call", () => Promise.reject(new Error("busy"))],
    ["an answer that it did not go through", () => ({ success: false })],
  ])("shows the backlight failure on %s and stays unlit", async (_what, answer) => {
    const logged = vi.spyOn(console, "error").mockImplementation(() => undefined);
    const frame = frameWith();
    frame.handlers["device.drumLed.setAll"] = answer;
    render(frame, <TimerTestPage />);
    await settle();
    const card = byTestId(m.host, "drum-backlight");
    click(buttonNamed(card, "Light backlight"));
    await settle();
    expect(card.querySelector('[role="alert"]')!.textContent).toBe(BACKLIGHT_REFUSED);
    expect(logged.mock.calls[0][0]).toBe("[drum-backlight] command failed:");
    expect(card.querySelector(".pill")!.textContent).toBe("Ready");
  });

  it("restores nothing when nothing was sent", async () => {
    const frame = frameWith();
    render(frame, <TimerTestPage />);
    await settle();
    m.render(null);
    await settle();
    expect(frame.callsOf("device.drumColors.set")).toEqual([]);
  });

  it("lights the timer's buttons as their raw presses arrive, ignores other events, and resets", async () => {
    const frame = frameWith();
    render(frame, <TimerTestPage />);
    await settle();
    expect(frame.followOptions.get("device.auxButton.subscribe")!.deviceId).toBe("korrin:K-1");
    const tile = (kind: string) => byTestId(m.host, `button-${kind}`);
    expect(tile("timer-toggle").textContent).toBe("Start / StopWaiting");
    expect(offReason(buttonNamed(byTestId(m.host, "drum-buttons"), "Reset"))).toBe("Nothing to reset yet.");
    frame.pushAll("device.auxButton.subscribe", [{ kind: "tallyglass-toggle" }, { kind: "joystick-tilt", direction: "up" }, { kind: "timer-reset" }, {}]);
    expect(tile("timer-toggle").textContent).toBe("Start / StopWaiting");
    expect(tile("timer-reset").textContent).toBe("ResetDetected");
    click(buttonNamed(byTestId(m.host, "drum-buttons"), "Reset"));
    expect(tile("timer-reset").textContent).toBe("ResetWaiting");
  });

  it("gates every card on a connected keyboard", async () => {
    const frame = frameWith({ reachability: "unreachable" });
    render(frame, <TimerTestPage />);
    await settle();
    expect(byTestId(m.host, "device-gate").textContent).toBe("Connect your Korrin to run this testPlug in over USB, then press each button. Each lights its label as its raw press registers.");
    expect(frame.following("device.auxButton.subscribe")).toBe(0);
    expect(byTestId(m.host, "drum-backlight").querySelector(".pill")!.textContent).toBe("No device");
    expect([offReason(buttonNamed(m.host, "Light backlight")), offReason(buttonNamed(m.host, "+1"))]).toEqual(["Connect a Korrin over USB first.", "Connect a Korrin over USB first."]);
    expect(m.host.textContent).toContain("Connect a Korrin over USB to read the motor’s live sensors and jog the drum.");
    expect(m.host.textContent).toContain("Connect a Korrin over USB to test the drum backlight.");
  });
});

describe("the Tallyglass test page", () => {
  it("never reads the motor or the encoder, jogs its own drum, and offers no homing", async () => {
    vi.useFakeTimers();
    const frame = frameWith();
    render(frame, <TallyglassTestPage />);
    await advance(5000);
    expect(frame.callsOf("device.drumMotor.health")).toEqual([]);
    expect(frame.callsOf("device.drumMotor.encoder")).toEqual([]);
    expect(tileValues()).toEqual(["—", "—", "—"]);
    expect(m.host.querySelector("h1")!.textContent).toBe("Tallyglass test");
    expect(m.host.textContent).toContain("Mechanical — no homing");
    expect(() => buttonNamed(m.host, "Calibrate home position")).toThrow();
    click(buttonNamed(m.host, "−1"));
    await settle();
    expect(frame.callsOf("device.drumMotor.jog")).toEqual([{ device_id: "korrin:K-1", drum: "tallyglass", ticks: -1 }]);
    expect(byTestId(m.host, "jog-status").textContent).toBe("Jogged -1");
    expect(Array.from(byTestId(m.host, "drum-buttons").querySelectorAll(".button-tile")).map((t) => t.getAttribute("data-testid"))).toEqual(["button-tallyglass-toggle"]);
  });

  it("lights and restores the Tallyglass drum's own colour", async () => {
    const frame = frameWith();
    render(frame, <TallyglassTestPage />);
    await settle();
    click(buttonNamed(m.host, "Light backlight"));
    await settle();
    expect(frame.callsOf("device.drumLed.setAll")).toEqual([{ device_id: "korrin:K-1", drum: "tallyglass", ...saved.tallyglass }]);
    m.render(null);
    await settle();
    expect(frame.callsOf("device.drumColors.set")).toEqual([{ device_id: "korrin:K-1", state: "tallyglass", color: saved.tallyglass }]);
  });
});
