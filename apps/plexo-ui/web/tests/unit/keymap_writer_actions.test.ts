import { describe, expect, it } from "vitest";
import type { Keymap } from "../../src/lib/keymap/types";
import { focusedDisplayName, isShellApp, keystrokeText, overrideSet, placementIndex, placementText, type CatalogEntry } from "../../src/lib/keymap/writer_actions";

const entry = (): CatalogEntry => ({
  bundle_id: "org.app",
  name: "App",
  actions: { "writer.undo": { modifiers: ["ctrl"], key: "Z" }, "writer.find": { modifiers: ["ctrl"], key: "F" }, "writer.bold": { modifiers: ["ctrl"], key: "B" } },
  unbound: ["writer.print"],
  overridden: { "writer.undo": true, "writer.print": true, "writer.bold": false },
});

describe("writer actions", () => {
  it.each<[{ modifiers: string[]; key: string }, string]>([
    [{ modifiers: ["cmd", "shift"], key: "Z" }, "Cmd+Shift+Z"],
    [{ modifiers: ["hyper"], key: "K" }, "hyper+K"],
    [{ modifiers: [], key: "F5" }, "F5"],
  ])("keystroke %j reads %s", (k, text) => expect(keystrokeText(k)).toBe(text));

  it.each<[string, Parameters<typeof overrideSet>[1], Record<string, unknown>, string[]]>([
    ["unchanged", undefined, { "writer.undo": { modifiers: ["ctrl"], key: "Z" } }, ["writer.print"]],
    ["turning find off keeps the other changes", { kind: "off", action: "writer.find" }, { "writer.undo": { modifiers: ["ctrl"], key: "Z" } }, ["writer.print", "writer.find"]],
    [
      "a keystroke for a switched-off action takes it off the list",
      { kind: "set", action: "writer.print", keystroke: { modifiers: ["ctrl"], key: "P" } },
      { "writer.undo": { modifiers: ["ctrl"], key: "Z" }, "writer.print": { modifiers: ["ctrl"], key: "P" } },
      [],
    ],
    ["reset drops both", { kind: "reset", action: "writer.undo" }, {}, ["writer.print"]],
  ])("override set: %s", (_, edit, overrides, unbound) => expect(overrideSet(entry(), edit)).toEqual({ overrides, unbound }));

  const keymap: Keymap = {
    version: 1,
    layers: [
      {
        index: 0,
        name: "base",
        bindings: [
          { position: "top-undo", chain: { pre: [], primary: { kind: "writer-action", id: "writer.undo" }, post: [] } },
          {
            position: "u",
            chain: {
              pre: [],
              primary: { kind: "keycode", key: "u" },
              post: [
                { action: { kind: "writer-action", id: "writer.undo" }, delay_ms: 0 },
                { action: { kind: "writer-action", id: "writer.undo" }, delay_ms: 5 },
              ],
            },
          },
          { position: "joystick-click", chain: { pre: [], primary: { kind: "writer-action", id: "writer.undo" }, post: [] } },
        ],
      },
      { index: 1, name: "Function", bindings: [{ position: "top-undo", chain: { pre: [], primary: { kind: "writer-action", id: "writer.undo" }, post: [] } }] },
    ],
  };
  it("indexes each key and layer once, default placements first", () => {
    const index = placementIndex(keymap);
    expect(index.get("writer.undo")).toEqual([
      { key: "fn-undo", isDefault: true, layer: 0 },
      { key: "qwe-u", isDefault: false, layer: 0 },
      { key: "fn-undo", isDefault: false, layer: 1 },
    ]);
    const name = (k: string) => ({ "fn-undo": "Undo", "qwe-u": "U" })[k] ?? k;
    expect(placementText("writer.undo", index, name, false)).toBe("On Undo key + U (custom) + Undo (custom)");
    expect(placementText("writer.find", index, name, true)).toBe("Not on any key");
    expect(placementText("writer.find", null, name, false)).toBe("Connect a Korrin over USB to see which keys this is on.");
    expect(placementText("writer.find", null, name, true)).toBeNull();
  });

  it.each<[Parameters<typeof focusedDisplayName>[0], string | null]>([
    [null, null],
    [{ bundle_id: "com.kestrovia.Scrivanta-Plexo", name: "Plexo" }, null],
    [{ bundle_id: "x", name: " Scrivanta Plexo " }, null],
    [{ bundle_id: "x", name: "Unknown" }, null],
    [{ bundle_id: "x", name: "  " }, null],
    [{ bundle_id: "obsidian", name: "Obsidian" }, "Obsidian"],
  ])("focused %j is shown as %j", (app, name) => expect(focusedDisplayName(app)).toBe(name));

  it("recognises the desktop shell by its id in any case", () => {
    expect(isShellApp({ bundle_id: "Explorer.EXE" })).toBe(true);
    expect(isShellApp({ bundle_id: "obsidian" })).toBe(false);
  });
});
