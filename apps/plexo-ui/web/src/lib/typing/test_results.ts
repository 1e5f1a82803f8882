// Choosing passages, keeping finished results in the settings history and the finishing chime.
import { normalizers, type SettingsStore, type TypingTestEntry, type TypingTestSettings } from "../daemon/settings";
import { avoidRecentPassages, keepRecentPassages, type Passage, type StoredResult } from "./test_engine";
import { passages as allPassages } from "./passages";

// A random source may return 1 or garbage; the pick stays inside the list either way.
export function pickPassage(recentIds: readonly string[], random: () => number, passages: readonly Passage[] = allPassages): Passage {
  const avoid = new Set(recentIds.slice(-avoidRecentPassages));
  const fresh = passages.filter((p) => !avoid.has(p.id));
  const candidates = fresh.length > 0 ? fresh : passages;
  const raw = random();
  const r = Number.isFinite(raw) ? Math.min(Math.max(raw, 0), 1 - Number.EPSILON) : 0;
  return candidates[Math.floor(r * candidates.length)];
}

// The ids used so far, newest last, as many as the pick needs to look back on.
export function rememberPassage(recentIds: readonly string[], id: string): string[] {
  return [...recentIds, id].slice(-keepRecentPassages);
}

type Store = SettingsStore<TypingTestSettings>;

interface Queued {
  result: StoredResult;
  onBest: (best: number | null) => void;
}

interface Queue {
  items: Queued[];
  stopWatching: (() => void) | null;
}

const queues = new WeakMap<Store, Queue>();

function bestAverage(history: readonly TypingTestEntry[], durationS: number): number | null {
  let best: number | null = null;
  for (const e of history) {
    const avg = e.average_wpm;
    if (e.duration_s === durationS && typeof avg === "number" && Number.isFinite(avg) && (best === null || avg > best)) best = avg;
  }
  return best;
}

function drain(store: Store, queue: Queue): void {
  if (store.status !== "ready" || queue.items.length === 0) return;
  const items = queue.items.splice(0);
  queue.stopWatching?.();
  queue.stopWatching = null;
  let history: TypingTestEntry[] = [...store.value.history];
  for (const { result, onBest } of items) {
    onBest(bestAverage(history, result.duration_s));
    history = normalizers.typing_test({ ...store.value, history: [result, ...history] }).history;
  }
  void store.update({ history });
}

// Results are compared and written in finishing order, once the history has been read; while the
// store cannot read it they wait rather than overwrite a history nobody has seen.
export function recordResult(store: Store, result: StoredResult, onBest: (best: number | null) => void): void {
  let queue = queues.get(store);
  if (!queue) queues.set(store, (queue = { items: [], stopWatching: null }));
  queue.items.push({ result, onBest });
  const q = queue;
  if (store.status === "ready") {
    drain(store, q);
    return;
  }
  q.stopWatching ??= store.subscribe(() => drain(store, q));
}

// ---- Chime ----

interface ChimeParam {
  setValueAtTime(value: number, time: number): unknown;
  linearRampToValueAtTime(value: number, time: number): unknown;
  exponentialRampToValueAtTime(value: number, time: number): unknown;
}
interface ChimeNode {
  connect(target: unknown): unknown;
}
export interface ChimeContext {
  readonly currentTime: number;
  readonly destination: unknown;
  createOscillator(): ChimeNode & { type: string; frequency: ChimeParam; start(when: number): void; stop(when: number): void };
  createGain(): ChimeNode & { gain: ChimeParam };
  close(): Promise<void> | void;
}

const chimeNotes = [
  { frequency: 880, start: 0 },
  { frequency: 1318.5, start: 0.14 },
];
const chimePartials = [
  { multiple: 1, gain: 1 },
  { multiple: 2, gain: 0.35 },
];
const noteLengthS = 0.9;

function defaultContext(): ChimeContext | null {
  const g = globalThis as unknown as { AudioContext?: new () => ChimeContext; webkitAudioContext?: new () => ChimeContext };
  const Ctor = g.AudioContext ?? g.webkitAudioContext;
  return Ctor ? new Ctor() : null;
}

// Two bell-like notes; answers whether anything was scheduled.
export function playChime(makeContext: () => ChimeContext | null = defaultContext, later: (run: () => void, ms: number) => void = (run, ms) => void setTimeout(run, ms)): boolean {
  let context: ChimeContext | null = null;
  try {
    context = makeContext();
    if (!context) return false;
    const t0 = context.currentTime;
    for (const note of chimeNotes) {
      for (const partial of chimePartials) {
        const at = t0 + note.start;
        const osc = context.createOscillator();
        osc.type = "sine";
        osc.frequency.setValueAtTime(note.frequency * partial.multiple, at);
        const gain = context.createGain();
        gain.gain.setValueAtTime(0, at);
        gain.gain.linearRampToValueAtTime(0.12 * partial.gain, at + 0.008);
        gain.gain.exponentialRampToValueAtTime(0.0005, at + noteLengthS);
        osc.connect(gain);
        gain.connect(context.destination);
        osc.start(at);
        osc.stop(at + noteLengthS);
      }
    }
    const opened = context;
    later(() => void Promise.resolve(opened.close()).catch(() => undefined), (0.14 + noteLengthS + 0.1) * 1000);
    return true;
  } catch {
    try {
      void Promise.resolve(context?.close()).catch(() => undefined);
    } catch {
      // nothing more to release
    }
    return false;
  }
}
