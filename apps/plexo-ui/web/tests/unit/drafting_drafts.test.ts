import { describe, expect, it } from "vitest";
import { RpcError } from "../../src/lib/daemon/errors";
import { DraftListLoader, partialLine, type DraftListState, type DraftsPage } from "../../src/pages/drafting/draft_list_loader";
import {
  compareEdited,
  deviceLabel,
  draftMonths,
  editTimeLabel,
  editedLabel,
  folderLabel,
  inScope,
  mutateBlockedReason,
  openDisabledReason,
  openLabel,
  runOpen,
  normaliseDraftEntry,
  parseDraftTime,
  previewLabel,
  refusalSentence,
  resolveScope,
  runMutation,
  shredConfirmTexts,
  shredConfirmed,
  type GateInput,
  type RefusalContext,
} from "../../src/pages/drafting/mutation";

const NOW = Date.UTC(2026, 5, 15, 12, 0, 0);
const refused = (refusal: unknown) => new RpcError("refused", -32031, { refusal }, "t");
const changed = new RpcError("changed", -32033, null, "t");

describe("draft timestamps", () => {
  it.each([
    ["2024-03-05T10:20:30Z", Date.UTC(2024, 2, 5, 10, 20, 30)],
    ["2024-03-05t10:20:30z", Date.UTC(2024, 2, 5, 10, 20, 30)],
    ["2024-03-05 10:20:30.123456789Z", Date.UTC(2024, 2, 5, 10, 20, 30, 123)],
    ["2024-03-05T10:20:30.5+02:00", Date.UTC(2024, 2, 5, 8, 20, 30, 500)],
    ["2024-03-05T10:20:30-01:30", Date.UTC(2024, 2, 5, 11, 50, 30)],
    ["2016-01-01T00:00:00Z", Date.UTC(2016, 0, 1)],
    ["2015-12-31T23:59:59Z", null],
    ["2026-06-16T12:00:00Z", Date.UTC(2026, 5, 16, 12)],
    ["2026-06-16T12:00:01Z", null],
    ["2024-02-30T10:00:00Z", null],
    ["2023-02-29T10:00:00Z", null],
    ["2024-02-29T10:00:00Z", Date.UTC(2024, 1, 29, 10)],
    ["2024-13-01T10:00:00Z", null],
    ["2024-03-05T24:00:00Z", null],
    ["2024-03-05T10:60:00Z", null],
    ["2024-03-05T10:00:60Z", null],
    ["2024-03-05T10:00:00+24:00", null],
    ["2024-03-05T10:00:00.1234567890Z", null],
    ["2024-03-05T10:00:00", null],
    ["", null],
    [null, null],
    [1700000000000, null],
  ])("%j reads as %s", (text, ms) => expect(parseDraftTime(text, NOW)).toBe(ms));
});

describe("draft records", () => {
  it("fills missing fields, drops records without a slug and reads unknown sync states as unknown", () => {
    expect(normaliseDraftEntry({ slug: "a", sync_state: "weird", title: 5 })).toEqual({ slug: "a", title: "", folder: "", body_updated_at: "", last_synced_at: "", sync_state: "unknown" });
    expect([null, 3, {}, { slug: "" }, { slug: 7 }].map(normaliseDraftEntry)).toEqual([null, null, null, null, null]);
  });

  it("sorts undated drafts last in both directions", () => {
    const drafts = [{ edited: null }, { edited: 2 }, { edited: 3 }, { edited: 1 }];
    expect([...drafts].sort((a, b) => compareEdited(a, b, -1)).map((d) => d.edited)).toEqual([3, 2, 1, null]);
    expect([...drafts].sort((a, b) => compareEdited(a, b, 1)).map((d) => d.edited)).toEqual([1, 2, 3, null]);
  });

  it("lists months newest first and resolves the scope", () => {
    const t = (y: number, m: number) => new Date(y, m - 1, 10).getTime();
    const drafts = [{ edited: t(2025, 3) }, { edited: t(2026, 1) }, { edited: t(2025, 3) }, { edited: null }];
    expect(draftMonths(drafts)).toEqual([
      { year: 2026, month: 1 },
      { year: 2025, month: 3 },
    ]);
    expect(resolveScope(null, drafts)).toEqual({ year: 2026, month: 1 });
    expect(resolveScope("all", drafts)).toBe("all");
    expect(resolveScope("undated", drafts)).toBe("undated");
    expect(resolveScope("undated", drafts.slice(0, 3))).toEqual({ year: 2026, month: 1 });
    expect(resolveScope({ year: 2025, month: 3 }, drafts)).toEqual({ year: 2025, month: 3 });
    expect(resolveScope({ year: 2024, month: 3 }, drafts)).toEqual({ year: 2026, month: 1 });
    expect(resolveScope(null, [{ edited: null }])).toBe("all");
    expect(drafts.filter((d) => inScope(d, "undated")).length).toBe(1);
    expect(drafts.filter((d) => inScope(d, { year: 2025, month: 3 })).length).toBe(2);
  });

  it("labels times, previews, folders and devices", () => {
    const today = new Date(2026, 5, 15, 9, 5).getTime();
    const now = new Date(2026, 5, 15, 18, 0).getTime();
    expect(editTimeLabel(null, now)).toBe("Date unknown");
    expect(editTimeLabel(today, now)).toBe("Today, 9:05");
    expect(editTimeLabel(new Date(2026, 2, 4, 14, 30).getTime(), now, "en-US")).toBe("Mar 4, 14:30");
    expect(editedLabel(null, now)).toBe("Edit date unknown");
    expect(editedLabel(today, now)).toBe("Edited Today, 9:05");
    expect([undefined, null, "text"].map(previewLabel)).toEqual(["Loading preview…", "Couldn’t read this draft from the device.", "text"]);
    expect(["a", "B", "Ideas", ""].map(folderLabel)).toEqual(["Folder A", "Folder B", "Ideas", ""]);
    expect(["sarnetor", "korrin", null].map(deviceLabel)).toEqual(["Sarnetor", "device", "device"]);
  });
});

