import { describe, expect, it } from "vitest";
import { CARET_HEIGHT, charWidth, FONT_METRICS, fontSizeForIndex, layoutScreenText, SIZE_METRICS, TEXT_AREA, wrapParagraph } from "../../src/pages/device/useDeviceConfig";

const A = FONT_METRICS.advance;
const medium = SIZE_METRICS.medium;
const mediumWrap = TEXT_AREA.width / medium.unitsPerEm;
const perLine = Math.floor(mediumWrap / A); // how many advances fit the medium wrap width
const pitch = (size: keyof typeof SIZE_METRICS) => SIZE_METRICS[size].unitsPerEm * (FONT_METRICS.ascent + FONT_METRICS.descent) * SIZE_METRICS[size].lineFactor;

describe("font sizes", () => {
  it.each([
    [0, "small"],
    [1, "medium"],
    [2, "large"],
    [3, "medium"],
    [-1, "medium"],
    [1.5, "medium"],
    [undefined, "medium"],
    ["2", "medium"],
  ])("index %j names %s", (index, size) => expect(fontSizeForIndex(index)).toBe(size));
});

describe("character widths", () => {
  it.each([
    ["a", A],
    [" ", A],
    ["é", A], // below U+0300
    ["\u0301", 0], // combining acute
    ["\u1100", 1], // first Hangul Jamo
    ["\u115f", 1],
    ["\u1160", A], // just past that range
    ["中", 1],
    ["가", 1],
    ["\u303f", A], // just past U+303E
    ["\uff01", 1], // full-width exclamation
    ["\uff61", A], // half-width katakana punctuation
    ["\uffe6", 1],
    ["€", A],
  ])("%j is %d em", (ch, width) => expect(charWidth(ch)).toBeCloseTo(width, 12));
});

describe("wrapping a paragraph", () => {
  it.each<[string, string, number, string[]]>([
    ["a word without a break is cut where it reaches the width", "x".repeat(perLine * 2 + 3), mediumWrap, ["x".repeat(perLine), "x".repeat(perLine), "xxx"]],
    ["breaks after the last space and drops the ended line's trailing spaces", `${"a".repeat(perLine - 3)}  bbbbb`, mediumWrap, ["a".repeat(perLine - 3), "bbbbb"]],
    ["a hyphen between letters is a break opportunity", `${"a".repeat(perLine - 3)}-bcdef`, mediumWrap, [`${"a".repeat(perLine - 3)}-`, "bcdef"]],
    ["a hyphen after a space is not", `${"a".repeat(perLine - 4)} -bcdef`, mediumWrap, ["a".repeat(perLine - 4), "-bcdef"]],
    ["the last line keeps its trailing spaces", "ab  ", mediumWrap, ["ab  "]],
    ["an empty paragraph is one empty line", "", mediumWrap, [""]],
    ["full-width characters break after each", "中文字", 2.5, ["中文", "字"]],
    ["a character wider than the line still takes an empty line", "中中", 0.5, ["中", "中"]],
    ["combining marks add nothing", "e\u0301".repeat(3), 3 * A, ["e\u0301".repeat(3)]],
  ])("%s", (_name, paragraph, width, lines) => expect(wrapParagraph(paragraph, width)).toEqual(lines));

  it("fills exactly to the width within the tolerance", () => {
    expect(wrapParagraph("abcd", 4 * A)).toEqual(["abcd"]);
    expect(wrapParagraph("abcde", 4 * A)).toEqual(["abcd", "e"]);
  });
});

