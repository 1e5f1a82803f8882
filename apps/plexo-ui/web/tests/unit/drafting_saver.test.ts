import { describe, expect, it, vi } from "vitest";
import { CallTimeoutError, RpcError } from "../../src/lib/daemon/errors";
import type { Draft } from "../../src/pages/drafting/draft_refresher";
import { DraftSaver } from "../../src/pages/drafting/draft_saver";
import { UNCONFIRMED_SAVE } from "../../src/pages/drafting/reader_model";

const draft: Draft = { slug: "s", title: "T", folder: "A", body: "v1", revision: 1 };
const ctx = { name: "Sarnetor", accountMatch: "match" as const, canPair: false };

function rig(device: { body?: string; getError?: unknown; putError?: unknown }) {
  const client = {
    draftGet: vi.fn(async () => {
      if (device.getError) throw device.getError;
      return { ...draft, body: device.body ?? "v1" };
    }),
    draftPut: vi.fn(async (_d: string, d: { slug: string | null }) => {
      if (device.putError) throw device.putError;
      return { slug: d.slug ?? "new-1" };
    }),
  };
  return { client, saver: new DraftSaver(client, "dev", draft, ctx) };
}

describe("saving an edited draft", () => {
  it("checks the device's copy, then replaces it", async () => {
    const { client, saver } = rig({});
    expect(await saver.save("v2")).toEqual({ kind: "saved", body: "v2" });
    expect(client.draftPut).toHaveBeenCalledWith("dev", { slug: "s", folder: "A", body: "v2" });
    expect(saver.state.baseline).toBe("v2");
  });

  it("stops with a conflict when the device's copy changed, and overwrites only when asked", async () => {
    const { client, saver } = rig({ body: "theirs" });
    expect(await saver.save("mine")).toEqual({ kind: "stopped" });
    expect(saver.state.conflict).toEqual({ kind: "changed", body: "theirs", revision: 1 });
    expect(client.draftPut).not.toHaveBeenCalled();
    expect(await saver.save("mine", true)).toEqual({ kind: "saved", body: "mine" });
    expect(saver.state.conflict).toEqual({ kind: "none" });
  });

  it("marks a draft gone from the device as missing, and saves it as a new one", async () => {
    const { client, saver } = rig({ getError: new RpcError("refused", -32031, { refusal: "not_found" }, "t") });
    await saver.save("mine");
    expect(saver.state.conflict).toEqual({ kind: "missing" });
    expect(await saver.saveAsNew("mine")).toEqual({ kind: "savedNew", slug: "new-1" });
    expect(client.draftPut).toHaveBeenCalledWith("dev", { slug: null, folder: "A", body: "mine" });
  });

  it.each([
    ["a time-out", new CallTimeoutError("device.drafts.put", "t")],
    ["an unconfirmed put", new RpcError("unconfirmed", -32030, { slug: "s" }, "t")],
  ])("after %s every save is refused until the user has checked the device", async (_name, error) => {
    const r = rig({ putError: error });
    await r.saver.save("v2");
    expect(r.saver.state).toMatchObject({ error: UNCONFIRMED_SAVE, unconfirmed: true });
    expect(await r.saver.save("v2")).toEqual({ kind: "stopped" });
    expect(await r.saver.saveAsNew("v2")).toEqual({ kind: "stopped" });
    expect(r.client.draftPut).toHaveBeenCalledTimes(1);
    r.saver.acknowledgeUnconfirmed();
    expect(r.saver.state.unconfirmed).toBe(false);
  });

  it.each([
    [new RpcError("refused", -32031, { refusal: "busy" }, "t"), "Couldn’t save: The Sarnetor is busy. Try again in a moment."],
    [new Error("disk full"), "Couldn’t save: disk full"],
  ])("a failed put reads %s", async (error, text) => {
    const { saver } = rig({ putError: error });
    await saver.save("v2");
    expect(saver.state).toMatchObject({ error: text, unconfirmed: false, baseline: "v1" });
  });

  it("reports a failed check of the device's copy", async () => {
    const { saver } = rig({ getError: new Error("gone quiet") });
    await saver.save("v2");
    expect(saver.state.error).toBe("Couldn’t verify the device’s copy before saving: gone quiet");
  });
});
