// The writing mirror: whether the live device drawing shows the user's newest draft, kept per
// device on this computer, and the pacing of the draft list reloads it causes.

export const MIRROR_THROTTLE_MS = 5000;
export const MIRROR_RETRY_MS = 5000;

export const mirrorStorageKey = (deviceId: string) => `plexo:writing-mirror:${deviceId}`;

// Off unless this computer stored "1"; storage that cannot be read counts as off.
export function readMirrorSwitch(storage: Pick<Storage, "getItem"> | null | undefined, deviceId: string): boolean {
  try {
    return storage?.getItem(mirrorStorageKey(deviceId)) === "1";
  } catch {
    return false;
  }
}

// A failed write only loses the choice for later visits; the page keeps the new state.
export function writeMirrorSwitch(storage: Pick<Storage, "setItem"> | null | undefined, deviceId: string, on: boolean): void {
  try {
    storage?.setItem(mirrorStorageKey(deviceId), on ? "1" : "0");
  } catch {
    // ignored on purpose
  }
}

export interface ThrottleTimers {
  now(): number;
  setTimeout(fn: () => void, ms: number): unknown;
  clearTimeout(handle: unknown): void;
}

// Takes over a changing value at most once per interval: a change after a quiet interval applies
// at once; later ones wait for the interval's end, the newest replacing any still waiting.
export class GenerationThrottle<T> {
  private lastApplied: number | null = null;
  private pending: { value: T } | null = null;
  private timer: unknown = null;
  private current: { value: T } | null = null;

  constructor(
    private readonly timers: ThrottleTimers,
    private readonly apply: (value: T) => void,
    private readonly intervalMs = MIRROR_THROTTLE_MS,
  ) {}

  offer(value: T): void {
    const latest = this.pending ?? this.current;
    if (latest !== null && Object.is(latest.value, value)) return;
    this.pending = { value };
    if (this.timer !== null) return;
    const wait = this.lastApplied === null ? 0 : Math.max(0, this.lastApplied + this.intervalMs - this.timers.now());
    if (wait === 0) this.flush();
    else this.timer = this.timers.setTimeout(() => this.flush(), wait);
  }

  dispose(): void {
    if (this.timer !== null) this.timers.clearTimeout(this.timer);
    this.timer = null;
    this.pending = null;
  }

  private flush(): void {
    this.timer = null;
    const next = this.pending;
    this.pending = null;
    if (next === null) return;
    this.lastApplied = this.timers.now();
    this.current = next;
    this.apply(next.value);
  }
}
