// Sections of the service's preferences document, read and written as objects, and the stores
// pages hold them through. Outside the desktop shell the sections live in local storage.
import { normalizeTheme, type ThemeChoice } from "../../theme";
import { checkAnswer, preferencesSchemas } from "./schemas";

export interface TypingSpeedSettings {
  widget: boolean;
  menu_bar: boolean;
}
export interface TypingTestEntry {
  finished_at_ms: number;
  [key: string]: unknown;
}
export interface TypingTestSettings {
  duration_s: 30 | 60 | 180;
  history: TypingTestEntry[];
  chime: boolean;
}
export interface TelemetrySettings {
  crash_reports: boolean;
  usage_telemetry: boolean;
}

type Loose = unknown;
const obj = (v: unknown): Record<string, unknown> => (typeof v === "object" && v !== null ? (v as Record<string, unknown>) : {});

export const normalizers = {
  typing_speed(v: Loose): TypingSpeedSettings {
    const o = obj(v);
    return { widget: o.widget === true, menu_bar: o.menu_bar !== false };
  },
  typing_test(v: Loose): TypingTestSettings {
    const o = obj(v);
    const duration = o.duration_s === 30 || o.duration_s === 60 || o.duration_s === 180 ? o.duration_s : 60;
    const history = (Array.isArray(o.history) ? o.history : [])
      .filter((e): e is TypingTestEntry => Number.isFinite(obj(e).finished_at_ms))
      .sort((a, b) => b.finished_at_ms - a.finished_at_ms)
      .slice(0, 10);
    return { duration_s: duration, history, chime: o.chime !== false };
  },
  telemetry(v: Loose): TelemetrySettings {
    const o = obj(v);
    return { crash_reports: o.crash_reports === true, usage_telemetry: o.usage_telemetry === true };
  },
  theme(v: unknown): ThemeChoice {
    return normalizeTheme(v);
  },
};

export const localStorageKeys = {
  typing_speed: "typing-speed:settings",
  typing_test: "typing-test:settings",
  telemetry: "telemetry:consent",
} as const;

export interface SettingsSource<T> {
  read(): Promise<T>;
  write?(value: T): Promise<void>;
  patch?(patch: Partial<T>): Promise<void>;
  follow?(listener: (value: T) => void): () => void;
}

export type StoreStatus = "loading" | "ready" | "failed";

export interface SettingsStore<T> {
  readonly value: T;
  readonly status: StoreStatus;
  load(): Promise<void>;
  update(patch: Partial<T>): Promise<void>;
  retry(): Promise<void>;
  reset(): void;
  subscribe(listener: () => void): () => void;
}

export function createSettingsStore<T extends object>(source: SettingsSource<T>, { fallback, normalize }: { fallback: T; normalize: (value: unknown) => T }): SettingsStore<T> {
  let value: T = fallback;
  let status: StoreStatus = "loading";
  let reading: Promise<void> | null = null;
  let following = false;
  let writes: Promise<void> = Promise.resolve();
  const early: Partial<T>[] = []; // patches made before the store was ready
  const inFlight = new Set<Partial<T>>(); // patches still being written
  let earlyWrittenAway = false;
  const listeners = new Set<() => void>();
  const notify = () => listeners.forEach((l) => l());

  const overlay = (base: T, patches: Iterable<Partial<T>>) => {
    let out = base;
    for (const p of patches) out = normalize({ ...out, ...p });
    return out;
  };

  const arrive = (incoming: T) => {
    const base = normalize(incoming);
    if (status !== "ready") {
      value = overlay(base, [...early, ...inFlight]);
      status = "ready";
      const mustRewrite = earlyWrittenAway && !source.patch;
      early.length = 0;
      notify();
      if (mustRewrite) void queueWrite(null);
    } else {
      value = overlay(base, inFlight);
      notify();
    }
  };

  const queueWrite = (patch: Partial<T> | null) => {
    const job = writes.then(async () => {
      try {
        if (patch && source.patch) {
          const keys = Object.keys(patch) as (keyof T)[];
          const current: Partial<T> = {};
          for (const k of keys) current[k] = value[k];
          await source.patch(current);
        } else if (source.write) {
          if (status !== "ready") {
            try {
              arrive(await source.read());
            } catch {
              console.warn("settings: file unreadable; change kept for this session only");
              return;
            }
          }
          await source.write(value);
        }
        if (patch && status !== "ready") earlyWrittenAway = true;
      } catch {
        console.warn("settings: could not persist change");
      } finally {
        if (patch) inFlight.delete(patch);
      }
    });
    writes = job;
    return job;
  };

  const store: SettingsStore<T> = {
    get value() {
      return value;
    },
    get status() {
      return status;
    },
    load() {
      if (!following && source.follow) {
        following = true;
        source.follow(arrive);
      }
      if (reading || status === "ready") return reading ?? Promise.resolve();
      reading = source
        .read()
        .then(arrive, () => {
          if (status === "loading") {
            value = overlay(fallback, [...early, ...inFlight]);
            status = "failed";
            notify();
          }
        })
        .finally(() => {
          reading = null;
        });
      return reading;
    },
    async update(patch) {
      value = normalize({ ...value, ...patch });
      if (status !== "ready") early.push(patch);
      inFlight.add(patch);
      notify();
      if (reading) await reading;
      await queueWrite(patch);
    },
    retry() {
      if (status !== "failed") return Promise.resolve();
      status = "loading";
      return store.load();
    },
    reset() {
      status = "loading";
      value = fallback;
      early.length = 0;
      inFlight.clear();
      notify();
    },
    subscribe(listener) {
      listeners.add(listener);
      return () => listeners.delete(listener);
    },
  };
  return store;
}

type ObjectSection = keyof typeof localStorageKeys;
type Invoke = (command: string, args?: Record<string, unknown>) => Promise<unknown>;

// A section kept in the service's preferences document: read from preferences.get, patched with
// preferences.set {<section>: patch}, followed through the preferences topic.
export function preferencesSection<T extends object>(section: ObjectSection, invoke: Invoke, follow?: (listener: (document: unknown) => void) => () => void): SettingsSource<T> {
  const pick = (document: unknown) => obj(obj(obj(document).value)[section]) as T;
  return {
    read: async () => pick(checkAnswer(preferencesSchemas.document, "preferences.get", await invoke("ipc_preferences_get"))),
    patch: async (patch) => {
      await invoke("ipc_preferences_set", { [section]: patch });
    },
    follow: follow ? (listener) => follow((document) => listener(pick(document))) : undefined,
  };
}

// The same section in the browser's local storage, for pages outside the desktop shell;
// unreadable storage reads as nothing and failed writes are ignored.
export function localSection<T extends object>(section: ObjectSection, storage: () => Storage | undefined = () => globalThis.localStorage): SettingsSource<T> {
  const key = localStorageKeys[section];
  return {
    read: async () => {
      try {
        return obj(JSON.parse(storage()?.getItem(key) ?? "null")) as T;
      } catch {
        return {} as T;
      }
    },
    write: async (value) => {
      try {
        storage()?.setItem(key, JSON.stringify(value));
      } catch {
        // a browser without storage keeps the value for this document only
      }
    },
  };
}
