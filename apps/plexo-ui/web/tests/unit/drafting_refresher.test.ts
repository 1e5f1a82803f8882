import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { RpcError } from "../../src/lib/daemon/errors";
import { DraftRefresher, type Draft, type RefresherInput } from "../../src/pages/drafting/draft_refresher";

const timers = { now: () => Date.now(), setTimeout: (fn: () => void, ms: number) => setTimeout(fn, ms), clearTimeout: (h: unknown) => clearTimeout(h as number) };
const draft = (over: Partial<Draft> = {}): Draft => ({ slug: "s", title: "T", folder: "A", body: "body", revision: 1, ...over });

function rig(served: () => Promise<Draft>, head: () => Promise<{ revision: string | number | null; title: string; folder: string }>) {
  const calls: string[] = [];
  const set: Draft[] = [];
  const client = {
    draftGet: vi.fn(async (_d: string, _s: string, bg: boolean) => {
      calls.push(`get@${Date.now() - 1_000_000}${bg ? "/bg" : ""}`);
      return served();
    }),
    draftHead: vi.fn(async () => {
      calls.push(`head@${Date.now() - 1_000_000}`);
      return head();
    }),
  };
  const refresher = new DraftRefresher(client, timers, (d) => set.push(d));
  const input = (over: Partial<RefresherInput>): RefresherInput => ({ deviceId: "dev", slug: "s", generation: 1, draft: draft(), active: true, background: true, ...over });
  return { calls, set, refresher, input };
}

describe("draft refresher", () => {
  beforeEach(() => vi.useFakeTimers({ now: 1_000_000 }));
  afterEach(() => vi.useRealTimers());

  it("checks the head 1.5 s after a generation change and keeps the body when the revision holds", async () => {
    const r = rig(
      async () => draft(),
      async () => ({ revision: 1, title: "Renamed", folder: "A" }),
    );
    r.refresher.update(r.input({}));
    r.refresher.update(r.input({ generation: 2 }));
    await vi.advanceTimersByTimeAsync(1499);
    expect(r.calls).toEqual([]);
    await vi.advanceTimersByTimeAsync(1);
    expect(r.calls).toEqual(["head@1500"]);
    expect(r.set).toEqual([draft({ title: "Renamed" })]);
    await vi.advanceTimersByTimeAsync(10000);
    expect(r.calls.length).toBe(1);
  });

  it("reads the whole draft when the head shows a new revision, and whole again next time", async () => {
    let rev = 2;
    const r = rig(
      async () => draft({ revision: rev, body: `body ${rev}` }),
      async () => ({ revision: rev, title: "T", folder: "A" }),
    );
    r.refresher.update(r.input({}));
    r.refresher.update(r.input({ generation: 2 }));
    await vi.advanceTimersByTimeAsync(1500);
    expect(r.calls).toEqual(["head@1500", "get@1500/bg"]);
    expect(r.set.at(-1)).toEqual(draft({ revision: 2, body: "body 2" }));
    rev = 3;
    r.refresher.update(r.input({ generation: 3, draft: r.set.at(-1)! }));
    await vi.advanceTimersByTimeAsync(1500);
    expect(r.calls.slice(2)).toEqual(["get@3000/bg"]);
  });

  it("waits 5 s for large bodies and backs off after failures", async () => {
    let fail = true;
    const r = rig(
      async () => {
        if (fail) throw new Error("no");
        return draft({ revision: null, body: "x".repeat(40000) + "!" });
      },
      async () => ({ revision: null, title: "", folder: "" }),
    );
    r.refresher.update(r.input({ draft: draft({ revision: null, body: "x".repeat(40000) }) }));
    r.refresher.update(r.input({ generation: 2, draft: draft({ revision: null, body: "x".repeat(40000) }) }));
    await vi.advanceTimersByTimeAsync(5000);
    expect(r.calls).toEqual(["get@5000/bg"]);
    await vi.advanceTimersByTimeAsync(6499);
    expect(r.calls.length).toBe(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(r.calls).toEqual(["get@5000/bg", "get@11500/bg"]);
    fail = false;
    await vi.advanceTimersByTimeAsync(8000);
    expect(r.calls.at(-1)).toBe("get@19500/bg");
    expect(r.set.length).toBe(1);
  });

  it("stops trying a draft that is no longer on the device", async () => {
    const r = rig(
      async () => {
        throw new RpcError("refused", -32031, { refusal: "not_found" }, "t");
      },
      async () => ({ revision: null, title: "", folder: "" }),
    );
    r.refresher.update(r.input({ draft: draft({ revision: null }) }));
    r.refresher.update(r.input({ generation: 2, draft: draft({ revision: null }) }));
    await vi.advanceTimersByTimeAsync(60000);
    expect(r.calls).toEqual(["get@1500/bg"]);
  });

  it("does nothing while inactive or without a draft, and drops a read for a slug that changed", async () => {
    let release: (d: Draft) => void = () => {};
    const r = rig(
      () => new Promise<Draft>((res) => (release = res)),
      async () => ({ revision: null, title: "", folder: "" }),
    );
    r.refresher.update(r.input({ active: false }));
    r.refresher.update(r.input({ active: false, generation: 2 }));
    r.refresher.update(r.input({ draft: null, generation: 2 }));
    await vi.advanceTimersByTimeAsync(10000);
    expect(r.calls).toEqual([]);
    r.refresher.update(r.input({ generation: 2, draft: draft({ revision: null }) }));
    await vi.advanceTimersByTimeAsync(0);
    expect(r.calls.length).toBe(1);
    r.refresher.update(r.input({ slug: "other", generation: 2 }));
    release(draft({ body: "late" }));
    await vi.advanceTimersByTimeAsync(10000);
    expect(r.set).toEqual([]);
  });
});
