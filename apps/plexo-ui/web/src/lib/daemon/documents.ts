// Service documents the front-end follows through their topics ({version, value} events), each
// through one shared follow however many pages watch it.
import * as v from "valibot";
import { createSharedFollow, type Start } from "./follow";
import { subscriptionSchemas } from "./schemas";

export interface VersionedDocument<V = unknown> {
  version: number;
  value: V;
}

type Invoke = (command: string, args?: Record<string, unknown>) => Promise<unknown>;

// Registers a listener called after every handshake of the connection; answers its removal.
// Versions count within one run of the service: a restarted service starts its documents again
// at 1, so the last version seen is forgotten on every new connection and the first document
// of the new one is taken whatever its number.
export type OnConnection = (listener: () => void) => () => void;

const isDocument = (d: unknown): d is VersionedDocument => v.is(subscriptionSchemas.versionedDocument, d);

// Follows one document and hands its snapshot to watchers: the last known one at once, then
// every change (or every value, when `everyValue`). The last watcher's release stops the follow
// and forgets the snapshot.
export function createDocumentFollower<S>(options: {
  start: Start<unknown>;
  snapshot: (document: VersionedDocument) => S;
  empty: S;
  failure: string;
  everyValue?: boolean;
  onConnection?: OnConnection;
}) {
  let current: S = options.empty;
  let known = false;
  let lastVersion = -Infinity;
  const watchers = new Set<(snapshot: S) => void>();

  const apply = (document: unknown) => {
    if (!isDocument(document) || document.version < lastVersion) return;
    lastVersion = document.version;
    const next = options.snapshot(document);
    const changed = !known || JSON.stringify(next) !== JSON.stringify(current);
    current = next;
    known = true;
    if (changed || options.everyValue) for (const w of Array.from(watchers)) w(current);
  };

  const follow = createSharedFollow(options.start, apply, {
    onReset: () => {
      current = options.empty;
      known = false;
      lastVersion = -Infinity;
    },
    onError: () => console.warn(options.failure),
  });
  options.onConnection?.(() => {
    lastVersion = -Infinity;
  });

  return {
    watch(listener: (snapshot: S) => void): () => void {
      watchers.add(listener);
      if (known) listener(current);
      const release = follow.acquire();
      return () => {
        watchers.delete(listener);
        release();
      };
    },
    // A document from an answer (a declare or a set) counts only when newer than the last seen.
    apply,
    get snapshot() {
      return current;
    },
  };
}

export function createKnownDevices(start: Start<unknown>, invoke: Invoke, onConnection?: OnConnection) {
  const follower = createDocumentFollower<boolean>({
    start,
    onConnection,
    snapshot: (d) => (d.value as { korrin?: unknown } | null)?.korrin === true,
    empty: false,
    failure: "known devices: could not follow the daemon’s document",
  });
  return {
    ...follower,
    async declareKorrin(): Promise<void> {
      follower.apply(await invoke("ipc_devices_known_declare", { family: "korrin" }));
    },
  };
}

export function createOutdatedDevices(start: Start<unknown>, onConnection?: OnConnection) {
  return createDocumentFollower<unknown[]>({
    start,
    onConnection,
    snapshot: (d) => {
      const units = (d.value as { units?: unknown } | null)?.units;
      const list: unknown[] = Array.isArray(units) ? units : [];
      return list;
    },
    empty: [],
    failure: "outdated devices: could not follow the daemon’s document",
  });
}

export function createPreferences(start: Start<unknown>, invoke: Invoke, onConnection?: OnConnection) {
  const follower = createDocumentFollower<Record<string, unknown>>({
    start,
    onConnection,
    snapshot: (d) => (typeof d.value === "object" && d.value !== null ? (d.value as Record<string, unknown>) : {}),
    empty: {},
    failure: "preferences: could not follow the daemon's document",
    everyValue: true,
  });
  return {
    watch: follower.watch,
    get: () => invoke("ipc_preferences_get"),
    set: (patch: Record<string, unknown>) => invoke("ipc_preferences_set", patch),
  };
}

export interface ActiveKeyboard {
  chosen: string | null;
  active: string | null;
}

const idOrNull = (v: unknown): string | null => (typeof v === "string" && v !== "" ? v : null);

function readActiveKeyboard(value: unknown): ActiveKeyboard {
  const v = typeof value === "object" && value !== null ? (value as Record<string, unknown>) : {};
  return { chosen: idOrNull(v.chosen), active: idOrNull(v.active) };
}

// The service's active-keyboard document ({chosen, active}). A choice made here shows at once in
// place of `chosen` until its own request ends; the service's answer counts only when newer than
// the last document applied, and a refused choice is replaced by a fresh read.
export function createActiveKeyboard(start: Start<unknown>, invoke: Invoke, onConnection?: OnConnection) {
  let document: ActiveKeyboard = { chosen: null, active: null };
  let known = false;
  let lastVersion = -Infinity;
  let sequence = 0;
  let pending: { sequence: number; deviceId: string } | null = null;
  const watchers = new Set<(snapshot: ActiveKeyboard) => void>();

  const snapshot = (): ActiveKeyboard => (pending ? { chosen: pending.deviceId, active: document.active } : document);
  const notify = () => {
    const s = snapshot();
    for (const w of Array.from(watchers)) w(s);
  };
  // Followed values may repeat the last version; answers must be newer.
  const take = (answer: unknown, newerOnly: boolean) => {
    if (!isDocument(answer)) return;
    if (newerOnly ? answer.version <= lastVersion : answer.version < lastVersion) return;
    lastVersion = answer.version;
    document = readActiveKeyboard(answer.value);
    known = true;
    notify();
  };

  const follow = createSharedFollow(start, (d) => take(d, false), {
    onReset: () => {
      document = { chosen: null, active: null };
      known = false;
      lastVersion = -Infinity;
    },
    onError: () => console.warn("active keyboard: could not follow the daemon’s choice"),
  });
  onConnection?.(() => {
    lastVersion = -Infinity;
  });

  return {
    watch(listener: (snapshot: ActiveKeyboard) => void): () => void {
      watchers.add(listener);
      if (known || pending) listener(snapshot());
      const release = follow.acquire();
      return () => {
        watchers.delete(listener);
        release();
      };
    },
    // A document read elsewhere (the read on every new connection).
    apply: (answer: unknown) => take(answer, true),
    get snapshot(): ActiveKeyboard {
      return snapshot();
    },
    async choose(deviceId: string): Promise<void> {
      const mine = ++sequence;
      pending = { sequence: mine, deviceId };
      notify();
      try {
        take(await invoke("ipc_devices_active_keyboard_set", { deviceId }), true);
      } catch {
        console.warn("active keyboard: the choice wasn’t taken");
        try {
          take(await invoke("ipc_devices_active_keyboard_get"), true);
        } catch {
          // the follow brings the next document
        }
      } finally {
        if (pending?.sequence === mine) {
          pending = null;
          notify();
        }
      }
    },
  };
}

// The USB-access document: each event's value is the current refusal record.
export function createUsbAccess(start: Start<unknown>) {
  return createDocumentFollower<unknown>({
    start,
    snapshot: (d) => d.value ?? null,
    empty: null,
    failure: "USB access: could not follow the daemon’s document",
    everyValue: true,
  });
}
