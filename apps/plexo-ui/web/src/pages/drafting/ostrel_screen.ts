// The Ostrel's screen text as the device lays it out: a fixed grid of cells on its 512 × 80
// pixel screen, rows wrapped the way its firmware wraps them, the newest rows at the bottom.

import { FONT_METRICS, type FontSize } from "../device/screen_layout";

export const OSTREL_SCREEN = { width: 512, height: 80, sideMargin: 13, topReserve: 3, bottomReserve: 5, cursorGap: 1 } as const;

export interface OstrelSizeMetrics {
  cellWidth: number;
  lineHeight: number;
  cursorHeight: number;
  bottomMargin: number;
  topMargin: number;
  inkRows: readonly [first: number, last: number];
}

export const OSTREL_SIZES: Readonly<Record<FontSize, OstrelSizeMetrics>> = {
  small: { cellWidth: 8, lineHeight: 11, cursorHeight: 1, bottomMargin: 2, topMargin: 2, inkRows: [4, 12] },
  medium: { cellWidth: 11, lineHeight: 15, cursorHeight: 1, bottomMargin: 3, topMargin: 2, inkRows: [4, 14] },
  large: { cellWidth: 22, lineHeight: 30, cursorHeight: 2, bottomMargin: 2, topMargin: -1, inkRows: [8, 29] },
};

// Stands for the caret's place at the end of the text while wrapping; never a typed character.
const END = "\u{f8ff0}";
const BREAKS = new Set(["\n", "\r", " ", "\t", "-", "\u2010", "\u2013", "\u2014"]);
const SPACES = new Set([" ", "\t", "\u00a0", "\u202f", END]);
const BLANKS = new Set(["\n", "\r", "\t", END]);

export interface OstrelGrid {
  rowHeight: number;
  rows: number;
  firstRowTop: number;
  columns: number;
}

export function ostrelGrid(size: FontSize): OstrelGrid {
  const m = OSTREL_SIZES[size];
  const s = OSTREL_SCREEN;
  const rowHeight = m.lineHeight + m.cursorHeight + 2 + m.bottomMargin;
  const rows = Math.floor((s.height - s.topReserve - s.bottomReserve) / rowHeight);
  const firstRowTop = Math.floor((s.height - rows * rowHeight + m.bottomMargin) / 2) + m.topMargin;
  const columns = Math.floor((s.width - 2 * s.sideMargin) / m.cellWidth);
  return { rowHeight, rows, firstRowTop, columns };
}

// Splits characters into rows of at most `columns` cells, a row's trailing spaces and the line
// break after them staying on it.
export function wrapRows(chars: readonly string[], columns: number): string[][] {
  const rows: string[][] = [];
  let p = 0;
  while (p < chars.length) {
    let end: number;
    for (let i = p; ; i++) {
      if (i === chars.length) {
        end = i;
        break;
      }
      if (chars[i] === "\n") {
        end = i + 1;
        break;
      }
      if (i - p === columns) {
        let lastBreak = -1;
        for (let j = i - 1; j >= p; j--) {
          if (BREAKS.has(chars[j])) {
            lastBreak = j;
            break;
          }
        }
        end = lastBreak >= 0 ? lastBreak + 1 : i;
        while (end < chars.length && SPACES.has(chars[end])) end++;
        if (end < chars.length && chars[end] === "\n") end++;
        break;
      }
    }
    rows.push(chars.slice(p, end));
    p = end;
  }
  return rows;
}

// The rows of the text's tail: enough whole lines from the end to fill the screen, so that a long
// draft is never wrapped whole.
function tailRows(text: string, grid: OstrelGrid): string[][] {
  const chars = Array.from(text);
  const breaks: number[] = [];
  chars.forEach((ch, i) => ch === "\n" && breaks.push(i));
  for (let k = 1; ; k *= 2) {
    const start = k <= breaks.length ? breaks[breaks.length - k] + 1 : 0;
    const rows = wrapRows([...chars.slice(start), END], grid.columns);
    if (rows.length >= grid.rows || start === 0) return rows;
  }
}

export interface OstrelScreenRow {
  text: string;
  x: number;
  baseline: number;
}

export interface OstrelScreenLayout {
  scale: number;
  fontSize: number;
  cellWidth: number;
  rows: OstrelScreenRow[];
  caret: { x: number; y: number; width: number; height: number };
}

// In device pixels; `scale` maps them onto a screen box `screenWidth` wide.
export function layoutOstrelScreen(text: string, size: FontSize, screenWidth: number): OstrelScreenLayout {
  const m = OSTREL_SIZES[size];
  const grid = ostrelGrid(size);
  const all = tailRows(text, grid);
  const shown = all.slice(-grid.rows);
  const firstSlot = grid.rows - shown.length;
  const rows: OstrelScreenRow[] = [];
  let caret = { x: 0, y: 0, width: m.cellWidth, height: m.cursorHeight };
  shown.forEach((row, i) => {
    const top = grid.firstRowTop + (firstSlot + i) * grid.rowHeight;
    const endAt = row.indexOf(END);
    if (endAt >= 0) caret = { x: OSTREL_SCREEN.sideMargin + endAt * m.cellWidth, y: top + m.lineHeight + OSTREL_SCREEN.cursorGap, width: m.cellWidth, height: m.cursorHeight };
    const cells = row
      .map((ch) => (BLANKS.has(ch) ? " " : ch))
      .join("")
      .replace(/ +$/, "");
    if (cells !== "") rows.push({ text: cells, x: OSTREL_SCREEN.sideMargin, baseline: top + m.inkRows[1] + 1 });
  });
  return {
    scale: screenWidth / OSTREL_SCREEN.width,
    fontSize: (m.inkRows[1] - m.inkRows[0] + 1) / FONT_METRICS.capHeight,
    cellWidth: m.cellWidth,
    rows,
    caret,
  };
}
