import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { createKnownDevices, createOutdatedDevices, createPreferences } from "../../src/lib/daemon/documents";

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
