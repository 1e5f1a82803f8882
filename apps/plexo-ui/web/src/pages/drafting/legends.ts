// The printed legends of the Sarnetor and Wendal keyboards, built from the keyboard table and a
// model's legend metrics, and the status strip's time text.

import type { DraftingKey } from "./Section";
import { US_LEGENDS, US_SHIFTED } from "./remappable";

export interface LegendMetrics {
  centerY: number;
  insetX: number;
  stackOffsetY: number;
  letterSize: number;
  stackedSize: number;
  wordSize: number;
  arrow: { centerY: number; length: number };
}

export type ArrowDirection = "up" | "right" | "down" | "left";

export type Legend =
  | { kind: "word"; text: string; align: "start" | "middle" | "end"; x: number; y: number; size: number }
  | { kind: "stacked"; top: string; bottom: string; x: number; topY: number; bottomY: number; size: number }
  | { kind: "letter"; text: string; x: number; y: number; size: number; arrow?: { direction: ArrowDirection; x: number; y: number; length: number } };

export interface CapBox {
  x: number;
  y: number;
  width: number;
  height: number;
}

const START_ALIGNED = new Set([23, 66, 50, 37]);
const END_ALIGNED = new Set([36, 62, 105]);
const ARROWS: ReadonlyMap<number, ArrowDirection> = new Map([
  [25, "up"],
  [38, "left"],
  [39, "down"],
  [40, "right"],
]);

// One key's legend on its cap's face box, or null for a key that prints none.
export function legendFor(key: DraftingKey, box: CapBox, m: LegendMetrics): Legend | null {
  if (key.keycode === 65) return null;
  const centerX = box.x + box.width / 2;
  const y = box.y + m.centerY;
  if (key.fixedLabel !== undefined) {
    if (START_ALIGNED.has(key.keycode)) return { kind: "word", text: key.fixedLabel, align: "start", x: box.x + m.insetX, y, size: m.wordSize };
    if (END_ALIGNED.has(key.keycode)) return { kind: "word", text: key.fixedLabel, align: "end", x: box.x + box.width - m.insetX, y, size: m.wordSize };
    return { kind: "word", text: key.fixedLabel, align: "middle", x: centerX, y, size: m.wordSize };
  }
  const plain = US_LEGENDS.get(key.keycode);
  if (plain === undefined) return null;
  const shifted = US_SHIFTED.get(plain);
  if (shifted !== undefined) {
    return { kind: "stacked", top: shifted, bottom: plain, x: centerX, topY: y - m.stackOffsetY, bottomY: y + m.stackOffsetY, size: m.stackedSize };
  }
  const direction = ARROWS.get(key.keycode);
  const letter: Legend = { kind: "letter", text: plain.toUpperCase(), x: centerX, y, size: m.letterSize };
  if (direction === undefined) return letter;
  return { ...letter, arrow: { direction, x: centerX, y: box.y + m.arrow.centerY, length: m.arrow.length } };
}

const ROTATION: Readonly<Record<ArrowDirection, number>> = { up: 0, right: 90, down: 180, left: 270 };

// The arrow's outline pointing up about its centre, and the rotation giving its direction.
export function arrowPath(length: number): string {
  const tip = -length / 2;
  const headBase = tip + 0.42 * length;
  const head = 0.3 * length;
  const shaft = 0.07 * length;
  const end = length / 2;
  const f = (n: number) => Number(n.toFixed(4));
  return `M0 ${f(tip)} L${f(head)} ${f(headBase)} L${f(shaft)} ${f(headBase)} L${f(shaft)} ${f(end)} L${f(-shaft)} ${f(end)} L${f(-shaft)} ${f(headBase)} L${f(-head)} ${f(headBase)} Z`;
}

export const arrowRotation = (direction: ArrowDirection) => ROTATION[direction];

// A session's length as the status strip shows it: m:ss, or h:mm:ss from one hour.
export function sessionTimeText(seconds: number): string {
  const total = Number.isFinite(seconds) && seconds > 0 ? Math.floor(seconds) : 0;
  const h = Math.floor(total / 3600);
  const m = Math.floor((total % 3600) / 60);
  const s = String(total % 60).padStart(2, "0");
  return h > 0 ? `${h}:${String(m).padStart(2, "0")}:${s}` : `${m}:${s}`;
}

// The Sarnetor's selector levers lean 28° per position away from the middle, which stands upright;
// an unknown position draws the middle.
export function leverAngle(chosen: number | undefined): number {
  const index = chosen === undefined || !Number.isInteger(chosen) || chosen < 0 || chosen > 2 ? 1 : chosen;
  return (1 - index) * 28;
}

// Where the Sarnetor prints a selector's position labels under its box.
export function selectorLabelX(box: CapBox, index: number): number {
  return box.x + box.width / 2 + (index - 1) * (box.width / 2 + 1.7);
}
