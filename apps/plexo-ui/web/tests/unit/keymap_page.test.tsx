// @vitest-environment jsdom
import { act } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { FollowOptions } from "../../src/frame/frame_services";
import KeymapPage from "../../src/pages/keymap/KeymapPage";
import { conflictMessage } from "../../src/pages/keymap/keymap_model";
import { exportText } from "../../src/lib/keymap/import_review";
import { byTestId, buttonNamed, click, FakeFrame, korrin, mountRoot, settle, type Mounted } from "./device_fakes";
import { appStack } from "./app_stack";

const id = "korrin:K-1";
const chain = (primary: unknown) => ({ pre: [], primary, post: [] });
function keymapAt(version: number, extra: { fnLayer?: boolean; aBinding?: unknown } = {}) {
  const layers: unknown[] = [{ index: 0, name: "base", bindings: extra.aBinding ? [{ position: "a", chain: extra.aBinding }] : [] }];
  if (extra.fnLayer !== false) layers.push({ index: 1, name: "Function", bindings: [] });
  return { schema_version: 1, version, device_id: id, keycap_profile: null, layers, macros: [], factory_revision: 1 };
}

// A frame with a Korrin and a keymap the test controls; follows keep their handlers.
class KeymapFrame extends FakeFrame {
  keymap: ReturnType<typeof keymapAt> = keymapAt(4);
  follows: { method: string; params?: Record<string, unknown>; onValue: (v: unknown) => void }[] = [];
  slots: unknown[] = [];
  constructor() {
    super({ devices: [korrin(id)], activeDeviceId: id });
    this.services.follow = (method: string, onValue: (v: unknown) => void, options?: FollowOptions) => {
      const entry = { method, params: options?.params, onValue };
      this.follows.push(entry);
      return () => void (this.follows = this.follows.filter((f) => f !== entry));
    };
    this.handlers["keymap.get"] = () => ({ keymap: this.keymap });
    this.handlers["keymap.set"] = (p) => {
      this.keymap = { ...(p.keymap as ReturnType<typeof keymapAt>), version: this.keymap.version + 1 };
      return { keymap: this.keymap, host_copy_saved: true, host_copy_pending: false };
    };
    this.handlers["device.led.set"] = () => ({});
    this.handlers["device.slots.list"] = () => ({ slots: this.slots });
    this.handlers["device.keycaps.set"] = () => ({});
    this.handlers["apps.list"] = () => ({ apps: [] });
  }
  emit(method: string, value: unknown) {
    for (const f of this.follows.filter((x) => x.method === method)) f.onValue(value);
  }
}

let ui: Mounted;
let frame: KeymapFrame;
beforeEach(() => {
  ui = mountRoot();
  frame = new KeymapFrame();
});
afterEach(() => {
  ui.unmount();
  vi.restoreAllMocks();
});

async function open() {
  ui.render(appStack(<KeymapPage />, { frame }));
  await settle();
}
const key = (keyId: string) => ui.host.querySelector(`[data-testid="key-${keyId}"]`)!;
const editor = () => ui.host.querySelector('[data-testid="keymap-editor"]');
const footer = () => byTestId(ui.host, "keymap-editor-footer").textContent;
const heldKeys = () => [...ui.host.querySelectorAll("[data-held]")].map((n) => n.getAttribute("data-held"));
const pressCombo = (init: KeyboardEventInit) => {
  const field = ui.host.querySelector('[aria-label="Key combo"]') as HTMLElement;
  click(field);
  act(() => void field.dispatchEvent(new KeyboardEvent("keydown", { bubbles: true, cancelable: true, ...init })));
};

