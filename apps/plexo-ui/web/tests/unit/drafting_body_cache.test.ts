import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { RpcError } from "../../src/lib/daemon/errors";
import { BodyCache, matchesSearch } from "../../src/pages/drafting/body_cache";
import type { Draft } from "../../src/pages/drafting/draft_refresher";
import { withTimes, type DatedDraft } from "../../src/pages/drafting/mutation";

const timers = { now: () => Date.now(), setTimeout: (fn: () => void, ms: number) => setTimeout(fn, ms), clearTimeout: (h: unknown) => clearTimeout(h as number) };
const NOW = Date.UTC(2026, 5, 15);
const d = (slug: string, at = "2026-06-01T00:00:00Z", title = slug): DatedDraft => withTimes({ slug, title, folder: "A", body_updated_at: at, last_synced_at: "", sync_state: "synced" }, NOW);

function rig(bodies: Record<string, string | Error[]>) {
  const asked: string[] = [];
  const get = async (slug: string, background: boolean): Promise<Draft> => {
    asked.push(`${slug}${background ? "" : "!"}@${Date.now() - NOW}`);
    const b = bodies[slug];
    if (Array.isArray(b)) {
      const e = b.shift();
      if (e) throw e;
      return { slug, title: "", folder: "", body: `recovered ${slug}`, revision: null };
    }
    if (b === undefined) throw new Error("no such");
    return { slug, title: "", folder: "", body: b, revision: null };
  };
  const cache = new BodyCache(get, timers, () => {});
  return { asked, cache };
}

describe("draft body cache", () => {
  beforeEach(() => vi.useFakeTimers({ now: NOW }));
  afterEach(() => vi.useRealTimers());

  it("reads the wanted drafts one at a time and finds a word only inside a body", async () => {
    const { asked, cache } = rig({ a: "Nothing here", b: "The walrus said" });
    const wanted = [d("a"), d("b")];
    cache.update({ enabled: true, wanted, listGeneration: 1, liveGeneration: 1, listNewest: wanted[0].edited });
    expect(wanted.filter((w) => matchesSearch(w, "walrus", cache))).toEqual([]);
    await vi.advanceTimersByTimeAsync(0);
    expect(asked).toEqual(["a@0", "b@0"]);
    expect(wanted.filter((w) => matchesSearch(w, "walrus", cache)).map((w) => w.slug)).toEqual(["b"]);
    expect(cache.bodyOf(wanted[0])).toBe("Nothing here");
  });

  it("gives a draft up after three failed reads, 1 s then 2 s apart, until Try again", async () => {
    const fail = () => new Error("io");
    const { asked, cache } = rig({ a: [fail(), fail(), fail()] });
    const wanted = [d("a")];
    cache.update({ enabled: true, wanted, listGeneration: 1, liveGeneration: 1, listNewest: null });
    await vi.advanceTimersByTimeAsync(10000);
    expect(asked).toEqual(["a@0", "a@1000", "a@3000"]);
    expect(cache.bodyOf(wanted[0])).toBeNull();
    cache.tryAgain();
    await vi.advanceTimersByTimeAsync(0);
    expect(asked.at(-1)).toBe("a@10000");
    expect(cache.bodyOf(wanted[0])).toBe("recovered a");
  });

  it("retries a draft that changed mid-read after 1 s without counting it", async () => {
    const changed = () => new RpcError("changed", -32033, null, "t");
    const { asked, cache } = rig({ a: [changed(), changed(), changed(), changed()] });
    cache.update({ enabled: true, wanted: [d("a")], listGeneration: 1, liveGeneration: 1, listNewest: null });
    await vi.advanceTimersByTimeAsync(10000);
    expect(asked).toEqual(["a@0", "a@1000", "a@2000", "a@3000", "a@4000"]);
    expect(cache.bodyOf(d("a"))).toBe("recovered a");
  });

  it("forgets a body whose stamp moved, and keeps one older than the list's newest edit", async () => {
    const { asked, cache } = rig({ a: "A", b: "B" });
    const wanted = [d("a", "2026-06-01T00:00:00Z"), d("b", "2026-06-10T00:00:00Z")];
    cache.update({ enabled: true, wanted, listGeneration: 1, liveGeneration: 1, listNewest: wanted[1].edited });
    await vi.advanceTimersByTimeAsync(0);
    cache.update({ enabled: false, wanted, listGeneration: 2, liveGeneration: 2, listNewest: wanted[1].edited });
    expect(cache.bodyOf(wanted[0])).toBe("A");
    expect(cache.bodyOf(wanted[1])).toBeUndefined();
    expect(cache.bodyOf(d("a", "2026-06-02T00:00:00Z"))).toBeUndefined();
    expect(asked.length).toBe(2);
  });

  it("serves copies first, from the cache while the device's generation matches, and fails them on leaving", async () => {
    const { asked, cache } = rig({ a: "A", b: "B" });
    cache.update({ enabled: false, wanted: [], listGeneration: 1, liveGeneration: 1, listNewest: null });
    await expect(cache.request(d("a"))).resolves.toBe("A");
    await expect(cache.request(d("a"))).resolves.toBe("A");
    expect(asked).toEqual(["a!@0"]);
    cache.update({ enabled: false, wanted: [], listGeneration: 1, liveGeneration: 2, listNewest: null });
    await expect(cache.request(d("a"))).resolves.toBe("A");
    expect(asked).toEqual(["a!@0", "a!@0"]);
    const never = new BodyCache(
      () => new Promise(() => {}),
      timers,
      () => {},
    );
    never.update({ enabled: false, wanted: [], listGeneration: 1, liveGeneration: 1, listNewest: null });
    const first = never.request(d("x"));
    const second = never.request(d("y"));
    never.close();
    await expect(second).rejects.toThrow("The drafts page closed before its draft was read.");
    void first.catch(() => {});
  });
});
