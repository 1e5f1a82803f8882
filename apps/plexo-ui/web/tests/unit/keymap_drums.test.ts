import { describe, expect, it } from "vitest";
import { deviceToEditor, editorToDevice, editorToHex, editorToRgb, hexToEditor, rgbToEditor, type EditorColor } from "../../src/lib/keymap/color_math";
import { deviceColorCss, drumDefaults, interpolatedTimerSeconds, readTallySync, tallyDelta, tallySyncKey, timerModeColor, timerText } from "../../src/lib/keymap/drums";

describe("colour math", () => {
  it.each<[EditorColor, { h: number; s: number; v: number }]>([
    [
      { h: 122, s: 90, v: 70 },
      { h: 521, s: 230, v: 179 },
    ],
    [
      { h: 0, s: 100, v: 75 },
      { h: 0, s: 255, v: 191 },
    ],
    [
      { h: 360, s: 0, v: 100 },
      { h: 0, s: 0, v: 255 },
    ],
    [
      { h: -90, s: 120, v: -5 },
      { h: 1152, s: 255, v: 0 },
    ],
    [
      { h: 359.9, s: 50, v: 50 },
      { h: 0, s: 128, v: 128 },
    ],
  ])("editor %j is device %j", (editor, device) => expect(editorToDevice(editor)).toEqual(device));

  it.each<[{ h: number; s: number; v: number }, number, number, number]>([
    [{ h: 1535, s: 255, v: 255 }, 359.77, 100, 100],
    [{ h: 521, s: 230, v: 179 }, 122.11, 90.2, 70.2],
    [{ h: 1536, s: 0, v: 0 }, 0, 0, 0],
    [{ h: -384, s: 51, v: 102 }, 270, 20, 40],
  ])("device %j is editor (%d°, %d, %d)", (device, h, s, v) => {
    const editor = deviceToEditor(device);
    expect(editor.h).toBeCloseTo(h, 2);
    expect(editor.s).toBeCloseTo(s, 1);
    expect(editor.v).toBeCloseTo(v, 1);
  });

  it.each<[EditorColor, string]>([
    [{ h: 0, s: 100, v: 100 }, "#ff0000"],
    [{ h: 120, s: 100, v: 100 }, "#00ff00"],
    [{ h: 240, s: 100, v: 100 }, "#0000ff"],
    [{ h: 60, s: 100, v: 100 }, "#ffff00"],
    [{ h: 300, s: 100, v: 50 }, "#800080"],
    [{ h: 0, s: 0, v: 100 }, "#ffffff"],
    [{ h: 720 + 38, s: 150, v: 100 }, editorToHex({ h: 38, s: 100, v: 100 })],
  ])("editor %j is %s", (editor, hex) => expect(editorToHex(editor)).toBe(hex));

  it.each<[string, EditorColor | null]>([
    ["#ff0000", { h: 0, s: 100, v: 100 }],
    [" 00FF00 ", { h: 120, s: 100, v: 100 }],
    ["#808080", { h: 0, s: 0, v: (128 / 255) * 100 }],
    ["#000000", { h: 0, s: 0, v: 0 }],
    ["#ff00", null],
    ["#gg0000", null],
    ["##ff0000", null],
    ["#ff00001", null],
  ])("hex %j reads as %j", (text, editor) => {
    const read = hexToEditor(text);
    if (editor === null) return expect(read).toBeNull();
    expect(read!.h).toBeCloseTo(editor.h, 5);
    expect(read!.s).toBeCloseTo(editor.s, 5);
    expect(read!.v).toBeCloseTo(editor.v, 5);
  });

  it("clamps RGB channels and round-trips through the editor", () => {
    expect(rgbToEditor({ r: 300, g: -4, b: 0 })).toEqual({ h: 0, s: 100, v: 100 });
    for (const rgb of [
      { r: 12, g: 200, b: 77 },
      { r: 250, g: 10, b: 130 },
      { r: 5, g: 5, b: 240 },
    ])
      expect(editorToRgb(rgbToEditor(rgb))).toEqual(rgb);
  });
});

