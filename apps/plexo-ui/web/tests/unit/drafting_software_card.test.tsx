// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { FrameDevice } from "../../src/frame/frame_services";
import ConnectedDeviceFirmwarePage from "../../src/pages/drafting/software/ConnectedDeviceFirmwarePage";
import { FamilySoftwareSection } from "../../src/pages/drafting/software/FamilySoftwareSection";
import { clearReleaseNotesCache, type FetchJson } from "../../src/components/VersionHistory";
import { buttonNamed, byTestId, click, FakeFrame, held, isOff, mountRoot, offReason, settle, until, type Mounted } from "./device_fakes";
import { appStack } from "./app_stack";

const ID = "sarnetor:SN-1";
const sarnetor = (id = ID, extra: Partial<FrameDevice> = {}): FrameDevice => ({
  device_id: id,
  family: "sarnetor",
  display_name: "Desk Rezirivuza",
  firmware_version: "2.0",
  ...extra,
});
const SUBSCRIBE = "device.offlineUpdate.subscribe";
const idle = { supported: true, running: false, device_state: "idle", from_version: "2.0", active: null };

let ui: Mounted;
let frame: FakeFrame;
let notes: FetchJson;

function render(node: React.ReactNode) {
  ui.render(appStack(node, { frame, releaseNotes: { base: "https://notes.test", supportBase: "https://support.test", fetch: notes }, toasts: true }));
}

const line = () => byTestId(ui.host, "software-line").textContent;
const toasts = () => Array.from(document.querySelectorAll(".toast > span")).map((t) => t.textContent);

beforeEach(() => {
  vi.spyOn(console, "warn").mockImplementation(() => undefined);
  ui = mountRoot();
  clearReleaseNotesCache();
  notes = async () => ({ status: 404, json: async () => ({}) });
  frame = new FakeFrame({ devices: [sarnetor()] });
  frame.handlers["device.offlineUpdate.status"] = () => idle;
  frame.handlers["device.offlineUpdate.check"] = () => ({ upgrade_available: true, from_version: "2.0", to_version: "2.1" });
});
afterEach(() => {
  ui.unmount();
  vi.restoreAllMocks();
});

