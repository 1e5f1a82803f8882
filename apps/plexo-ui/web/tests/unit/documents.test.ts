import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { createActiveKeyboard, createKnownDevices, createOutdatedDevices, createPreferences, createUsbAccess } from "../../src/lib/daemon/documents";

beforeEach(() => vi.spyOn(console, "warn").mockImplementation(() => {}));
afterEach(() => vi.restoreAllMocks());

function topic() {
  const t = {
    starts: 0,
    stops: 0,
    push: (_d: unknown) => {},
    fail: false,
    start: async (onValue: (d: unknown) => void) => {
      t.starts++;
      if (t.fail) throw new Error("down");
      t.push = onValue;
      return () => void t.stops++;
    },
  };
  return t;
}
const flush = () => new Promise((r) => setTimeout(r, 0));

describe("followed documents", () => {
  it("tells known-device watchers only of changes and applies a newer declare answer", async () => {
    const t = topic();
    const known = createKnownDevices(t.start, async () => ({ version: 5, value: { korrin: true } }));
    const seen: boolean[] = [];
    const release = known.watch((v) => seen.push(v));
    await flush();
    t.push({ version: 1, value: { korrin: false } });
    t.push({ version: 2, value: { korrin: false } });
    await known.declareKorrin();
    t.push({ version: 4, value: { korrin: false } }); // older than the declare answer
    expect(seen).toEqual([false, true]);
    const late: boolean[] = [];
    known.watch((v) => late.push(v));
    expect(late).toEqual([true]);
    release();
    expect(t.starts).toBe(1);
  });

  it("gives outdated units, an empty list after a reset, and warns when it cannot follow", async () => {
    const t = topic();
    const outdated = createOutdatedDevices(t.start);
    const seen: unknown[] = [];
    const release = outdated.watch((v) => seen.push(v));
    await flush();
    t.push({ version: 1, value: { units: [{ word: "ostrel" }] } });
    release();
    expect(t.stops).toBe(1);
    expect(outdated.snapshot).toEqual([]);
    t.fail = true;
    outdated.watch(() => {});
    await flush();
    expect(console.warn).toHaveBeenCalledWith("outdated devices: could not follow the daemon’s document");
    expect(seen).toEqual([[{ word: "ostrel" }]]);
  });

  it("hands preference watchers the last value at once and every new one", async () => {
    const t = topic();
    const prefs = createPreferences(t.start, async () => null);
    const first: unknown[] = [];
    prefs.watch((v) => first.push(v));
    await flush();
    t.push({ version: 1, value: { theme: "dark" } });
    t.push({ version: 2, value: { theme: "dark" } });
    const second: unknown[] = [];
    prefs.watch((v) => second.push(v));
    expect(first).toEqual([{ theme: "dark" }, { theme: "dark" }]);
    expect(second).toEqual([{ theme: "dark" }]);
  });
});

// A request whose answer the test gives later.
function deferred<T>() {
  let resolve!: (v: T) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<T>((res, rej) => ((resolve = res), (reject = rej)));
  return { promise, resolve, reject };
}

describe("the active keyboard", () => {
  function setup() {
    const t = topic();
    const calls: { command: string; args?: Record<string, unknown> }[] = [];
    const answers: ReturnType<typeof deferred<unknown>>[] = [];
    const keyboard = createActiveKeyboard(t.start, (command, args) => {
      calls.push({ command, args });
      const d = deferred<unknown>();
      answers.push(d);
      return d.promise;
    });
    const seen: unknown[] = [];
    keyboard.watch((s) => seen.push(s));
    return { t, calls, answers, keyboard, seen };
  }

  it("shows a pending choice at once and keeps a newer choice over an older answer", async () => {
    const { t, calls, answers, keyboard, seen } = setup();
    await flush();
    t.push({ version: 3, value: { chosen: "korrin:A", active: "korrin:A" } });
    const first = keyboard.choose("korrin:B");
    expect(keyboard.snapshot).toEqual({ chosen: "korrin:B", active: "korrin:A" });
    const second = keyboard.choose("korrin:C");
    expect(calls).toEqual([
      { command: "ipc_devices_active_keyboard_set", args: { deviceId: "korrin:B" } },
      { command: "ipc_devices_active_keyboard_set", args: { deviceId: "korrin:C" } },
    ]);
    // The first request ends: the newer choice still shows.
    answers[0].resolve({ version: 4, value: { chosen: "korrin:B", active: "korrin:B" } });
    await first;
    expect(keyboard.snapshot).toEqual({ chosen: "korrin:C", active: "korrin:B" });
    // An answer not newer than the last applied document is dropped.
    answers[1].resolve({ version: 4, value: { chosen: "korrin:X", active: "korrin:X" } });
    await second;
    expect(keyboard.snapshot).toEqual({ chosen: "korrin:B", active: "korrin:B" });
    expect(seen.at(-1)).toEqual({ chosen: "korrin:B", active: "korrin:B" });
  });

  it("warns when a choice is refused and applies a fresh read", async () => {
    const { t, calls, answers, keyboard } = setup();
    await flush();
    t.push({ version: 1, value: { chosen: null, active: "korrin:A" } });
    const choice = keyboard.choose("korrin:B");
    answers[0].reject(new Error("refused"));
    await flush();
    expect(console.warn).toHaveBeenCalledWith("active keyboard: the choice wasn’t taken");
    expect(calls.at(-1)).toEqual({ command: "ipc_devices_active_keyboard_get", args: undefined });
    answers[1].resolve({ version: 2, value: { chosen: "korrin:A", active: "korrin:A" } });
    await choice;
    expect(keyboard.snapshot).toEqual({ chosen: "korrin:A", active: "korrin:A" });
  });

  it("reads malformed documents as no choice and warns when it cannot follow", async () => {
    const t = topic();
    t.fail = true;
    const keyboard = createActiveKeyboard(t.start, async () => null);
    keyboard.watch(() => {});
    await flush();
    expect(console.warn).toHaveBeenCalledWith("active keyboard: could not follow the daemon’s choice");
    keyboard.apply({ version: 1, value: { chosen: 7, active: "" } });
    expect(keyboard.snapshot).toEqual({ chosen: null, active: null });
    keyboard.apply({ version: "2", value: { chosen: "korrin:A" } });
    expect(keyboard.snapshot).toEqual({ chosen: null, active: null });
  });
});

