// The live typing rate of a keyboard: press times kept per device, an estimator that turns them
// into words per minute, and the session figures (words, peak, average) every view shows. Time is
// always passed in, so the whole engine runs under a test's clock.

export const rateConstants = Object.freeze({
  charsPerWord: 5,
  windowMs: 6000,
  minWindowMs: 1500,
  pauseMs: 1000,
  decayTauMs: 700,
  burstGapMs: 3000,
});

export const pressesPerWord = 5;
// A record left alone this long starts a new session when a view follows the device again.
export const recordIdleLimitMs = 1_800_000;
export const peakMinBurstPresses = 10;
export const averageAfterMs = 10_000;
export const rateTickMs = 100;
// While a session has words but nothing moves, its average still falls as time passes: views
// re-read it this often, so that two views of one session show the same average however long ago
// each last saw a press.
export const averageTickMs = 1000;

// Wifi selector off/on/new and folder selector A/B/C arrive on the keycode stream as codes, but
// moving a selector is not typing.
export const selectorCodes: ReadonlySet<number> = new Set([256, 257, 258, 259, 260, 261]);

export interface PressRecord {
  stamps: number[];
  presses: number[];
  pressCarry: number;
  lastPressAt: number | null;
}

export interface Rate {
  wpm: number;
  peakWpm: number | null;
  averageWpm: number | null;
  sessionWords: number;
  sessionStartedAt: number | null;
  typing: boolean;
  pulseToken: number;
}

export const emptyRate: Rate = Object.freeze({
  wpm: 0,
  peakWpm: null,
  averageWpm: null,
  sessionWords: 0,
  sessionStartedAt: null,
  typing: false,
  pulseToken: 0,
});

export interface Estimate {
  wpm: number;
  typing: boolean;
  burst: number;
}

export function newPressRecord(): PressRecord {
  return { stamps: [], presses: [], pressCarry: 0, lastPressAt: null };
}

// How far back presses still matter: the longer of the window and the burst gap, plus enough decay
// time constants for the decayed rate to have reached nothing.
export const pruneHorizonMs = Math.max(rateConstants.windowMs, rateConstants.burstGapMs) + 8 * rateConstants.decayTauMs;

export function prunePresses(presses: number[], now: number): void {
  const cutoff = now - pruneHorizonMs;
  let drop = 0;
  while (drop < presses.length - 1 && presses[drop] < cutoff) drop++;
  if (drop > 0) presses.splice(0, drop);
}

// One counted press: the record learns its time, and every fifth press of the session completes a
// word.
export function recordPress(record: PressRecord, t: number): void {
  record.lastPressAt = t;
  record.presses.push(t);
  prunePresses(record.presses, t);
  record.pressCarry += 1;
  if (record.pressCarry >= pressesPerWord) {
    record.pressCarry -= pressesPerWord;
    record.stamps.push(t);
  }
}

export function estimateRate(presses: readonly number[], now: number): Estimate {
  const n = presses.length;
  if (n === 0) return { wpm: 0, typing: false, burst: 0 };
  const c = rateConstants;
  const idle = Math.max(0, now - presses[n - 1]);
  let start = n - 1;
  while (start > 0 && presses[start] - presses[start - 1] < c.burstGapMs) start--;
  const burst = n - start;
  const windowStart = Math.max(presses[start], now - c.windowMs);
  let count = 0;
  for (let i = start; i < n; i++) if (presses[i] >= windowStart) count++;
  const windowLength = Math.max(now - windowStart, c.minWindowMs);
  let wpm = ((count / c.charsPerWord) * 60000) / windowLength;
  const typing = idle < c.pauseMs;
  if (!typing) wpm *= Math.exp(-(idle - c.pauseMs) / c.decayTauMs);
  if (!(wpm >= 0.05)) wpm = 0;
  return { wpm, typing, burst };
}

export function sessionRate(record: PressRecord | undefined, now: number, previous: Rate): Rate {
  if (!record || record.presses.length === 0) return { ...emptyRate, pulseToken: previous.pulseToken };
  const estimate = estimateRate(record.presses, now);
  const start = record.stamps.length > 0 ? record.stamps[0] : null;
  const candidate = estimate.typing && estimate.burst >= peakMinBurstPresses ? estimate.wpm : 0;
  const peak = Math.max(previous.peakWpm ?? 0, candidate);
  const sessionWords = record.stamps.length;
  const averageWpm = start !== null && now - start >= averageAfterMs ? sessionWords / ((now - start) / 60000) : null;
  return {
    wpm: estimate.wpm,
    typing: estimate.typing,
    peakWpm: peak === 0 ? null : peak,
    averageWpm,
    sessionWords,
    sessionStartedAt: start,
    pulseToken: previous.pulseToken + Math.max(0, sessionWords - previous.sessionWords),
  };
}

export function sameRate(a: Rate, b: Rate): boolean {
  return (
    a.wpm === b.wpm &&
    a.peakWpm === b.peakWpm &&
    a.averageWpm === b.averageWpm &&
    a.sessionWords === b.sessionWords &&
    a.sessionStartedAt === b.sessionStartedAt &&
    a.typing === b.typing &&
    a.pulseToken === b.pulseToken
  );
}

// The rate needs re-estimating on a timer only while it can still change without a press.
export function rateNeedsTicks(rate: Rate): boolean {
  return rate.typing || rate.wpm > 0;
}

