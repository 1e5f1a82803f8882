// The typing test as an immutable state machine over the words of short passages. Every operation
// takes the clock time from the caller and returns a new state (or the same one when nothing
// changes), so a finished test can be replayed exactly.

export interface Passage {
  id: string;
  text: string;
}

export type Phase = "ready" | "running" | "paused" | "finished";

export interface CommittedWord {
  expected: string;
  typed: string;
  missed: boolean;
  committedAt: number;
}

export interface TestState {
  readonly phase: Phase;
  readonly durationMs: number;
  readonly passageIds: readonly string[];
  readonly words: readonly string[];
  readonly passageBounds: readonly number[];
  readonly committed: readonly CommittedWord[];
  readonly everMissed: readonly boolean[];
  readonly current: string;
  readonly bankedMs: number;
  readonly runningSince: number | null;
  readonly finishedAt: number | null;
  readonly typedChars: number;
  readonly correctChars: number;
  readonly corrections: number;
  readonly netCorrectChars: number;
}

export interface PaceMark {
  at: number;
  words: number;
}

export interface Peak {
  wpm: number;
  atMs: number | null;
}

export interface Summary {
  durationS: number;
  averageWpm: number;
  peak: Peak | null;
  accuracy: number | null;
  words: number;
  misses: number;
  corrections: number;
  paceShape: string;
}

export interface RoundedSummary {
  durationS: number;
  average: number;
  peak: number | null;
  accuracyPct: number | null;
  words: number;
  misses: number;
  corrections: number;
  paceShape: string;
}

export interface StoredResult {
  finished_at_ms: number;
  duration_s: number;
  average_wpm: number;
  peak_wpm: number;
  accuracy_pct: number;
  words: number;
  misses: number;
  corrections: number;
}

export const charsPerWord = 5;
export const paceWindowMs = 10_000;
export const paceFloorMs = 2_500;
export const peakFromMs = 5_000;
export const paceBucketMs = 10_000;
export const appendWhenWordsLeft = 8;
export const avoidRecentPassages = 3;
export const keepRecentPassages = 6;

// ---- Characters and words ----

const foldTable: Record<string, string> = {
  "\u2018": "'",
  "\u2019": "'",
  "\u201A": "'",
  "\u201C": '"',
  "\u201D": '"',
  "\u201E": '"',
  "\u2013": "-",
  "\u2014": "-",
  "\u2212": "-",
  "\u2026": "...",
  "\u00A0": " ",
};

// What a character reads as on a plain keyboard: typographic quotes and dashes become their
// ASCII forms and accents fall away, so "café" typed as "cafe" still counts.
export function foldChar(c: string): string {
  const mapped = foldTable[c];
  if (mapped !== undefined) return mapped;
  if (c.length === 1 && c.charCodeAt(0) < 0x80) return c;
  const bare = c.normalize("NFD").replace(/[\u0300-\u036f]/g, "");
  return bare === "" ? c : bare;
}

export function charsMatch(a: string, b: string): boolean {
  return a === b || foldChar(a) === foldChar(b);
}

const codePoints = (s: string): string[] => Array.from(s);

export function wordsMatch(a: string, b: string): boolean {
  if (a === b) return true;
  const fold = (s: string) => codePoints(s).map(foldChar).join("");
  return fold(a) === fold(b);
}

export function splitWords(text: string): string[] {
  return text.split(/\s+/).filter((w) => w !== "");
}

// Matching positions, plus the space when the whole word is right.
export function netCredit(expected: string, typed: string): number {
  const e = codePoints(expected);
  const t = codePoints(typed);
  let credit = 0;
  for (let i = 0; i < Math.min(e.length, t.length); i++) if (charsMatch(e[i], t[i])) credit++;
  return credit + (wordsMatch(expected, typed) ? 1 : 0);
}

// ---- The state machine ----
// A clock reading that is not a finite number changes nothing: one bad reading must not turn the
// elapsed time, and with it every speed, into NaN.

export function createTest(durationMs: number, passage: Passage): TestState {
  const words = splitWords(passage.text);
  return {
    phase: "ready",
    durationMs,
    passageIds: [passage.id],
    words,
    passageBounds: [words.length],
    committed: [],
    everMissed: [],
    current: "",
    bankedMs: 0,
    runningSince: null,
    finishedAt: null,
    typedChars: 0,
    correctChars: 0,
    corrections: 0,
    netCorrectChars: 0,
  };
}

