import { describe, expect, it } from "vitest";
import { applyChoices, applyLabel, CHANGED_AGAIN, conflictsShown, PushRelay, replicaChip, resolveMethod, type Conflict } from "../../src/lib/account/sync";

describe("replica chip", () => {
  const on = { enabled: true, signed_in: true, availability: "active", label: "Up to date", detail: "All applied" };
  it.each<[string, object | null, unknown]>([
    ["applied", { ...on, state: "applied" }, { label: "Cloud sync: Up to date", detail: "All applied", tone: "success" }],
    ["pending", { ...on, state: "pending" }, { tone: "warning" }],
    ["delivered", { ...on, state: "delivered", availability: "probing" }, { tone: "warning" }],
    ["stale", { ...on, state: "stale", availability: "unavailable" }, { tone: "subtle" }],
    ["conflict", { ...on, state: "conflict" }, { tone: "primary" }],
    ["rejected", { ...on, state: "rejected" }, { tone: "primary" }],
  ])("%s", (_n, status, chip) => {
    expect(replicaChip(status)).toMatchObject(chip as object);
  });
  it.each<[string, object | null]>([
    ["no status", null],
    ["disabled", { ...on, enabled: false }],
    ["signed out", { ...on, signed_in: false }],
    ["other availability", { ...on, availability: "off" }],
  ])("hidden when %s", (_n, status) => {
    expect(replicaChip(status)).toBeNull();
  });
});

describe("push relay", () => {
  it("passes typed events, ignores the rest, and asks for a resync when the stream is live again", () => {
    const relay = new PushRelay();
    const pushed: unknown[] = [];
    let resyncs = 0;
    relay.onPush((e) => pushed.push(e));
    relay.onResync(() => resyncs++);
    const events: unknown[] = [
      { kind: "status", state: "connecting" },
      { kind: "status", state: "live" },
      { kind: "notification", event_json: '{"type":"stats.updated","day":"2026-12-20"}' },
      { kind: "notification", event_json: '{"type":3}' },
      { kind: "notification", event_json: "[1,2]" },
      { kind: "notification", event_json: "not json {" },
      { kind: "notification", event_json: { type: "embedded" } },
      null,
      "text",
      { kind: "status", state: "connecting", last_error: "HTTP 500" },
      { kind: "status", state: "live" },
    ];
    for (const e of events) relay.receive(e);
    expect(pushed).toEqual([{ type: "stats.updated", day: "2026-12-20" }]);
    expect(resyncs).toBe(2);
  });

  it("a first live status is no resync", () => {
    const relay = new PushRelay();
    let resyncs = 0;
    relay.onResync(() => resyncs++);
    relay.receive({ kind: "status", state: "live" });
    expect(resyncs).toBe(0);
  });
});

describe("settings-sync conflicts", () => {
  const replica: Conflict = { id: "replica:keymap", scope: "device", items: [{ key: "a" }, { key: "b" }] };
  const sync: Conflict = { id: "prefs-1", scope: "account", items: [{ key: "theme" }] };

  it("shows the sync status's conflicts first, then the replica's", () => {
    expect(conflictsShown({ conflicts: [sync] }, { conflicts: [replica] }).map((c) => c.id)).toEqual(["prefs-1", "replica:keymap"]);
    expect(conflictsShown(null, null)).toEqual([]);
  });

  it.each<[Conflict, boolean, string]>([
    [replica, false, "Apply device choices"],
    [sync, false, "Apply account choices"],
    [sync, true, "Applying…"],
    [{ ...sync, resolving: true }, false, "Applying…"],
  ])("apply label of %j", (conflict, applying, label) => {
    expect(applyLabel(conflict, applying)).toBe(label);
  });

  it("resolves each conflict through its own method", async () => {
    const calls: [string, unknown][] = [];
    const call = async (method: string, params: unknown) => (calls.push([method, params]), { pending: false, reconflicted: false });
    expect(await applyChoices(call, replica, { a: "local", b: "remote" })).toBeNull();
    expect(await applyChoices(call, sync, { theme: "remote" })).toBeNull();
    expect(calls).toEqual([
      [
        "parcelon.replica.resolve",
        {
          conflict_id: "replica:keymap",
          choices: [
            { key: "a", pick: "local" },
            { key: "b", pick: "remote" },
          ],
        },
      ],
      ["parcelon.sync.resolve", { conflict_id: "prefs-1", choices: [{ key: "theme", pick: "remote" }] }],
    ]);
    expect(resolveMethod("replica:")).toBe("parcelon.replica.resolve");
  });

  it.each<[string, () => Promise<unknown>, string | null]>([
    ["pending shows nothing", async () => ({ pending: true, reconflicted: true }), null],
    ["reconflicted", async () => ({ reconflicted: true }), CHANGED_AGAIN],
    ["failure with message", async () => Promise.reject(new Error("locked")), "locked"],
    ["failure without message", async () => Promise.reject(""), "Couldn’t apply. Retries on the next sync."],
  ])("%s", async (_n, answer, text) => {
    expect(await applyChoices(answer, sync, { theme: "local" })).toBe(text);
  });

  it("refuses to apply before every item has a pick", async () => {
    let called = false;
    expect(await applyChoices(async () => (called = true), replica, { a: "local" })).toBe("Decide each section to apply");
    expect(called).toBe(false);
  });
});
