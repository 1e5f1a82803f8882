// @vitest-environment jsdom
// The bench power page's device under test and condition column in a bench-power build: which
// device is picked and how several are offered, and what each family's presets send.
import { act } from "react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import type { FrameDevice } from "../../src/frame/frame_services";
import { createFactoryClient, createPowerClient } from "../../src/lib/daemon/clients";
import { createDispatcher, Gates } from "../../src/lib/daemon/dispatch";
import { PowerPage } from "../../src/pages/bench/PowerPage";
import { PowerResults } from "../../src/pages/bench/PowerResults";
import { buttonNamed, byTestId, click, FakeFrame, isOff, korrin, mountRoot, offReason, settle, type Mounted } from "./device_fakes";
import { appStack, pageStack } from "./app_stack";

let m: Mounted;
beforeEach(() => (m = mountRoot()));
afterEach(() => m.unmount());

const desk = korrin("korrin:K-1", { display_name: "Desk Korrin", serial: "K-1", firmware_version: "4.2.0", transports: [{ kind: "usb" }] });
const ostrel = { device_id: "ostrel:O-7", family: "ostrel", display_name: "Ostrel", serial: "O-7", transports: [{ kind: "ble" }] } as unknown as FrameDevice;
const wendal = { device_id: "wendal:W-2", family: "wendal", display_name: "Wendal 2", serial: "W-2", transports: [{ kind: "usb" }] } as unknown as FrameDevice;

// The page over a power service that lists the given instruments; every power call recorded.
const powerSent: string[] = [];
async function openPage(devices: FrameDevice[], instruments: unknown[] = []): Promise<FakeFrame> {
  powerSent.length = 0;
  const frame = new FakeFrame({ devices });
  for (const method of ["device.led.setAll", "device.drumLed.setAll", "device.settings.set"]) frame.handlers[method] = () => ({});
  const gates = new Gates();
  const invoke = createDispatcher({ call: async (method: string) => (powerSent.push(method), (method === "power.instruments.list" ? { instruments } : {}) as never) }, gates) as (
    c: string,
    a?: Record<string, unknown>,
  ) => Promise<unknown>;
  const shell = async () => true;
  m.render(appStack(<PowerPage />, pageStack(frame, { clients: { factory: createFactoryClient(invoke, gates, shell), power: createPowerClient(invoke, gates, shell) } })));
  await settle();
  return frame;
}

const condition = () => byTestId(m.host, "power-condition");
const deviceCalls = (frame: FakeFrame) => frame.calls.filter((c) => c.method.startsWith("device."));

describe("the device under test", () => {
  it("offers several devices in a select, the first Korrin picked, and follows the choice", async () => {
    await openPage([ostrel, desk]);
    const select = byTestId(m.host, "power-dut").querySelector("select")!;
    expect(Array.from(select.options).map((o) => o.textContent)).toEqual(["Ostrel · O-7 (BLE)", "Korrin · K-1 (USB)"]);
    expect(select.value).toBe("korrin:K-1");
    expect(byTestId(m.host, "power-dut").textContent).toContain("firmware 4.2.0");
    expect(condition().textContent).toContain("Backlight + LED axes apply live to Desk Korrin; radio + sleep are recorded only.");
    act(() => {
      select.value = "ostrel:O-7";
      select.dispatchEvent(new Event("change", { bubbles: true }));
    });
    await settle();
    expect(byTestId(m.host, "power-dut").textContent).toContain("firmware unknown");
    expect(condition().textContent).toContain("Backlight applies live to Ostrel; WiFi/BLE/sleep are recorded only.");
  });

  it("says so when no device is listed", async () => {
    await openPage([]);
    expect(m.host.textContent).toContain("No device connected. Monitor works as a standalone meter.");
    expect(condition().textContent).toContain("No device detected. Connect one to set device conditions. Captures carry a manual label only.");
  });
});

