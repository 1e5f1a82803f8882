// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { FrameDevice } from "../../src/frame/frame_services";
import { RpcError } from "../../src/lib/daemon/errors";
import DraftReaderPage from "../../src/pages/drafting/DraftReaderPage";
import { buttonNamed, byTestId, click, FakeFrame, held, isOff as off, mountRoot, offReason, settle, until, type Mounted } from "./device_fakes";

const ID = "sarnetor:SN-1";
const device = (extra: Record<string, unknown> = {}): FrameDevice =>
  ({
    device_id: ID,
    family: "sarnetor",
    display_name: "Desk Rezirivuza",
    capabilities: ["draft-replace"],
    capability_names: ["drafts", "drafts-mutate"],
    mode: "writing",
    drafts_generation: 1,
    drafting_live: { locked: false, wire_unlocked: true, signed_in: true },
    account_match: "match",
    pairing: null,
    ...extra,
  }) as unknown as FrameDevice;

let ui: Mounted;
let frame: FakeFrame;
let body: string;

function render(slug = "d-1") {
  ui.renderInFrame(frame, <DraftReaderPage params={{ deviceId: ID, slug }} search={{}} />);
}

const text = () => ui.host.textContent ?? "";
const editor = () => ui.host.querySelector<HTMLTextAreaElement>('textarea[aria-label="Draft text"]')!;
function type(value: string) {
  const area = editor();
  const setter = Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, "value")!.set!;
  setter.call(area, value);
  area.dispatchEvent(new Event("input", { bubbles: true }));
}
const puts = () => frame.calls.filter((c) => c.method === "device.drafts.put");

beforeEach(() => {
  vi.spyOn(console, "warn").mockImplementation(() => undefined);
  ui = mountRoot();
  body = "One two three.";
  frame = new FakeFrame({ devices: [device()] });
  frame.handlers["device.drafts.progress.subscribe"] = () => ({ subscription_id: "p" });
  frame.handlers["device.drafts.get"] = (p) => ({ draft: { slug: p.slug, title: "First", folder: "a", body, revision: 1 } });
  frame.handlers["system.developerMode.get"] = () => ({ enabled: false });
  frame.handlers["system.developerMode.set"] = () => ({ enabled: true });
  frame.shellHandlers.internal_build = () => false;
});
afterEach(() => {
  ui.unmount();
  vi.restoreAllMocks();
});

