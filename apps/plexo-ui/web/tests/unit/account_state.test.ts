import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { FamiliesStore, FeatureFlagsStore, presenceOf } from "../../src/lib/account/account_state";
import { ApiError } from "../../src/lib/account/errors";
import { answerReusable, familyOnline, parseFeatures, surfaceState, type SurfaceQuestion } from "../../src/lib/account/features";
import { memoryStore, SessionStore } from "../../src/lib/account/session";

const all = { device_settings_firmware: true, keymaps: true };
const byFamily = { scrivanta: all, wendal: { device_settings_firmware: false, keymaps: null }, ostrel: all };

describe("features answer", () => {
  it.each<[string, unknown, unknown]>([
    ["not an object", "x", "invalid"],
    ["array", [], "invalid"],
    ["no features", { methods: [] }, null],
    ["top level only", { features: all }, all],
    ["missing flags count as null", { features: {} }, { device_settings_firmware: null, keymaps: null }],
    ["flag of another type", { features: { keymaps: "yes" } }, "invalid"],
    ["every family", { features: { ...all, by_family: byFamily } }, { ...all, by_family: byFamily }],
    ["a family missing", { features: { ...all, by_family: { scrivanta: all, wendal: all } } }, "invalid"],
    ["by_family not an object", { features: { ...all, by_family: [] } }, "invalid"],
  ])("%s", (_n, answer, parsed) => {
    expect(parseFeatures(answer)).toEqual(parsed);
  });

  const q = (over: Partial<SurfaceQuestion>): SurfaceQuestion => ({
    needed: true,
    passwordSignInNeeded: false,
    accountFamily: "wendal",
    answer: { epoch: 1, ticket: 2, at: 0, flags: { device_settings_firmware: true, keymaps: true, by_family: byFamily } },
    refusalTicket: null,
    ...over,
  });
  it.each<[string, "keymaps" | "device_settings_firmware", Partial<SurfaceQuestion>, string]>([
    ["not needed", "keymaps", { needed: false }, "closed"],
    ["password needed", "keymaps", { passwordSignInNeeded: true }, "closed"],
    ["no account family", "keymaps", { accountFamily: null }, "closed"],
    ["refusal newer than the answer", "keymaps", { refusalTicket: 3 }, "closed"],
    ["refusal older than the answer", "keymaps", { refusalTicket: 1 }, "open"],
    ["no answer yet", "keymaps", { answer: null }, "checking"],
    ["no flags", "keymaps", { answer: { epoch: 1, ticket: 2, at: 0, flags: null } }, "unreadable"],
    ["family's own value", "device_settings_firmware", {}, "closed"],
    ["family null falls back to the top level", "keymaps", {}, "open"],
    ["top level null", "keymaps", { answer: { epoch: 1, ticket: 2, at: 0, flags: { device_settings_firmware: true, keymaps: null } } }, "unreadable"],
  ])("surface %s", (_n, surface, over, state) => {
    expect(surfaceState(surface, q(over))).toBe(state);
  });

  it.each<[string, (string | null)[], boolean]>([
    ["seen 10 s ago", [new Date(100_000 - 10_000).toISOString()], true],
    ["seen 65 s ago", [new Date(100_000 - 65_000).toISOString()], false],
    ["10 minutes ahead", [new Date(100_000 + 600_000).toISOString()], true],
    ["more than 10 minutes ahead", [new Date(100_000 + 600_001).toISOString()], false],
    ["never seen or unreadable", [null, "yesterday"], false],
  ])("family online when %s", (_n, seen, online) => {
    expect(familyOnline(seen, 100_000)).toBe(online);
  });

  it("presence per family", () => {
    const now = Date.parse("2026-12-20T00:00:00Z");
    expect(
      presenceOf(
        [
          { family: "ostrel", lastSeen: "2026-12-19T23:59:30Z" },
          { family: "wendal", lastSeen: "2026-12-19T23:00:00Z" },
        ],
        ["ostrel", "wendal", "scrivanta"],
        now,
      ),
    ).toEqual({
      ostrel: true,
      wendal: false,
      scrivanta: false,
    });
  });
});

