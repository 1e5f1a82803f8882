// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { ConnectionsPage } from "../../src/pages/device/ConnectionsPage";
import { keycapOutline, KEYCAP_OUTLINES } from "../../src/pages/device/Keycap";
import { consumePairIntent, goPair } from "../../src/pages/device/pairIntent";
import {
  displayState,
  dotColor,
  hostLine,
  initialSelection,
  pairingClosedWithoutBond,
  pairTarget,
  readSlots,
  relativeTime,
  slotDetails,
  slotLegend,
  statusLine,
  type Slot,
} from "../../src/pages/device/slots";
import { buttonNamed, byTestId, click, FakeFrame, held, korrin, mountRoot, settle, until, type Mounted } from "./device_fakes";
import { appStack } from "./app_stack";

const slot = (index: number, state: string, extra: Partial<Slot> = {}): Slot => ({
  slot_index: index,
  kind: index === 0 ? "usb" : "ble",
  state,
  active: false,
  likely_forgotten: false,
  host_name: null,
  os_profile: "unset",
  signal_dbm: null,
  last_seen_ms: null,
  peer_addr: null,
  ...extra,
});

describe("the slot card model", () => {
  const now = Date.UTC(2026, 11, 20, 12, 0, 0);
  it.each<[string, Slot, number | null, string, string, string | null, string]>([
    ["active wins", slot(1, "connected", { active: true, likely_forgotten: true }), null, "active", "Paired host", "Active", "#2FA84F"],
    ["forgotten before state", slot(2, "paired-but-not-connected", { likely_forgotten: true }), null, "forgotten", "Paired host", "Host may have removed the pairing. Re-pair.", "#DA231B"],
    ["connected USB", slot(0, "connected"), null, "connected", "This computer", "Connected", "#E6E1D3"],
    ["connected Bluetooth", slot(3, "connected", { host_name: "Mac" }), null, "connected", "Mac", "Connected", "#3B82F6"],
    ["paired with last seen", slot(1, "paired-but-not-connected", { last_seen_ms: now - 5 * 60000 }), null, "paired", "Paired host", "Paired · 5 min ago", "#E0A23C"],
    ["pairing", slot(2, "pairing-in-progress"), null, "pairing", "Empty", "Pairing…", "#22D3EE"],
    ["pairing the user cancelled", slot(2, "pairing-in-progress"), 2, "empty", "Empty", null, "#DA231B"],
    ["failed", slot(1, "failed"), null, "failed", "Paired host", "Pairing failed", "#DA231B"],
    ["unknown state", slot(1, "wobbly"), null, "empty", "Empty", null, "#DA231B"],
  ])("%s", (_name, s, cancelled, state, host, status, color) => {
    const d = displayState(s, cancelled);
    expect(d).toBe(state);
    expect(hostLine(s, d)).toBe(host);
    expect(statusLine(s, d, now)).toBe(status);
    expect(dotColor(s, d)).toBe(color);
  });

  it.each([
    [0, ["~", "`"]],
    [1, ["!", "1"]],
    [2, ["@", "2"]],
    [3, ["#", "3"]],
    [7, ["7"]],
  ])("slot %d's legend is %j", (index, legend) => expect(slotLegend(index)).toEqual(legend));

  it.each<[number | null, string]>([
    [null, "—"],
    [NaN, "—"],
    [20 * 1000, "just now"],
    [40 * 1000, "1 min ago"],
    [59 * 60000, "59 min ago"],
    [90 * 60000, "2 h ago"],
    [23 * 3600000, "23 h ago"],
    [30 * 3600000, "yesterday"],
    [3 * 86400000, "3 days ago"],
    [13 * 86400000, "13 days ago"],
    [20 * 86400000, "Nov 30"],
  ])("last seen %s ms ago reads %s", (ago, text) => {
    const now = new Date(2026, 11, 20, 12, 0, 0).getTime();
    expect(relativeTime(ago === null ? null : ago !== ago ? NaN : now - ago, now)).toBe(text);
  });

  it("gives details only to slots that hold a host", () => {
    expect(slotDetails(slot(1, "empty"), "empty")).toBeNull();
    expect(slotDetails(slot(1, "pairing-in-progress"), "pairing")).toBeNull();
    expect(slotDetails(slot(2, "connected", { signal_dbm: -61, peer_addr: "AA:BB" }), "connected")).toMatchObject({
      nickname: "Bluetooth 2",
      signal: "-61 dBm",
      bondMode: "Just Works (HID)",
      address: "AA:BB",
      lastSeen: "—",
    });
  });

  it("selects the first slot with details, else the first", () => {
    expect(initialSelection([slot(0, "empty"), slot(1, "pairing-in-progress"), slot(2, "connected")])).toBe(2);
    expect(initialSelection([slot(1, "empty"), slot(2, "empty")])).toBe(1);
    expect(initialSelection([])).toBe(0);
  });

  it.each<[string, Slot[], number | null]>([
    ["slot 1 when empty", [slot(0, "connected"), slot(1, "empty"), slot(2, "empty"), slot(3, "empty")], 1],
    ["else slot 2", [slot(0, "empty"), slot(1, "connected"), slot(2, "empty"), slot(3, "empty")], 2],
    ["else slot 3", [slot(1, "connected"), slot(2, "failed"), slot(3, "empty")], 3],
    ["none when no Bluetooth slot is empty", [slot(0, "empty"), slot(1, "connected"), slot(2, "paired-but-not-connected"), slot(3, "pairing-in-progress")], null],
  ])("the pair intent opens %s", (_name, slots, target) => expect(pairTarget(slots)).toBe(target));

  it.each<[string, Slot[], Slot[], number | null, boolean]>([
    ["a window that timed out", [slot(1, "pairing-in-progress")], [slot(1, "empty")], null, true],
    ["one that connected", [slot(1, "pairing-in-progress")], [slot(1, "connected")], null, false],
    ["one that paired", [slot(1, "pairing-in-progress")], [slot(1, "paired-but-not-connected")], null, false],
    ["one the user cancelled", [slot(1, "pairing-in-progress")], [slot(1, "empty")], 1, false],
    ["while another slot still pairs", [slot(1, "pairing-in-progress"), slot(2, "empty")], [slot(1, "empty"), slot(2, "pairing-in-progress")], null, false],
    ["one that failed", [slot(3, "pairing-in-progress")], [slot(3, "failed")], null, true],
    ["nothing was pairing", [slot(1, "empty")], [slot(1, "empty")], null, false],
  ])("%s", (_name, before, after, cancelled, closed) => expect(pairingClosedWithoutBond(before, after, cancelled)).toBe(closed));

  it("reads slots from the wire, dropping entries without an index", () => {
    expect(readSlots([{ slot_index: 2, state: "connected", active: true }, { state: "x" }, null, { slot_index: 0 }]).map((s) => [s.slot_index, s.kind, s.state, s.active])).toEqual([
      [0, "usb", "empty", false],
      [2, "ble", "connected", true],
    ]);
    expect(readSlots("nope")).toEqual([]);
  });

  it.each<[number, number, string | undefined, string]>([
    [1, 1.25, undefined, "1-1.25"],
    [4, 2, undefined, "4-2"],
    [3, 7, undefined, "3-1"],
    [5, 1, undefined, "2-1"],
    [2, 1, "focus", "focus"],
    [2, 1, "nosuch", "2-1"],
  ])("row %d width %d shape %s draws outline %s", (row, width, special, key) => expect(keycapOutline(row, width, special)).toBe(KEYCAP_OUTLINES[key]));
});

