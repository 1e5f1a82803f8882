import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { createKeyedFollow, createSharedFollow } from "../../src/lib/daemon/follow";
import { createKeymapClient, KeymapPartlySavedError, KeymapVersionConflictError, keymapFromError } from "../../src/lib/daemon/keymap";
import { createFirmwareClient, lostInstallMessage } from "../../src/lib/daemon/firmware";
import { RpcError } from "../../src/lib/daemon/errors";
import { AnswerShapeError } from "../../src/lib/daemon/schemas";

beforeEach(() => vi.spyOn(console, "warn").mockImplementation(() => {}));
afterEach(() => vi.restoreAllMocks());

function stream() {
  const starts: { push: (v: number) => void; stopped: boolean }[] = [];
  const start = (onValue: (v: number) => void) => {
    const s = { push: onValue, stopped: false };
    starts.push(s);
    return Promise.resolve(() => void (s.stopped = true));
  };
  return { starts, start };
}

describe("shared follows", () => {
  it("starts once, stops with the last release, and counts each release once", async () => {
    const { starts, start } = stream();
    const seen: number[] = [];
    const resets = vi.fn();
    const follow = createSharedFollow(start, (v) => seen.push(v), { onReset: resets });
    const a = follow.acquire();
    const b = follow.acquire();
    await Promise.resolve();
    expect(starts).toHaveLength(1);
    starts[0].push(1);
    a();
    a();
    expect(starts[0].stopped).toBe(false);
    b();
    await Promise.resolve();
    expect(starts[0].stopped).toBe(true);
    expect(resets).toHaveBeenCalledTimes(1);
    starts[0].push(2);
    const c = follow.acquire();
    await Promise.resolve();
    expect(starts).toHaveLength(2);
    starts[1].push(3);
    expect(seen).toEqual([1, 3]);
    follow.close();
    c(); // taken before close: counts for nothing
    expect(resets).toHaveBeenCalledTimes(1);
  });

  it("starts again after a failed start", async () => {
    let fail = true;
    const errors = vi.fn();
    const follow = createSharedFollow<number>(
      async () => {
        if (fail) throw new Error("down");
        return () => {};
      },
      () => {},
      { onError: errors },
    );
    follow.acquire();
    await Promise.resolve();
    await Promise.resolve();
    expect(errors).toHaveBeenCalledTimes(1);
    fail = false;
    follow.acquire();
    await Promise.resolve();
    await Promise.resolve();
    expect(errors).toHaveBeenCalledTimes(1);
  });

  it("keeps one follow per key and drops a key when its follow resets", async () => {
    const { starts, start } = stream();
    const keyed = createKeyedFollow<number>();
    const one: number[] = [];
    const two: number[] = [];
    const r1 = keyed.acquire("k1", start, (v) => one.push(v));
    const r2 = keyed.acquire("k1", start, (v) => two.push(v));
    keyed.acquire("k2", start, () => {});
    expect(starts).toHaveLength(2);
    expect(keyed.size).toBe(2);
    starts[0].push(5);
    r1();
    starts[0].push(6);
    r2();
    expect(keyed.size).toBe(1);
    expect(one).toEqual([5]);
    expect(two).toEqual([5, 6]);
  });
});

