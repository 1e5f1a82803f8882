// The draft reader's rules: the ink built from the device's read-progress events, the page's read
// phase, the ink view's line and placeholder counts, the counter and time-left texts, the footer,
// and when editing and saving are allowed.

import { hasErrorCode } from "../../lib/daemon/errors";

export interface InkState {
  title: string | null;
  folder: string | null;
  chunks: string[];
  bytesReceived: number;
  bytesTotal: number | null;
  chunkIndex: number | null;
  chunkCount: number | null;
  broken: boolean;
}

export const EMPTY_INK: InkState = { title: null, folder: null, chunks: [], bytesReceived: 0, bytesTotal: null, chunkIndex: null, chunkCount: null, broken: false };

export interface ProgressEvent {
  device_id?: unknown;
  slug?: unknown;
  title?: unknown;
  folder?: unknown;
  text?: unknown;
  bytes_received?: unknown;
  bytes_total?: unknown;
  chunk_index?: unknown;
  chunk_count?: unknown;
}

const utf8 = new TextEncoder();
const count = (v: unknown) => (typeof v === "number" && Number.isInteger(v) && v >= 0 ? v : null);
const str = (v: unknown) => (typeof v === "string" ? v : null);

// Appends an event's text only when it carries on exactly where the last one ended; anything else
// freezes the ink, so what shows is never text with a hole in it.
export function applyProgress(ink: InkState, e: ProgressEvent): InkState {
  if (ink.broken) return ink;
  const text = str(e.text) ?? "";
  const received = count(e.bytes_received);
  const total = count(e.bytes_total);
  const first = ink.chunks.length === 0 && ink.bytesReceived === 0 && ink.bytesTotal === null;
  const expected = ink.bytesReceived + utf8.encode(text).length;
  const continues = received !== null && received === expected && (first || total === ink.bytesTotal);
  return {
    title: ink.title ?? str(e.title),
    folder: ink.folder ?? str(e.folder),
    chunks: continues ? [...ink.chunks, text] : ink.chunks,
    bytesReceived: received ?? ink.bytesReceived,
    bytesTotal: ink.bytesTotal ?? total,
    chunkIndex: count(e.chunk_index),
    chunkCount: count(e.chunk_count),
    broken: !continues,
  };
}

export type ReadPhase = "gate" | "waiting" | "ink" | "body" | "error";

export const WAITING_AFTER_MS = 400;
export const INK_LINGER_MS = 240;
export const CHANGED_RETRY_MS = 1500;

export function readPhase(s: { error: boolean; reading: boolean; ink: InkState | null; draftArrivedAt: number | null; hasDraft: boolean; startedAt: number; now: number }): ReadPhase {
  if (s.error) return "error";
  const inkShows = s.ink !== null && s.ink.chunks.length > 0 && !s.ink.broken;
  if (s.reading && inkShows && (s.draftArrivedAt === null || s.now - s.draftArrivedAt < INK_LINGER_MS)) return "ink";
  if (s.hasDraft) return "body";
  return s.now - s.startedAt >= WAITING_AFTER_MS ? "waiting" : "gate";
}

export const CHAR_WIDTH_PX = 8.4;
export const LINE_HEIGHT_PX = 24;
export const MAX_PLACEHOLDERS = 60;
export const INITIAL_WIDTH_PX = 720;

export const charsPerLine = (width: number) => Math.max(8, Math.floor(width / CHAR_WIDTH_PX));

export function usedLines(text: string, c: number, measuredHeight: number | null): number {
  if (measuredHeight !== null) return Math.round(measuredHeight / LINE_HEIGHT_PX);
  return text.split("\n").reduce((sum, line) => sum + Math.max(1, Math.ceil(Array.from(line).length / c)), 0);
}

export interface InkLayout {
  perLine: number;
  expected: number;
  used: number;
  remaining: number;
  placeholders: { line: number; widthPercent: number }[];
  more: number;
}

export const placeholderWidth = (line: number) => {
  const x = 10000 * Math.sin(line + 1);
  return 55 + 45 * (x - Math.floor(x));
};