describe("feature flags store", () => {
  beforeEach(() => vi.useFakeTimers({ now: 0 }));
  afterEach(() => vi.useRealTimers());

  it("shares a question in flight, reuses a full answer for 5 minutes and asks again after a refusal", async () => {
    const session = new SessionStore(memoryStore());
    session.adopt();
    let asked = 0;
    const store = new FeatureFlagsStore(session, async () => (asked++, { features: { ...all, by_family: { scrivanta: all, wendal: all, ostrel: all } } }));
    const [a, b] = [store.ask(), store.ask()];
    expect(await a).toBe(await b);
    expect(asked).toBe(1);
    await store.ask();
    expect(asked).toBe(1);
    vi.setSystemTime(300_000);
    await store.ask();
    expect(asked).toBe(2);
    store.refused("keymaps", "ostrel", new ApiError(404, { code: "not_found" }), session.load()!.signIn);
    await vi.waitFor(() => expect(asked).toBe(3));
    // Another sign-in's refusal, or another answer, records nothing.
    store.refused("keymaps", "ostrel", new ApiError(404, { code: "not_found" }), 99);
    store.refused("keymaps", "ostrel", new ApiError(403, { code: "not_found" }), session.load()!.signIn);
    await store.ask();
    expect(asked).toBe(3);
  });

  it("answers both flags false when signed out and asks nothing while a password sign-in is needed", async () => {
    const session = new SessionStore(memoryStore());
    let asked = 0;
    const store = new FeatureFlagsStore(session, async () => (asked++, { features: all }));
    expect((await store.ask())?.flags).toEqual({ device_settings_firmware: false, keymaps: false });
    session.adopt();
    session.markPasswordSignInNeeded();
    await store.ask();
    expect(asked).toBe(0);
  });

  it("a failed or malformed answer gives no flags", async () => {
    const session = new SessionStore(memoryStore());
    session.adopt();
    const answers = [() => Promise.reject(new Error("down")), async () => ({ features: { keymaps: 3 } })];
    const store = new FeatureFlagsStore(session, () => answers.shift()!());
    expect((await store.ask())?.flags).toBeNull();
    expect((await store.ask())?.flags).toBeNull();
  });
});

describe("account families", () => {
  it.each<[string, (s: SessionStore) => void, () => Promise<unknown>, unknown]>([
    ["signed out", () => undefined, async () => ({ families: ["ostrel"] }), { state: "disabled", families: [] }],
    ["signed in", (s) => s.adopt(), async () => ({ families: ["ostrel", 3, "wendal"] }), { state: "ready", families: ["ostrel", "wendal"] }],
    ["password needed", (s) => (s.adopt(), s.markPasswordSignInNeeded()), async () => ({ families: ["ostrel"] }), { state: "ready", families: [] }],
    ["failure", (s) => s.adopt(), () => Promise.reject(new Error("x")), { state: "error", families: [] }],
  ])("%s", async (_n, prepare, fetchFamilies, snapshot) => {
    const session = new SessionStore(memoryStore());
    prepare(session);
    expect(await new FamiliesStore(session, fetchFamilies).load()).toEqual(snapshot);
  });

  it("loads once per sign-in", async () => {
    const session = new SessionStore(memoryStore());
    session.adopt();
    let asked = 0;
    const store = new FamiliesStore(session, async () => (asked++, { families: ["ostrel"] }));
    await store.load();
    await store.load();
    session.rotated();
    await store.load();
    expect(asked).toBe(1);
    session.adopt();
    await store.load();
    expect(asked).toBe(2);
  });
});

it("answerReusable needs every surface", () => {
  expect(answerReusable({ epoch: 1, ticket: 1, at: 0, flags: { device_settings_firmware: true, keymaps: null } }, 1, null, 10)).toBe(false);
  expect(answerReusable({ epoch: 1, ticket: 1, at: 0, flags: all }, 2, null, 10)).toBe(false);
  expect(answerReusable({ epoch: 1, ticket: 1, at: 0, flags: all }, 1, 2, 10)).toBe(false);
  expect(answerReusable({ epoch: 1, ticket: 1, at: 0, flags: all }, 1, null, 10)).toBe(true);
});