describe("keymap writes", () => {
  it.each([
    [{ keymap: { version: 4, layers: [] }, host_copy_saved: true }, undefined],
    [{ keymap: { version: 4, layers: [] }, host_copy_saved: false, host_copy_pending: true }, ["KeymapPartlySavedError", true, /still saving its copy/]],
    [{ keymap: { version: 4, layers: [] }, host_copy_saved: false }, ["KeymapPartlySavedError", false, /couldn’t keep its copy/]],
  ] as const)("answer %j", async (answer, failure) => {
    const sent: unknown[] = [];
    const client = createKeymapClient(async (command, args) => (sent.push([command, args]), answer));
    const outcome = client.set("k1", { layers: [] }, 3);
    if (!failure) await expect(outcome).resolves.toEqual({ version: 4, layers: [] });
    else {
      const error = (await outcome.catch((e) => e)) as KeymapPartlySavedError;
      expect(error.name).toBe(failure[0]);
      expect(error.pending).toBe(failure[1]);
      expect(error.message).toMatch(failure[2]);
      expect(keymapFromError(error)).toEqual({ version: 4, layers: [] });
    }
    expect(sent).toEqual([["ipc_keymap_set", { deviceId: "k1", keymap: { layers: [] }, expectedVersion: 3 }]]);
  });

  it.each([[{ keymap: { version: 4 }, host_copy_saved: true }], [{ keymap: { version: "4", layers: [] } }], [{ host_copy_saved: false }]])(
    "fails a write answered %j without giving back a keymap",
    async (answer) => {
      vi.spyOn(console, "warn").mockImplementation(() => undefined);
      const client = createKeymapClient(async () => answer);
      const error = await client.set("k1", { layers: [] }, 3).catch((e: unknown) => e);
      expect(error).toBeInstanceOf(AnswerShapeError);
      expect(keymapFromError(error)).toBeUndefined();
      vi.restoreAllMocks();
    },
  );

  it("turns a version conflict into KeymapVersionConflictError carrying the stored keymap", async () => {
    const client = createKeymapClient(async () => {
      throw new RpcError("conflict", -32002, { version: 9 }, "t");
    });
    const error = (await client.set("k1", {}, 3).catch((e) => e)) as KeymapVersionConflictError;
    expect(error).toBeInstanceOf(KeymapVersionConflictError);
    expect(error.message).toBe("keymap version conflict (current: 9)");
    expect(keymapFromError(error)).toEqual({ version: 9 });
    const other = createKeymapClient(async () => {
      throw new RpcError("busy", -32013, null, "t");
    });
    await expect(other.set("k1", {}, 3)).rejects.toMatchObject({ name: "RpcError", code: -32013 });
  });
});

describe("firmware installs", () => {
  function host() {
    const handlers = new Set<(p: unknown) => void>();
    const reconnects = new Set<() => void>();
    return {
      handlers,
      reconnects,
      onNotification: (_m: string, cb: (p: unknown) => void) => (handlers.add(cb), () => handlers.delete(cb)),
      onReconnect: (l: () => void) => (reconnects.add(l), () => reconnects.delete(l)),
      emit: (p: unknown) => handlers.forEach((h) => h(p)),
    };
  }

  it("holds events until the call answers and keeps only this install's", async () => {
    const h = host();
    let answer!: (v: unknown) => void;
    const client = createFirmwareClient(h, () => new Promise((r) => (answer = r)));
    const seen: unknown[] = [];
    const started = client.update("k1", "AA==", (e) => seen.push(e.step), { force: true });
    h.emit({ subscription_id: "fw1", step: "erase" });
    h.emit({ subscription_id: "fw0", step: "other" });
    answer({ subscription_id: "fw1" });
    await started;
    h.emit({ subscription_id: "fw1", step: "write" });
    h.emit({ subscription_id: "fw1", step: "done" });
    h.emit({ subscription_id: "fw1", step: "late" });
    h.reconnects.forEach((l) => l());
    expect(seen).toEqual(["erase", "write", "done"]);
  });

  it("ends an unfinished install with a failure when the connection comes back", async () => {
    const h = host();
    const client = createFirmwareClient(h, async () => ({ subscription_id: "fw2" }));
    const seen: unknown[] = [];
    const stop = await client.update("k1", "AA==", (e) => seen.push(e));
    h.reconnects.forEach((l) => l());
    h.reconnects.forEach((l) => l());
    expect(seen).toEqual([{ subscription_id: "fw2", device_id: "k1", step: "failed", message: lostInstallMessage }]);
    stop();
    expect(h.handlers.size).toBe(0);
    expect(h.reconnects.size).toBe(0);
  });

  it("removes its registration when the call fails", async () => {
    const h = host();
    const client = createFirmwareClient(h, async () => {
      throw new Error("busy");
    });
    await expect(client.update("k1", "AA==", () => {})).rejects.toThrow("busy");
    expect(h.handlers.size).toBe(0);
  });
});
