// @vitest-environment jsdom
import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { AccountClient } from "../../src/lib/account/account_client";
import { FamiliesStore, FeatureFlagsStore } from "../../src/lib/account/account_state";
import { accountFamilyOf } from "../../src/lib/account/features";
import { CloudRouter } from "../../src/lib/account/routing";
import { memoryStore, SessionStore } from "../../src/lib/account/session";
import { createServiceBridge, mapAuthFailure } from "../../src/lib/account/service_bridge";
import type { FrameDevice, FrameServices } from "../../src/frame/frame_services";
import { deviceLinks } from "../../src/frame/navigation";
import { Rail } from "../../src/frame/Rail";
import { fakeDirect, FakeService, proxyAnswer } from "./account_fakes";
import { appStack } from "./app_stack";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let root: Root;
let host: HTMLDivElement;
beforeEach(() => {
  host = document.createElement("div");
  document.body.appendChild(host);
  root = createRoot(host);
});
afterEach(() => {
  act(() => root.unmount());
  host.remove();
  location.hash = "";
});
const settle = async () => {
  for (let i = 0; i < 12; i++) await act(async () => await Promise.resolve());
};

describe("device links", () => {
  const id = "wendal:W-1";
  it.each([
    [[], true, ["Overview", "Firmware"]],
    [["drafts"], false, ["Overview", "Drafts", "Firmware"]],
    [["drafts", "custom-keymaps"], true, ["Overview", "Drafts", "Keymaps", "Firmware"]],
    [["custom-keymaps"], false, ["Overview", "Firmware"]],
    [["custom-keymaps"], true, ["Overview", "Keymaps", "Firmware"]],
  ])("capabilities %j, keymaps allowed %s", (capabilities, allowed, labels) => {
    const links = deviceLinks({ device_id: id, capabilities }, allowed);
    expect(links.map(([label]) => label)).toEqual(labels);
    expect(Object.fromEntries(links)).toMatchObject({ Overview: "/device-live/wendal%3AW-1", Firmware: "/device-live/wendal%3AW-1/firmware" });
    if (labels.includes("Keymaps")) expect(Object.fromEntries(links).Keymaps).toBe("/device-live/wendal%3AW-1/keymaps");
  });

  it.each([
    ["sarnetor", "scrivanta"],
    ["wendal", "wendal"],
    ["ostrel", "ostrel"],
    ["korrin", null],
    ["velsto", null],
    [undefined, null],
  ])("device family %s has account family %s", (family, accountFamily) => {
    expect(accountFamilyOf(family)).toBe(accountFamily);
  });
});

interface Setup {
  signedIn: boolean;
  features?: unknown;
  devices: FrameDevice[];
  check?: (params: Record<string, unknown>) => unknown;
}

function services(devices: FrameDevice[], calls: { method: string; params: Record<string, unknown> }[], check: Setup["check"]): FrameServices {
  return {
    status: { kind: "connected" },
    epoch: 1,
    devices,
    devicesLoaded: true,
    activeDeviceId: devices.find((d) => d.family === "korrin")?.device_id ?? null,
    knownKorrin: true,
    appBuildId: "abc1234",
    insideShell: false,
    call: async (method, params = {}) => {
      calls.push({ method, params });
      if (method === "firmware.checkForUpdate" && check) return check(params);
      throw new Error(`no method ${method}`);
    },
    follow: () => () => undefined,
    shell: () => Promise.reject(new Error("no shell")),
    repair: async () => ({ ok: true, message: "", action: null }),
    restart: async () => ({ ok: true, message: "", action: null }),
    setActiveDevice: () => undefined,
  };
}

function mount(setup: Setup) {
  const service = new FakeService().on("parcelon.auth.status", () => ({ signed_in: setup.signedIn }));
  service.on("parcelon.http.request", (p) => {
    if (p.path === "/api/v2/account/profile") return proxyAnswer(200, { email: "ada@example.com", pen_name: "Ada", timezone: "UTC" });
    if (p.path === "/api/v2/users/me/device-families") return proxyAnswer(200, { families: [] });
    return proxyAnswer(404, { code: "not_found" });
  });
  const storage = memoryStore();
  const session = new SessionStore(storage, () => undefined);
  session.installBridge(createServiceBridge(service), mapAuthFailure);
  // The capabilities answer needs no credential: it comes the direct road.
  const direct = fakeDirect((call) =>
    call.url.endsWith("/api/v1/system/capabilities")
      ? { status: 200, headers: [["content-type", "application/json"]], body: { methods: [], ...(setup.features === undefined ? {} : { features: setup.features }) } }
      : { status: 500 },
  );
  const router = new CloudRouter({ apiBase: "https://api.parcelon.test", session, service, direct: direct.direct, storage });
  const client = new AccountClient(router, session);
  const layer = {
    session,
    client,
    families: new FamiliesStore(session, () => client.getDeviceFamilies()),
    flags: new FeatureFlagsStore(session, () => client.getSystemCapabilities().then((c) => ({ features: c.features }))),
  };
  const calls: { method: string; params: Record<string, unknown> }[] = [];
  const render = (devices: FrameDevice[]) =>
    act(() => root.render(appStack(<Rail />, { frame: services(devices, calls, setup.check), account: { layer, provider: { session, client, serviceSignOut: null } }, router: true })));
  render(setup.devices);
  return { service, calls, render, direct: direct.calls };
}