describe("the software card", () => {
  it("reads, checks, follows a start through its events and ends updated", async () => {
    render(<ConnectedDeviceFirmwarePage params={{ deviceId: ID }} search={{}} />);
    await until("the offer", () => line() === "Update available: 2.1. Install it from this computer — your Rezirivuza doesn’t need Wi-Fi.");
    expect(frame.followOptions.get(SUBSCRIBE)?.params).toEqual({ device_id: ID });
    const start = held<{ started: boolean }>();
    frame.handlers["device.offlineUpdate.start"] = () => start.promise;
    click(buttonNamed(ui.host, "Update from this computer"));
    expect(line()).toBe("Checking what your Rezirivuza needs…");
    expect(offReason(buttonNamed(ui.host, "Cancel"))).toBe("Wait for the request to finish.");
    // A press while the start runs asks nothing.
    click(buttonNamed(ui.host, "Cancel"));
    expect(frame.callsOf("device.offlineUpdate.cancel")).toEqual([]);
    start.resolve({ started: true });
    await settle();
    expect(isOff(buttonNamed(ui.host, "Cancel"))).toBe(false);

    frame.push(SUBSCRIBE, { device_id: ID, phase: "sending", bytes_done: 1234, bytes_total: 5000 });
    expect(line()).toBe("Sending to your Rezirivuza… 24% — keep it plugged in.");
    expect(byTestId(ui.host, "software-progress-fill").style.width).toBe("24.68%");
    // Another device's event changes nothing.
    frame.push(SUBSCRIBE, { device_id: "sarnetor:other", phase: "installing" });
    expect(line()).toContain("24%");

    frame.handlers["device.offlineUpdate.status"] = () => ({ ...idle, from_version: "2.1" });
    frame.handlers["device.offlineUpdate.check"] = () => ({ upgrade_available: false, from_version: "2.1" });
    const reads = frame.callsOf("device.offlineUpdate.status").length;
    frame.push(SUBSCRIBE, { device_id: ID, phase: "done", from_version: "2.0", to_version: "2.1" });
    await settle();
    expect(frame.callsOf("device.offlineUpdate.status").length).toBeGreaterThan(reads);
    expect(line()).toBe("Updated to 2.1.");
  });

  it("clears a stale installing event when the status says nothing runs", async () => {
    frame.handlers["device.offlineUpdate.status"] = () => ({ ...idle, running: true, active: { device_id: ID, phase: "installing" } });
    render(<ConnectedDeviceFirmwarePage params={{ deviceId: ID }} search={{}} />);
    await until("the install line", () => line() === "Installing. Your Rezirivuza will restart — keep it plugged in. This takes a few minutes.");
    frame.handlers["device.offlineUpdate.status"] = () => idle;
    frame.services = { ...frame.services, epoch: 2 };
    render(<ConnectedDeviceFirmwarePage params={{ deviceId: ID }} search={{}} />);
    await until("the offer", () => line().startsWith("Update available: 2.1."));
  });

  it("restores the line and reports a start that fails", async () => {
    render(<ConnectedDeviceFirmwarePage params={{ deviceId: ID }} search={{}} />);
    await until("the offer", () => line().startsWith("Update available: 2.1."));
    frame.handlers["device.offlineUpdate.start"] = () => Promise.reject(new Error("Plexo is restarting; start the update again once it's back"));
    click(buttonNamed(ui.host, "Update from this computer"));
    await settle();
    expect(line()).toMatch(/^Update available: 2\.1\./);
    expect(toasts()).toContain("Couldn’t start the update: Plexo is restarting; start the update again once it's back.");
  });

  it.each([
    [{ cancelled: true, reason: "device_disconnected" }, "Stopped on this computer. Plug your Rezirivuza back in to cancel what it already received."],
    [{ cancelled: false, reason: "busy" }, "Your Rezirivuza is already getting the update ready, so it can’t be cancelled now."],
    ["throws", "Couldn’t cancel the update: gone."],
  ])("a cancel answered %o toasts", async (answer, toast) => {
    render(<ConnectedDeviceFirmwarePage params={{ deviceId: ID }} search={{}} />);
    await until("the offer", () => line().startsWith("Update available"));
    frame.push(SUBSCRIBE, { device_id: ID, phase: "verifying" });
    frame.handlers["device.offlineUpdate.cancel"] = () => (answer === "throws" ? Promise.reject(new Error("gone")) : answer);
    click(buttonNamed(ui.host, "Cancel"));
    await settle();
    expect(toasts()).toContain(toast);
    expect(frame.callsOf("device.offlineUpdate.cancel")).toEqual([{ device_id: ID }]);
  });

  it("shows a failed status read with Retry, which reads again", async () => {
    frame.handlers["device.offlineUpdate.status"] = () => Promise.reject(new Error("down"));
    render(<ConnectedDeviceFirmwarePage params={{ deviceId: ID }} search={{}} />);
    await until("the failure", () => line() === "Couldn’t ask your Rezirivuza about updates.");
    frame.handlers["device.offlineUpdate.status"] = () => idle;
    click(buttonNamed(ui.host, "Retry"));
    await until("the offer", () => line().startsWith("Update available"));
    expect(frame.callsOf("device.offlineUpdate.start")).toEqual([]);
  });

  it("a cancelled event checks again, and How toggles the how-to text", async () => {
    frame.handlers["device.offlineUpdate.check"] = () => ({ reason: "network_update_required" });
    render(<ConnectedDeviceFirmwarePage params={{ deviceId: ID }} search={{}} />);
    await until("the Wi-Fi line", () => line() === "This Rezirivuza needs one update over Wi-Fi before it can update from your computer.");
    click(buttonNamed(ui.host, "How"));
    expect(byTestId(ui.host, "software-how").textContent).toContain("Connect your Rezirivuza to Wi-Fi");
    click(buttonNamed(ui.host, "Hide"));
    expect(ui.host.querySelector('[data-testid="software-how"]')).toBeNull();
    const checks = frame.callsOf("device.offlineUpdate.check").length;
    frame.push(SUBSCRIBE, { device_id: ID, phase: "cancelled" });
    await settle();
    expect(frame.callsOf("device.offlineUpdate.check").length).toBeGreaterThan(checks);
  });
});

