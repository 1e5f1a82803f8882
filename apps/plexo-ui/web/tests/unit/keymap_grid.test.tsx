// @vitest-environment jsdom
import { act } from "react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import type { Keymap } from "../../src/lib/keymap/types";
import { KeymapGrid, type GridKeymapClient } from "../../src/pages/keymap/KeymapGrid";
import { gridBindingLabel, gridRows } from "../../src/pages/keymap/keymap_grid_model";
import { KeymapVersionConflictError } from "../../src/lib/daemon/keymap";
import { buttonNamed, click, mountRoot, settle, type Mounted } from "./device_fakes";

describe("grid labels", () => {
  it("lists all 98 positions", () => expect(gridRows.flatMap((r) => r.positions)).toHaveLength(98));

  it.each<[unknown, string]>([
    [null, "Unbound"],
    [{ kind: "writer-action", id: "writer.undo" }, "writer.undo"],
    [{ kind: "keycode", key: "s", modifiers: ["ctrl", "shift"] }, "ctrl+shift+s"],
    [{ kind: "macro", macro_id: "m" }, "→ a, b"],
    [{ kind: "macro", macro_id: "gone" }, "→ (unknown macro)"],
    [{ kind: "layer-mod", layer: 2, mode: "toggle" }, "→ L2 (toggle)"],
    [{ kind: "launcher-app", target: "x.desktop" }, "Launch: x.desktop"],
    [{ kind: "launcher-url", url: "https://a" }, "Open URL: https://a"],
    [{ kind: "timer-action", id: "reset" }, "Timer: reset"],
    [{ kind: "tallyglass-action", id: "reset" }, "Tallyglass: reset"],
    [{ kind: "media-key", usage: "mute" }, "Media: mute"],
    [{ kind: "disabled" }, "Does nothing"],
    [{ kind: "warp" }, "Unknown (warp)"],
  ])("%j reads %s", (primary, label) => expect(gridBindingLabel(primary, [{ id: "m", steps: [{ keycode: "a" }, { keycode: "b" }] }])).toBe(label));
});

const chain = (primary: unknown) => ({ pre: [], primary, post: [] }) as Keymap["layers"][number]["bindings"][number]["chain"];
function fakeClient(start: Keymap) {
  const sets: { keymap: Keymap; version: unknown }[] = [];
  let held = start;
  let refuse: unknown = null;
  const client: GridKeymapClient = {
    get: async () => held,
    set: async (_id, keymap, version) => {
      sets.push({ keymap: keymap as Keymap, version });
      if (refuse) throw refuse;
      held = { ...(keymap as Keymap), version: (held.version ?? 0) + 1 };
      return held;
    },
  };
  return { client, sets, refuseWith: (e: unknown) => (refuse = e) };
}

