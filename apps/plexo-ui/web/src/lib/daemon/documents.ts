// Service documents the front-end follows through their topics ({version, value} events), each
// through one shared follow however many pages watch it.
import { createSharedFollow, type Start } from "./follow";

export interface VersionedDocument<V = unknown> {
  version: number;
  value: V;
}

type Invoke = (command: string, args?: Record<string, unknown>) => Promise<unknown>;

function isDocument(v: unknown): v is VersionedDocument {
  return typeof v === "object" && v !== null && typeof (v as { version?: unknown }).version === "number";
}

// Follows one document and hands its snapshot to watchers: the last known one at once, then
// every change (or every value, when `everyValue`). The last watcher's release stops the follow
// and forgets the snapshot.
export function createDocumentFollower<S>(options: {
  start: Start<unknown>;
  snapshot: (document: VersionedDocument) => S;
  empty: S;
  failure: string;
  everyValue?: boolean;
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

export function createKnownDevices(start: Start<unknown>, invoke: Invoke) {
  const follower = createDocumentFollower<boolean>({
    start,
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

export function createOutdatedDevices(start: Start<unknown>) {
  return createDocumentFollower<unknown[]>({
    start,
    snapshot: (d) => {
      const units = (d.value as { units?: unknown } | null)?.units;
      return Array.isArray(units) ? units : [];
    },
    empty: [],
    failure: "outdated devices: could not follow the daemon’s document",
  });
}

export function createPreferences(start: Start<unknown>, invoke: Invoke) {
  const follower = createDocumentFollower<Record<string, unknown>>({
    start,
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