const linkLabels = () => Array.from(host.querySelectorAll(".rail-sections a")).map((a) => a.textContent);
const capabilityAsks = (direct: { url: string }[]) => direct.filter((c) => c.url.endsWith("/api/v1/system/capabilities")).length;

describe("the rail's Keymaps link", () => {
  const wendal: FrameDevice = { device_id: "wendal:W-1", family: "wendal", capabilities: ["custom-keymaps"] };
  const flags = (top: boolean | null, wendalKeymaps: boolean | null) => ({
    device_settings_firmware: true,
    keymaps: top,
    by_family: {
      scrivanta: { device_settings_firmware: true, keymaps: null },
      wendal: { device_settings_firmware: true, keymaps: wendalKeymaps },
      ostrel: { device_settings_firmware: true, keymaps: null },
    },
  });
  it.each([
    ["allowed for the family", true, flags(false, true), true],
    ["allowed at the top, the family says nothing", true, flags(true, null), true],
    ["refused for the family", true, flags(true, false), false],
    ["no answer for keymaps", true, flags(null, null), false],
    ["no features at all", true, undefined, false],
    ["signed out", false, flags(true, true), false],
  ])("%s", async (_name, signedIn, features, shown) => {
    const { direct } = mount({ signedIn, features, devices: [wendal] });
    await settle();
    expect(linkLabels()).toEqual(shown ? ["Overview", "Keymaps", "Firmware"] : ["Overview", "Firmware"]);
    // The flags are asked for only while signed in.
    expect(capabilityAsks(direct)).toBe(signedIn ? 1 : 0);
  });

  it("asks nothing for a device that has no custom keymaps", async () => {
    const { direct } = mount({ signedIn: true, features: flags(true, true), devices: [{ ...wendal, capabilities: [] }] });
    await settle();
    expect(linkLabels()).toEqual(["Overview", "Firmware"]);
    expect(capabilityAsks(direct)).toBe(0);
  });
});

describe("the rail's firmware label", () => {
  const korrin: FrameDevice = { device_id: "korrin:K-1", family: "korrin", transport: "usb", firmware_version: "1.2.0" };
  it.each([
    [{ update_available: true }, "FirmwareUpdate available"],
    [{ update_available: false }, "Firmware"],
    [{ update_available: "yes" }, "Firmware"],
    [null, "Firmware"],
  ])("check answer %j", async (answer, label) => {
    location.hash = "#/overview";
    const { calls } = mount({ signedIn: false, devices: [korrin], check: () => answer });
    await settle();
    expect(linkLabels()).toContain(label);
    expect(calls.filter((c) => c.method === "firmware.checkForUpdate").map((c) => c.params)).toEqual([{ device_id: "korrin:K-1" }]);
  });

  it("asks again when the firmware version changes and drops the label when the check fails", async () => {
    location.hash = "#/overview";
    let answer: () => unknown = () => ({ update_available: true });
    const { calls, render } = mount({ signedIn: false, devices: [korrin], check: () => answer() });
    await settle();
    expect(linkLabels()).toContain("FirmwareUpdate available");
    answer = () => {
      throw new Error("device busy");
    };
    render([{ ...korrin, firmware_version: "1.3.0" }]);
    await settle();
    expect(calls.filter((c) => c.method === "firmware.checkForUpdate")).toHaveLength(2);
    expect(linkLabels()).toContain("Firmware");
    expect(linkLabels()).not.toContain("FirmwareUpdate available");
  });

  it("does not ask again for a new snapshot of the same keyboard and version", async () => {
    // The check refreshes the keyboard's snapshot: asking again for each snapshot never ends.
    location.hash = "#/overview";
    const { calls, render } = mount({ signedIn: false, devices: [korrin], check: () => ({ update_available: false }) });
    await settle();
    for (const battery of [80, 81, 82]) {
      render([{ ...korrin, battery: { percent: battery } }]);
      await settle();
    }
    expect(calls.filter((c) => c.method === "firmware.checkForUpdate")).toHaveLength(1);
  });
});