describe("laying out the screen", () => {
  it("puts an empty text's caret at the top left of the text area and shows no line", () => {
    const layout = layoutScreenText("", "medium");
    expect(layout.lines).toEqual([]);
    expect(layout.caret.x).toBe(TEXT_AREA.x);
    const halfLeading = (pitch("medium") - medium.unitsPerEm * (FONT_METRICS.ascent + FONT_METRICS.descent)) / 2;
    expect(layout.caret.y + CARET_HEIGHT).toBeCloseTo(TEXT_AREA.y + halfLeading + medium.unitsPerEm * (FONT_METRICS.ascent + FONT_METRICS.descent), 9);
    expect(layout.caret).toMatchObject({ width: medium.caretWidth, height: CARET_HEIGHT });
    expect(layout.textArea).toEqual({ x: 35, y: 35, width: 954, height: 476 });
    expect(layout.unitsPerEm).toBe(34);
  });

  it.each(["small", "medium", "large"] as const)("scrolls a long %s text so its last line ends at the bottom", (size) => {
    const m = SIZE_METRICS[size];
    const count = Math.ceil(m.visibleHeight / pitch(size)) + 5;
    const text = Array.from({ length: count }, (_, i) => `line ${i}`).join("\n");
    const layout = layoutScreenText(text, size);
    const last = layout.lines.at(-1)!;
    expect(last.text).toBe(`line ${count - 1}`);
    const halfLeading = (pitch(size) - m.unitsPerEm * (FONT_METRICS.ascent + FONT_METRICS.descent)) / 2;
    const lastBottom = last.baseline - halfLeading - m.unitsPerEm * FONT_METRICS.ascent + pitch(size);
    expect(lastBottom).toBeCloseTo(TEXT_AREA.y + m.visibleHeight, 9);
    // Every shown line reaches below the top of the text area, and the earliest lines are gone.
    for (const line of layout.lines) expect(line.baseline + pitch(size)).toBeGreaterThan(TEXT_AREA.y);
    expect(layout.lines.some((l) => l.text === "line 0")).toBe(false);
    expect(layout.lines.length).toBeLessThanOrEqual(Math.ceil(m.visibleHeight / pitch(size)) + 1);
  });

  it("turns carriage returns into line feeds and skips empty lines", () => {
    const layout = layoutScreenText("one\r\ntwo\rthree\n\nfour", "small");
    expect(layout.lines.map((l) => l.text)).toEqual(["one", "two", "three", "four"]);
    const baselines = layout.lines.map((l) => l.baseline);
    expect(baselines[1] - baselines[0]).toBeCloseTo(pitch("small"), 9);
    expect(baselines[3] - baselines[2]).toBeCloseTo(2 * pitch("small"), 9);
    expect(layout.lines[0].width).toBeCloseTo(3 * A * SIZE_METRICS.small.unitsPerEm, 9);
  });

  it("puts the caret after the last line, held inside the text area", () => {
    const short = layoutScreenText("abc", "large");
    expect(short.caret.x).toBeCloseTo(TEXT_AREA.x + 3 * A * 50, 9);
    const full = layoutScreenText("x".repeat(Math.floor(954 / 50 / A)), "large");
    expect(full.caret.x).toBeCloseTo(TEXT_AREA.x + TEXT_AREA.width - SIZE_METRICS.large.caretWidth, 9);
    // A trailing line feed puts the caret on the empty last line, at its start.
    const after = layoutScreenText("abc\n", "large");
    expect(after.caret.x).toBe(TEXT_AREA.x);
    expect(after.caret.y - short.caret.y).toBeCloseTo(pitch("large"), 9);
  });

  it("shows a line scrolled part-way above the text area while its bottom is still inside", () => {
    const fits = Math.floor(medium.visibleHeight / pitch("medium"));
    const layout = layoutScreenText(["head", ...Array.from({ length: fits }, () => "z")].join("\n"), "medium");
    const overflow = (fits + 1) * pitch("medium") - medium.visibleHeight;
    expect(overflow).toBeGreaterThan(0);
    expect(overflow).toBeLessThan(pitch("medium"));
    expect(layout.lines.map((l) => l.text)).toEqual(["head", ...Array.from({ length: fits }, () => "z")]);
    const halfLeading = (pitch("medium") - medium.unitsPerEm * (FONT_METRICS.ascent + FONT_METRICS.descent)) / 2;
    expect(layout.lines[0].baseline).toBeCloseTo(TEXT_AREA.y - overflow + halfLeading + medium.unitsPerEm * FONT_METRICS.ascent, 9);
  });
});
