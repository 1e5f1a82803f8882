// @vitest-environment jsdom
// The debug page over a fake frame: the probe part behind the closed factory gate, the command
// builder's form, invocation and recipes, and the frame stream's order, filters and pause.
import { act } from "react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { createFactoryClient, createPowerClient } from "../../src/lib/daemon/clients";
import { createDispatcher, Gates } from "../../src/lib/daemon/dispatch";
import { DebugPage } from "../../src/pages/debug/DebugPage";
import { RECIPES_KEY } from "../../src/pages/debug/debug_model";
import { buttonNamed, byTestId, click, FakeFrame, isOff, korrin, mountRoot, offReason, settle, type Mounted } from "./device_fakes";
import { appStack, pageStack } from "./app_stack";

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

type ServiceCall = (method: string, params?: unknown) => Promise<unknown>;

function render(frame: FakeFrame, shellAnswer: unknown = false, call: ServiceCall = async () => ({ probes: [] })) {
  const gates = new Gates();
  const invoke = createDispatcher({ call: call as never }, gates) as (c: string, a?: Record<string, unknown>) => Promise<unknown>;
  const shell = async () => shellAnswer;
  const clients = { factory: createFactoryClient(invoke, gates, shell), power: createPowerClient(invoke, gates, shell) };
  m.render(appStack(<DebugPage />, pageStack(frame, { clients })));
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
    // An answer without the chip and its cores is a failure, not a half-read line.
    else expect(text("identify-nRF52840_xxAA")).toContain("the answer of factory.target.identify is not of the expected shape");
  });
});

