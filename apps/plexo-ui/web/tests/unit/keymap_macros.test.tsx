// @vitest-environment jsdom
import { act } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { FollowOptions } from "../../src/frame/frame_services";
import { exampleMacros, legacyForm, macroIdFrom, macroListLine, macroStatus, recordedKeyName, recordedWait, selectionAfterDelete, stepLimitFrom } from "../../src/lib/keymap/macros";
import type { ChainStep, MacroDefinition } from "../../src/lib/keymap/types";
import MacrosPage, { macrosConflict } from "../../src/pages/keymap/MacrosPage";
import { buttonNamed, byTestId, click, FakeFrame, korrin, mountRoot, offReason, settle, type Mounted } from "./device_fakes";
import { appStack } from "./app_stack";

const combo = (key: string, modifiers: string[] = [], delay_ms = 0): ChainStep => ({ action: { kind: "keycode", key, modifiers }, delay_ms });

describe("macro rules", () => {
  it.each<[string, string[], string]>([
    ["My Macro!", [], "my-macro"],
    ["My Macro!", ["my-macro"], "my-macro-2"],
    ["My Macro!", ["my-macro", "my-macro-2"], "my-macro-3"],
    ["  --Écrire vite-- ", [], "crire-vite"],
    ["!!!", [], "macro"],
    ["", ["macro"], "macro-2"],
  ])("name %j with %j taken gives %s", (name, taken, id) => expect(macroIdFrom(name, taken)).toBe(id));

  it.each<[string, ChainStep[], number, string]>([
    ["fits", [combo("a"), combo("b")], 4, "Runs on the keyboard. No Plexo required (2/4 device steps)."],
    ["five combos over four", [combo("a"), combo("b"), combo("c"), combo("d"), combo("e")], 4, "Exceeds the keyboard’s 4-step limit. Runs through Plexo when a bound key fires."],
    [
      "a launch step",
      [combo("a"), { action: { kind: "launcher-app", target: "x.desktop" }, delay_ms: 0 }],
      4,
      "Uses rich steps (apps, links, device actions). Runs through Plexo when a bound key fires.",
    ],
    ["empty", [], 8, "Runs on the keyboard. No Plexo required (0/8 device steps)."],
  ])("status when %s", (_, chain, limit, text) => expect(macroStatus(chain, limit)).toBe(text));

  it("keeps the keystroke form only for key combinations", () => {
    expect(legacyForm([combo("a", ["shift"], 30)])).toEqual([{ keycode: "a", modifiers: ["shift"], delay_ms: 30 }]);
    expect(legacyForm([{ action: { kind: "disabled" }, delay_ms: 0 }])).toBeNull();
  });

  it.each<[Record<string, unknown> | null, number]>([
    [{ macro_max_steps: 16 }, 16],
    [{ macro_max_steps: "16" }, 4],
    [null, 4],
  ])("limits %j give a step limit of %d", (limits, n) => expect(stepLimitFrom(limits)).toBe(n));

  it.each<[string, string]>([
    ["A", "a"],
    ["ArrowLeft", "arrow-left"],
    ["Enter", "enter"],
    ["Escape", "escape"],
    ["Backspace", "backspace"],
    [" ", "space"],
    ["F7", "f7"],
  ])("recorded key %j is %s", (key, name) => expect(recordedKeyName(key)).toBe(name));

  it.each<[number | null, number, number | null]>([
    [null, 500, null],
    [1000, 4000, 2000],
    [1000, 1250.4, 250],
    [1000, 1000, null],
  ])("a press at %s then %d waits %s", (prev, now, wait) => expect(recordedWait(prev, now)).toBe(wait));

  it.each<[string[], string, string | null]>([
    [["b", "a", "c"], "b", "c"],
    [["b", "a", "c"], "c", "b"],
    [["a"], "a", null],
  ])("deleting from %j the macro %s selects %s", (ids, id, next) => expect(selectionAfterDelete(ids, id)).toBe(next));

  it("describes list entries and ships three example macros", () => {
    expect(macroListLine({ id: "x", steps: [] })).toBe("Empty");
    expect(macroListLine({ id: "x", steps: [{ keycode: "s", modifiers: ["meta", "shift"] }, { keycode: "" }] })).toBe("2 steps · ⌘⇧ S …");
    expect(macroListLine({ id: "x", steps: [{ keycode: "" }] })).toBe("1 step · ?");
    expect(exampleMacros.map((m) => [m.id, m.steps?.length])).toEqual([
      ["example-scene-break", 9],
      ["example-note-to-self", 6],
      ["example-ellipsis", 3],
    ]);
  });
});

const id = "korrin:K-1";
class MacroFrame extends FakeFrame {
  keymap: { version: number; layers: unknown[]; macros: MacroDefinition[] } = { version: 1, layers: [{ index: 0, name: "base", bindings: [] }], macros: [] };
  constructor() {
    super({ devices: [korrin(id)], activeDeviceId: id });
    this.services.follow = (_m: string, _v: (v: unknown) => void, _o?: FollowOptions) => () => undefined;
    this.handlers["keymap.get"] = () => ({ keymap: this.keymap });
    this.handlers["keymap.set"] = (p) => {
      this.keymap = { ...(p.keymap as typeof this.keymap), version: this.keymap.version + 1 };
      return { keymap: this.keymap, host_copy_saved: true };
    };
    this.handlers["device.limits"] = () => ({ limits: { macro_max_steps: 4 } });
    this.handlers["apps.list"] = () => ({ apps: [] });
    this.handlers["macros.run"] = () => ({ ok: true });
  }
  lastMacros() {
    const sets = this.callsOf("keymap.set");
    return (sets[sets.length - 1].keymap as { macros: MacroDefinition[] }).macros;
  }
}