describe("the drafting firmware page", () => {
  it("shows the installed version's notes and the earlier ones", async () => {
    notes = async () => ({
      status: 200,
      json: async () => ({
        entries: [
          { version: "2.1", title: "Faster sync", body_md: "Sync.", date: "2026-11-02" },
          { version: "2.0", title: "Folders", body_md: "Folders arrive.", date: "2026-09-01" },
          { version: 3, title: "bad" },
        ],
      }),
    });
    frame.services = { ...frame.services, devices: [sarnetor(ID, { serial: "SN-1" })] };
    render(<ConnectedDeviceFirmwarePage params={{ deviceId: ID }} search={{}} />);
    await until("the notes", () => ui.host.querySelector('[data-testid="firmware-whats-in"]') !== null);
    expect(ui.host.querySelector("h1")?.textContent).toBe("Firmware");
    expect(ui.host.textContent).toContain("What Desk Rezirivuza is running, and how it updates.");
    expect(byTestId(ui.host, "firmware-installed").textContent).toBe("INSTALLEDVersionv2.0SerialSN-1");
    expect(byTestId(ui.host, "firmware-whats-in").textContent).toContain("WHAT’S IN v2.0Folders2026-09-01");
    const earlier = byTestId(ui.host, "firmware-earlier");
    expect(earlier.querySelectorAll(".version-row").length).toBe(1);
    expect(earlier.querySelector(".pill")).toBeNull();
    expect(earlier.querySelector('[aria-expanded="true"]')).toBeNull();
  });

  it.each([
    ["an Ostrel", { family: "ostrel" }, "This Ostrel downloads and installs firmware over Wi-Fi. Plexo can’t install firmware over USB. Check for updates on the device."],
    ["an Ostrel with dfu", { family: "ostrel", capabilities: ["dfu"] }, "Plexo can install firmware on this Ostrel over the wire.Update checks for this device aren’t available in Plexo yet."],
  ])("%s gets a note and no software card", async (_name, extra, note) => {
    frame.services = { ...frame.services, devices: [sarnetor(ID, extra)] };
    render(<ConnectedDeviceFirmwarePage params={{ deviceId: ID }} search={{}} />);
    await settle();
    expect(byTestId(ui.host, "firmware-update-note").textContent).toBe(note);
    expect(ui.host.querySelector('[data-testid="software-card"]')).toBeNull();
    expect(frame.callsOf("device.offlineUpdate.status")).toEqual([]);
  });

  it.each([
    ["no such device", { devices: [] }, "device-disconnected", "Device disconnected"],
    ["a service out of reach", { status: { kind: "disconnected" as const } }, "device-source-unavailable", "Data unavailable"],
    ["before the first connection", { status: null }, "device-source-unavailable", "Reconnecting…"],
  ])("%s", async (_name, change, testId, text) => {
    frame.services = { ...frame.services, ...change };
    render(<ConnectedDeviceFirmwarePage params={{ deviceId: ID }} search={{}} />);
    await settle();
    expect(byTestId(ui.host, testId).textContent).toContain(text);
  });
});

describe("the family software section", () => {
  it.each([
    ["scrivanta", ["sarnetor:A", "sarnetor:B"]],
    ["wendal", ["wendal:W"]],
    ["ostrel", []],
  ])("%s gets a card for each of its attached devices", async (family, ids) => {
    frame.services = {
      ...frame.services,
      devices: [sarnetor("sarnetor:A"), { device_id: "wendal:W", family: "wendal" }, sarnetor("sarnetor:B"), { device_id: "ostrel:O", family: "ostrel" }],
    };
    render(<FamilySoftwareSection family={family} label="Rezirivuza" />);
    await settle();
    expect(Array.from(ui.host.querySelectorAll('[data-testid="software-card"]')).map((c) => c.getAttribute("data-device-id"))).toEqual(ids);
  });
});