// How often a view re-reads the rate: quickly while the reading moves, slowly while only the
// session's average can still change, not at all before the first word.
export function rateTickPeriod(rate: Rate): number | null {
  return rateNeedsTicks(rate) ? rateTickMs : rate.sessionWords > 0 ? averageTickMs : null;
}

// ---- Devices and their capabilities ----

export interface TypingDevice {
  device_id: string;
  capability_names?: unknown;
  firmware_capabilities?: unknown;
  [key: string]: unknown;
}

const strings = (v: unknown): string[] | null => (Array.isArray(v) ? v.filter((s): s is string => typeof s === "string") : null);

// Newer records name capabilities directly; older ones only carry the firmware's own list, whose
// names use underscores and call the state push "device_state".
export function hasCapability(device: TypingDevice, name: string): boolean {
  const names = strings(device.capability_names);
  if (names) return names.includes(name);
  const firmware = strings(device.firmware_capabilities) ?? [];
  if (name === "device-state") return false;
  const form = name === "state-push" ? "device_state" : name.replaceAll("-", "_");
  return firmware.includes(form);
}

export function supportsTypingSpeed(device: TypingDevice): boolean {
  return hasCapability(device, "matrix-subscribe") || hasCapability(device, "keycode-stream");
}

export interface DialStatus {
  status: string | null;
  label: string;
}

export function dialStatus(device: TypingDevice | null | undefined, supported: boolean, rate: Rate, wpm: number): DialStatus {
  if (!device) return { status: "No Korrin", label: "No Korrin connected" };
  if (!supported) return { status: "Needs newer firmware", label: "Typing speed needs newer firmware" };
  const status = rate.typing ? "Live" : rate.sessionWords > 0 ? "Idle" : null;
  return { status, label: `${wpm} words per minute` };
}

// ---- Press sources shared by every view of a device ----

export type Unsubscribe = () => void;

export interface PressStreams {
  // Each returns a way to end the subscription; events are the streams' raw payloads.
  subscribeKeyPresses(deviceId: string, listener: (event: unknown) => void): Unsubscribe;
  subscribeKeycodes(deviceId: string, listener: (event: unknown) => void): Unsubscribe;
}

const field = (event: unknown, name: string): unknown => (typeof event === "object" && event !== null ? (event as Record<string, unknown>)[name] : undefined);

export function countsKeyPress(event: unknown): boolean {
  return field(event, "pressed") === true;
}

export function countsKeycode(event: unknown): boolean {
  if (field(event, "pressed") !== true) return false;
  const code = field(event, "code");
  // A press whose code is missing is still a key going down; only the selectors are left out.
  return !(typeof code === "number" && selectorCodes.has(code));
}

interface Source {
  followers: number;
  stop: Unsubscribe;
  epoch: number;
}

// Press records outlive the views that follow them; one stream subscription per device runs while
// at least one view follows it.
export class PressRecords {
  private readonly records = new Map<string, PressRecord>();
  private readonly sources = new Map<string, Source>();
  private readonly listeners = new Map<string, Set<() => void>>();

  constructor(readonly now: () => number) {}

  record(deviceId: string): PressRecord | undefined {
    return this.records.get(deviceId);
  }

  // Listeners hear every counted press of the device.
  listen(deviceId: string, listener: () => void): Unsubscribe {
    let set = this.listeners.get(deviceId);
    if (!set) this.listeners.set(deviceId, (set = new Set()));
    set.add(listener);
    return () => {
      set.delete(listener);
      if (set.size === 0 && this.listeners.get(deviceId) === set) this.listeners.delete(deviceId);
    };
  }

  press(deviceId: string, t: number = this.now()): void {
    if (!Number.isFinite(t)) return; // a broken clock reading would poison every later estimate
    let record = this.records.get(deviceId);
    if (!record) this.records.set(deviceId, (record = newPressRecord()));
    recordPress(record, t);
    for (const l of [...(this.listeners.get(deviceId) ?? [])]) l();
  }

  // `epoch` names the service connection: a follower on a newer one replaces the stream
  // subscription made on the old one.
  follow(device: TypingDevice, streams: PressStreams, epoch = 0): Unsubscribe {
    const id = device.device_id;
    let source = this.sources.get(id);
    if (source) {
      source.followers += 1;
      if (source.epoch !== epoch) {
        source.epoch = epoch;
        source.stop();
        source.stop = this.subscribe(device, streams);
      }
    } else {
      const record = this.records.get(id);
      if (record && record.lastPressAt !== null && this.now() - record.lastPressAt > recordIdleLimitMs) this.records.delete(id);
      source = { followers: 1, stop: this.subscribe(device, streams), epoch };
      this.sources.set(id, source);
    }
    const own = source;
    let left = false;
    return () => {
      if (left) return;
      left = true;
      own.followers -= 1;
      if (own.followers === 0 && this.sources.get(id) === own) {
        this.sources.delete(id);
        own.stop();
      }
    };
  }

  private subscribe(device: TypingDevice, streams: PressStreams): Unsubscribe {
    const id = device.device_id;
    return hasCapability(device, "matrix-subscribe")
      ? streams.subscribeKeyPresses(id, (e) => countsKeyPress(e) && this.press(id))
      : streams.subscribeKeycodes(id, (e) => countsKeycode(e) && this.press(id));
  }
}

export const pressRecords = new PressRecords(() => Date.now());