describe("refusal sentences", () => {
  const ctx: RefusalContext = { name: "Sarnetor", verb: "read", accountMatch: "match", canPair: false };
  it.each<[unknown, Partial<RefusalContext>, string | null]>([
    [
      refused("wire_locked"),
      { accountMatch: "mismatch", canPair: true },
      "Plexo is signed in to a different Parcelon account than this Sarnetor. Sign in with the Sarnetor’s account, or pair this computer with it, then try again.",
    ],
    [refused("wire_locked"), { accountMatch: "mismatch" }, "Plexo is signed in to a different Parcelon account than this Sarnetor. Sign in with the Sarnetor’s account, then try again."],
    [
      refused("wire_locked"),
      { canPair: true },
      "The Sarnetor only lets a computer that’s signed in to its Parcelon account, or paired with it, read drafts. Sign in to Plexo with the same account, or pair this computer, then try again.",
    ],
    [refused("wire_locked"), {}, "The Sarnetor only lets a computer that’s signed in to its Parcelon account read drafts. Sign in to Plexo with the same account, then try again."],
    [refused("device_locked"), {}, "Your Sarnetor is locked. Unlock it, then try again."],
    [refused("open_in_editor"), {}, "That draft is open on your Sarnetor. Close it there, then try again."],
    [refused("not_found"), {}, "That draft is no longer on the Sarnetor."],
    [refused("busy"), {}, "The Sarnetor is busy. Try again in a moment."],
    [refused("unreadable"), {}, "The Sarnetor can’t read this draft. Open it on the Sarnetor."],
    [refused("failed"), {}, null],
    [refused("<script>"), {}, null],
    [new RpcError("x", -32031, null, "t"), {}, null],
    [changed, {}, "That draft changed on your Sarnetor while Plexo read it. Try again in a moment."],
    [new Error("boom"), {}, null],
  ])("%s gives its sentence", (error, over, sentence) => expect(refusalSentence(error, { ...ctx, ...over })).toBe(sentence));
});

describe("archive and shred gating", () => {
  const base: GateInput = { capabilities: new Set(["drafts", "drafts-mutate"]), live: { locked: false, wire_unlocked: true, signed_in: true }, accountMatch: "match", pairing: null };
  it.each<[string, Omit<Partial<GateInput>, "live"> & { live?: Partial<GateInput["live"]> }, string | null]>([
    ["no firmware support", { capabilities: new Set(["drafts"]) }, "Requires firmware support. Do this on the device."],
    ["unlocked over the wire", {}, null],
    ["device not signed in", { live: { wire_unlocked: false, signed_in: false } }, "This device isn’t signed in to a Scrivanta account, so Plexo can’t change its drafts. Do this on the device."],
    ["other account", { live: { wire_unlocked: false }, accountMatch: "mismatch" }, "Plexo is signed in to a different Parcelon account than this device. Sign in with the device’s account first."],
    [
      "other account, can pair",
      { live: { wire_unlocked: false }, accountMatch: "mismatch", pairing: "unpaired" },
      "Plexo is signed in to a different Parcelon account than this device. Sign in with the device’s account, or pair this computer with it, first.",
    ],
    ["device signed in", { live: { wire_unlocked: false, signed_in: true } }, "Sign in to Plexo with this device’s account first."],
    ["device signed in, can pair", { live: { wire_unlocked: false, signed_in: true }, pairing: "unpaired" }, "Sign in to Plexo with this device’s account, or pair this computer with it, first."],
    ["sign-in unknown", { live: { wire_unlocked: false, signed_in: null } }, "The device can’t say right now whether an account is signed in on it."],
    [
      "wire state unknown, other account",
      { live: { wire_unlocked: null }, accountMatch: "mismatch" },
      "Plexo is signed in to a different Parcelon account than this device. Sign in with the device’s account first.",
    ],
    ["wire state unknown, other account, paired", { live: { wire_unlocked: null }, accountMatch: "mismatch", pairing: "paired" }, null],
    ["wire state unknown", { live: { wire_unlocked: null } }, null],
  ])("%s", (_name, over, reason) => expect(mutateBlockedReason({ ...base, ...over, live: { ...base.live, ...over.live } })).toBe(reason));
});