describe("macros page", () => {
  let ui: Mounted;
  let frame: MacroFrame;
  beforeEach(() => {
    ui = mountRoot();
    frame = new MacroFrame();
  });
  afterEach(() => {
    ui.unmount();
    vi.restoreAllMocks();
  });
  const open = async () => {
    ui.render(appStack(<MacrosPage />, { frame }));
    await settle();
  };
  const type = (el: HTMLInputElement, text: string) => {
    Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")!.set!.call(el, text);
    act(() => void el.dispatchEvent(new Event("input", { bubbles: true })));
  };
  const createNamed = async (name: string) => {
    click(buttonNamed(ui.host, "+ New macro"));
    type(ui.host.querySelector('[aria-label="Macro name"]')!, name);
    click(buttonNamed(ui.host, "Create"));
    await settle();
  };
  const press = (key: string, init: KeyboardEventInit = {}) => act(() => void window.dispatchEvent(new KeyboardEvent("keydown", { key, bubbles: true, cancelable: true, ...init })));

  it("creates my-macro then my-macro-2 from the same name", async () => {
    await open();
    await createNamed("My Macro!");
    await createNamed("My Macro!");
    expect(frame.lastMacros().map((m) => m.id)).toEqual(["my-macro", "my-macro-2"]);
    expect(ui.host.querySelector("h2")?.textContent).toBe("MACRO · MY-MACRO-2");
  });

  it("records presses with the time between them capped, saves the keystroke form and tests only when saved", async () => {
    frame.keymap.macros = [{ id: "m", steps: [] }];
    await open();
    const clock = vi.spyOn(performance, "now");
    click(buttonNamed(ui.host, "Record keystrokes"));
    clock.mockReturnValue(1000);
    press("a");
    clock.mockReturnValue(4000);
    press("Shift", { shiftKey: true });
    press("B", { shiftKey: true });
    press("Escape");
    expect(buttonNamed(ui.host, "Record keystrokes")).toBeDefined();
    // Unsaved, the test is off and a press runs nothing (the one run below is Test now's).
    expect(offReason(buttonNamed(ui.host, "Save to test"))).toBe("Save the macro first.");
    click(buttonNamed(ui.host, "Save to test"));
    expect(byTestId(ui.host, "macro-status").textContent).toBe("Runs on the keyboard. No Plexo required (2/4 device steps).");
    click(buttonNamed(ui.host, "Save"));
    await settle();
    expect(frame.lastMacros()).toEqual([
      {
        id: "m",
        steps: [
          { keycode: "a", modifiers: [], delay_ms: 0 },
          { keycode: "b", modifiers: ["shift"], delay_ms: 2000 },
        ],
        chain: [combo("a"), combo("b", ["shift"], 2000)],
      },
    ]);
    click(buttonNamed(ui.host, "Test now"));
    await settle();
    expect(frame.callsOf("macros.run")).toEqual([{ device_id: id, macro_id: "m" }]);
  });

  it("deletes the last macro in sorted order and selects the one before; the only one leaves the examples offered", async () => {
    frame.keymap.macros = [
      { id: "b", steps: [] },
      { id: "a", steps: [] },
    ];
    await open();
    click(buttonNamed(ui.host, /^b Empty/));
    click(buttonNamed(ui.host, "Delete b"));
    expect(ui.host.querySelector('[role="dialog"]')?.textContent).toContain('"b" will be erased from the device');
    click(buttonNamed(ui.host, "Delete macro"));
    await settle();
    expect(ui.host.querySelector("h2")?.textContent).toBe("MACRO · A");
    click(buttonNamed(ui.host, "Delete a"));
    click(buttonNamed(ui.host, "Delete macro"));
    await settle();
    expect(ui.host.textContent).toContain("No macros yet — create one to get started.");
    click(buttonNamed(ui.host, "Add example macros"));
    await settle();
    expect(frame.lastMacros().map((m) => m.id)).toEqual(["example-scene-break", "example-note-to-self", "example-ellipsis"]);
  });

  it("says so when the macros changed on the device meanwhile and shows the current list", async () => {
    frame.keymap.macros = [{ id: "a", steps: [] }];
    await open();
    frame.handlers["keymap.set"] = () => Promise.reject(Object.assign(new Error("stale"), { code: -32002, data: { version: 7, layers: [], macros: [{ id: "zeta", steps: [] }] } }));
    await createNamed("New one");
    expect(byTestId(ui.host, "macros-banner").textContent).toContain(macrosConflict);
    expect(buttonNamed(ui.host, "Delete zeta")).toBeDefined();
    click(buttonNamed(ui.host, "Dismiss"));
    expect(ui.host.querySelector('[data-testid="macros-banner"]')).toBeNull();
  });

  it("shows the busy keyboard's answer when a test run fails", async () => {
    frame.keymap.macros = [{ id: "a", steps: [{ keycode: "x", modifiers: [], delay_ms: 0 }] }];
    frame.handlers["macros.run"] = () => Promise.reject(new Error("the keyboard's key actions are busy"));
    await open();
    click(buttonNamed(ui.host, "Test now"));
    await settle();
    expect(byTestId(ui.host, "macros-banner").textContent).toContain("Error: the keyboard's key actions are busy");
  });
});
