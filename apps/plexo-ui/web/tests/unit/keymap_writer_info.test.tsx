// @vitest-environment jsdom
import { act } from "react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import type { Keystroke } from "../../src/lib/keymap/writer_actions";
import { KeystrokeEditor, modifierToggles, WriterActionInfoRow } from "../../src/pages/keymap/WriterActionInfo";
import { buttonNamed, byTestId, click, FakeFrame, mountRoot, settle, type Mounted } from "./device_fakes";
import { appStack } from "./app_stack";

let ui: Mounted;
beforeEach(() => (ui = mountRoot()));
afterEach(() => ui.unmount());

describe("keystroke editor", () => {
  it.each<[string, string[]]>([
    ["mac-os", ["⌘ Cmd", "⌃ Ctrl", "⌥ Opt", "⇧ Shift"]],
    ["windows", ["Ctrl", "Alt", "Shift", "Win"]],
    ["linux", ["Ctrl", "Alt", "Shift", "Super"]],
  ])("modifier toggles on %s", (os, labels) => expect(modifierToggles(os).map(([, l]) => l)).toEqual(labels));

  it.each<[string, KeyboardEventInit, Keystroke]>([
    ["mac-os", { key: "z", metaKey: true, shiftKey: true }, { modifiers: ["cmd", "shift"], key: "Z" }],
    ["linux", { key: "ArrowUp", metaKey: true, ctrlKey: true }, { modifiers: ["ctrl", "meta"], key: "Up" }],
  ])("a capture on %s commits %j", (os, press, keystroke) => {
    const committed: Keystroke[] = [];
    ui.render(<KeystrokeEditor os={os} onCommit={(k) => committed.push(k)} onCancel={() => undefined} />);
    const field = ui.host.querySelector('[aria-label="Capture keystroke"]')!;
    click(field);
    act(() => void field.dispatchEvent(new KeyboardEvent("keydown", { bubbles: true, cancelable: true, ...press })));
    click(buttonNamed(ui.host, "Save"));
    expect(committed).toEqual([keystroke]);
  });

  it("asks for a key before saving", () => {
    const committed: Keystroke[] = [];
    ui.render(<KeystrokeEditor os="linux" onCommit={(k) => committed.push(k)} onCancel={() => undefined} />);
    click(buttonNamed(ui.host, "Shift"));
    click(buttonNamed(ui.host, "Save"));
    expect(ui.host.querySelector('[role="alert"]')?.textContent).toBe("Pick a key (capture one or choose from the list).");
    expect(committed).toEqual([]);
  });
});

describe("writer-action info row", () => {
  const ctrl = (key: string) => ({ modifiers: ["ctrl"], key });
  function frameWith(focused: unknown, entry: unknown) {
    const frame = new FakeFrame();
    frame.handlers["catalog.list"] = () => ({ os: "linux", default: { bundle_id: "_default", name: "Default", actions: { "writer.find": ctrl("F") }, unbound: [], overridden: {} }, apps: [] });
    frame.handlers["documents.activeDocument.get"] = () => ({ focused_app: focused });
    frame.handlers["catalog.getApp"] = () => ({ entry });
    frame.handlers["catalog.set"] = (p) => ({ entry: { ...(entry as object), actions: { "writer.find": ctrl("G") }, unbound: p.unbound, overridden: { "writer.find": true } } });
    return frame;
  }
  const render = async (frame: FakeFrame, name = "find") => {
    ui.render(appStack(<WriterActionInfoRow name={name} />, { frame }));
    await settle();
  };

  it("shows the focused app's keystroke and the default for the others, and turns it off there", async () => {
    const frame = frameWith({ bundle_id: "obsidian", name: "Obsidian" }, { bundle_id: "obsidian", name: "Obsidian", actions: { "writer.find": ctrl("K") }, unbound: [], overridden: {} });
    await render(frame);
    expect(byTestId(ui.host, "writer-action-focused").textContent).toContain("In Obsidian: Ctrl+K");
    expect(ui.host.textContent).toContain("Other apps: Ctrl+F");
    click(buttonNamed(ui.host, "Off"));
    await settle();
    expect(frame.callsOf("catalog.set")).toEqual([{ bundle_id: "obsidian", overrides: {}, unbound: ["writer.find"] }]);
  });

  it("shows nothing for an action the default does not map, and all apps when this application is in front", async () => {
    await render(frameWith({ bundle_id: "com.kestrovia.scrivanta-plexo", name: "Scrivanta Plexo" }, null), "bold");
    expect(ui.host.querySelector('[data-testid="writer-action-info"]')).toBeNull();
    ui.unmount();
    ui = mountRoot();
    await render(frameWith({ bundle_id: "com.kestrovia.scrivanta-plexo", name: "Scrivanta Plexo" }, null));
    expect(ui.host.textContent).toContain("All apps: Ctrl+F");
    expect(ui.host.querySelector('[data-testid="writer-action-focused"]')).toBeNull();
  });
});
