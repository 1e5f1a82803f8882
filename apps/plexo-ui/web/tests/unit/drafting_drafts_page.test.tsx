// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { FrameDevice } from "../../src/frame/frame_services";
import { RpcError } from "../../src/lib/daemon/errors";
import ConnectedDeviceDraftsPage from "../../src/pages/drafting/ConnectedDeviceDraftsPage";
import { draftingSnapshot, lockSentence } from "../../src/pages/drafting/drafting_device";
import { buttonNamed, byTestId, click, FakeFrame, mountRoot, until, type Mounted } from "./device_fakes";

const ID = "sarnetor:SN-1";
const sarnetor = (extra: Record<string, unknown> = {}): FrameDevice =>
  ({
    device_id: ID,
    family: "sarnetor",
    display_name: "Desk Rezirivuza",
    capability_names: ["drafts", "drafts-mutate"],
    mode: "writing",
    drafts_generation: 1,
    drafting_live: { locked: false, wire_unlocked: true, signed_in: true },
    account_match: "match",
    pairing: null,
    ...extra,
  }) as unknown as FrameDevice;

describe("the drafting snapshot", () => {
  it("reads missing or malformed fields as unknown", () => {
    const s = draftingSnapshot({ device_id: "x", family: "ostrel", mode: "tape", account_match: 3, pairing: 7, drafting_live: { locked: "yes" } } as unknown as FrameDevice);
    expect(s).toMatchObject({ label: "Ostrel", name: "Ostrel", mode: "unknown", accountMatch: "unknown", pairing: null, live: { locked: null, wire_unlocked: null, signed_in: null } });
    expect([...s.capabilities]).toEqual([]);
  });

  it("takes the capability names, else the firmware's own list", () => {
    expect([...draftingSnapshot(sarnetor()).capabilities]).toEqual(["drafts", "drafts-mutate"]);
    const old = draftingSnapshot({ device_id: "x", family: "wendal", firmware_capabilities: ["drafts_open", "drafts"] });
    expect([...old.capabilities]).toEqual(["drafts", "drafts-open"]);
  });

  it.each([
    [{ locked: false, wire_unlocked: false, signed_in: true }, "paired", null],
    [{ locked: true, wire_unlocked: true, signed_in: true }, null, null],
    [
      { locked: true, wire_unlocked: false, signed_in: true },
      "paired",
      "Your Sarnetor is locked. Unlock it, sign in to Plexo with its Scrivanta account, or pair this computer with it, to see its drafts here.",
    ],
    [{ locked: true, wire_unlocked: null, signed_in: true }, null, "Your Sarnetor is locked. Unlock it, or sign in to Plexo with its Scrivanta account, to see its drafts here."],
    [{ locked: true, wire_unlocked: false, signed_in: false }, "none", "Your Sarnetor is locked. Unlock it, or pair this computer with it, to see its drafts here."],
    [{ locked: true, wire_unlocked: false, signed_in: null }, null, "Your Sarnetor is locked. Unlock it to see its drafts here."],
  ])("lock %j with pairing %s", (live, pairing, sentence) => {
    expect(lockSentence(draftingSnapshot(sarnetor({ drafting_live: live, pairing })))).toBe(sentence);
  });
});

let ui: Mounted;
let frame: FakeFrame;

function render(deviceId = ID) {
  ui.renderInFrame(frame, <ConnectedDeviceDraftsPage params={{ deviceId }} search={{}} />);
}

const text = () => ui.host.textContent ?? "";

beforeEach(() => {
  vi.spyOn(console, "warn").mockImplementation(() => undefined);
  ui = mountRoot();
  frame = new FakeFrame({ devices: [sarnetor()] });
});
afterEach(() => {
  ui.unmount();
  vi.restoreAllMocks();
});

