// The overview page's rules that do not need a screen: the timer and Tallyglass texts, the status
// line, the backlight levels and swatches, the field checks and the summaries of the manage cards.
import type { FrameDevice } from "../../frame/frame_services";
import { focusedDisplayName, type FocusedApp } from "../../lib/keymap/writer_actions";
import { linkText } from "./health";
import { readWhole, writeNumber } from "../../lib/number_text";

export interface TimerSnapshot {
  running: boolean;
  mode?: string;
  total_seconds?: number;
  counts_down: boolean;
  target_minutes?: number;
  work_minutes?: number;
  break_minutes?: number;
  countdown_minutes?: number;
}

// Hours, minutes and seconds when there are hours; else minutes (not padded) and seconds.
export function timerClock(seconds: number | null | undefined): string {
  if (seconds === null || seconds === undefined || !Number.isFinite(seconds)) return "--:--";
  const whole = Math.max(0, Math.floor(seconds));
  const h = Math.floor(whole / 3600);
  const m = Math.floor((whole % 3600) / 60);
  const s = String(whole % 60).padStart(2, "0");
  return h > 0 ? `${h}:${String(m).padStart(2, "0")}:${s}` : `${m}:${s}`;
}

export const timerFontPx = (text: string) => (text.length <= 5 ? 46 : text.length === 6 ? 38 : 32);
export const tallyFontPx = (text: string) => (text.length >= 9 ? 30 : text.length >= 7 ? 38 : 46);

const modeNames: Record<string, string> = {
  "pomodoro-work": "Interval · Work",
  "pomodoro-break": "Interval · Break",
  "count-up": "Counting up",
  "count-down": "Counting down",
};

export function timerModeText(timer: TimerSnapshot | null): string {
  if (!timer) return "—";
  const name = modeNames[timer.mode ?? ""] ?? (timer.counts_down ? "Counting down" : "Counting up");
  return timer.running ? name : `${name} · paused`;
}

// The lit colour of the timer drum without a palette.
export const TIMER_DOWN_COLOR = "#DA231B";
export const TIMER_UP_COLOR = "#2FA84F";
export const TALLY_COLOR = "#E6E1D3";

export interface StatusLine {
  text: string;
  pulse: boolean;
}

export function statusLine(device: FrameDevice | null, updating: boolean, app: FocusedApp | null): StatusLine {
  if (!device) return { text: "Not connected — plug in over USB or pair over Bluetooth", pulse: false };
  let base: StatusLine;
  if (updating) base = { text: "Updating — keep Korrin connected", pulse: true };
  else if (device.motor_busy) base = { text: "Working — moving the drum", pulse: true };
  else if (device.reachability === "unreachable") base = { text: "Not responding — check the connection", pulse: false };
  else base = { text: `Active on ${linkText(device)}`, pulse: false };
  const writing = focusedDisplayName(app);
  return writing ? { ...base, text: `${base.text} · Writing in ${writing}` } : base;
}

export function headerLine(device: (FrameDevice & { serial?: unknown }) | null): string {
  if (!device) return "Not connected";
  const parts: string[] = [];
  if (typeof device.serial === "string" && device.serial) parts.push(device.serial);
  if (device.firmware_version) parts.push(`Firmware v${device.firmware_version}`);
  return parts.join(" · ");
}

// The charging mark holds for this long after the snapshot stops saying so, looked at this often.
export const CHARGING_HOLD_MS = 90000;
export const CHARGING_CHECK_MS = 5000;
export const chargingShown = (lastChargingAt: number | null, now: number) => lastChargingAt !== null && now - lastChargingAt <= CHARGING_HOLD_MS;

// ---- Backlight ----

export const levelValue = (level: number) => Math.round(10 + (level - 1) * 15);
export function valueLevel(value: number): number {
  return Math.min(5, Math.max(1, Math.round((value - 10) / 15) + 1));
}
export const DEFAULT_LEVEL = 2;

export interface Hsv {
  h: number;
  s: number;
  v: number;
}

export const DEFAULT_BACKLIGHT: Hsv = { h: 0, s: 0, v: levelValue(DEFAULT_LEVEL) };

// A swatch is marked while the picker is closed: White for a colour of almost no saturation, the
// others when hue and saturation each lie within 4 of the swatch's.
export function swatchMatches(swatch: { name: string; h: number; s: number }, color: Hsv): boolean {
  if (swatch.name === "White") return color.s <= 4;
  if (color.s <= 4) return false;
  const dh = Math.abs(color.h - swatch.h);
  return Math.min(dh, 360 - dh) < 4 && Math.abs(color.s - swatch.s) < 4;
}

export const isDefaultBacklight = (color: Hsv) => color.s <= 0 && valueLevel(color.v) === DEFAULT_LEVEL;

// ---- Field checks ----

// A whole number in range, its digits possibly grouped as the page writes them (its locale's way).
const wholeIn = (text: string, lo: number, hi: number): number | null => {
  if (/[+-]/.test(text)) return null;
  const n = readWhole(text);
  return n !== null && n >= lo && n <= hi ? n : null;
};