export function elapsedMs(state: TestState, now: number): number {
  const running = state.phase === "running" && state.runningSince !== null ? Math.max(0, now - state.runningSince) : 0;
  return Math.min(state.durationMs, state.bankedMs + running);
}

export function remainingMs(state: TestState, now: number): number {
  return Math.max(0, state.durationMs - elapsedMs(state, now));
}

export function needsMorePassage(state: TestState): boolean {
  return state.words.length - state.committed.length <= appendWhenWordsLeft;
}

export function appendPassage(state: TestState, passage: Passage): TestState {
  const words = [...state.words, ...splitWords(passage.text)];
  return { ...state, words, passageIds: [...state.passageIds, passage.id], passageBounds: [...state.passageBounds, words.length] };
}

const expectedCharAt = (state: TestState, position: number): string | undefined => {
  const word = state.words[state.committed.length];
  return word === undefined ? undefined : codePoints(word)[position];
};

// One typed character. Anything that is not a single printable character (a paste, a control
// code, an empty key) changes nothing; the page turns spaces into commits.
export function typeChar(state: TestState, ch: string, now: number): TestState {
  if (state.phase === "finished" || state.phase === "paused" || !Number.isFinite(now)) return state;
  if (codePoints(ch).length !== 1 || /\p{Cc}/u.test(ch)) return state;
  const started = state.phase === "ready" ? { phase: "running" as const, runningSince: now } : {};
  const expected = expectedCharAt(state, codePoints(state.current).length);
  const correct = expected !== undefined && charsMatch(expected, ch);
  return {
    ...state,
    ...started,
    current: state.current + ch,
    typedChars: state.typedChars + 1,
    correctChars: state.correctChars + (correct ? 1 : 0),
  };
}

export function commitWord(state: TestState, now: number): TestState {
  const index = state.committed.length;
  const expected = state.words[index];
  if (state.phase !== "running" || state.current === "" || expected === undefined || !Number.isFinite(now)) return state;
  const correct = wordsMatch(expected, state.current);
  const missed = !correct || state.everMissed[index] === true;
  const everMissed = [...state.everMissed];
  everMissed[index] = missed;
  const entry: CommittedWord = { expected, typed: state.current, missed, committedAt: elapsedMs(state, now) };
  return {
    ...state,
    committed: [...state.committed, entry],
    everMissed,
    current: "",
    typedChars: state.typedChars + 1,
    correctChars: state.correctChars + (correct ? 1 : 0),
    netCorrectChars: state.netCorrectChars + netCredit(expected, state.current),
  };
}

export function backspace(state: TestState): TestState {
  if (state.phase !== "running") return state;
  if (state.current !== "") {
    const chars = codePoints(state.current);
    const removed = chars.pop() as string;
    const expected = expectedCharAt(state, chars.length);
    const wasRight = expected !== undefined && charsMatch(expected, removed);
    return { ...state, current: chars.join(""), corrections: state.corrections + (wasRight ? 0 : 1) };
  }
  const last = state.committed[state.committed.length - 1];
  if (!last) return state;
  return {
    ...state,
    committed: state.committed.slice(0, -1),
    current: last.typed,
    corrections: state.corrections + 1,
    netCorrectChars: state.netCorrectChars - netCredit(last.expected, last.typed),
  };
}

export function tick(state: TestState, now: number): TestState {
  if (state.phase !== "running" || !Number.isFinite(now) || elapsedMs(state, now) < state.durationMs) return state;
  return { ...state, phase: "finished", bankedMs: state.durationMs, runningSince: null, finishedAt: now };
}

export function pause(state: TestState, now: number): TestState {
  if (state.phase !== "running" || state.runningSince === null || !Number.isFinite(now)) return state;
  return { ...state, phase: "paused", bankedMs: elapsedMs(state, now), runningSince: null };
}

export function resume(state: TestState, now: number): TestState {
  if (state.phase !== "paused" || !Number.isFinite(now)) return state;
  return { ...state, phase: "running", runningSince: now };
}

export function paceMarks(state: TestState): PaceMark[] {
  return state.committed.map((c) => ({ at: c.committedAt, words: netCredit(c.expected, c.typed) / charsPerWord }));
}

export function accuracy(state: TestState): number | null {
  return state.typedChars === 0 ? null : state.correctChars / state.typedChars;
}

export function misses(state: TestState): number {
  return state.committed.filter((c) => c.missed).length;
}

// The finished screen shows the passages reached, not the one queued behind them.
export function visibleWordEnd(state: TestState): number {
  const reached = state.committed.length;
  return state.passageBounds.find((b) => b >= reached) ?? state.words.length;
}

