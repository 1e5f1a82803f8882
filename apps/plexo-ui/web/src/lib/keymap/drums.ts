// The drums' colours, the timer's seconds and the word count drawn on the tallyglass.
import { deviceToEditor, editorToRgb, type DeviceColor } from "./color_math";

export const drumSlots = ["pomodoro-work", "pomodoro-break", "count-down", "count-up", "tallyglass"] as const;
export type DrumSlot = (typeof drumSlots)[number];

export const drumSlotField: Readonly<Record<DrumSlot, string>> = {
  "pomodoro-work": "pomodoro_work",
  "pomodoro-break": "pomodoro_break",
  "count-down": "countdown",
  "count-up": "countup",
  tallyglass: "tallyglass",
};

export const drumDefaults: Readonly<Record<DrumSlot, DeviceColor>> = {
  "pomodoro-work": { h: 648, s: 226, v: 209 },
  "pomodoro-break": { h: 39, s: 195, v: 255 },
  "count-down": { h: 165, s: 223, v: 255 },
  "count-up": { h: 894, s: 225, v: 255 },
  tallyglass: { h: 169, s: 41, v: 255 },
};

export const namedSwatches: readonly { name: string; h: number; s: number }[] = [
  { name: "White", h: 0, s: 0 },
  { name: "Red", h: 0, s: 100 },
  { name: "Amber", h: 38, s: 88 },
  { name: "Green", h: 120, s: 100 },
  { name: "Cyan", h: 188, s: 72 },
  { name: "Blue", h: 215, s: 82 },
  { name: "Violet", h: 270, s: 68 },
];

export const testColors = ["#ff0000", "#00ff00", "#0000ff", "#ffffff"] as const;

const timerModes = new Set(["pomodoro-work", "pomodoro-break", "count-down", "count-up"]);

function deviceColor(value: unknown): DeviceColor | null {
  const c = value as Partial<DeviceColor> | null;
  if (!c || typeof c !== "object") return null;
  return typeof c.h === "number" && typeof c.s === "number" && typeof c.v === "number" ? { h: c.h, s: c.s, v: c.v } : null;
}

// The colour a timer mode's drum is lit in, from a drum colour result; only the four timer modes.
export function timerModeColor(result: unknown, mode: string): DeviceColor | null {
  if (!timerModes.has(mode) || !result || typeof result !== "object") return null;
  return deviceColor((result as Record<string, unknown>)[drumSlotField[mode as DrumSlot]]);
}

export function deviceColorCss(color: DeviceColor): string {
  const { r, g, b } = editorToRgb(deviceToEditor(color));
  return `rgb(${r}, ${g}, ${b})`;
}

// Hours, a colon and two-digit minutes; nothing known draws the empty form.
export function timerText(seconds: number | null | undefined): string {
  if (seconds === null || seconds === undefined || !Number.isFinite(seconds)) return "--:--";
  const whole = Math.max(0, Math.floor(seconds));
  return `${Math.floor(whole / 3600)}:${String(Math.floor((whole % 3600) / 60)).padStart(2, "0")}`;
}

export interface TimerRead {
  running: boolean;
  total_seconds: number;
  counts_down: boolean;
  at_ms: number;
}

export interface TimerSnapshot {
  timer_running?: unknown;
  timer_base_seconds?: unknown;
  timer_captured_ms?: unknown;
  timer_mode?: unknown;
  reachability?: unknown;
}

const countingDownModes = new Set(["pomodoro-work", "pomodoro-break", "count-down"]);

// The seconds a timer that pushes its state shows now: the newer of the last read and the
// device's snapshot (the read wins a tie), run forward from its reference time.
export function interpolatedTimerSeconds(read: TimerRead | null, snapshot: TimerSnapshot | null, nowMs: number): number | null {
  const fromSnapshot =
    snapshot && typeof snapshot.timer_base_seconds === "number" && typeof snapshot.timer_captured_ms === "number"
      ? {
          running: snapshot.timer_running === true,
          base: snapshot.timer_base_seconds,
          at: snapshot.timer_captured_ms,
          down: countingDownModes.has(String(snapshot.timer_mode)),
        }
      : null;
  const fromRead = read ? { running: read.running, base: read.total_seconds, at: read.at_ms, down: read.counts_down } : null;
  const source = fromRead && (!fromSnapshot || fromRead.at >= fromSnapshot.at) ? fromRead : fromSnapshot;
  if (!source) return null;
  if (!source.running || snapshot?.reachability === "unreachable" || !(source.at > 0) || source.at > nowMs) return source.base;
  const elapsed = Math.max(0, Math.floor((nowMs - source.at) / 1000));
  return source.down ? Math.max(0, source.base - elapsed) : source.base + elapsed;
}

export interface TallySync {
  base: number;
  accumulated: number;
}

export const tallySyncKey = (deviceId: string) => `tally-sync:${deviceId}`;

// Words added between two device counts; a drop counts as a reset followed by the new count.
export function tallyDelta(previous: number, current: number): number {
  return current >= previous ? current - previous : current;
}

export function readTallySync(storage: Pick<Storage, "getItem"> | null, deviceId: string): TallySync {
  try {
    const parsed = JSON.parse(storage?.getItem(tallySyncKey(deviceId)) ?? "null") as Partial<TallySync> | null;
    const n = (x: unknown) => (typeof x === "number" && Number.isFinite(x) ? x : 0);
    return { base: n(parsed?.base), accumulated: n(parsed?.accumulated) };
  } catch {
    return { base: 0, accumulated: 0 };
  }
}
