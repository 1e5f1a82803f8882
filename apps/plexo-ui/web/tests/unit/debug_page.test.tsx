// @vitest-environment jsdom
// The debug page over a fake frame: the probe part behind the closed factory gate, the command
// builder's form, invocation and recipes, and the frame stream's order, filters and pause.
import { act } from "react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { createFactoryClient, createPowerClient } from "../../src/lib/daemon/clients";
import { createDispatcher, Gates } from "../../src/lib/daemon/dispatch";
import { BenchClientsProvider } from "../../src/pages/bench/bench_clients";
import { DebugPage } from "../../src/pages/debug/DebugPage";
import { RECIPES_KEY } from "../../src/pages/debug/debug_model";
import { buttonNamed, byTestId, click, FakeFrame, korrin, mountRoot, settle, type Mounted } from "./device_fakes";

let m: Mounted;
beforeEach(() => {
  window.localStorage.clear();
  m = mountRoot();
});
afterEach(() => m.unmount());

const ENDPOINTS = [
  {
    mcu: "primary",
    name: "SetLed",
    id: 7,
    request_schema: {
      kind: "struct",
      name: "SetLed",
      fields: [
        { name: "index", schema: { kind: "integer", signed: false, bits: 8 } },
        { name: "on", schema: { kind: "bool" } },
      ],
    },
    response_schema: { kind: "unit" },
  },
  { mcu: "motor", name: "Health", id: 2, request_schema: { kind: "unit" }, response_schema: { kind: "unit" } },
];

function render(frame: FakeFrame, shellAnswer: unknown = false) {
  const gates = new Gates();
  const invoke = createDispatcher({ call: async () => ({ probes: [] }) as never }, gates) as (c: string, a?: Record<string, unknown>) => Promise<unknown>;
  const shell = async () => shellAnswer;
  const clients = { factory: createFactoryClient(invoke, gates, shell), power: createPowerClient(invoke, gates, shell) };
  m.renderInFrame(
    frame,
    <BenchClientsProvider clients={clients}>
      <DebugPage />
    </BenchClientsProvider>,
  );
  return gates;
}

function debugFrame(): FakeFrame {
  const frame = new FakeFrame({ devices: [korrin("korrin:K-1", { display_name: "Desk" })] });
  frame.handlers["debug.endpoints.list"] = () => ({ endpoints: ENDPOINTS });
  frame.handlers["debug.endpoints.invoke"] = () => ({ request_hex: "0701", response_hex: "00", response_json: '{"ok":true}', duration_ms: 4 });
  return frame;
}

function type(el: HTMLInputElement | HTMLSelectElement, value: string) {
  const proto = el instanceof HTMLSelectElement ? HTMLSelectElement.prototype : HTMLInputElement.prototype;
  act(() => {
    Object.getOwnPropertyDescriptor(proto, "value")!.set!.call(el, value);
    el.dispatchEvent(new Event(el instanceof HTMLSelectElement ? "change" : "input", { bubbles: true }));
  });
}

const text = (id: string) => byTestId(m.host, id).textContent ?? "";

describe("the probe and programming parts", () => {
  it.each<[string, unknown, boolean]>([
    ["keeps the factory gate closed", false, false],
    ["opens the factory gate", true, true],
  ])("a shell that %s", async (_what, answer, open) => {
    const gates = render(debugFrame(), answer);
    await settle();
    expect(m.host.querySelector("h1")!.textContent).toBe("Debug");
    expect(gates.factoryOpen).toBe(open);
    const probes = text("debug-probes");
    if (open) expect(probes).toContain("No SWD probe detected. Plug in a J-Link / ST-Link / CMSIS-DAP and press Refresh.");
    else expect(probes).toContain('factory command "ipc_factory_probe_list" is unavailable in this build');
    click(buttonNamed(byTestId(m.host, "identify-nRF52840_xxAA"), "Identify"));
    await settle();
    if (!open) expect(text("identify-nRF52840_xxAA")).toContain('factory command "ipc_factory_target_identify" is unavailable in this build');
  });
});

