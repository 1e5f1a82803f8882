import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { DRAFTING_KEYBOARD, DRAFTING_KEYS, SELECTOR_POSITIONS, type DraftingKey } from "../../src/pages/drafting/Section";
import { isOstrelRemappable, isRezirivuzaRemappable, symbolForGlyph, symbolGlyph } from "../../src/pages/drafting/remappable";
import { arrowPath, legendFor, leverAngle, selectorLabelX, sessionTimeText, type LegendMetrics } from "../../src/pages/drafting/legends";
import { layoutOstrelScreen, ostrelGrid, wrapRows } from "../../src/pages/drafting/ostrel_screen";
import { GenerationThrottle, readMirrorSwitch, writeMirrorSwitch } from "../../src/pages/drafting/writing_mirror";

const key = (code: number): DraftingKey => DRAFTING_KEYS.find((k) => k.keycode === code)!;

describe("drafting keyboard table", () => {
  it("has five rows of 14, 14, 13, 12 and 8 keys, each row one line of widths", () => {
    expect(DRAFTING_KEYBOARD.map((r) => r.length)).toEqual([14, 14, 13, 12, 8]);
    expect(DRAFTING_KEYBOARD.map((r) => Number(r.reduce((s, k) => s + k.width, 0).toFixed(2)))).toEqual([14.6, 14.6, 14.6, 14.6, 14.55]);
    expect(DRAFTING_KEYBOARD[0].map((k) => k.xkbName).slice(0, 3)).toEqual(["TLDE", "AE01", "AE02"]);
    expect(DRAFTING_KEYBOARD[3].at(-2)).toMatchObject({ keycode: 61, xkbName: "AB10", row: 4 });
  });

  it.each([
    [49, true, undefined],
    [22, false, "backspace"],
    [66, false, "caps lock"],
    [65, true, "space"],
    [112, false, "pg up"],
    [108, false, "alt gr"],
    [105, false, "new"],
    [51, true, undefined],
  ])("key %d: remappable %s, label %s", (code, remappable, label) => {
    expect(key(code).remappable).toBe(remappable);
    expect(key(code).fixedLabel).toBe(label);
  });

  it("tells the two device classes' remappable codes apart", () => {
    expect([94, 63, 79, 106].map(isRezirivuzaRemappable)).toEqual([true, true, true, true]);
    expect([94, 63, 79, 106, 65].map(isOstrelRemappable)).toEqual([false, false, false, false, true]);
    expect([9, 50, 133, 256].map(isRezirivuzaRemappable)).toEqual([false, false, false, false]);
  });

  it("gives the selector positions their codes", () => {
    expect(SELECTOR_POSITIONS.folder.map((p) => [p.label, p.code])).toEqual([
      ["A", 259],
      ["B", 260],
      ["C", 261],
    ]);
    expect(SELECTOR_POSITIONS.wifi.map((p) => [p.label, p.code])).toEqual([
      ["off", 256],
      ["on", 257],
      ["new", 258],
    ]);
  });
});

describe("symbol glyphs", () => {
  it.each([
    ["a", "a"],
    ["comma", ","],
    ["space", "␣"],
    ["eacute", "é"],
    ["Ooblique", "Ø"],
    ["EuroSign", "€"],
    ["rightdoublequotemark", "”"],
    ["dead_acute", "\u25cc\u0301"],
    ["dead_caron", "\u25cc\u030c"],
    ["U20AC", "U20AC"],
  ])("%s draws %s", (name, glyph) => expect(symbolGlyph(name)).toBe(glyph));

  it.each([
    ["é", "eacute"],
    ["€", "EuroSign"],
    [" ", "space"],
    ["Q", "Q"],
    ["7", "7"],
    ["~", "asciitilde"],
    ["ß", "ssharp"],
    ["ab", null],
    ["", null],
    ["\u0416", null],
  ])("typing %j is %s", (glyph, name) => expect(symbolForGlyph(glyph)).toBe(name));
});

const SARNETOR: LegendMetrics = { centerY: 8.9, insetX: 5, stackOffsetY: 3.1, letterSize: 5.4, stackedSize: 4.5, wordSize: 3.6, arrow: { centerY: 16.9, length: 1.7 } };
const BOX = { x: 10, y: 20, width: 18, height: 18 };

