// The text layout of a drafting device's drawn screen: the device's own font metrics, its three
// font sizes, and the wrapping rule the device applies, so that writing shows on the drawing
// where it shows on the device.

export const PAGE_WIDTH = 1024;
export const TEXT_AREA = { x: 35, y: 35, width: PAGE_WIDTH - 70 } as const;

// In em.
export const FONT_METRICS = {
  advance: 1229 / 2048,
  ascent: 1705 / 2048,
  descent: 615 / 2048,
  capHeight: 1349 / 2048,
} as const;

export const FONT_SIZES = ["small", "medium", "large"] as const;
export type FontSize = (typeof FONT_SIZES)[number];

export interface SizeMetrics {
  unitsPerEm: number;
  lineFactor: number;
  visibleHeight: number;
  caretWidth: number;
}

export const SIZE_METRICS: Readonly<Record<FontSize, SizeMetrics>> = {
  small: { unitsPerEm: 20, lineFactor: 1.09, visibleHeight: 470, caretWidth: 12 },
  medium: { unitsPerEm: 34, lineFactor: 1.13, visibleHeight: 476, caretWidth: 20 },
  large: { unitsPerEm: 50, lineFactor: 1.23, visibleHeight: 490, caretWidth: 30 },
};

export const CARET_HEIGHT = 3;
const WRAP_TOLERANCE_EM = 0.000000001;

// The device's font index; anything missing or out of range is the middle size.
export function fontSizeForIndex(index: unknown): FontSize {
  return typeof index === "number" && Number.isInteger(index) && index >= 0 && index < FONT_SIZES.length ? FONT_SIZES[index] : "medium";
}

const FULL_WIDTH_RANGES: readonly [number, number][] = [
  [0x1100, 0x115f],
  [0x2e80, 0x303e],
  [0x3041, 0x33ff],
  [0x3400, 0x4dbf],
  [0x4e00, 0x9fff],
  [0xa960, 0xa97f],
  [0xac00, 0xd7a3],
  [0xf900, 0xfaff],
  [0xfe30, 0xfe4f],
  [0xff00, 0xff60],
  [0xffe0, 0xffe6],
];

export function isFullWidth(cp: number): boolean {
  return FULL_WIDTH_RANGES.some(([lo, hi]) => cp >= lo && cp <= hi);
}

const NON_SPACING_MARK = /^\p{Mn}$/u;
const LETTER = /^\p{L}$/u;

// A character's width in em.
export function charWidth(ch: string): number {
  const cp = ch.codePointAt(0) ?? 0;
  if (cp < 0x300) return FONT_METRICS.advance;
  if (NON_SPACING_MARK.test(ch)) return 0;
  if (isFullWidth(cp)) return 1;
  return FONT_METRICS.advance;
}

const widthOf = (chars: readonly string[]) => chars.reduce((sum, ch) => sum + charWidth(ch), 0);

function trimTrailingSpaces(chars: string[]): string[] {
  let end = chars.length;
  while (end > 0 && chars[end - 1] === " ") end--;
  return chars.slice(0, end);
}

// One paragraph's lines at a wrap width in em.
export function wrapParagraph(paragraph: string, wrapWidthEm: number): string[] {
  const chars = Array.from(paragraph);
  const lines: string[] = [];
  let line: string[] = [];
  let lineWidth = 0;
  let lastBreak = -1; // the line's length just after its last break opportunity
  for (let i = 0; i < chars.length; i++) {
    const ch = chars[i];
    const w = charWidth(ch);
    if (line.length > 0 && lineWidth + w > wrapWidthEm + WRAP_TOLERANCE_EM) {
      const cut = lastBreak > 0 ? lastBreak : line.length;
      lines.push(trimTrailingSpaces(line.slice(0, cut)).join(""));
      line = line.slice(cut);
      lineWidth = widthOf(line);
      lastBreak = -1;
    }
    line.push(ch);
    lineWidth += w;
    const cp = ch.codePointAt(0) ?? 0;
    const hyphenBetweenLetters = ch === "-" && i > 0 && i + 1 < chars.length && LETTER.test(chars[i - 1]) && LETTER.test(chars[i + 1]);
    if (ch === " " || isFullWidth(cp) || hyphenBetweenLetters) lastBreak = line.length;
  }
  lines.push(line.join(""));
  return lines;
}

export interface LaidOutLine {
  text: string;
  baseline: number;
  width: number;
}

export interface ScreenLayout {
  unitsPerEm: number;
  textArea: { x: number; y: number; width: number; height: number };
  lines: LaidOutLine[];
  caret: { x: number; y: number; width: number; height: number };
}

export function layoutScreenText(text: string, size: FontSize): ScreenLayout {
  const m = SIZE_METRICS[size];
  const em = m.unitsPerEm;
  const content = em * (FONT_METRICS.ascent + FONT_METRICS.descent);
  const pitch = content * m.lineFactor;
  const halfLeading = (pitch - content) / 2;
  const wrapWidth = TEXT_AREA.width / em;

  const paragraphs = text.replace(/\r\n?/g, "\n").split("\n");
  // From the last paragraph backwards until the lines overfill the visible height; the check
  // comes before each paragraph, so at most one overshoots.
  let laid: string[] = [];
  for (let p = paragraphs.length - 1; p >= 0; p--) {
    if (laid.length * pitch > m.visibleHeight) break;
    laid = [...wrapParagraph(paragraphs[p], wrapWidth), ...laid];
  }
  const overflow = Math.max(0, laid.length * pitch - m.visibleHeight);
  const topOf = (i: number) => TEXT_AREA.y + i * pitch - overflow;

  const lines: LaidOutLine[] = [];
  laid.forEach((lineText, i) => {
    const top = topOf(i);
    if (top + pitch <= TEXT_AREA.y || lineText === "") return;
    lines.push({ text: lineText, baseline: top + halfLeading + em * FONT_METRICS.ascent, width: widthOf(Array.from(lineText)) * em });
  });

  const lastIndex = laid.length - 1;
  const lastWidth = widthOf(Array.from(laid[lastIndex] ?? "")) * em;
  const caretBottom = topOf(lastIndex) + halfLeading + content;
  return {
    unitsPerEm: em,
    textArea: { x: TEXT_AREA.x, y: TEXT_AREA.y, width: TEXT_AREA.width, height: m.visibleHeight },
    lines,
    caret: {
      x: TEXT_AREA.x + Math.min(lastWidth, TEXT_AREA.width - m.caretWidth),
      y: caretBottom - CARET_HEIGHT,
      width: m.caretWidth,
      height: CARET_HEIGHT,
    },
  };
}