describe("archive and shred runs", () => {
  const ctx = { name: "Ostrel", accountMatch: "match" as const, canPair: false };
  const client = (failAt: number | null, error: unknown = refused("open_in_editor")) => {
    const seen: string[] = [];
    return {
      seen,
      run: async (slug: string) => {
        seen.push(slug);
        if (seen.length === failAt) throw error;
      },
    };
  };

  it.each([
    ["archive", true, 1, "Draft archived. It moves to your Parcelon archive when the device is next online."],
    ["archive", false, 3, "3 archives accepted. The device moves them to your Parcelon archive once it’s online and synced."],
    ["shred", true, 2, "2 drafts shredded on the device. Their Parcelon copies are shredded when the device is next online."],
    ["shred", false, 1, "Shred accepted. The device deletes the file once it’s online and synced, and not while that draft is open on it."],
  ] as const)("%s (immediate %s) of %d", async (verb, immediate, n, text) => {
    const slugs = Array.from({ length: n }, (_, i) => `d${i}`);
    expect(await runMutation(verb, slugs, client(null), immediate, ctx)).toEqual({ kind: "success", text, durationMs: 8000 });
  });

  it("stops at a refusal and says how far it got", async () => {
    const c = client(2);
    expect(await runMutation("archive", ["a", "b", "c"], c, true, ctx)).toEqual({ kind: "warning", text: "1 of 3 archived. That draft is open on your Ostrel. Close it there, then try again." });
    expect(c.seen).toEqual(["a", "b"]);
    expect(await runMutation("shred", ["a"], client(1), true, ctx)).toEqual({ kind: "warning", text: "That draft is open on your Ostrel. Close it there, then try again." });
  });

  it("names other failures in an error toast", async () => {
    const boom = new Error("boom");
    expect(await runMutation("shred", ["a", "b"], client(2, boom), true, ctx)).toEqual({ kind: "error", title: "Couldn’t shred (1 of 2 done)", error: boom });
    expect(await runMutation("archive", ["a"], client(1, boom), true, ctx)).toEqual({ kind: "error", title: "Couldn’t archive", error: boom });
  });
});

describe("shred confirmation", () => {
  const t = (slug: string, never = false, title = "") => ({ slug, title, sync_state: never ? ("unsynced" as const) : ("synced" as const), last_synced_at: never ? "" : "2026-01-01T00:00:00Z" });
  it.each([
    [[t("a", false, "Notes")], "Shred this draft?", "“Notes” will be destroyed on the device, along with any synced copy. This can’t be undone.", null, "Shred draft"],
    [
      [t("a", true)],
      "Shred this draft?",
      "“a” will be destroyed on the device, along with any synced copy. This can’t be undone.",
      "This draft has never synced — there is no cloud copy.",
      "Shred draft",
    ],
    [
      [t("a", true), t("b")],
      "Shred 2 drafts?",
      "2 drafts will be destroyed on the device, along with any synced copy. This can’t be undone.",
      "1 of these drafts has never synced — there is no cloud copy.",
      "Shred 2 drafts",
    ],
    [
      [t("a", true), t("b", true), t("c")],
      "Shred 3 drafts?",
      "3 drafts will be destroyed on the device, along with any synced copy. This can’t be undone.",
      "2 of these drafts have never synced — there is no cloud copy.",
      "Shred 3 drafts",
    ],
    [
      [t("a", true), t("b", true)],
      "Shred 2 drafts?",
      "2 drafts will be destroyed on the device, along with any synced copy. This can’t be undone.",
      "None of these drafts has ever synced — there are no cloud copies.",
      "Shred 2 drafts",
    ],
  ])("%j", (targets, title, body, warning, confirm) => expect(shredConfirmTexts(targets)).toEqual({ title, body, warning, confirm }));

  it.each([
    ["shred", true],
    [" SHRED ", true],
    ["Shred", true],
    ["shre", false],
    ["shredd", false],
    ["", false],
  ])("typing %j confirms: %s", (typed, ok) => expect(shredConfirmed(typed)).toBe(ok));
});

