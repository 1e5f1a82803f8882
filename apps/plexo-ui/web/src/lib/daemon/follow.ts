// Reference-counted follows of a service stream: the first acquire starts it, the last release
// stops it. Values reach the follow only from the start that is still the live one.

export type Start<T> = (onValue: (value: T) => void) => Promise<() => unknown>;

export interface SharedFollow {
  acquire(): () => void;
  close(): void;
}

export function createSharedFollow<T>(start: Start<T>, onValue: (value: T) => void, hooks: { onReset?: () => void; onError?: (error: unknown) => void } = {}): SharedFollow {
  let count = 0;
  let epoch = 0; // raised by close(): releases taken before it count for nothing
  let live: { token: object; stop?: () => unknown } | null = null;

  const stopLive = () => {
    const current = live;
    live = null;
    if (!current) return;
    try {
      Promise.resolve(current.stop?.()).catch(() => {});
    } catch {
      // teardown failures are swallowed
    }
  };

  const begin = () => {
    const token = {};
    const entry: { token: object; stop?: () => unknown } = { token };
    live = entry;
    start((value) => {
      if (live === entry) onValue(value);
    }).then(
      (stop) => {
        if (live === entry) entry.stop = stop;
        else Promise.resolve(stop()).catch(() => {});
      },
      (error) => {
        if (live !== entry) return;
        live = null;
        hooks.onError?.(error);
      },
    );
  };

  return {
    acquire() {
      const mine = epoch;
      count++;
      if (!live) begin();
      let released = false;
      return () => {
        if (released || mine !== epoch) return;
        released = true;
        count--;
        if (count === 0) {
          stopLive();
          hooks.onReset?.();
        }
      };
    },
    close() {
      epoch++;
      count = 0;
      stopLive();
    },
  };
}

// One shared follow per key, each with its own listeners; a key's entry goes when its follow resets.
export function createKeyedFollow<T>() {
  const entries = new Map<string, { follow: SharedFollow; listeners: Set<(value: T) => void> }>();
  return {
    acquire(key: string, start: Start<T>, listener: (value: T) => void): () => void {
      let entry = entries.get(key);
      if (!entry) {
        const listeners = new Set<(value: T) => void>();
        const follow = createSharedFollow<T>(
          start,
          (value) => {
            for (const l of Array.from(listeners)) l(value);
          },
          {
            onReset: () => {
              if (entries.get(key)?.follow === follow) entries.delete(key);
            },
          },
        );
        entry = { follow, listeners };
        entries.set(key, entry);
      }
      const own = (value: T) => listener(value);
      entry.listeners.add(own);
      const release = entry.follow.acquire();
      const listeners = entry.listeners;
      return () => {
        listeners.delete(own);
        release();
      };
    },
    reset(): void {
      for (const { follow } of entries.values()) follow.close();
      entries.clear();
    },
    get size() {
      return entries.size;
    },
  };
}