let m: Mounted;
beforeEach(() => {
  m = mountRoot();
  consumePairIntent();
});
afterEach(() => m.unmount());

const wire = (slots: Slot[]) => ({ slots });
const fourSlots = () => [slot(0, "connected", { active: true }), slot(1, "paired-but-not-connected", { host_name: "Laptop" }), slot(2, "empty"), slot(3, "empty")];

function page(frame: FakeFrame) {
  m.render(appStack(<ConnectionsPage />, { frame }));
}

const slotStatus = (index: number) => byTestId(m.host, `slot-${index}`).querySelector(".slot-status")!.textContent;
const error = () => m.host.querySelector('[data-testid="connections-error"] span')?.textContent ?? null;
// The service's own text of a failed action, behind the notice's "Details" disclosure.
const errorDetails = () => {
  const details = m.host.querySelector('[data-testid="connections-error"] details');
  return details ? { summary: details.querySelector("summary")?.textContent, text: details.querySelector("p")?.textContent } : null;
};

describe("the connections page", () => {
  it("shows the pairing prompt without a keyboard", async () => {
    const frame = new FakeFrame();
    page(frame);
    await settle();
    expect(byTestId(m.host, "no-device-pair-prompt").textContent).toContain("Korrin stays in pairing mode for 60 seconds, then exits.");
    expect(frame.calls).toEqual([]);
    // On Linux there is no Bluetooth settings address, so no button.
    expect(byTestId(m.host, "no-device-pair-prompt").querySelector("button")).toBeNull();
  });

  it("lets an event that arrives while a list is in flight win over the list's answer", async () => {
    const frame = new FakeFrame({ devices: [korrin()], activeDeviceId: "korrin:K-1" });
    const first = held();
    frame.handlers["device.slots.list"] = () => first.promise;
    page(frame);
    await settle();
    frame.push("device.slots.subscribe", { device_id: "korrin:K-1", slots: fourSlots() });
    frame.push("device.slots.subscribe", { device_id: "korrin:other", slots: [] });
    first.resolve(wire([slot(0, "empty")]));
    await settle();
    expect(m.host.querySelectorAll(".slot-button").length).toBe(4);
    expect(slotStatus(0)).toContain("Active");
    // Slot 0 is chosen first (it has details), and offers no forget.
    const card = byTestId(m.host, "slot-card");
    expect(card.getAttribute("data-slot")).toBe("0");
    expect(card.textContent).toContain("WIRED · FUNCTION + `");
    expect(card.textContent).toContain("USB‑C");
    expect(card.textContent).not.toContain("Forget this device");
    // A list answered after that, with no event in between, is applied.
    frame.handlers["device.slots.list"] = () => wire([slot(0, "connected", { active: true }), slot(1, "empty"), slot(2, "empty"), slot(3, "empty")]);
    const asked = frame.callsOf("device.slots.list").length;
    document.dispatchEvent(new Event("visibilitychange"));
    await until("the list after the page shows again", () => byTestId(m.host, "slot-1").getAttribute("data-state") === "empty");
    expect(frame.callsOf("device.slots.list").length).toBeGreaterThan(asked);
    // Forget over USB only: no whole-keyboard section.
    expect(m.host.querySelector('[data-testid="forget-keyboard"]')).toBeNull();
  });

  it("opens a window for the pair intent, keeps a cancelled slot empty, and tells a window that closed", async () => {
    const frame = new FakeFrame({ devices: [korrin("korrin:K-1", { transport: "ble", ble_slot: 0 })], activeDeviceId: "korrin:K-1" });
    frame.handlers["device.slots.list"] = () => wire(fourSlots());
    frame.handlers["device.slots.pair"] = () => ({ ok: true });
    goPair(() => undefined);
    page(frame);
    await settle();
    expect(frame.callsOf("device.slots.pair")).toEqual([{ device_id: "korrin:K-1", slot_index: 2 }]);
    expect(byTestId(m.host, "slot-card").getAttribute("data-slot")).toBe("2");
    // The service reports slot 2 pairing; the user cancels.
    const pairing = [slot(0, "connected", { active: true }), slot(1, "paired-but-not-connected"), slot(2, "pairing-in-progress"), slot(3, "empty")];
    frame.push("device.slots.subscribe", { device_id: "korrin:K-1", slots: pairing });
    expect(byTestId(m.host, "slot-card").textContent).toContain("Pairing window open — waiting for your device…");
    click(buttonNamed(byTestId(m.host, "slot-card"), "Cancel"));
    expect(byTestId(m.host, "slot-2").getAttribute("data-state")).toBe("empty");
    expect(slotStatus(2)).toContain("Pair →");
    expect(byTestId(m.host, "slot-2").querySelector(".slot-host")!.textContent).toBe("Empty");
    frame.push("device.slots.subscribe", { device_id: "korrin:K-1", slots: pairing });
    expect(byTestId(m.host, "slot-2").getAttribute("data-state")).toBe("empty");
    // The cancelled window ends: no notice.
    frame.push("device.slots.subscribe", { device_id: "korrin:K-1", slots: fourSlots() });
    expect(error()).toBeNull();
    // A window started again and timing out does show it.
    click(buttonNamed(byTestId(m.host, "slot-card"), "Start guided pairing"));
    await settle();
    frame.push("device.slots.subscribe", { device_id: "korrin:K-1", slots: pairing });
    expect(byTestId(m.host, "slot-2").getAttribute("data-state")).toBe("pairing");
    frame.push("device.slots.subscribe", { device_id: "korrin:K-1", slots: fourSlots() });
    expect(error()).toBe("The pairing window closed without a connection. Try again and accept this computer’s Bluetooth prompt.");
    expect(errorDetails()).toBeNull();
    // A later visit does not open a window again.
    m.render(<p />);
    page(frame);
    await settle();
    expect(frame.callsOf("device.slots.pair").length).toBe(2);
  });

  it("names a failed action in the notice and clears it on the next success", async () => {
    const warned = vi.spyOn(console, "warn").mockImplementation(() => undefined);
    const frame = new FakeFrame({ devices: [korrin("korrin:K-1", { transport: "ble" })], activeDeviceId: "korrin:K-1" });
    frame.handlers["device.slots.list"] = () => wire(fourSlots());
    frame.handlers["device.slots.activate"] = () => Promise.reject(new Error("slot_index 1 out of range (must be 0..0)"));
    frame.handlers["device.slots.unpair"] = () => ({ ok: true });
    frame.handlers["device.forget"] = () => ({ needs_os_bond_removal: true, cleared_slots: [2] });
    page(frame);
    await settle();
    click(byTestId(m.host, "slot-1"));
    click(buttonNamed(byTestId(m.host, "slot-card"), "Switch to this device"));
    await settle();
    // The sentence in the page, the service's text only behind "Details" (and in the log).
    expect(error()).toBe("Couldn’t switch slots.");
    expect(errorDetails()).toEqual({ summary: "Details", text: "slot_index 1 out of range (must be 0..0)" });
    expect(warned.mock.calls).toContainEqual(["[connections] device.slots.activate failed:", "slot_index 1 out of range (must be 0..0)"]);
    click(buttonNamed(byTestId(m.host, "slot-card"), "Forget this device"));
    const dialog = m.host.querySelector('[role="alertdialog"]')!;
    expect(dialog.getAttribute("aria-label")).toBe("Forget this device?");
    expect(dialog.textContent).toContain("You are about to forget Laptop. The bond is cleared and the slot becomes empty.");
    click(buttonNamed(dialog, "Forget"));
    await settle();
    expect(frame.callsOf("device.slots.unpair")).toEqual([{ device_id: "korrin:K-1", slot_index: 1 }]);
    expect(error()).toBeNull();
    click(buttonNamed(byTestId(m.host, "forget-keyboard"), "Forget…"));
    click(buttonNamed(m.host.querySelector('[role="alertdialog"]')!, "Forget"));
    await settle();
    expect(byTestId(m.host, "os-bond-removal").textContent).toContain("Removed this computer’s pairing from the keyboard. This computer still has a “Korrin” Bluetooth entry");
    click(buttonNamed(byTestId(m.host, "os-bond-removal"), "Done"));
    expect(m.host.querySelector('[data-testid="os-bond-removal"]')).toBeNull();
    vi.restoreAllMocks();
  });

  it("takes a forget whose answer does not say what it cleared as a failed forget", async () => {
    vi.spyOn(console, "warn").mockImplementation(() => undefined);
    const frame = new FakeFrame({ devices: [korrin("korrin:K-1", { transport: "ble" })], activeDeviceId: "korrin:K-1" });
    frame.handlers["device.slots.list"] = () => wire(fourSlots());
    frame.handlers["device.forget"] = () => ({ needs_os_bond_removal: true, cleared_slots: "2" });
    page(frame);
    await settle();
    click(buttonNamed(byTestId(m.host, "forget-keyboard"), "Forget…"));
    click(buttonNamed(m.host.querySelector('[role="alertdialog"]')!, "Forget"));
    await settle();
    expect(error()).toBe("Couldn’t forget this Korrin.");
    expect(errorDetails()?.text).toBe("the answer of device.forget is not of the expected shape");
    expect(m.host.querySelector('[data-testid="os-bond-removal"]')).toBeNull();
    vi.restoreAllMocks();
  });
});