// The first case pays for the page's first render, which on a busy machine outlasts the default 5 s.
describe("keymap page", { timeout: 20000 }, () => {
  it("saves a key's binding under the held version and lights the key while it is edited", async () => {
    await open();
    expect(frame.callsOf("keymap.get")).toEqual([{ device_id: id }]);
    expect(frame.follows.find((f) => f.method === "keymap.subscribe")?.params).toEqual({ device_id: id });
    click(key("home-a"));
    expect(byTestId(ui.host, "keymap-editor-title").textContent).toBe("A");
    expect(byTestId(ui.host, "keymap-editor-line").textContent).toBe("On Base layer · Currently: Types A");
    pressCombo({ key: "k", ctrlKey: true });
    click(byTestId(ui.host, "keymap-save"));
    await settle();
    const [sent] = frame.callsOf("keymap.set");
    expect(sent.expected_version).toBe(4);
    expect((sent.keymap as ReturnType<typeof keymapAt>).layers[0]).toEqual({
      index: 0,
      name: "base",
      bindings: [{ position: "a", chain: chain({ kind: "keycode", key: "k", modifiers: ["ctrl"] }) }],
    });
    expect(editor()).toBeNull();
    const lights = frame.callsOf("device.led.set").map(({ h, s, v, row, col }) => [row, col, h, s, v]);
    expect(lights[0]).toEqual([3, 1, 0, 255, 191]);
    expect(lights).toContainEqual([3, 1, 521, 230, 179]);
    expect(lights.at(-1)).toEqual([3, 1, 0, 0, 0]);
    // The saved binding now draws its own legend.
    expect(ui.host.querySelector('[data-legend="home-a"]')?.textContent).toBe("⌃ K");
  });

  it("sends the second save of the same key with the version the first returned", async () => {
    await open();
    for (const letter of ["x", "y"]) {
      click(key("home-a"));
      pressCombo({ key: letter });
      click(byTestId(ui.host, "keymap-save"));
      await settle();
    }
    expect(frame.callsOf("keymap.set").map((p) => p.expected_version)).toEqual([4, 5]);
  });

  it("stores an empty chain for a key whose only step is an empty key combo", async () => {
    frame.keymap = keymapAt(2, { aBinding: chain({ kind: "disabled" }) });
    await open();
    click(key("home-a"));
    const type = ui.host.querySelector('[aria-label="Step 1 type"]') as HTMLSelectElement;
    Object.getOwnPropertyDescriptor(HTMLSelectElement.prototype, "value")!.set!.call(type, "keyCombo");
    act(() => void type.dispatchEvent(new Event("change", { bubbles: true })));
    click(byTestId(ui.host, "keymap-save"));
    await settle();
    const sent = frame.callsOf("keymap.set")[0].keymap as ReturnType<typeof keymapAt>;
    expect(sent.layers[0]).toMatchObject({ bindings: [{ position: "a", chain: { pre: [], primary: null, post: [] } }] });
  });

  it("reloads the keymap and keeps the conflict message when another client changed it first", async () => {
    await open();
    const current = keymapAt(9, { aBinding: chain({ kind: "keycode", key: "q", modifiers: [] }) });
    frame.handlers["keymap.set"] = () => Promise.reject(Object.assign(new Error("stale"), { code: -32002, data: current }));
    click(key("home-a"));
    pressCombo({ key: "z" });
    click(byTestId(ui.host, "keymap-save"));
    await settle();
    expect(editor()).not.toBeNull();
    expect(footer()).toBe(conflictMessage);
    expect(byTestId(ui.host, "keymap-editor-line").textContent).toBe("On Base layer · Currently: Types Q");
    expect(ui.host.querySelector('[data-legend="home-a"]')?.textContent).toBe("Q");
  });

  it("replaces the keymap on events for its device only", async () => {
    await open();
    frame.emit("keymap.subscribe", { device_id: "korrin:other", keymap: keymapAt(30, { aBinding: chain({ kind: "disabled" }) }) });
    await settle();
    expect(ui.host.querySelector('[data-legend="home-a"]')?.textContent).toBe("A");
    frame.emit("keymap.subscribe", { device_id: id, keymap: keymapAt(31, { aBinding: chain({ kind: "disabled" }) }) });
    await settle();
    expect(ui.host.querySelector('[data-legend="home-a"]')?.textContent).toBe("Off");
  });

  it("switches to the Shift view from the left Shift key, clears the selection and blocks editing there", async () => {
    await open();
    click(key("home-a"));
    click(key("zxcv-shift-l"));
    expect(editor()).toBeNull();
    expect(heldKeys()).toEqual(["zxcv-shift-l", "zxcv-shift-r"]);
    click(key("zxcv-shift-l"));
    expect(byTestId(ui.host, "keymap-hint").textContent).toMatch(/^How every key prints with Shift held/);
    click(key("home-a"));
    expect(footer()).toBe("This is a modifier view — switch to the Base or Function layer to edit a key’s binding.");
    expect(byTestId(ui.host, "keymap-save").getAttribute("aria-disabled")).toBe("true");
  });

  it("shows the Command view with both Alt keys held on a Mac-like host", async () => {
    frame.slots = [{ slot_index: 0, active: true, state: "connected", os_profile: "macos" }];
    await open();
    click(key("bot-alt"));
    expect(heldKeys()).toEqual(["bot-alt", "bot-altgr"]);
    expect(byTestId(ui.host, "keymap-hint").textContent).toMatch(/^How every key prints with Command/);
  });

  it("makes the Function view read-only when the keymap has no Function layer", async () => {
    frame.keymap = keymapAt(1, { fnLayer: false });
    await open();
    click(key("bot-function"));
    click(ui.host.querySelector('[data-testid="aux-knob"]')!);
    expect(footer()).toBe("This is a modifier view — switch to the Base or Function layer to bind the knob.");
  });

  it("shows the mechanical tallyglass reset with its default binding and a disabled save", async () => {
    await open();
    click(ui.host.querySelector('[data-testid="aux-tallyglass-reset"]')!);
    expect(byTestId(ui.host, "keymap-editor-line").textContent).toBe("On Base layer · Currently: Reset the tallyglass (mechanical)");
    expect(footer()).toBe("The tallyglass reset is mechanical. It can’t be rebound or given hooks.");
    const save = byTestId(ui.host, "keymap-save") as HTMLButtonElement;
    expect(save.getAttribute("aria-disabled")).toBe("true");
    expect(save.title).toBe("");
    expect(document.getElementById(save.getAttribute("aria-describedby") ?? "")?.textContent).toBe("The tallyglass reset is mechanical. It can’t be rebound or given hooks.");
  });

  it("saves aux hooks around the primary the binding already has, and keeps the panel open", async () => {
    frame.keymap = {
      ...keymapAt(3),
      layers: [
        { index: 0, name: "base", bindings: [{ position: "timer-reset", chain: chain({ kind: "timer-action", id: "reset" }) }] },
        { index: 1, name: "Function", bindings: [] },
      ],
    };
    await open();
    click(ui.host.querySelector('[data-testid="aux-timer-reset"]')!);
    click(buttonNamed(ui.host, /Find then focus/));
    click(byTestId(ui.host, "keymap-save"));
    await settle();
    const sent = frame.callsOf("keymap.set")[0].keymap as { layers: { bindings: unknown[] }[] };
    expect(sent.layers[0].bindings).toEqual([
      {
        position: "timer-reset",
        chain: {
          pre: [],
          primary: { kind: "timer-action", id: "reset" },
          post: [
            { action: { kind: "writer-action", id: "writer.find" }, delay_ms: 0 },
            { action: { kind: "writer-action", id: "scrivanta.focus.toggle" }, delay_ms: 80 },
          ],
        },
      },
    ]);
    expect(editor()).not.toBeNull();
  });

  it("blocks saving and shows the read failure with Retry when the keymap cannot be read", async () => {
    let fail = true;
    frame.handlers["keymap.get"] = () => (fail ? Promise.reject(new Error("busy")) : { keymap: frame.keymap });
    await open();
    expect(ui.host.querySelector('[role="alert"]')?.textContent).toContain("Couldn’t read the device keymap. Printed key legends are shown, and saving is disabled.");
    click(key("home-a"));
    expect(byTestId(ui.host, "keymap-save").getAttribute("aria-disabled")).toBe("true");
    fail = false;
    click(buttonNamed(ui.host, "Retry"));
    await settle();
    expect(byTestId(ui.host, "keymap-page").getAttribute("data-load")).toBe("ready");
  });

  it("imports an exported keymap pasted back unchanged with the device's own id and the held version", async () => {
    frame.handlers["keymap.reviewImport"] = () => ({ layer_count: 2, macro_count: 0, bound_key_count: 0, flags: [] });
    await open();
    click(buttonNamed(ui.host, "Export / import keymap…"));
    const area = ui.host.querySelector("textarea")!;
    Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, "value")!.set!.call(area, exportText(frame.keymap));
    act(() => void area.dispatchEvent(new Event("input", { bubbles: true })));
    click(buttonNamed(ui.host, "Review import"));
    await settle();
    expect(byTestId(ui.host, "keymap-transfer-message").textContent).toBe("Ready to import: 2 layers, 0 macros and 0 bound keys. This replaces the current keymap.");
    click(buttonNamed(ui.host, "Apply import"));
    await settle();
    const [sent] = frame.callsOf("keymap.set");
    expect(sent).toMatchObject({ device_id: id, expected_version: 4 });
    expect(sent.keymap as { device_id: string; version: number }).toMatchObject({ device_id: id, version: 0 });
    expect(byTestId(ui.host, "keymap-transfer-message").textContent).toBe("Imported — the keymap is on the device.");
  });

  it("resets a key to its typed character after confirmation and saves that", async () => {
    frame.keymap = keymapAt(2, { aBinding: chain({ kind: "disabled" }) });
    await open();
    click(key("home-a"));
    click(buttonNamed(ui.host, "Reset to default"));
    const dialog = ui.host.querySelector('[role="dialog"]')!;
    expect(dialog.textContent).toContain("You are about to reset the binding for Off to default.");
    click(buttonNamed(dialog, "Reset"));
    expect(ui.host.querySelector('[aria-label="Key combo"]')?.textContent).toBe("A");
    click(byTestId(ui.host, "keymap-save"));
    await settle();
    const sent = frame.callsOf("keymap.set")[0].keymap as { layers: { bindings: unknown[] }[] };
    expect(sent.layers[0].bindings).toEqual([{ position: "a", chain: chain({ kind: "keycode", key: "a", modifiers: [] }) }]);
  });

  it("binds one knob input with one step and keeps the panel open", async () => {
    await open();
    click(ui.host.querySelector('[data-testid="aux-knob"]')!);
    expect(byTestId(ui.host, "keymap-editor-line").textContent).toBe("On Base layer · Editing Rotate clockwise");
    click(buttonNamed(ui.host, "Press"));
    expect(byTestId(ui.host, "keymap-editor-line").textContent).toBe("On Base layer · Editing Press the knob in");
    expect([...ui.host.querySelectorAll(".keymap-presets button")].map((b) => b.querySelector("strong")?.textContent)).toEqual(["Save"]);
    click(buttonNamed(ui.host, /^Save Single key combo/));
    expect(ui.host.textContent).toContain("The knob runs one action per input.");
    click(byTestId(ui.host, "keymap-save"));
    await settle();
    const sent = frame.callsOf("keymap.set")[0].keymap as { layers: { bindings: unknown[] }[] };
    expect(sent.layers[0].bindings).toEqual([{ position: "joystick-click", chain: chain({ kind: "keycode", key: "s", modifiers: ["cmd"] }) }]);
    expect(editor()).not.toBeNull();
  });
});