describe("keymap grid", () => {
  let ui: Mounted;
  beforeEach(() => (ui = mountRoot()));
  afterEach(() => ui.unmount());
  const base = (): Keymap => ({
    version: 3,
    layers: [
      { index: 0, name: "Base", bindings: [{ position: "a", chain: chain({ kind: "keycode", key: "a", modifiers: [] }) }] },
      { index: 1, name: "Fn", bindings: [] },
    ],
    macros: [{ id: "macro-1", steps: [{ keycode: "x" }] }],
  });
  const open = async (client: GridKeymapClient) => {
    ui.render(<KeymapGrid deviceId="k" client={client} />);
    await settle();
  };
  const tab = (name: string) => [...ui.host.querySelectorAll<HTMLButtonElement>('[role="tab"]')].find((b) => b.textContent === name)!;
  const keyButton = (label: string) => ui.host.querySelector<HTMLButtonElement>(`[aria-label="Edit ${label}"]`)!;

  it("shows the base binding on layer 1 and saving there creates a layer 1 binding", async () => {
    const rig = fakeClient(base());
    await open(rig.client);
    click(tab("Fn"));
    expect(keyButton("A").title).toBe("A → a (click to edit)");
    click(keyButton("A"));
    click(ui.host.querySelector('[aria-label="Key"]') as Element);
    const select = ui.host.querySelector<HTMLSelectElement>('[aria-label="Key"]')!;
    Object.getOwnPropertyDescriptor(HTMLSelectElement.prototype, "value")!.set!.call(select, "b");
    act(() => void select.dispatchEvent(new Event("change", { bubbles: true })));
    click(ui.host.querySelectorAll<HTMLInputElement>('input[type="checkbox"]')[1]);
    expect(ui.host.querySelector('[data-testid="will-fire"]')?.textContent).toBe("Will fire: Ctrl+B");
    click(buttonNamed(ui.host, "Save"));
    await settle();
    expect(rig.sets[0].version).toBe(3);
    expect(rig.sets[0].keymap.layers[1].bindings).toEqual([{ position: "a", chain: chain({ kind: "keycode", key: "b", modifiers: ["ctrl"] }) }]);
    expect(rig.sets[0].keymap.layers[0]).toEqual(base().layers[0]);
    expect(ui.host.querySelector('[role="dialog"]')).toBeNull();
  });

  it("offers + Add layer until there are eight layers", async () => {
    const k = base();
    k.layers = Array.from({ length: 7 }, (_, i) => ({ index: i, name: `L${i}`, bindings: [] }));
    const rig = fakeClient(k);
    await open(rig.client);
    click(buttonNamed(ui.host, "+ Add layer"));
    await settle();
    expect(rig.sets[0].keymap.layers.at(-1)).toEqual({ index: 7, name: "Layer 7", bindings: [] });
    expect([...ui.host.querySelectorAll("button")].some((b) => b.textContent === "+ Add layer")).toBe(false);
  });

  it("sends nothing for a rename to blanks or a cancelled rename, and renames on Enter", async () => {
    const rig = fakeClient(base());
    await open(rig.client);
    const rename = async (name: string, key: string) => {
      act(() => void tab("Fn").dispatchEvent(new MouseEvent("dblclick", { bubbles: true })));
      const input = ui.host.querySelector<HTMLInputElement>('[aria-label="Rename layer"]')!;
      input.value = name;
      act(() => void input.dispatchEvent(new KeyboardEvent("keydown", { key, bubbles: true })));
      await settle();
    };
    await rename("   ", "Enter");
    await rename("Other", "Escape");
    expect(rig.sets).toEqual([]);
    await rename("  Writing ", "Enter");
    expect(rig.sets.map((s) => s.keymap.layers[1].name)).toEqual(["Writing"]);
  });

  it("has no Layer Mod tab for a single-layer keymap", async () => {
    const k = base();
    k.layers = [k.layers[0]];
    await open(fakeClient(k).client);
    click(keyButton("A"));
    expect([...ui.host.querySelectorAll('[role="tab"]')].map((t) => t.textContent)).toEqual(["Base", "Keycode", "Macro"]);
  });

  it("replaces the macro and binds the key to it in one write", async () => {
    const k = base();
    k.layers[0].bindings.push({ position: "b", chain: chain({ kind: "macro", macro_id: "macro-1" }) });
    const rig = fakeClient(k);
    await open(rig.client);
    click(keyButton("B"));
    click(buttonNamed(ui.host, "Add step"));
    click(buttonNamed(ui.host, "Save"));
    await settle();
    expect(rig.sets).toHaveLength(1);
    expect(rig.sets[0].keymap.macros).toEqual([
      {
        id: "macro-1",
        steps: [
          { keycode: "x", modifiers: undefined, delay_ms: undefined },
          { keycode: "", modifiers: [], delay_ms: 10 },
        ],
      },
    ]);
    expect(rig.sets[0].keymap.layers[0].bindings.find((b) => b.position === "b")?.chain.primary).toEqual({ kind: "macro", macro_id: "macro-1" });
  });

  it("takes the current keymap and says so after a version conflict", async () => {
    const rig = fakeClient(base());
    const current = { ...base(), version: 9, layers: [{ index: 0, name: "Base", bindings: [{ position: "a", chain: chain({ kind: "disabled" }) }] }] };
    rig.refuseWith(new KeymapVersionConflictError(current));
    await open(rig.client);
    click(buttonNamed(ui.host, "+ Add layer"));
    await settle();
    expect(ui.host.querySelector('[role="alert"]')?.textContent).toBe("Settings changed on another machine. Review and try again.");
    expect(keyButton("A").title).toBe("A → Does nothing (click to edit)");
  });
});
