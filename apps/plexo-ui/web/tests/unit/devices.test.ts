import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { applyDevicesEvent, pickActiveDevice, reconcileUpdating, RepairScheduler, type DeviceEntry } from "../../src/lib/daemon/devices";

const k = (id: string, extra: Partial<DeviceEntry> = {}): DeviceEntry => ({ device_id: id, family: "korrin", ...extra });
const list = [k("korrin:B"), { device_id: "ostrel:1", family: "ostrel" }];

describe("device events", () => {
  it.each([
    ["attached new", { kind: "attached", device: k("korrin:C") }, new Set<string>(), ["korrin:B", "ostrel:1", "korrin:C"]],
    ["attached again", { kind: "attached", device: k("korrin:B", { display_name: "x" }) }, new Set<string>(), ["korrin:B", "ostrel:1"]],
    ["updated unknown", { kind: "updated", device: k("korrin:Z") }, new Set<string>(), ["korrin:B", "ostrel:1"]],
    ["detached", { kind: "detached", device_id: "korrin:B" }, new Set<string>(), ["ostrel:1"]],
    ["detached while updating", { kind: "detached", device_id: "korrin:B" }, new Set(["korrin:B"]), ["korrin:B", "ostrel:1"]],
    ["unknown kind", { kind: "renamed", device_id: "korrin:B" }, new Set<string>(), ["korrin:B", "ostrel:1"]],
    ["no id", { kind: "detached" }, new Set<string>(), ["korrin:B", "ostrel:1"]],
  ])("%s", (_name, event, updating, ids) => {
    expect(applyDevicesEvent(list, event, updating).map((d) => d.device_id)).toEqual(ids);
  });

  it("replaces the entry of a device attached again", () => {
    const next = applyDevicesEvent(list, { kind: "attached", device: k("korrin:B", { display_name: "new" }) }, new Set());
    expect(next[0].display_name).toBe("new");
  });
});

describe("active device", () => {
  const devices = [k("korrin:C"), k("korrin:A"), { device_id: "ostrel:0", family: "ostrel" }];
  it.each([
    [{ chosen: "korrin:C", active: "korrin:A" }, "korrin:C"],
    [{ chosen: "korrin:gone", active: "korrin:C" }, "korrin:C"],
    [{ chosen: "ostrel:0", active: null }, "korrin:A"],
    [null, "korrin:A"],
  ])("with %j is %s", (snapshot, id) => expect(pickActiveDevice(devices, snapshot)).toBe(id));
  it("is none without a Korrin", () => expect(pickActiveDevice([{ device_id: "ostrel:0", family: "ostrel" }], null)).toBeNull());
});

describe("automatic repair", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it("repairs after the delay, not twice within a minute, and waits while firmware installs", async () => {
    let updating = true;
    const repair = vi.fn(async () => null);
    const s = new RepairScheduler(repair, () => updating);
    s.schedule(5000);
    s.schedule(5000); // one timer at a time
    await vi.advanceTimersByTimeAsync(5000);
    expect(repair).not.toHaveBeenCalled();
    updating = false;
    await vi.advanceTimersByTimeAsync(4999);
    expect(repair).not.toHaveBeenCalled();
    await vi.advanceTimersByTimeAsync(1);
    expect(repair).toHaveBeenCalledTimes(1);
    s.schedule(5000);
    await vi.advanceTimersByTimeAsync(5000);
    expect(repair).toHaveBeenCalledTimes(1);
    await vi.advanceTimersByTimeAsync(50000);
    s.schedule(5000);
    await vi.advanceTimersByTimeAsync(5000);
    expect(repair).toHaveBeenCalledTimes(2);
    s.schedule(20000);
    s.cancel();
    await vi.advanceTimersByTimeAsync(120000);
    expect(repair).toHaveBeenCalledTimes(2);
  });
});

describe("installs in flight after a new connection", () => {
  it("asks every listed and counted device and keeps a device whose question failed", async () => {
    const asked: string[] = [];
    const answers: Record<string, () => unknown> = {
      "korrin:A": () => ({ event: { step: "write" } }),
      "korrin:B": () => ({ event: { step: "done" } }),
      "korrin:C": () => ({ event: null }),
      "ostrel:1": () => {
        throw new Error("busy");
      },
      "ostrel:2": () => ({ event: { step: "failed" } }),
      "ostrel:3": () => {
        throw new Error("busy");
      },
    };
    const result = await reconcileUpdating(["korrin:A", "korrin:B", "korrin:C", "ostrel:1", "ostrel:3"], new Set(["ostrel:1", "ostrel:2"]), async (id) => {
      asked.push(id);
      return answers[id]();
    });
    expect(asked.sort()).toEqual(["korrin:A", "korrin:B", "korrin:C", "ostrel:1", "ostrel:2", "ostrel:3"]);
    expect(Array.from(result).sort()).toEqual(["korrin:A", "ostrel:1"]);
  });
});