export const MINUTES_MESSAGE = "Enter whole minutes (1–999).";
export const IDLE_MESSAGE = "Enter whole seconds (0–65535; 0 = never).";
export const MATCH_MESSAGE = "Enter a whole number (0–99,999,999).";

export type EditorMode = "interval" | "count-down" | "count-up";

export interface TimerFields {
  work: string;
  break: string;
  countdown: string;
}

export interface TimerConfigure {
  mode: "pomodoro-work" | "count-down" | "count-up";
  work_minutes: number;
  break_minutes: number;
  countdown_minutes: number;
}

// The timer.configure params of a mode editor, or the message: every field the mode uses holds a
// whole number of minutes, a field it does not use may be empty (sent as 0).
export const MINUTES_RANGE = { min: 1, max: 999 } as const;

const timerMinutes = (mode: EditorMode, fields: TimerFields, name: keyof TimerFields): number | null => {
  const used = { work: mode === "interval", break: mode === "interval", countdown: mode === "count-down" };
  if (!used[name] && fields[name].trim() === "") return 0;
  return wholeIn(fields[name], MINUTES_RANGE.min, MINUTES_RANGE.max);
};

// The fields of a mode editor that keep it from saving.
export const refusedMinutes = (mode: EditorMode, fields: TimerFields) => (["work", "break", "countdown"] as const).filter((name) => timerMinutes(mode, fields, name) === null);

export function timerConfigure(mode: EditorMode, fields: TimerFields): TimerConfigure | string {
  const work = timerMinutes(mode, fields, "work");
  const rest = timerMinutes(mode, fields, "break");
  const countdown = timerMinutes(mode, fields, "countdown");
  if (work === null || rest === null || countdown === null) return MINUTES_MESSAGE;
  const wire = mode === "interval" ? "pomodoro-work" : mode;
  return { mode: wire, work_minutes: work, break_minutes: rest, countdown_minutes: countdown };
}

export const editorModeOf = (timer: TimerSnapshot | null): EditorMode => (timer?.mode === "count-down" ? "count-down" : timer?.mode === "count-up" ? "count-up" : "interval");

export const minutesField = (n: number | undefined) => (typeof n === "number" && n > 0 ? writeNumber(n) : "");

export const IDLE_RANGE = { min: 0, max: 65535 } as const;

// An idle timeout as typed, or null where it is no whole number of seconds in range.
export const idleSeconds = (text: string) => wholeIn(text, IDLE_RANGE.min, IDLE_RANGE.max);

export function idleConfig(dim: string, sleep: string): { dim_secs: number; sleep_secs: number } | string {
  const d = idleSeconds(dim);
  const s = idleSeconds(sleep);
  return d === null || s === null ? IDLE_MESSAGE : { dim_secs: d, sleep_secs: s };
}

export const IDLE_DEFAULTS = { dim_secs: 60, sleep_secs: 600 };

export const MATCH_LIMIT = 99_999_999;

export function matchCount(text: string): number | string {
  const n = wholeIn(text, 0, MATCH_LIMIT);
  return n === null ? MATCH_MESSAGE : n;
}

// ---- Manage cards ----

export function keymapSummary(keymap: unknown): string {
  const layers = (keymap as { layers?: unknown } | null)?.layers;
  const first = Array.isArray(layers) ? (layers[0] as { name?: unknown; bindings?: unknown } | undefined) : undefined;
  if (!first || typeof first.name !== "string" || !Array.isArray(first.bindings)) return "Configure keys";
  return `${first.name} layer · ${first.bindings.length} keys`;
}

export function connectionsSummary(device: FrameDevice | null, slots: readonly { state?: unknown }[] | null): string {
  if (!device) return "USB + 3 BLE slots";
  const n = slots ? slots.filter((s) => s.state === "connected").length : 1;
  return `${n} of 4 active`;
}

export function firmwareSummary(device: (FrameDevice & { motor_firmware_version?: unknown }) | null): string {
  if (!device?.firmware_version) return "Check for updates";
  const motor = typeof device.motor_firmware_version === "string" && device.motor_firmware_version ? ` · motor v${device.motor_firmware_version}` : "";
  return `primary v${device.firmware_version}${motor}`;
}

// ---- The drawing ----

// The drawing's control a device.auxButton event lights.
export function auxLit(event: unknown): string | null {
  const kind = (event as { kind?: unknown } | null)?.kind;
  switch (kind) {
    case "timer-toggle":
      return "timer-start-stop";
    case "timer-reset":
      return "timer-reset";
    case "tallyglass-toggle":
      return "tallyglass-start-stop";
    case "joystick-click":
    case "joystick-tilt":
    case "joystick-rotate":
      return "knob";
    default:
      return null;
  }
}
export const AUX_LIGHT_MS = 180;

export const SLOT_KEYS: ReadonlySet<string> = new Set(["num-grave", "num-1", "num-2", "num-3"]);