describe("the presets of each family", () => {
  it.each<[string, FrameDevice, string, { method: string; params: Record<string, unknown> }[]]>([
    [
      "a Korrin lights keys and drums",
      desk,
      "LEDs on (keys + drums)",
      [
        { method: "device.led.setAll", params: { device_id: "korrin:K-1", h: 0, s: 0, v: 255 } },
        { method: "device.drumLed.setAll", params: { device_id: "korrin:K-1", drum: "timer", h: 0, s: 0, v: 200 } },
        { method: "device.drumLed.setAll", params: { device_id: "korrin:K-1", drum: "tallyglass", h: 0, s: 0, v: 200 } },
      ],
    ],
    [
      "an Ostrel sets its backlight",
      ostrel,
      "Connected · backlight 100%",
      [{ method: "device.settings.set", params: { device_id: "ostrel:O-7", settings: { backlight_enabled: true, backlight_brightness: 100 } } }],
    ],
    [
      "an Ostrel's deep sleep turns the backlight off",
      ostrel,
      "Deep sleep",
      [{ method: "device.settings.set", params: { device_id: "ostrel:O-7", settings: { backlight_enabled: false, backlight_brightness: 0 } } }],
    ],
    ["another family records only", wendal, "All off", []],
  ])("%s", async (_what, device, preset, calls) => {
    const frame = await openPage([device]);
    click(buttonNamed(condition(), preset));
    await settle();
    expect(deviceCalls(frame)).toEqual(calls);
  });

  it("names what another family cannot do", async () => {
    await openPage([wendal]);
    expect(condition().textContent).toContain("Wendal 2 can’t be commanded from Plexo — these axes are recorded only.");
    expect(Array.from(condition().querySelectorAll("button")).map((b) => b.textContent)).toEqual(["All off"]);
  });
});

describe("the two views", () => {
  it("are tabs the arrow keys, Home and End choose, with one Tab stop on the chosen one", async () => {
    await openPage([desk]);
    const tabs = Array.from(m.host.querySelectorAll<HTMLButtonElement>(".power-tabs [role=tab]"));
    expect(tabs.map((t) => t.textContent)).toEqual(["Monitor", "Results"]);
    const shown = () => ({ selected: tabs.map((t) => t.getAttribute("aria-selected")), stops: tabs.map((t) => t.tabIndex), focused: tabs.indexOf(document.activeElement as HTMLButtonElement) });
    const press = async (key: string) => {
      act(() => void document.activeElement!.dispatchEvent(new KeyboardEvent("keydown", { key, bubbles: true, cancelable: true })));
      await settle();
    };
    act(() => tabs[0].focus());
    expect(shown()).toEqual({ selected: ["true", "false"], stops: [0, -1], focused: 0 });
    await press("ArrowRight");
    expect(shown()).toEqual({ selected: ["false", "true"], stops: [-1, 0], focused: 1 });
    await press("Home");
    expect(shown()).toEqual({ selected: ["true", "false"], stops: [0, -1], focused: 0 });
    await press("End");
    expect(shown()).toEqual({ selected: ["false", "true"], stops: [-1, 0], focused: 1 });
    await press("ArrowLeft");
    expect(shown().selected).toEqual(["true", "false"]);
  });
});