describe("drum colours and readouts", () => {
  it("reads a timer mode's colour from the result's field and nothing for other slots", () => {
    const result = { pomodoro_work: { h: 1, s: 2, v: 3 }, countdown: { h: 4, s: 5, v: 6 }, tallyglass: { h: 7, s: 8, v: 9 } };
    expect(timerModeColor(result, "pomodoro-work")).toEqual({ h: 1, s: 2, v: 3 });
    expect(timerModeColor(result, "count-down")).toEqual({ h: 4, s: 5, v: 6 });
    expect(timerModeColor(result, "count-up")).toBeNull();
    expect(timerModeColor(result, "tallyglass")).toBeNull();
    expect(deviceColorCss({ h: 0, s: 255, v: 255 })).toBe("rgb(255, 0, 0)");
    expect(deviceColorCss(drumDefaults.tallyglass)).toMatch(/^rgb\(\d+, \d+, \d+\)$/);
  });

  it.each<[number | null, string]>([
    [3599, "0:59"],
    [3600, "1:00"],
    [3725, "1:02"],
    [0, "0:00"],
    [null, "--:--"],
    [Number.NaN, "--:--"],
  ])("timer %s draws %s", (seconds, text) => expect(timerText(seconds)).toBe(text));

  const now = 1_000_000;
  it.each<[string, Parameters<typeof interpolatedTimerSeconds>[0], Parameters<typeof interpolatedTimerSeconds>[1], number | null]>([
    ["a running count-down pushed 10 s ago", null, { timer_running: true, timer_base_seconds: 600, timer_captured_ms: now - 10_000, timer_mode: "count-down" }, 590],
    ["the same on an unreachable keyboard", null, { timer_running: true, timer_base_seconds: 600, timer_captured_ms: now - 10_000, timer_mode: "count-down", reachability: "unreachable" }, 600],
    ["a count-up", null, { timer_running: true, timer_base_seconds: 60, timer_captured_ms: now - 2_500, timer_mode: "count-up" }, 62],
    ["a reference in the future", null, { timer_running: true, timer_base_seconds: 60, timer_captured_ms: now + 5_000, timer_mode: "count-up" }, 60],
    ["a stopped timer", null, { timer_running: false, timer_base_seconds: 42, timer_captured_ms: now - 9_000 }, 42],
    ["a count-down past zero", null, { timer_running: true, timer_base_seconds: 5, timer_captured_ms: now - 9_000, timer_mode: "pomodoro-break" }, 0],
    [
      "a newer read over an older snapshot",
      { running: true, total_seconds: 100, counts_down: true, at_ms: now - 3_000 },
      { timer_running: true, timer_base_seconds: 600, timer_captured_ms: now - 10_000, timer_mode: "count-down" },
      97,
    ],
    [
      "the read on equal times",
      { running: false, total_seconds: 100, counts_down: true, at_ms: now - 3_000 },
      { timer_running: true, timer_base_seconds: 600, timer_captured_ms: now - 3_000, timer_mode: "count-down" },
      100,
    ],
    ["nothing at all", null, null, null],
  ])("%s", (_, read, snapshot, seconds) => expect(interpolatedTimerSeconds(read, snapshot, now)).toBe(seconds));

  it.each<[number, number, number]>([
    [120, 5, 5],
    [120, 120, 0],
    [100, 130, 30],
  ])("device count %d then %d adds %d words", (p, u, delta) => expect(tallyDelta(p, u)).toBe(delta));

  it.each<[string | null, { base: number; accumulated: number }]>([
    [null, { base: 0, accumulated: 0 }],
    ["{not json", { base: 0, accumulated: 0 }],
    ['{"base": 40, "accumulated": "x"}', { base: 40, accumulated: 0 }],
    ['{"base": 40, "accumulated": 7}', { base: 40, accumulated: 7 }],
  ])("sync record %j reads %j", (stored, record) => {
    const storage = { getItem: (key: string) => (key === tallySyncKey("k1") ? stored : null) };
    expect(readTallySync(storage, "k1")).toEqual(record);
  });
});