describe("rezirivuza legends", () => {
  it("draws no legend on the space bar", () => expect(legendFor(key(65), BOX, SARNETOR)).toBeNull());

  it.each([
    [23, "start", 15],
    [66, "start", 15],
    [50, "start", 15],
    [37, "start", 15],
    [36, "end", 23],
    [62, "end", 23],
    [105, "end", 23],
    [22, "middle", 19],
    [112, "middle", 19],
  ])("the word on key %d is %s-aligned at x %d", (code, align, x) => {
    expect(legendFor(key(code), BOX, SARNETOR)).toMatchObject({ kind: "word", align, x, y: 28.9, size: 3.6 });
  });

  it.each([
    [49, "~", "`"],
    [10, "!", "1"],
    [19, ")", "0"],
    [20, "_", "-"],
    [35, "}", "]"],
    [51, "|", "\\"],
    [48, '"', "'"],
    [61, "?", "/"],
  ])("key %d stacks %s over %s", (code, top, bottom) => {
    const legend = legendFor(key(code), BOX, SARNETOR);
    expect(legend).toEqual({ kind: "stacked", top, bottom, x: 19, topY: expect.closeTo(25.8), bottomY: expect.closeTo(32), size: 4.5 });
  });

  it.each([
    [24, "Q", undefined],
    [25, "W", "up"],
    [38, "A", "left"],
    [39, "S", "down"],
    [40, "D", "right"],
    [58, "M", undefined],
  ])("key %d prints %s with arrow %s", (code, text, direction) => {
    const legend = legendFor(key(code), BOX, SARNETOR);
    expect(legend).toMatchObject({ kind: "letter", text, size: 5.4 });
    if (legend?.kind !== "letter") throw new Error("not a letter");
    expect(legend.arrow).toEqual(direction === undefined ? undefined : { direction, x: 19, y: 36.9, length: 1.7 });
  });

  it("outlines the arrow from its tip down to its shaft end", () => {
    expect(arrowPath(10)).toBe("M0 -5 L3 -0.8 L0.7 -0.8 L0.7 5 L-0.7 5 L-0.7 -0.8 L-3 -0.8 Z");
  });

  it.each([
    [0, 28],
    [1, 0],
    [2, -28],
    [undefined, 0],
    [7, 0],
  ])("a lever at position %s leans %d°", (index, angle) => expect(leverAngle(index) + 0).toBe(angle));

  it("spreads a selector's labels around its centre", () => {
    expect([0, 1, 2].map((i) => Number(selectorLabelX({ x: 0, y: 0, width: 20, height: 6 }, i).toFixed(6)))).toEqual([-1.7, 10, 21.7]);
  });

  it.each([
    [0, "0:00"],
    [59.9, "0:59"],
    [61, "1:01"],
    [3599, "59:59"],
    [3600, "1:00:00"],
    [3725, "1:02:05"],
    [-4, "0:00"],
    [Number.NaN, "0:00"],
  ])("a session of %d s reads %s", (seconds, text) => expect(sessionTimeText(seconds)).toBe(text));
});