describe("the drafts page", () => {
  it("says the device is gone, or that the service's data is not live", async () => {
    render("sarnetor:gone");
    expect(byTestId(ui.host, "device-disconnected").textContent).toBe("Device disconnectedThis device is no longer attached. Reconnect it to see its drafts.");
    ui.unmount();
    ui = mountRoot();
    frame.services = { ...frame.services, status: { kind: "disconnected" } };
    render();
    expect(byTestId(ui.host, "device-source-unavailable").textContent).toContain("Plexo can’t reach its background service, so it can’t show Desk Rezirivuza’s drafts right now.");
    expect(frame.calls).toEqual([]);
  });

  it.each([
    ["unknown", {}, "Your Sarnetor can’t say right now whether its storage is in use as a drive, so its drafts can’t be shown here yet. They come back once it can."],
    ["mass-storage", {}, "Your Sarnetor is showing as a USB drive, so its drafts are on the drive for now. Leave drive mode on your Sarnetor to see them here."],
    ["mass-storage", { capabilities: ["usb-drive-switch"] }, "Your Sarnetor is showing as a USB drive, so its drafts are on the drive for now. Turn off “Show as a USB drive” to see them here."],
  ])("in mode %s lists nothing and says why", async (mode, extra, sentence) => {
    frame.services = { ...frame.services, devices: [sarnetor({ mode, ...extra })] };
    render();
    expect(text()).toContain(sentence);
    expect(frame.calls.filter((c) => c.method === "device.drafts.list")).toEqual([]);
  });

  it("shows only the lock while locked, and loads once unlocked", async () => {
    frame.services = { ...frame.services, devices: [sarnetor({ drafting_live: { locked: true, wire_unlocked: false, signed_in: null } })] };
    frame.handlers["device.drafts.list"] = () => ({ drafts: [], next_offset: null, total: 0 });
    render();
    await until("the lock", () => text().includes("Your Sarnetor is locked. Unlock it to see its drafts here."));
    frame.services = { ...frame.services, devices: [sarnetor()] };
    render();
    // The load made while locked is made again once the lock is gone.
    await until("a second load", () => frame.calls.filter((c) => c.method === "device.drafts.list").length === 2);
    await until("the empty list", () => text().includes("No drafts here."));
  });

  it("shows a failed first page with Retry, which asks again", async () => {
    let fail = true;
    frame.handlers["device.drafts.list"] = () => {
      if (fail) throw new RpcError("the device stopped answering", -32000, null, "t");
      return { drafts: [{ slug: "a", title: "Alpha", folder: "", body_updated_at: "", last_synced_at: "", sync_state: "unknown" }], next_offset: null, total: 1 };
    };
    render();
    await until("the alert", () => ui.host.querySelector('[data-testid="drafts-alert"]') !== null);
    expect(byTestId(ui.host, "drafts-alert").textContent).toContain("the device stopped answering");
    fail = false;
    click(buttonNamed(ui.host, "Retry"));
    await until("the list", () => ui.host.querySelector('tr[data-slug="a"]') !== null);
    // With no dated draft the scope is every draft.
    expect(byTestId(ui.host, "drafts-footer").textContent).toBe("1 draft on device · Sorted by Edited — click a column to sort");
    expect(text()).toContain("Date unknown");
  });

  it("copies the selected drafts joined by the separator, and stops an archive at the first refusal", async () => {
    const entry = (n: number) => ({ slug: `d-${n}`, title: `Draft ${n}`, folder: "", body_updated_at: `2026-11-0${n}T10:00:00Z`, last_synced_at: "", sync_state: "unknown" });
    frame.handlers["device.drafts.list"] = () => ({ drafts: [entry(1), entry(2), entry(3)], next_offset: null, total: 3 });
    frame.handlers["device.drafts.get"] = (p) => ({ draft: { slug: p.slug, title: "", folder: "", body: `Body ${String(p.slug)}`, revision: 1 } });
    const copied: string[] = [];
    frame.services = { ...frame.services, writeClipboard: async (t: string) => void copied.push(t) };
    frame.handlers["device.drafts.archive"] = (p) => {
      if (p.slug === "d-2") throw new RpcError("refused", -32031, { refusal: "open_in_editor" }, "t");
      return { ok: true };
    };
    render();
    await until("the list", () => ui.host.querySelectorAll("tbody tr").length === 3);
    // Newest first: 3, 2, 1.
    expect([...ui.host.querySelectorAll("tbody tr")].map((r) => r.getAttribute("data-slug"))).toEqual(["d-3", "d-2", "d-1"]);
    click(ui.host.querySelector('input[aria-label="Select all"]')!);
    expect(text()).toContain("3 selected");
    click(buttonNamed(ui.host, "Copy text"));
    await until("the copy", () => copied.length === 1);
    expect(copied[0]).toBe("Body d-3\n\n---\n\nBody d-2\n\n---\n\nBody d-1");
    await until("the copy toast", () => text().includes("3 drafts copied to the clipboard."));

    click(buttonNamed(ui.host, "Archive"));
    await until("the warning", () => text().includes("1 of 3 archived. That draft is open on your Sarnetor. Close it there, then try again."));
    expect(frame.calls.filter((c) => c.method === "device.drafts.archive").map((c) => c.params.slug)).toEqual(["d-3", "d-2"]);
    // A run that stopped keeps the selection.
    expect(text()).toContain("3 selected");
  });
});
