// What a number field tells and does, for a field that takes text (see lib/number_text): it is a
// spin button with its range and the value it stands for, and the arrow keys step it within that
// range. While its text does not read (a stray letter), the field stands for its last good value,
// which a screen reader hears as the value with the text as typed, and a step starts from.
import type { ChangeEvent, KeyboardEvent } from "react";
import { readNumber, writeNumber } from "../lib/number_text";

export interface NumberFieldSpec {
  // What the field shows, and the function it gives a new text (typed, or stepped to).
  text: string;
  onText: (text: string) => void;
  // The value the field stands for while its text does not read, or null for none.
  last: number | null;
  min?: number;
  max?: number;
  // One ArrowUp; PageUp steps ten times as far. 1 unless given.
  step?: number;
  // How the field reads its text; a number, the page's way, unless given.
  read?: (text: string) => number | null;
  // The field's own keys (Enter to commit), after its steps.
  onKeyDown?: (event: KeyboardEvent<HTMLInputElement>) => void;
  // The keyboard of digits, or of digits and a decimal mark.
  inputMode?: "numeric" | "decimal";
}

const decimalsOf = (n: number) => {
  const [, fraction = "", exponent = "0"] = /^-?\d*(?:\.(\d+))?(?:e([+-]?\d+))?$/.exec(String(n)) ?? [];
  return Math.max(0, fraction.length - Number(exponent));
};

// The value `times` steps up (or down, for a negative count) from `from`: onto the step's grid
// from the minimum (or 0) first, then held within the range.
export function stepped(from: number, times: number, { min, max, step = 1 }: Pick<NumberFieldSpec, "min" | "max" | "step">): number {
  const origin = min ?? 0;
  const places = Math.max(decimalsOf(step), decimalsOf(origin));
  const units = (from - origin) / step;
  const near = Math.round(units);
  // A value already on the grid (within rounding) moves by whole steps; one between two grid points
  // goes to the one on its side first.
  const onGrid = Math.abs(units - near) < 1e-9;
  const k = times > 0 ? (onGrid ? near : Math.floor(units)) + times : (onGrid ? near : Math.ceil(units)) + times;
  let next = Number((origin + k * step).toFixed(Math.min(20, places)));
  if (min !== undefined) next = Math.max(min, next);
  if (max !== undefined) next = Math.min(max, next);
  return next;
}

export function numberFieldProps(spec: NumberFieldSpec) {
  const { text, onText, last, min, max, read = (t: string) => readNumber(t), onKeyDown } = spec;
  // A device's description may give no usable step.
  const step = spec.step !== undefined && spec.step > 0 && Number.isFinite(spec.step) ? spec.step : 1;
  const reading = read(text);
  const held = (n: number) => Math.min(max ?? Infinity, Math.max(min ?? -Infinity, n));
  const now = reading !== null ? held(reading) : last;
  // The text is said as typed wherever it is not simply the value (a stray letter, a value over
  // the range that the field holds at its maximum).
  const said = text.trim() !== "" && (reading === null || reading !== now);
  const keyDown = (event: KeyboardEvent<HTMLInputElement>) => {
    if (!event.altKey && !event.ctrlKey && !event.metaKey && !event.shiftKey && !event.currentTarget.readOnly) {
      const from = reading ?? last;
      // ArrowUp/ArrowDown one step, PageUp/PageDown ten.
      const steps = ({ ArrowUp: 1, ArrowDown: -1, PageUp: 10, PageDown: -10 } as Partial<Record<string, number>>)[event.key];
      // A field with nothing to step from starts where a number field does: at its minimum (or 0)
      // held within its range, not one step past it. Home and End are left to the caret, as in the
      // engines' own number inputs: the text is edited as text.
      const to = steps !== undefined ? (from === null ? held(min ?? 0) : stepped(from, steps, { min, max, step })) : undefined;
      if (to !== undefined) {
        event.preventDefault();
        const written = writeNumber(to);
        if (written !== text) onText(written);
      }
    }
    onKeyDown?.(event);
  };
  return {
    type: "text",
    inputMode: spec.inputMode ?? (decimalsOf(step) > 0 ? "decimal" : "numeric"),
    autoComplete: "off",
    role: "spinbutton",
    "aria-valuemin": min,
    "aria-valuemax": max,
    "aria-valuenow": now ?? undefined,
    "aria-valuetext": said ? text : undefined,
    value: text,
    onChange: (event: ChangeEvent<HTMLInputElement>) => onText(event.target.value),
    onKeyDown: keyDown,
  } as const;
}