// ---- Speeds and pace ----

export function netWpm(chars: number, ms: number): number {
  return ms <= 0 ? 0 : chars / charsPerWord / (ms / 60000);
}

export function rollingWpm(marks: readonly PaceMark[], t: number): number {
  if (t <= 0) return 0;
  let words = 0;
  for (const m of marks) if (m.at > t - paceWindowMs && m.at <= t) words += m.words;
  return (words / Math.min(paceWindowMs, Math.max(t, paceFloorMs))) * 60000;
}

export function peakOf(marks: readonly PaceMark[], end: number): Peak | null {
  const candidates = marks.filter((m) => m.at <= end && m.at >= peakFromMs).map((m) => m.at);
  if (end >= peakFromMs) candidates.push(end);
  candidates.sort((a, b) => a - b);
  let best: Peak | null = null;
  for (const at of candidates) {
    const wpm = rollingWpm(marks, at);
    if (best === null || wpm > best.wpm) best = { wpm, atMs: at };
  }
  return best;
}

export function paceBuckets(marks: readonly PaceMark[], durationMs: number): number[] {
  const n = Math.max(1, Math.round(durationMs / paceBucketMs));
  const buckets = new Array<number>(n).fill(0);
  for (const m of marks) buckets[Math.max(0, Math.min(n - 1, Math.floor(m.at / paceBucketMs)))] += m.words;
  return buckets.map((b) => b * 6);
}

const mean = (values: readonly number[]) => (values.length === 0 ? 0 : values.reduce((a, b) => a + b, 0) / values.length);

function evenWithin(values: readonly number[], fraction: number): boolean {
  const m = mean(values);
  if (m === 0) return values.every((v) => v === 0);
  return values.every((v) => Math.abs(v - m) <= fraction * m);
}

export function paceShape(b: readonly number[]): string {
  if (b.length < 2 || b.every((v) => v === 0) || evenWithin(b, 0.15)) return "even";
  const rest = b.slice(1);
  if (b[0] < 0.7 * mean(rest) && evenWithin(rest, 0.2)) return "steady after the first ten seconds";
  const k = b.length >= 4 ? 2 : 1;
  if (mean(b.slice(-k)) < 0.75 * mean(b.slice(0, -k))) return k === 2 ? "faded in the last twenty seconds" : "faded in the last ten seconds";
  const neverDrops = b.every((v, i) => i === 0 || v >= 0.9 * b[i - 1]);
  if (neverDrops && b[b.length - 1] > 1.3 * b[0]) return "built as it went";
  return "uneven";
}

export function summarize(state: TestState, now: number): Summary {
  const end = state.phase === "finished" ? state.durationMs : elapsedMs(state, now);
  const marks = paceMarks(state).filter((m) => m.at <= end);
  const averageWpm = netWpm(state.netCorrectChars, end);
  let peak = peakOf(marks, end);
  if (peak && peak.wpm < averageWpm) peak = { wpm: averageWpm, atMs: null };
  return {
    durationS: Math.round(state.durationMs / 1000),
    averageWpm,
    peak,
    accuracy: accuracy(state),
    words: state.committed.length,
    misses: misses(state),
    corrections: state.corrections,
    paceShape: paceShape(paceBuckets(marks, state.durationMs)),
  };
}

export function roundSummary(summary: Summary): RoundedSummary {
  return {
    durationS: summary.durationS,
    average: Math.round(summary.averageWpm),
    peak: summary.peak ? Math.round(summary.peak.wpm) : null,
    accuracyPct: summary.accuracy === null ? null : Math.round(summary.accuracy * 100),
    words: summary.words,
    misses: summary.misses,
    corrections: summary.corrections,
    paceShape: summary.paceShape,
  };
}

// The history keeps whole numbers only; a missing peak or accuracy is stored as the average and 0.
export function storedResult(rounded: RoundedSummary, finishedAtMs: number): StoredResult {
  const whole = (v: number | null, fallback: number) => (v !== null && Number.isFinite(v) ? Math.round(v) : fallback);
  return {
    finished_at_ms: whole(finishedAtMs, 0),
    duration_s: whole(rounded.durationS, 60),
    average_wpm: whole(rounded.average, 0),
    peak_wpm: whole(rounded.peak, whole(rounded.average, 0)),
    accuracy_pct: whole(rounded.accuracyPct, 0),
    words: whole(rounded.words, 0),
    misses: whole(rounded.misses, 0),
    corrections: whole(rounded.corrections, 0),
  };
}