describe("the command builder", () => {
  it("sends the typed request, shows the answer and keeps a replayable recipe", async () => {
    const frame = debugFrame();
    render(frame);
    await settle();
    const builder = byTestId(m.host, "debug-builder");
    expect((builder.querySelector('select[aria-label="Device"]') as HTMLSelectElement).selectedOptions[0].textContent).toBe("Desk (korrin:K-1)");
    expect(Array.from(builder.querySelectorAll('select[aria-label="Endpoint"] option')).map((o) => o.textContent)).toEqual([
      "primary · SetLed (id 7)",
      "motor · Health (id 2)",
    ]);
    expect(builder.textContent).toContain("index (u8)");
    const index = builder.querySelector('input[aria-label="index"]') as HTMLInputElement;
    type(index, "300");
    expect(index.value).toBe("255");
    click(builder.querySelector('input[aria-label="on"]')!);
    expect(text("debug-recipes")).toContain("Successful invocations are saved here as replayable recipes");

    click(buttonNamed(builder, "Send"));
    await settle();
    expect(frame.callsOf("debug.endpoints.invoke")).toEqual([
      { device_id: "korrin:K-1", mcu: "primary", endpoint: "SetLed", payload_json: { index: 255, on: true } },
    ]);
    expect(text("debug-outcome")).toContain("4 ms round trip");
    expect(text("debug-outcome")).toContain("→ 0701");
    expect(text("debug-recipes")).toContain("Recipes — SetLed");
    expect(JSON.parse(window.localStorage.getItem(RECIPES_KEY)!)).toMatchObject([
      { mcu: "primary", endpoint: "SetLed", payload_json: '{"index":255,"on":true}' },
    ]);

    // Replaying the same request keeps one recipe for it; Load puts its payload back in the form.
    click(buttonNamed(byTestId(m.host, "debug-recipes"), "Replay"));
    await settle();
    expect(frame.callsOf("debug.endpoints.invoke")).toHaveLength(2);
    expect(m.host.querySelectorAll('[data-testid="debug-recipe"]')).toHaveLength(1);
    type(builder.querySelector('input[aria-label="index"]') as HTMLInputElement, "3");
    click(buttonNamed(byTestId(m.host, "debug-recipes"), "Load"));
    expect((builder.querySelector('input[aria-label="index"]') as HTMLInputElement).value).toBe("255");

    // Another endpoint starts from its defaults, with no outcome and its own recipes.
    type(builder.querySelector('select[aria-label="Endpoint"]') as HTMLSelectElement, "motor/Health");
    expect(builder.textContent).toContain("No parameters.");
    expect(m.host.querySelector('[data-testid="debug-outcome"]')).toBeNull();
    expect(text("debug-recipes")).toContain("Recipes — Health");
    expect(m.host.querySelectorAll('[data-testid="debug-recipe"]')).toHaveLength(0);
  });

  it.each<[string, (f: FakeFrame) => void, string]>([
    [
      "a refused listing",
      (f) => (f.handlers["debug.endpoints.list"] = () => Promise.reject(new Error("debug.endpoints.list requires Developer Mode"))),
      "endpoint list: debug.endpoints.list requires Developer Mode",
    ],
    [
      "a refused invocation",
      (f) => (f.handlers["debug.endpoints.invoke"] = () => Promise.reject(new Error("debug.endpoints.invoke: index out of range"))),
      "debug.endpoints.invoke: index out of range",
    ],
  ])("shows %s in place and stores no recipe", async (_what, change, message) => {
    const frame = debugFrame();
    change(frame);
    render(frame);
    await settle();
    const send = m.host.querySelector<HTMLButtonElement>('[data-testid="debug-builder"] button');
    if (send && !send.disabled && send.textContent === "Send") click(send);
    await settle();
    expect(text("debug-builder")).toContain(message);
    expect(m.host.querySelector('[data-testid="debug-outcome"]')).toBeNull();
    expect(window.localStorage.getItem(RECIPES_KEY)).toBeNull();
  });

  it("offers no device and no sending without a Korrin", async () => {
    const frame = debugFrame().with({ devices: [] });
    render(frame);
    await settle();
    expect(text("debug-builder")).toContain("no Korrin connected");
    expect(buttonNamed(byTestId(m.host, "debug-builder"), "Send").disabled).toBe(true);
  });
});

describe("the frame stream", () => {
  const frameOf = (tap: number, extra: Record<string, unknown> = {}) => ({
    timestamp_ms: Date.UTC(2026, 0, 2, 3, 4, 5, 6) + tap,
    direction: "out",
    address: "primary",
    endpoint: `Ep${tap}`,
    payload_json: { n: tap },
    hex: "00",
    tap_order: tap,
    ...extra,
  });
  const endpoints = () => Array.from(m.host.querySelectorAll('[data-testid="debug-frame"]')).map((li) => li.textContent!.split(" ")[3]);

  it("orders by tap, filters, pauses and clears", async () => {
    const frame = debugFrame();
    render(frame);
    await settle();
    expect(frame.following("debug.frames.subscribe")).toBe(1);
    expect(text("debug-frames")).toContain("Frames appear here when the device exchanges traffic");
    const trace = "4bf92f3577b34da6a3ce929d0e0e4736";
    frame.pushAll("debug.frames.subscribe", [
      frameOf(1),
      frameOf(5, { direction: "in", address: "motor" }),
      frameOf(7, { trace }),
      frameOf(3, { trace: "ffff0000" }),
    ]);
    expect(endpoints()).toEqual(["Ep1", "Ep3", "Ep5", "Ep7"]);
    expect(text("debug-frame-count")).toBe("4 of 4 frames");
    expect(m.host.querySelector('[data-testid="debug-frame"] code')!.textContent).toBe("03:04:05.007");

    const stream = byTestId(m.host, "debug-frames");
    const [direction, address] = Array.from(stream.querySelectorAll("select"));
    type(direction, "in");
    expect(endpoints()).toEqual(["Ep5"]);
    type(address, "primary");
    expect(text("debug-frames")).toContain("No frames match the current filter.");
    type(direction, "");
    type(address, "");
    type(stream.querySelector('input[placeholder="id, prefix or traceparent"]') as HTMLInputElement, `00-${trace}-00f067aa0ba902b7-01`);
    expect(endpoints()).toEqual(["Ep7"]);
    click(buttonNamed(stream, "Show all traces"));
    click(buttonNamed(stream, "ffff0000"));
    expect(endpoints()).toEqual(["Ep3"]);
    click(buttonNamed(stream, "Show all traces"));

    click(buttonNamed(stream, "Pause"));
    frame.push("debug.frames.subscribe", frameOf(9));
    expect(text("debug-frame-count")).toBe("4 of 4 frames");
    click(buttonNamed(stream, "Resume"));
    frame.push("debug.frames.subscribe", frameOf(10));
    expect(text("debug-frame-count")).toBe("5 of 5 frames");
    click(buttonNamed(stream, "Clear"));
    expect(text("debug-frame-count")).toBe("0 of 0 frames");

    m.unmount();
    expect(frame.following("debug.frames.subscribe")).toBe(0);
    m = mountRoot();
  });
});
