// The typing test page's rules outside the engine: the typed-on verdict, the scorecard notes, the
// pace chart's geometry, the passage box's scrolling, the posted body and the post's answers and
// errors, and the cached capability question.
import { redZoneWpm } from "../../lib/typing/needle";
import { rollingWpm, type PaceMark, type StoredResult } from "../../lib/typing/test_engine";
import { remainingText } from "../../lib/typing/test_texts";

export type Verdict = "korrin" | "unknown";

// A test counts as typed on the Korrin when its presses make up most of the keystrokes.
export function typedOn(keystrokes: number, devicePresses: number): Verdict {
  return keystrokes >= 10 && devicePresses >= 0.8 * keystrokes ? "korrin" : "unknown";
}

export const clockText = (ms: number) => remainingText(Math.max(0, Math.floor(ms / 1000)) * 1000);

export function peakNote(peak: { wpm: number; atMs: number | null } | null): string {
  if (!peak) return "no ten-second stretch after 0:05";
  if (peak.atMs === null) return "your average";
  return `at ${clockText(peak.atMs)}${peak.wpm >= redZoneWpm ? ", into the red" : ""}`;
}

const plural = (n: number, one: string, many: string) => `${n} ${n === 1 ? one : many}`;
export const accuracyNote = (misses: number, corrections: number) => `${plural(misses, "miss", "misses")} · ${plural(corrections, "correction", "corrections")}`;

// ---- Pace chart ----

export const PACE = Object.freeze({ width: 760, plotHeight: 96, top: 14, axisBand: 18, gutter: 64, plotWidth: 696 });

export interface PaceChart {
  samples: number[];
  top: number;
  y(v: number): number;
  x(i: number): number;
  grid: { value: number; y: number; labelled: boolean }[];
  averageY: number;
  peak: { x: number; y: number; value: number } | null;
  xLabels: [string, string, string];
}

export function paceChart(marks: readonly PaceMark[], durationMs: number, average: number, peak: { wpm: number; atMs: number | null } | null): PaceChart {
  const seconds = Math.max(1, Math.round(durationMs / 1000));
  const samples: number[] = [];
  for (let s = 0; s <= seconds; s++) samples.push(rollingWpm(marks, s * 1000));
  const top = Math.ceil(Math.max(50, peak?.wpm ?? 0, average) / 25) * 25;
  const y = (v: number) => PACE.top + PACE.plotHeight - (Math.min(Math.max(v, 0), top) / top) * PACE.plotHeight;
  const x = (i: number) => (samples.length > 1 ? (i / (samples.length - 1)) * PACE.plotWidth : 0);
  const averageY = y(average);
  const grid = [top / 2, top].map((value) => ({ value, y: y(value), labelled: Math.abs(y(value) - averageY) >= 12 }));
  const peakPoint = peak && peak.atMs !== null ? { x: x(Math.min(samples.length - 1, Math.round(peak.atMs / 1000))), y: y(peak.wpm), value: Math.round(peak.wpm) } : null;
  return { samples, top, y, x, grid, averageY, peak: peakPoint, xLabels: ["0:00", clockText((seconds / 2) * 1000), clockText(seconds * 1000)] };
}

export function paceLabel(average: number, peak: { wpm: number; atMs: number | null } | null): string {
  const value = Math.round(peak?.wpm ?? average);
  const at = peak && peak.atMs !== null ? ` at ${clockText(peak.atMs)}` : "";
  return `Pace over the test: peak ${value} wpm${at}, average ${average} wpm`;
}

// The passage box keeps the caret on its second visible line once it has moved two lines down.
export function scrolledFirstLine(caretLine: number, firstVisible: number): number {
  return caretLine - firstVisible >= 2 ? caretLine - 1 : firstVisible;
}

// ---- Posting ----

const whole = (v: unknown) => (typeof v === "number" && Number.isFinite(v) ? Math.max(0, Math.round(v)) : 0);

export interface PostedBody {
  finished_at: string;
  duration_s: number;
  average_wpm: number;
  peak_wpm: number;
  accuracy_pct: number;
  words: number;
  misses: number;
  corrections: number;
  device_family: string | null;
}