describe("paged draft list", () => {
  const drafts = Array.from({ length: 250 }, (_, i) => ({ slug: `d${i}`, title: `Draft ${i}`, folder: "A", body_updated_at: "", last_synced_at: "", sync_state: "synced" }));
  const serve = (failOffsets: Set<number>) => {
    const asked: number[] = [];
    const list = async (_id: string, offset: number): Promise<DraftsPage> => {
      asked.push(offset);
      if (failOffsets.has(offset)) {
        failOffsets.delete(offset);
        throw new RpcError("device went quiet", -32000, null, "t");
      }
      const next = offset + 100 < drafts.length ? offset + 100 : null;
      return { drafts: drafts.slice(offset, offset + 100), next_offset: next, total: drafts.length };
    };
    return { asked, list };
  };
  const settle = async () => {
    for (let i = 0; i < 20; i++) await Promise.resolve();
  };

  it("shows 100 of 250, then 200 of 250, then the whole list", async () => {
    const { list } = serve(new Set());
    const lines: string[] = [];
    const loader = new DraftListLoader("dev", list, (s: DraftListState) => lines.push(s.partial ? partialLine(s.partial, s.error !== null) : `list of ${s.drafts?.length}`));
    loader.load(1, 0);
    await settle();
    expect(lines).toEqual(["Loading drafts… 100 of 250", "Loading drafts… 200 of 250", "list of 250"]);
  });

  it("stops at a failed third page and resumes there on Retry", async () => {
    const { asked, list } = serve(new Set([200]));
    const loader = new DraftListLoader("dev", list, () => {});
    loader.load(1, 0);
    await settle();
    expect(loader.current.drafts).toBeNull();
    expect(partialLine(loader.current.partial!, loader.current.error !== null)).toBe("Only 200 of 250 drafts arrived.");
    expect(loader.current.error).toBe("RpcError: device went quiet");
    loader.load(1, 0);
    await settle();
    expect(asked).toEqual([0, 100, 200]);
    loader.load(1, 1);
    await settle();
    expect(asked).toEqual([0, 100, 200, 200]);
    expect(loader.current.drafts?.length).toBe(250);
    expect(loader.current.error).toBeNull();
  });

  it("keeps the full list on a later failure and drops repeated slugs and records without one", async () => {
    let fail = false;
    const list = async (): Promise<DraftsPage> => {
      if (fail) throw new Error("gone");
      return { drafts: [{ slug: "a" }, { slug: "a" }, { title: "no slug" }, "junk", { slug: "b" }], total: 2 };
    };
    const loader = new DraftListLoader("dev", list, () => {});
    loader.load(1, 0);
    await settle();
    expect(loader.current.drafts?.map((d) => d.slug)).toEqual(["a", "b"]);
    fail = true;
    loader.load(2, 0);
    await settle();
    expect(loader.current).toMatchObject({ generation: 1, error: "Error: gone", partial: null });
    expect(loader.current.drafts?.length).toBe(2);
  });

  it.each([
    [{ received: 100, total: 250 }, false, "Loading drafts… 100 of 250"],
    [{ received: 100, total: 100 }, false, "Loading drafts… 100"],
    [{ received: 100, total: null }, false, "Loading drafts… 100"],
    [{ received: 1, total: null }, true, "Only 1 draft arrived."],
    [{ received: 7, total: 7 }, true, "Only 7 drafts arrived."],
  ])("%j (failed %s): %s", (partial, failed, line) => expect(partialLine(partial, failed)).toBe(line));
});

describe("open on device", () => {
  it("is off without firmware support and while running", () => {
    expect(openLabel("Wendal")).toBe("Open on Wendal");
    expect(openDisabledReason(new Set(["drafts"]), false)).toBe("This device’s firmware can’t open drafts from Plexo yet.");
    expect(openDisabledReason(new Set(["drafts-open"]), true)).toBe("Working…");
    expect(openDisabledReason(new Set(["drafts-open"]), false)).toBeNull();
  });

  it.each([
    [null, { kind: "success", text: "Opened on Wendal." }],
    [refused("open_in_editor"), { kind: "warning", text: "That draft is open on your Wendal. Close it there, then try again." }],
  ])("after %s", async (error, outcome) => {
    expect(
      await runOpen(
        async () => {
          if (error) throw error;
        },
        "Wendal",
        { accountMatch: "match", canPair: false },
      ),
    ).toEqual(outcome);
  });

  it("names other failures in an error toast", async () => {
    const boom = new Error("boom");
    expect(
      await runOpen(
        async () => {
          throw boom;
        },
        "Wendal",
        { accountMatch: "match", canPair: false },
      ),
    ).toEqual({ kind: "error", title: "Couldn’t open on Wendal", error: boom });
  });
});