describe("the monitor's off actions", () => {
  const capture = ["Capture 30s (idle)", "Active: type for 2 min"];
  const pressed = (host: ParentNode, names: string[]) => {
    const mark = powerSent.length;
    for (const name of names) click(buttonNamed(host, name));
    return settle().then(() => powerSent.slice(mark));
  };

  it("holds the captures off without an instrument, saying why, and a press sends nothing", async () => {
    await openPage([desk]);
    const section = byTestId(m.host, "power-capture");
    expect(capture.map((name) => offReason(buttonNamed(section, name)))).toEqual(capture.map(() => "Attach a Joulescope and Refresh first."));
    expect(await pressed(section, capture)).toEqual([]);
  });

  it.each<[string, string, boolean, string, string]>([
    ["a closed instrument", "Stop", false, "Start the monitor first.", "power.monitor.start"],
    ["an open instrument", "Start", true, "The monitor is already running.", "power.monitor.stop"],
  ])("holds %s's %s off, saying why, and a press sends nothing", async (_what, off, open, reason, other) => {
    await openPage([desk], [{ serial: "JS-1", model: "JS220", role: "battery-rail", open }]);
    const row = byTestId(m.host, "power-instrument");
    expect(offReason(buttonNamed(row, off))).toBe(reason);
    expect(await pressed(row, [off])).toEqual([]);
    const on = off === "Stop" ? "Start" : "Stop";
    expect(isOff(buttonNamed(row, on))).toBe(false);
    expect((await pressed(row, [on]))[0]).toBe(other);
    expect(capture.map((name) => isOff(buttonNamed(byTestId(m.host, "power-capture"), name)))).toEqual([false, false]);
  });

  it("shows the axes it cannot set as lists off with their reason, taking no choice", async () => {
    const frame = await openPage([desk]);
    const lists = ["Radio", "Power"].map((name) => condition().querySelector<HTMLSelectElement>(`select[aria-label="${name}"]`)!);
    expect(lists.map(offReason)).toEqual(lists.map(() => "Set this on the device, then pick the matching preset."));
    const before = lists.map((l) => l.value);
    act(() => {
      lists[0].value = "connected";
      lists[0].dispatchEvent(new Event("change", { bubbles: true }));
    });
    await settle();
    expect(lists.map((l) => l.value)).toEqual(before);
    expect(deviceCalls(frame)).toEqual([]);
  });
});

describe("the battery life inputs", () => {
  const bench = { sessionId: "s1", name: "Bench", captures: [], batteryInputs: { capacityMah: 500, nominalV: 3.7, deratingFraction: 0.9 } };
  async function openResults(): Promise<{ method: string; params: unknown }[]> {
    const sent: { method: string; params: unknown }[] = [];
    const answers: Record<string, unknown> = { "power.session.list": { sessions: [bench] }, "power.session.get": { session: bench }, "power.batteryLife.set": { session: bench } };
    const gates = new Gates();
    gates.openPower();
    const invoke = createDispatcher({ call: async (method: string, params?: unknown) => (sent.push({ method, params }), (answers[method] ?? {}) as never) }, gates) as (
      c: string,
      a?: Record<string, unknown>,
    ) => Promise<unknown>;
    const shell = async () => true;
    m.render(appStack(<PowerResults epoch={0} />, pageStack(new FakeFrame(), { clients: { factory: createFactoryClient(invoke, gates, shell), power: createPowerClient(invoke, gates, shell) } })));
    await settle();
    return sent;
  }
  const field = (label: string) => [...m.host.querySelectorAll("label")].find((l) => l.textContent?.startsWith(label))!.querySelector("input")!;
  const type = (input: HTMLInputElement, value: string) =>
    act(() => {
      Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")!.set!.call(input, value);
      input.dispatchEvent(new Event("input", { bubbles: true }));
    });

  // One engine keeps a stray letter in a number field and hands over an empty value, which read as
  // a number is 0: nothing is saved while a field is no number, and the field says what is wrong.
  it.each([
    ["Capacity (mAh)", "1200m", "Enter the capacity in mAh, as a number."],
    ["Nominal voltage (V)", "3.7V", "Enter the nominal voltage in volts, as a number."],
    ["Derating (%)", "", "Enter the derating in percent, as a number."],
  ])("saves nothing while %s reads %j and says so", async (label, typed, message) => {
    const sent = await openResults();
    const input = field(label);
    type(input, typed);
    click(buttonNamed(m.host, "Save + recompute"));
    await settle();
    expect(sent.filter((c) => c.method === "power.batteryLife.set")).toEqual([]);
    expect([input.value, input.getAttribute("aria-invalid")]).toEqual([typed, "true"]);
    expect(document.getElementById(input.getAttribute("aria-describedby")!)?.textContent).toBe(message);
    type(input, "1,000");
    expect(input.hasAttribute("aria-invalid")).toBe(false);
    click(buttonNamed(m.host, "Save + recompute"));
    await settle();
    expect(sent.filter((c) => c.method === "power.batteryLife.set")).toHaveLength(1);
  });
});