describe("USB access", () => {
  it("hands every refusal record to its watchers", async () => {
    const t = topic();
    const access = createUsbAccess(t.start);
    const seen: unknown[] = [];
    const release = access.watch((v) => seen.push(v));
    await flush();
    const refused = { refused: [{ vendor_id: "1a2b" }], setup_command: "sudo plexo-udev" };
    t.push({ version: 1, value: refused });
    t.push({ version: 2, value: refused });
    t.push({ version: 3, value: { refused: [] } });
    expect(seen).toEqual([refused, refused, { refused: [] }]);
    release();
    expect(access.snapshot).toBeNull();
  });
});

// A restarted service numbers its documents from 1 again: within one connection an older version
// is dropped, and the first document of a new connection is taken whatever its number.
describe("followed documents across a new connection", () => {
  function connection() {
    const listeners = new Set<() => void>();
    return {
      on: (listener: () => void) => (listeners.add(listener), () => void listeners.delete(listener)),
      handshake: () => listeners.forEach((l) => l()),
    };
  }
  const never = () => new Promise<never>(() => {});
  const cases = [
    {
      name: "active keyboard",
      make: (t: ReturnType<typeof topic>, c: ReturnType<typeof connection>) => createActiveKeyboard(t.start, never, c.on),
      old: { chosen: "korrin:A", active: "korrin:A" },
      fresh: { chosen: null, active: "korrin:A" },
      seen: (v: { chosen: string | null; active: string | null }) => v,
    },
    {
      name: "outdated devices",
      make: (t: ReturnType<typeof topic>, c: ReturnType<typeof connection>) => createOutdatedDevices(t.start, c.on),
      old: { units: [{ kind: "ostrel" }] },
      fresh: { units: [] },
      seen: (v: unknown) => ({ units: v }),
    },
    {
      name: "known devices",
      make: (t: ReturnType<typeof topic>, c: ReturnType<typeof connection>) => createKnownDevices(t.start, never, c.on),
      old: { korrin: true },
      fresh: { korrin: false },
      seen: (v: unknown) => ({ korrin: v }),
    },
    {
      name: "preferences",
      make: (t: ReturnType<typeof topic>, c: ReturnType<typeof connection>) => createPreferences(t.start, never, c.on),
      old: { theme: "dark" },
      fresh: { theme: "light" },
      seen: (v: unknown) => v,
    },
  ];
  it.each(cases)("$name: the new service's document replaces the old one's", async ({ make, old, fresh, seen }) => {
    const t = topic();
    const c = connection();
    const follower = make(t, c);
    const values: unknown[] = [];
    (follower.watch as (l: (v: never) => void) => () => void)((v) => values.push((seen as (v: never) => unknown)(v)));
    await flush();
    t.push({ version: 5, value: old });
    t.push({ version: 2, value: fresh }); // older, same connection: dropped
    expect(values.at(-1)).toEqual(old);
    c.handshake();
    t.push({ version: 1, value: fresh });
    expect(values.at(-1)).toEqual(fresh);
    t.push({ version: 1, value: old }); // a repeat of the same version is still a followed value
    t.push({ version: 0, value: fresh }); // older than the new connection's first: dropped
    expect(values.at(-1)).toEqual(old);
  });
});