describe("Ostrel screen layout", () => {
  it.each([
    ["small", { rowHeight: 16, rows: 4, firstRowTop: 11, columns: 60 }],
    ["medium", { rowHeight: 21, rows: 3, firstRowTop: 12, columns: 44 }],
    ["large", { rowHeight: 36, rows: 2, firstRowTop: 4, columns: 22 }],
  ] as const)("a %s screen's grid", (size, grid) => expect(ostrelGrid(size)).toEqual(grid));

  const rows = (text: string, columns: number) => wrapRows(Array.from(text), columns).map((r) => r.join(""));

  it.each([
    ["a paragraph without spaces wraps at the column limit", "abcdefghijkl", 5, ["abcde", "fghij", "kl"]],
    ["a hyphen ends its row", "well-known fact", 8, ["well-", "known ", "fact"]],
    ["spaces after the break join the row", "ab   cdef", 3, ["ab   ", "cde", "f"]],
    ["a line break ends a row after it", "ab\ncd", 10, ["ab\n", "cd"]],
    ["a full row takes the line break after it", "abc\ndef", 3, ["abc\n", "def"]],
    ["an en dash is a break", "ab\u2013cdef", 4, ["ab\u2013", "cdef"]],
    ["no-break spaces stay on the row", "abc\u00a0\u00a0de", 3, ["abc\u00a0\u00a0", "de"]],
  ])("%s", (_name, text, columns, expected) => expect(rows(text, columns)).toEqual(expected));

  it("shows the newest rows bottom-aligned with the caret after the text", () => {
    const layout = layoutOstrelScreen("one\ntwo", "small", 158.6);
    expect(layout.rows).toEqual([
      { text: "one", x: 13, baseline: 11 + 2 * 16 + 13 },
      { text: "two", x: 13, baseline: 11 + 3 * 16 + 13 },
    ]);
    expect(layout.caret).toEqual({ x: 13 + 3 * 8, y: 11 + 3 * 16 + 12, width: 8, height: 1 });
    expect(layout.scale).toBeCloseTo(158.6 / 512);
    expect(layout.fontSize).toBeCloseTo(9 / (1349 / 2048));
  });

  it("keeps only as many rows as the screen holds and blanks tabs", () => {
    const text = Array.from({ length: 40 }, (_, i) => `line\t${i}`).join("\n");
    const layout = layoutOstrelScreen(text, "large", 158.6);
    expect(layout.rows.map((r) => r.text)).toEqual(["line 38", "line 39"]);
  });

  it("puts the caret at the start of an empty row after a final line break", () => {
    const layout = layoutOstrelScreen("hello\n", "medium", 158.6);
    expect(layout.rows.map((r) => r.text)).toEqual(["hello"]);
    expect(layout.caret).toMatchObject({ x: 13, y: 12 + 2 * 21 + 16 });
  });

  it("draws a long draft from its tail only", () => {
    const text = `${"x".repeat(5000)}\n${"word ".repeat(30)}`;
    const layout = layoutOstrelScreen(text, "small", 158.6);
    expect(layout.rows.at(-1)!.text.startsWith("word")).toBe(true);
    expect(layout.rows.length).toBe(4);
  });
});

describe("writing mirror", () => {
  it.each([
    ["1", true],
    ["0", false],
    [null, false],
    ["yes", false],
  ])("a stored %j reads as %s", (stored, on) => {
    const storage = { getItem: (k: string) => (k === "plexo:writing-mirror:dev-1" ? stored : "1") };
    expect(readMirrorSwitch(storage, "dev-1")).toBe(on);
  });

  it("reads storage that throws as off and ignores a failed write", () => {
    const broken = {
      getItem: () => {
        throw new Error("denied");
      },
      setItem: () => {
        throw new Error("full");
      },
    };
    expect(readMirrorSwitch(broken, "d")).toBe(false);
    expect(() => writeMirrorSwitch(broken, "d", true)).not.toThrow();
    const saved = new Map<string, string>();
    writeMirrorSwitch({ setItem: (k, v) => saved.set(k, v) }, "d", false);
    expect(saved.get("plexo:writing-mirror:d")).toBe("0");
  });

  describe("generation throttle", () => {
    beforeEach(() => vi.useFakeTimers({ now: 100000 }));
    afterEach(() => vi.useRealTimers());
    const timers = { now: () => Date.now(), setTimeout: (fn: () => void, ms: number) => setTimeout(fn, ms), clearTimeout: (h: unknown) => clearTimeout(h as number) };

    it("takes the first of three quick changes at once and the third 5 s later, never the second", () => {
      const applied: [number, number][] = [];
      const throttle = new GenerationThrottle<number>(timers, (g) => applied.push([g, Date.now() - 100000]));
      throttle.offer(1);
      vi.advanceTimersByTime(1000);
      throttle.offer(2);
      vi.advanceTimersByTime(1000);
      throttle.offer(3);
      vi.advanceTimersByTime(10000);
      expect(applied).toEqual([
        [1, 0],
        [3, 5000],
      ]);
    });

    it("applies at once after a quiet interval and ignores repeats", () => {
      const applied: number[] = [];
      const throttle = new GenerationThrottle<number>(timers, (g) => applied.push(g));
      throttle.offer(1);
      throttle.offer(1);
      vi.advanceTimersByTime(6000);
      throttle.offer(2);
      expect(applied).toEqual([1, 2]);
      throttle.offer(3);
      throttle.dispose();
      vi.advanceTimersByTime(10000);
      expect(applied).toEqual([1, 2]);
    });
  });
});