export function postedBody(result: StoredResult, deviceFamily: string | null | undefined): PostedBody {
  const at = whole(result.finished_at_ms);
  return {
    finished_at: new Date(at).toISOString(),
    duration_s: whole(result.duration_s),
    average_wpm: whole(result.average_wpm),
    peak_wpm: whole(result.peak_wpm),
    accuracy_pct: whole(result.accuracy_pct),
    words: whole(result.words),
    misses: whole(result.misses),
    corrections: whole(result.corrections),
    device_family: typeof deviceFamily === "string" && deviceFamily ? deviceFamily : null,
  };
}

export interface PostAnswer {
  showOnProfile: boolean;
  profileUrl: string | null;
  count: number;
}

function httpsUrl(v: unknown): string | null {
  if (typeof v !== "string" || v.length < 1 || v.length > 2048) return null;
  try {
    return new URL(v).protocol === "https:" ? v : null;
  } catch {
    return null;
  }
}

export function readPostAnswer(answer: unknown): PostAnswer {
  const o = (typeof answer === "object" && answer !== null ? answer : {}) as Record<string, unknown>;
  const summary = (typeof o.summary === "object" && o.summary !== null ? o.summary : {}) as Record<string, unknown>;
  return {
    showOnProfile: o.show_on_profile === true,
    profileUrl: httpsUrl(o.profile_url),
    count: typeof summary.count === "number" && Number.isFinite(summary.count) ? summary.count : 0,
  };
}

export function postErrorText(error: unknown): string {
  const e = error as { name?: unknown; status?: unknown; body?: unknown } | null;
  if (!e || e.name !== "ApiError" || typeof e.status !== "number") return "Couldn\u2019t reach Parcelon. Check your connection and try again.";
  const body = (typeof e.body === "object" && e.body !== null ? e.body : {}) as Record<string, unknown>;
  switch (e.status) {
    case 400: {
      const d = typeof body.error_description === "string" ? body.error_description.trim() : "";
      return d ? `Parcelon couldn\u2019t accept this result: ${d}` : "Parcelon couldn\u2019t accept this result.";
    }
    case 401:
      return "Your Parcelon session has expired. Sign in again, then post.";
    case 403:
      if (body.error === "plus_required") return "Posting to your profile needs Scrivanta Plus.";
      if (body.error === "insufficient_scope") return "This sign-in can\u2019t post to your profile. Sign out and back in from Plexo, then try again.";
      return "Parcelon refused this post.";
    default:
      return `Parcelon returned HTTP ${e.status}. Try again.`;
  }
}

// ---- Capabilities ----

export const capabilitiesKey = "system:capabilities";
export const capabilitiesTtlMs = 5 * 60_000;

export interface Capabilities {
  methods: string[];
  features: unknown;
}

export function readCapabilities(answer: unknown): Capabilities {
  const o = (typeof answer === "object" && answer !== null ? answer : {}) as Record<string, unknown>;
  return { methods: Array.isArray(o.methods) ? o.methods.filter((m): m is string => typeof m === "string") : [], features: o.features };
}

export const postingAdvertised = (c: Capabilities) => c.methods.includes("typing_tests.post") && c.methods.includes("typing_tests.get");

// Answers kept for five minutes per key; a failed question is not kept, so the next one asks again.
export class AnswerCache {
  private readonly entries = new Map<string, { at: number; value: Promise<unknown> }>();
  constructor(private readonly now: () => number = Date.now) {}

  get<T>(key: string, ttlMs: number, ask: () => Promise<T>): Promise<T> {
    const hit = this.entries.get(key);
    const t = this.now();
    if (hit && t - hit.at < ttlMs) return hit.value as Promise<T>;
    const value = ask();
    this.entries.set(key, { at: t, value });
    value.catch(() => {
      if (this.entries.get(key)?.value === value) this.entries.delete(key);
    });
    return value;
  }
}

export const answerCache = new AnswerCache();

// The share sheet's host from the web view's user agent; outside the desktop application "other".
export function shareOs(userAgent: string, insideShell: boolean): "windows" | "macos" | "other" {
  if (!insideShell) return "other";
  if (/Windows/i.test(userAgent)) return "windows";
  if (/Mac OS X|Macintosh/i.test(userAgent)) return "macos";
  return "other";
}