describe("the command builder", () => {
  // One engine keeps a stray letter in a number field and hands over an empty value: the field
  // keeps the last number, shows the text as typed and says what is wrong; the request sends the
  // number.
  it.each(["12a", "1O", "", "1,2"])("keeps the last index for %j and says the text is no number", async (typed) => {
    const frame = debugFrame();
    render(frame);
    await settle();
    const builder = byTestId(m.host, "debug-builder");
    const index = builder.querySelector('input[aria-label="index"]') as HTMLInputElement;
    type(index, "30");
    type(index, typed);
    expect([index.value, index.getAttribute("aria-invalid")]).toEqual([typed, "true"]);
    expect(document.getElementById(index.getAttribute("aria-describedby")!)?.textContent).toBe("Enter a number from 0 to 255.");
    click(buttonNamed(builder, "Send"));
    await settle();
    expect(frame.callsOf("debug.endpoints.invoke").map((c) => c.payload_json)).toEqual([{ index: 30, on: false }]);
    type(index, "31");
    expect(index.hasAttribute("aria-invalid")).toBe(false);
  });

  it("sends the typed request, shows the answer and keeps a replayable recipe", async () => {
    const frame = debugFrame();
    render(frame);
    await settle();
    const builder = byTestId(m.host, "debug-builder");
    expect((builder.querySelector('select[aria-label="Device"]') as HTMLSelectElement).selectedOptions[0].textContent).toBe("Desk (korrin:K-1)");
    expect(Array.from(builder.querySelectorAll('select[aria-label="Endpoint"] option')).map((o) => o.textContent)).toEqual(["primary · SetLed (id 7)", "motor · Health (id 2)"]);
    expect(builder.textContent).toContain("index (u8)");
    const index = builder.querySelector('input[aria-label="index"]') as HTMLInputElement;
    type(index, "300");
    expect(index.value).toBe("255");
    click(builder.querySelector('input[aria-label="on"]')!);
    expect(text("debug-recipes")).toContain("Successful invocations are saved here as replayable recipes");

    click(buttonNamed(builder, "Send"));
    await settle();
    expect(frame.callsOf("debug.endpoints.invoke")).toEqual([{ device_id: "korrin:K-1", mcu: "primary", endpoint: "SetLed", payload_json: { index: 255, on: true } }]);
    expect(text("debug-outcome")).toContain("4 ms round trip");
    expect(text("debug-outcome")).toContain("→ 0701");
    expect(text("debug-recipes")).toContain("Recipes — SetLed");
    expect(JSON.parse(window.localStorage.getItem(RECIPES_KEY)!)).toMatchObject([{ mcu: "primary", endpoint: "SetLed", payload_json: '{"index":255,"on":true}' }]);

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
    [
      "a listing with an endpoint of the wrong kind",
      (f) => (f.handlers["debug.endpoints.list"] = () => ({ endpoints: [{ ...ENDPOINTS[0], id: "7" }] })),
      "endpoint list: the answer of debug.endpoints.list is not of the expected shape",
    ],
    [
      "an invocation answered without its timing",
      (f) => (f.handlers["debug.endpoints.invoke"] = () => ({ request_hex: "0701", response_hex: "00", response_json: '{"ok":true}' })),
      "the answer of debug.endpoints.invoke is not of the expected shape",
    ],
  ])("shows %s in place and stores no recipe", async (_what, change, message) => {
    const frame = debugFrame();
    change(frame);
    render(frame);
    await settle();
    const send = m.host.querySelector<HTMLButtonElement>('[data-testid="debug-builder"] button');
    if (send && !isOff(send) && send.textContent === "Send") click(send);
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
    expect(offReason(buttonNamed(byTestId(m.host, "debug-builder"), "Send"))).toBe("Connect a Korrin first.");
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
  const endpoints = () => Array.from(m.host.querySelectorAll('[data-testid="debug-frame"]')).map((li) => li.textContent.split(" ")[3]);

  it("orders by tap, filters, pauses and clears", async () => {
    const frame = debugFrame();
    render(frame);
    await settle();
    expect(frame.following("debug.frames.subscribe")).toBe(1);
    expect(text("debug-frames")).toContain("Frames appear here when the device exchanges traffic");
    const trace = "4bf92f3577b34da6a3ce929d0e0e4736";
    frame.pushAll("debug.frames.subscribe", [frameOf(1), frameOf(5, { direction: "in", address: "motor" }), frameOf(7, { trace }), frameOf(3, { trace: "ffff0000" })]);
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

// The shell around the page: the dialogs answer what the test scripts, the write command records.
interface ScriptedShell {
  save?: () => unknown;
  open?: () => unknown;
  write?: (args: Record<string, unknown>) => unknown;
}
function inShell(script: ScriptedShell) {
  const calls: { kind: string; name: string; args: Record<string, unknown> }[] = [];
  const answer = async (fn: (() => unknown) | ((a: Record<string, unknown>) => unknown) | undefined, args: Record<string, unknown>, name: string) => {
    if (!fn) throw `${name} not allowed on window "main"`;
    return fn(args);
  };
  window.__PLEXO__ = {
    invoke: async (name, args = {}) => {
      calls.push({ kind: "invoke", name, args });
      if (name !== "write_debug_frames_ndjson") throw `Command ${name} not found`;
      return (await answer(script.write, args, name)) as never;
    },
    operation: async (name, args = {}) => {
      calls.push({ kind: "operation", name, args });
      return (await answer(name === "dialog:save" ? script.save : name === "dialog:open" ? script.open : undefined, args, name)) as never;
    },
    listen: () => 0,
    unlisten: () => undefined,
  };
  return calls;
}
afterEach(() => {
  delete window.__PLEXO__;
});

describe("the frame export", () => {
  const frames = [
    { timestamp_ms: 1, direction: "out", address: "primary", endpoint: "Version", payload_json: {}, hex: "01" },
    { timestamp_ms: 2, direction: "in", address: "primary", endpoint: "Version", payload_json: { major: 1 }, hex: "02", trace: "abcd" },
    { timestamp_ms: 3, direction: "in", address: "motor", endpoint: "Health", payload_json: null, hex: "03" },
  ];

  it.each<[string, ScriptedShell, string | null, boolean]>([
    ["writes the visible frames where the save dialog pointed", { save: () => "/tmp/out.ndjson", write: () => null }, null, true],
    ["does nothing when the dialog is cancelled", { save: () => null, write: () => null }, null, false],
    [
      "shows a failed dialog",
      {
        save: () => {
          throw "no display";
        },
      },
      "save dialog: no display",
      false,
    ],
    [
      "shows a refused write",
      {
        save: () => "/tmp/out.ndjson",
        write: () => {
          throw "write /tmp/out.ndjson: Permission denied";
        },
      },
      "write failed: write /tmp/out.ndjson: Permission denied",
      true,
    ],
  ])("%s", async (_what, script, error, wrote) => {
    const calls = inShell(script);
    const frame = debugFrame();
    render(frame);
    await settle();
    const stream = byTestId(m.host, "debug-frames");
    expect(offReason(buttonNamed(stream, "Export visible as .ndjson"))).toBe("No frames are shown to export.");
    frame.pushAll("debug.frames.subscribe", frames);
    type(stream.querySelector("select") as HTMLSelectElement, "in");
    const before = Date.now();
    click(buttonNamed(stream, "Export visible as .ndjson"));
    await settle();

    const [dialog] = calls.filter((c) => c.kind === "operation");
    expect(dialog.name).toBe("dialog:save");
    expect(dialog.args.filters).toEqual([{ name: "NDJSON", extensions: ["ndjson"] }]);
    const offered = String(dialog.args.defaultPath);
    expect(offered).toMatch(/^scrivanta-debug-frames-\d{4}-\d\d-\d\dT\d\d-\d\d-\d\d\.ndjson$/);
    // The name carries the time of the click, to the second.
    const stamp = offered.slice("scrivanta-debug-frames-".length, -".ndjson".length);
    const [date, time] = stamp.split("T");
    const at = Date.parse(`${date}T${time.replace(/-/g, ":")}Z`);
    expect(at).toBeGreaterThanOrEqual(Math.floor(before / 1000) * 1000);
    expect(at).toBeLessThanOrEqual(Date.now());

    const writes = calls.filter((c) => c.name === "write_debug_frames_ndjson");
    if (wrote) {
      expect(writes).toHaveLength(1);
      expect(writes[0].args.path).toBe("/tmp/out.ndjson");
      const lines = String(writes[0].args.body).split("\n");
      expect(lines.pop()).toBe("");
      expect(lines.map((l) => JSON.parse(l))).toEqual([frames[1], frames[2]]);
    } else {
      expect(writes).toHaveLength(0);
    }
    const shown = m.host.querySelector('[data-testid="debug-export-error"]');
    expect(shown?.textContent ?? null).toBe(error);
  });
});

describe("the burn", () => {
  const jlink = { identifier: "J-Link 0001", vendorId: 4966, productId: 0x0101, serialNumber: "000123456789" };
  const stlink = { identifier: "ST-Link V3", vendorId: 1155, productId: 0x374e, serialNumber: "0670FF" };
  const burnSection = () => byTestId(m.host, "debug-burn");

  async function pickAndConfirm(path: string, erase: boolean) {
    click(buttonNamed(burnSection(), "Pick image…"));
    await settle();
    expect(byTestId(m.host, "burn-image").textContent).toBe(path);
    if (erase) click(burnSection().querySelector('input[type="checkbox"]')!);
    click(buttonNamed(burnSection(), "Burn…"));
    const confirm = byTestId(m.host, "burn-confirm").textContent;
    click(buttonNamed(m.host.querySelector('[role="alertdialog"]')!, "Confirm burn"));
    await settle();
    return confirm;
  }

  it("with the factory gate closed fails with the client's refusal", async () => {
    const calls = inShell({ open: () => "/srv/images/primary.HEX" });
    render(debugFrame());
    await settle();
    expect(offReason(buttonNamed(burnSection(), "Burn…"))).toBe("Choose an image first.");
    const confirm = await pickAndConfirm("/srv/images/primary.HEX", false);
    expect(confirm).toBe("Flash Primary (nRF52840) from /srv/images/primary.HEX (HEX). Continue?");
    expect(calls.find((c) => c.name === "dialog:open")!.args).toEqual({
      filters: [{ name: "Firmware image", extensions: ["hex", "elf"] }],
      directory: false,
      multiple: false,
    });
    expect(byTestId(m.host, "burn-outcome").textContent).toBe('factory command "ipc_factory_burn" is unavailable in this build');
    expect(buttonNamed(burnSection(), "Change image…")).toBeTruthy();
  });

  it("with the gate open flashes the chosen chip through its probe", async () => {
    inShell({ open: () => "/srv/images/motor.ElF" });
    const burns: unknown[] = [];
    let finish: (v: unknown) => void = () => undefined;
    render(debugFrame(), true, async (method, params) => {
      if (method === "factory.probe.list") return { probes: [jlink, stlink] };
      if (method === "factory.burn") {
        burns.push(params);
        return new Promise((resolve) => (finish = resolve));
      }
      return {};
    });
    await settle();
    const chip = burnSection().querySelector('select[aria-label="Chip"]') as HTMLSelectElement;
    const probe = () => burnSection().querySelector('select[aria-label="Burn probe"]') as HTMLSelectElement;
    // The default probe follows the chip's vendor; another vendor's probe is warned about.
    expect(probe().value).toBe("J-Link 0001");
    expect(m.host.querySelector('[data-testid="burn-mismatch"]')).toBeNull();
    type(chip, "STM32C071CBTx");
    expect(probe().value).toBe("ST-Link V3");
    type(probe(), "J-Link 0001");
    expect(byTestId(m.host, "burn-mismatch").textContent).toBe(
      "⚠ J-Link 0001 doesn’t match Motor (STM32C071)’s vendor (expected ST-Link). Confirm this is the probe wired to this MCU before burning.",
    );
    type(probe(), "ST-Link V3");

    click(buttonNamed(burnSection(), "Pick image…"));
    await settle();
    expect((burnSection().querySelector('select[aria-label="Format"]') as HTMLSelectElement).value).toBe("elf");
    click(burnSection().querySelector('input[type="checkbox"]')!);
    click(buttonNamed(burnSection(), "Burn…"));
    expect(byTestId(m.host, "burn-confirm").textContent).toBe("Flash Motor (STM32C071) from /srv/images/motor.ElF (ELF) with mass-erase. Continue?");
    // Cancel leaves everything as it was; the second confirmation burns.
    click(buttonNamed(m.host.querySelector('[role="alertdialog"]')!, "Cancel"));
    expect(m.host.querySelector('[role="alertdialog"]')).toBeNull();
    expect(burns).toHaveLength(0);
    click(buttonNamed(burnSection(), "Burn…"));
    click(buttonNamed(m.host.querySelector('[role="alertdialog"]')!, "Confirm burn"));
    await settle();
    expect(offReason(buttonNamed(burnSection(), "Burning…"))).toBe("Wait for the request to finish.");
    expect(burns).toEqual([{ chip: "STM32C071CBTx", imagePath: "/srv/images/motor.ElF", format: "elf", allowErase: true, probeSerial: "0670FF" }]);
    await act(async () => finish({ bytes: 1234567, chip: "STM32C071CBTx" }));
    await settle();
    expect(byTestId(m.host, "burn-outcome").textContent).toBe("Flashed 1,234,567 bytes to STM32C071CBTx.");
    expect(isOff(buttonNamed(burnSection(), "Burn…"))).toBe(false);
  });
});