describe("the draft reader", () => {
  it("shows the draft with its folder and footer, and offers no editing outside developer mode", async () => {
    render();
    await until("the body", () => ui.host.querySelector('[data-testid="draft-body"]')?.textContent === body);
    expect(text()).toContain("Folder A");
    expect(byTestId(ui.host, "draft-footer").textContent).toBe("3 words · a few seconds to read On Desk Rezirivuza");
    await settle();
    expect(ui.host.querySelectorAll("button").length).toBeGreaterThan(0);
    expect([...ui.host.querySelectorAll("button")].some((b) => b.textContent === "Edit")).toBe(false);
    expect(frame.calls.some((c) => c.method === "system.developerMode.set")).toBe(false);
  });

  it("in an internal build switches developer mode on and offers Edit", async () => {
    let on = false;
    frame.shellHandlers.internal_build = () => true;
    frame.handlers["system.developerMode.set"] = (p) => ((on = p.enabled === true), { enabled: on });
    frame.handlers["system.developerMode.get"] = () => ({ enabled: on });
    render();
    await until("Edit", () => [...ui.host.querySelectorAll("button")].some((b) => b.textContent === "Edit" && !off(b)));
    expect(frame.calls.find((c) => c.method === "system.developerMode.set")?.params).toEqual({ enabled: true });
  });

  it.each([
    [{ capability_names: [] }, "Requires firmware support. Do this on the device."],
    [{ drafting_live: { locked: true, wire_unlocked: null } }, "The device can’t say right now whether it’s locked, so edits can’t be saved from here until it can."],
    [{ drafting_live: { locked: true, wire_unlocked: false } }, "The device is locked — unlock it, or sign in to Plexo with its account."],
  ])("keeps Edit off with its reason for %j", async (extra, reason) => {
    frame.services = { ...frame.services, devices: [device(extra)] };
    frame.handlers["system.developerMode.get"] = () => ({ enabled: true });
    render();
    await until("Edit", () => [...ui.host.querySelectorAll("button")].some((b) => b.textContent === "Edit"));
    const edit = buttonNamed(ui.host, "Edit");
    await until("the draft", () => ui.host.querySelector('[data-testid="draft-body"]') !== null);
    expect(offReason(edit)).toBe(reason);
    expect(edit.title).toBe("");
  });

  it("saves in place after checking the device's copy", async () => {
    frame.handlers["system.developerMode.get"] = () => ({ enabled: true });
    frame.handlers["device.drafts.put"] = () => ({ slug: "d-1" });
    render();
    await until("Edit", () => [...ui.host.querySelectorAll("button")].some((b) => b.textContent === "Edit" && !off(b)));
    click(buttonNamed(ui.host, "Edit"));
    type("One two three four.");
    expect(byTestId(ui.host, "draft-footer").textContent).toContain("4 words · a few seconds to read · unsaved edits");
    click(buttonNamed(ui.host, "Save"));
    await until("the toast", () => text().includes("Draft saved to the device."));
    expect(puts().map((c) => c.params)).toEqual([{ device_id: ID, draft: { slug: "d-1", folder: "a", body: "One two three four." } }]);
    expect(byTestId(ui.host, "draft-body").textContent).toBe("One two three four.");
  });

  it("does not write over a copy that changed on the device, until asked to overwrite", async () => {
    frame.handlers["system.developerMode.get"] = () => ({ enabled: true });
    frame.handlers["device.drafts.put"] = () => ({ slug: "d-1" });
    render();
    await until("Edit", () => [...ui.host.querySelectorAll("button")].some((b) => b.textContent === "Edit" && !off(b)));
    click(buttonNamed(ui.host, "Edit"));
    type("Mine.");
    body = "Theirs, newer.";
    click(buttonNamed(ui.host, "Save"));
    await until("the conflict", () => ui.host.querySelector('[data-testid="edit-conflict-changed"]') !== null);
    expect(puts()).toEqual([]);
    click(buttonNamed(ui.host, "Overwrite device copy"));
    await until("the save", () => puts().length === 1);
    expect(puts()[0].params.draft).toEqual({ slug: "d-1", folder: "a", body: "Mine." });
  });

  // Editing, with every write answered as one the device never confirmed.
  async function editWithUnconfirmedSaves() {
    frame.handlers["system.developerMode.get"] = () => ({ enabled: true });
    frame.handlers["device.drafts.put"] = () => {
      throw new RpcError("not confirmed", -32030, null, "t");
    };
    render();
    await until("Edit", () => [...ui.host.querySelectorAll("button")].some((b) => b.textContent === "Edit" && !off(b)));
    click(buttonNamed(ui.host, "Edit"));
    type("Changed.");
  }

  it("blocks saving after an unconfirmed save until the user says the device was checked", async () => {
    await editWithUnconfirmedSaves();
    click(buttonNamed(ui.host, "Save"));
    await until("the error", () => ui.host.querySelector('[data-testid="edit-save-error"]') !== null);
    expect(byTestId(ui.host, "edit-save-error").textContent).toContain("The device didn’t confirm the save, so it may or may not have been saved. Check the device’s drafts before saving again.");
    const save = buttonNamed(ui.host, "Save");
    expect(offReason(save)).toBe("The last save may have landed. Check the device’s drafts before saving again.");
    expect(save.title).toBe("");
    window.dispatchEvent(new KeyboardEvent("keydown", { key: "s", ctrlKey: true }));
    await settle();
    expect(puts().length).toBe(1);
    click(buttonNamed(ui.host, "I’ve checked the device. Allow saving again"));
    expect(off(buttonNamed(ui.host, "Save"))).toBe(false);
    expect(ui.host.querySelector('[data-testid="edit-save-error"]')).toBeNull();
  });

  it("offers the edits as a new draft when the device's copy is gone, and holds that save after an unconfirmed one", async () => {
    await editWithUnconfirmedSaves();
    frame.handlers["device.drafts.get"] = () => {
      throw new RpcError("gone", -32031, { refusal: "not_found" }, "t");
    };
    click(buttonNamed(ui.host, "Save"));
    await until("the missing copy", () => ui.host.querySelector('[data-testid="edit-conflict-missing"]') !== null);
    const saveNew = () => buttonNamed(byTestId(ui.host, "edit-conflict-missing"), "Save as a new draft");
    expect(off(saveNew())).toBe(false);
    click(saveNew());
    await until("the error", () => ui.host.querySelector('[data-testid="edit-save-error"]') !== null);
    // Nothing runs any more: the button says why it waits, and a press writes nothing more.
    expect(offReason(saveNew())).toBe("The last save may have landed. Check the device’s drafts before saving again.");
    click(saveNew());
    await settle();
    expect(puts().map((c) => c.params)).toEqual([{ device_id: ID, draft: { slug: null, folder: "a", body: "Changed." } }]);
  });

  it("asks before discarding unsaved edits", async () => {
    frame.handlers["system.developerMode.get"] = () => ({ enabled: true });
    render();
    await until("Edit", () => [...ui.host.querySelectorAll("button")].some((b) => b.textContent === "Edit" && !off(b)));
    click(buttonNamed(ui.host, "Edit"));
    type("Unsaved.");
    click(buttonNamed(ui.host, "Cancel"));
    expect(text()).toContain("This draft has edits that haven’t been saved to the device. Leaving the editor discards them.");
    click(buttonNamed(ui.host, "Discard edits"));
    expect(ui.host.querySelector("textarea")).toBeNull();
    expect(byTestId(ui.host, "draft-body").textContent).toBe(body);
  });

  it("retries a draft that changed mid-read without showing an error", async () => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "Date"] });
    try {
      const first = held();
      let reads = 0;
      frame.handlers["device.drafts.get"] = (p) => {
        reads++;
        if (reads === 1) return first.promise;
        return { draft: { slug: p.slug, title: "First", folder: "", body, revision: 2 } };
      };
      render();
      first.reject(new RpcError("changed", -32033, null, "t"));
      await vi.advanceTimersByTimeAsync(1499);
      expect(reads).toBe(1);
      expect(ui.host.querySelector('[data-testid="draft-read-error"]')).toBeNull();
      await vi.advanceTimersByTimeAsync(1);
      await vi.advanceTimersByTimeAsync(300);
      expect(reads).toBe(2);
      expect(byTestId(ui.host, "draft-body").textContent).toBe(body);
    } finally {
      vi.useRealTimers();
    }
  });
});