export function inkLayout(opts: { width: number; bytesTotal: number | null; text: string; measuredHeight: number | null; arrived: boolean }): InkLayout {
  const perLine = charsPerLine(opts.width);
  const expected = Math.max(1, Math.ceil((opts.bytesTotal ?? 0) / perLine));
  const used = usedLines(opts.text, perLine, opts.measuredHeight);
  const remaining = opts.arrived ? 0 : Math.max(0, expected - used);
  const shown = Math.min(remaining, MAX_PLACEHOLDERS);
  // The last drawn line is usually part-filled: its placeholder covers it while more is coming.
  const from = opts.text !== "" && remaining > 0 ? Math.max(0, used - 1) : used;
  const placeholders = Array.from({ length: shown }, (_, i) => ({ line: from + i, widthPercent: placeholderWidth(from + i) }));
  return { perLine, expected, used, remaining, placeholders, more: Math.max(0, remaining - MAX_PLACEHOLDERS) };
}

export const moreLinesText = (k: number) => `… and ${k.toLocaleString()} more ${k === 1 ? "line" : "lines"}`;

const UNITS = ["KB", "MB", "GB", "TB", "PB"];

export function byteUnits(n: number): string {
  if (n < 1000) return `${n} B`;
  let v = n;
  let unit = -1;
  while (v >= 1000 && unit < UNITS.length - 1) {
    v /= 1000;
    unit++;
  }
  const digits = v >= 100 ? 0 : v >= 10 ? 1 : 2;
  const shown = Number(v.toFixed(digits));
  return `${shown} ${UNITS[unit]}`;
}

export function counterText(ink: InkState, secondsLeft: number | null): string {
  const where = ink.chunkCount !== null && ink.chunkIndex !== null ? `chunk ${ink.chunkIndex} of ${ink.chunkCount}` : `${byteUnits(ink.bytesReceived)} of ${byteUnits(ink.bytesTotal ?? 0)}`;
  return `Filling in… ${where}${secondsLeft === null ? "" : ` · about ${secondsLeft} s left`}`;
}

export const SAMPLE_WINDOW_MS = 2000;

// Seconds left at the rate of the last two seconds' progress; none without a useful span.
export class TimeLeft {
  private samples: { t: number; bytes: number }[] = [];

  add(t: number, bytes: number): void {
    this.samples.push({ t, bytes });
    while (this.samples.length > 2 && t - this.samples[0].t > SAMPLE_WINDOW_MS) this.samples.shift();
  }

  estimate(total: number | null): number | null {
    if (total === null || this.samples.length < 2) return null;
    const a = this.samples[0];
    const b = this.samples[this.samples.length - 1];
    const span = b.t - a.t;
    const increase = b.bytes - a.bytes;
    if (span < 1000 || increase <= 0) return null;
    return Math.max(0, Math.round(((total - b.bytes) * span) / (increase * 1000)));
  }
}

export const wordCount = (text: string) => text.split(/\s+/).filter(Boolean).length;

export function readingTime(words: number): string {
  if (words < 60) return "a few seconds to read";
  const m = Math.max(1, Math.round(words / 200));
  return `${m} ${m === 1 ? "minute" : "minutes"} to read`;
}

export function footerText(text: string, dirty: boolean): string {
  const n = wordCount(text);
  return `${n} ${n === 1 ? "word" : "words"} · ${readingTime(n)}${dirty ? " · unsaved edits" : ""}`;
}

export type LockState = "allowed" | "blocked" | "unknown";

export function lockState(live: { locked: boolean | null; wire_unlocked: boolean | null } | null): LockState {
  if (live === null || live.locked === false || live.wire_unlocked === true) return "allowed";
  if (live.locked === true && live.wire_unlocked === false) return "blocked";
  return "unknown";
}

export function editDisabledReason(hasDrafts: boolean, lock: LockState): string | null {
  if (!hasDrafts) return "Requires firmware support. Do this on the device.";
  if (lock === "unknown") return "The device can’t say right now whether it’s locked, so edits can’t be saved from here until it can.";
  if (lock === "blocked") return "The device is locked — unlock it, or sign in to Plexo with its account.";
  return null;
}

export const UNCONFIRMED_SAVE = "The device didn’t confirm the save, so it may or may not have been saved. Check the device’s drafts before saving again.";

// Whether a failed save may have landed: the device never confirmed it, or the call timed out.
export const saveUnconfirmed = (error: unknown) => hasErrorCode(error, "DRAFT_PUT_UNCONFIRMED") !== undefined || (error instanceof Error && error.name === "CallTimeoutError");
