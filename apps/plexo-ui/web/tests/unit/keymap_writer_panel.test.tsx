// @vitest-environment jsdom
import { act } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { CatalogEntry, Keystroke } from "../../src/lib/keymap/writer_actions";
import { appRows, displayName, identifierHint, installedApps, subtitleOf, withEntry, type CatalogState } from "../../src/lib/keymap/writer_catalog";
import WriterActionsPage from "../../src/pages/keymap/WriterActionsPage";
import { buttonNamed, byTestId, click, FakeFrame, held, korrin, mountRoot, offReason, settle, type Mounted } from "./device_fakes";
import { appStack } from "./app_stack";

const ks = (key: string, ...modifiers: string[]): Keystroke => ({ modifiers, key });
const entry = (bundle_id: string, extra: Partial<CatalogEntry> = {}): CatalogEntry => ({ bundle_id, name: bundle_id, group: "default", actions: {}, unbound: [], overridden: {}, ...extra });
const defaults = () =>
  entry("_default", { name: "Default", platforms: ["linux"], actions: { "writer.undo": ks("Z", "ctrl"), "writer.find": ks("F", "ctrl"), "writer.documentTop": ks("Home", "ctrl") } });

describe("writer-action catalog rules", () => {
  const state = (): CatalogState => ({
    catalog: { os: "linux", default: defaults(), apps: [entry("obsidian", { group: "editors" }), entry("old", { hidden: true, group: "editors" })] },
    provisional: [entry("added"), entry("obsidian")],
  });

  it("lists the default, the catalog apps not removed, then additions the catalog lacks", () => expect(appRows(state()).map((e) => e.bundle_id)).toEqual(["_default", "obsidian", "added"]));

  it.each<[string, CatalogEntry, Record<string, string>, string]>([
    ["the default", defaults(), {}, "Default — all apps"],
    ["an installed app", entry("obsidian", { name: "obsidian (default)" }), { obsidian: "Obsidian" }, "Obsidian"],
    ["a catalog name", entry("gedit", { name: "Text Editor (default)" }), {}, "Text Editor"],
  ])("display name of %s", (_, e, installed, name) => expect(displayName(e, new Map(Object.entries(installed)))).toBe(name));

  it.each<[string, string, string]>([
    ["_default", "Used for any app without its own mapping.", "default"],
    ["obsidian", "Plexo has shortcuts for this app. Edit any below.", "editors"],
    ["added", "Inherits the default mapping. Changes apply to this app only.", "default"],
  ])("subtitle of %s", (id, text, group) => expect(subtitleOf(entry(id, { group }))).toBe(text));

  it.each<[string, string, string]>([
    ["mac-os", "a macOS bundle id, e.g. com.brave.Browser.", "com.example.App"],
    ["linux", "the app’s WM_CLASS, e.g. obsidian.", "identifier"],
    ["windows", "the app’s .exe file name, e.g. notepad.exe.", "app.exe"],
  ])("identifier hint on %s", (os, text, placeholder) => expect(identifierHint(os)).toEqual({ text, placeholder }));

  it("keeps the first installed app of each trimmed id and skips blank ids", () =>
    expect(
      installedApps({ apps: [{ app_id: " obsidian ", name: "Obsidian" }, { app_id: "obsidian", name: "Again" }, { app_id: "  ", name: "Blank" }, { name: "None" }, { app_id: "code", name: "" }] }),
    ).toEqual([
      { id: "obsidian", name: "Obsidian" },
      { id: "code", name: "code" },
    ]));

  it("moves an entry the service resolved to another id and drops the old provisional row", () => {
    const next = withEntry({ ...state(), provisional: [entry("Obsidian.App")] }, "Obsidian.App", entry("obsidian", { group: "editors", overridden: { "writer.undo": true } }));
    expect(appRows(next).map((e) => [e.bundle_id, e.overridden])).toEqual([
      ["_default", {}],
      ["obsidian", { "writer.undo": true }],
    ]);
  });
});

// A catalog service that answers like the real one: an entry's keystrokes are its base mapping
// with the user's overrides on top, and every overridden or switched-off action is flagged.
class CatalogService {
  base: Record<string, CatalogEntry>;
  user: Record<string, { overrides: Record<string, Keystroke>; unbound: string[] }> = {};
  hidden = new Set<string>();
  aliases: Record<string, string> = {};
  failNextSet: string | null = null;
  constructor(apps: CatalogEntry[]) {
    this.base = Object.fromEntries([defaults(), ...apps].map((e) => [e.bundle_id, e]));
    for (const e of apps) if (e.hidden) this.hidden.add(e.bundle_id);
  }
  view(id: string): CatalogEntry {
    const base = this.base[id] ?? { ...defaults(), bundle_id: id, name: `${id} (default)`, group: "default" };
    const user = this.user[id] ?? { overrides: {}, unbound: [] };
    const overridden = Object.fromEntries([...Object.keys(user.overrides), ...user.unbound].map((a) => [a, true]));
    return { ...base, actions: { ...base.actions, ...user.overrides }, unbound: [...new Set([...base.unbound, ...user.unbound])], overridden, hidden: this.hidden.has(id) };
  }
  install(frame: FakeFrame) {
    frame.handlers["catalog.list"] = () => ({
      os: "linux",
      default: this.view("_default"),
      apps: Object.keys(this.base)
        .filter((id) => id !== "_default")
        .map((id) => this.view(id)),
    });
    frame.handlers["catalog.getApp"] = (p) => ({ entry: this.view(this.aliases[p.bundle_id as string] ?? (p.bundle_id as string)) });
    frame.handlers["catalog.set"] = (p) => {
      if (this.failNextSet) {
        const text = this.failNextSet;
        this.failNextSet = null;
        throw new Error(text);
      }
      const id = this.aliases[p.bundle_id as string] ?? (p.bundle_id as string);
      this.user[id] = { overrides: p.overrides as Record<string, Keystroke>, unbound: p.unbound as string[] };
      if (p.hidden === true) this.hidden.add(id);
      if (p.hidden === false) this.hidden.delete(id);
      return { entry: this.view(id) };
    };
    frame.handlers["apps.list"] = () => ({
      apps: [
        { id: "obsidian.desktop", name: "Obsidian Notes", app_id: "obsidian" },
        { id: "gimp.desktop", name: "GIMP", app_id: "gimp" },
      ],
    });
    frame.handlers["documents.activeDocument.get"] = () => ({ focused_app: null });
    return frame;
  }
}

let ui: Mounted;
beforeEach(() => (ui = mountRoot()));
afterEach(() => ui.unmount());

const obsidian = () =>
  entry("obsidian", { name: "Obsidian", group: "editors", actions: { "writer.undo": ks("Z", "ctrl"), "writer.find": ks("F", "ctrl", "shift"), "writer.documentTop": ks("Home", "ctrl") } });

async function open(service: CatalogService, frame = new FakeFrame()) {
  service.install(frame);
  ui.render(appStack(<WriterActionsPage />, { frame }));
  await settle();
  return frame;
}
const row = (app: string, action: string) => byTestId(ui.host, `mapping-${app}-${action}`);
const rowButtons = (app: string, action: string) => Array.from(row(app, action).querySelectorAll("button")).map((b) => b.textContent);
const byApp = async () => {
  click(buttonNamed(ui.host, "By app"));
  await settle();
};
const selectApp = async (id: string) => {
  click(ui.host.querySelector(`[data-app="${id}"]`)!);
  await settle();
};
const type = (input: HTMLInputElement, value: string) =>
  act(() => {
    Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")!.set!.call(input, value);
    input.dispatchEvent(new Event("input", { bubbles: true }));
  });
const choose = (select: HTMLSelectElement, value: string) =>
  act(() => {
    select.value = value;
    select.dispatchEvent(new Event("change", { bubbles: true }));
  });

describe("writer actions page", () => {
  it("says it is loading until the catalog arrives, then lists actions in label order with their glyphs", async () => {
    const frame = new FakeFrame();
    const service = new CatalogService([obsidian()]);
    const answer = held();
    service.install(frame);
    frame.handlers["catalog.list"] = () => answer.promise;
    ui.render(appStack(<WriterActionsPage />, { frame }));
    await settle();
    expect(ui.host.querySelector('[role="status"]')?.textContent).toBe("Loading the writer-action catalog…");
    answer.resolve({ os: "linux", default: service.view("_default"), apps: [service.view("obsidian")] });
    await settle();
    const options = Array.from(ui.host.querySelectorAll('[aria-label="Writer actions"] [role="option"]'));
    expect(options.map((o) => o.textContent)).toEqual(["Document Top", "Find", "Undo"]);
    expect(options.map((o) => !!o.querySelector('[data-testid^="key-glyph-"]'))).toEqual([true, true, true]);
    expect(byTestId(ui.host, "korrin-key-sprite")).toBeTruthy();
    expect(byTestId(ui.host, "writer-action-detail").querySelector("h2")?.textContent).toBe("Document Top");
    expect(byTestId(ui.host, "placement").textContent).toBe("Connect a Korrin over USB to see which keys this is on.");
  });

  it("shows each app's keystroke for the action with the installed name, and filters actions", async () => {
    await open(new CatalogService([obsidian()]));
    click(ui.host.querySelector('[aria-label="Writer actions"] [role="option"]:nth-child(2)')!);
    await settle();
    expect(row("_default", "writer.find").textContent).toContain("Default — all apps");
    expect(row("obsidian", "writer.find").textContent).toContain("Obsidian Notes");
    expect(row("obsidian", "writer.find").querySelector('[data-testid="mapping-keys"]')?.textContent).toBe("Ctrl+Shift+F");
    type(ui.host.querySelector('[aria-label="Filter actions"]')!, "zzz");
    expect(ui.host.textContent).toContain("No actions match “zzz”.");
    type(ui.host.querySelector('[aria-label="Filter actions"]')!, "UND");
    expect(Array.from(ui.host.querySelectorAll('[aria-label="Writer actions"] [role="option"]')).map((o) => o.textContent)).toEqual(["Undo"]);
  });

  it("tells which keys of the active keyboard's keymap send the action", async () => {
    const frame = new FakeFrame().with({ activeDeviceId: "korrin:K-1", devices: [korrin()] });
    const top = { pre: [], primary: { kind: "writer-action", id: "writer.documentTop" }, post: [] };
    frame.handlers["keymap.get"] = () => ({
      keymap: {
        version: 3,
        device_id: "korrin:K-1",
        layers: [
          {
            index: 0,
            name: "base",
            bindings: [
              { position: "u", chain: top },
              { position: "top-document-top", chain: top },
            ],
          },
          { index: 1, name: "Function", bindings: [{ position: "top-document-top", chain: top }] },
        ],
      },
    });
    await open(new CatalogService([]), frame);
    expect(byTestId(ui.host, "placement").textContent).toBe("On Document top key + U (custom) + Document top (custom)");
    click(ui.host.querySelector('[aria-label="Writer actions"] [role="option"]:nth-child(2)')!);
    await settle();
    expect(byTestId(ui.host, "placement").textContent).toBe("Not on any key");
  });

  it("turning an action off in an app keeps the app's other changes, and a switched-off action offers only Set a key", async () => {
    const service = new CatalogService([obsidian()]);
    service.user.obsidian = { overrides: { "writer.undo": ks("Y", "ctrl") }, unbound: [] };
    const frame = await open(service);
    click(ui.host.querySelector('[aria-label="Writer actions"] [role="option"]:nth-child(2)')!);
    await settle();
    click(buttonNamed(row("obsidian", "writer.find"), "Off"));
    await settle();
    expect(frame.callsOf("catalog.set")).toEqual([{ bundle_id: "obsidian", overrides: { "writer.undo": ks("Y", "ctrl") }, unbound: ["writer.find"] }]);
    expect(row("obsidian", "writer.find").textContent).toContain("Off — does nothing here");
    expect(rowButtons("obsidian", "writer.find")).toEqual(["Set a key", "Reset"]);

    click(buttonNamed(row("obsidian", "writer.find"), "Set a key"));
    choose(row("obsidian", "writer.find").querySelector('select[aria-label="Key"]')!, "G");
    click(buttonNamed(row("obsidian", "writer.find"), "Save"));
    await settle();
    expect(frame.callsOf("catalog.set")[1]).toEqual({ bundle_id: "obsidian", overrides: { "writer.undo": ks("Y", "ctrl"), "writer.find": ks("G", "ctrl", "shift") }, unbound: [] });
    expect(row("obsidian", "writer.find").querySelector('[data-testid="mapping-keys"]')?.textContent).toBe("Ctrl+Shift+G");
    expect(row("obsidian", "writer.find").querySelector("select")).toBeNull();

    click(buttonNamed(row("obsidian", "writer.find"), "Reset"));
    await settle();
    expect(frame.callsOf("catalog.set")[2]).toEqual({ bundle_id: "obsidian", overrides: { "writer.undo": ks("Y", "ctrl") }, unbound: [] });
    expect(rowButtons("obsidian", "writer.find")).toEqual(["Edit", "Off"]);
  });

  it("replaces the panel with the error and Retry when a save or the load fails, and Retry reads again", async () => {
    const service = new CatalogService([obsidian()]);
    const frame = await open(service);
    service.failNextSet = "disk full";
    click(buttonNamed(row("obsidian", "writer.documentTop"), "Off"));
    await settle();
    expect(byTestId(ui.host, "writer-actions-error").querySelector("p")?.textContent).toBe("Couldn’t load the writer-action catalog: Error: disk full");
    expect(ui.host.querySelector('[data-testid="writer-actions-panel"]')).toBeNull();
    frame.handlers["catalog.list"] = () => {
      throw new Error("service busy");
    };
    click(buttonNamed(ui.host, "Retry"));
    await settle();
    expect(byTestId(ui.host, "writer-actions-error").textContent).toContain("Error: service busy");
    service.install(frame);
    click(buttonNamed(ui.host, "Retry"));
    await settle();
    expect(frame.callsOf("catalog.list")).toHaveLength(3);
    expect(row("obsidian", "writer.documentTop").textContent).toContain("Ctrl+Home");
  });

  it("fails the load and a save with the page's own text when the catalog answers a member of the wrong kind", async () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => undefined);
    const service = new CatalogService([obsidian()]);
    const frame = new FakeFrame();
    service.install(frame);
    frame.handlers["catalog.list"] = () => ({ os: "linux", default: { ...service.view("_default"), actions: { "writer.find": { key: 70, modifiers: [] } } }, apps: [] });
    ui.render(appStack(<WriterActionsPage />, { frame }));
    await settle();
    expect(byTestId(ui.host, "writer-actions-error").querySelector("p")?.textContent).toBe(
      "Couldn’t load the writer-action catalog: AnswerShapeError: the answer of catalog.list is not of the expected shape",
    );
    service.install(frame);
    click(buttonNamed(ui.host, "Retry"));
    await settle();
    frame.handlers["catalog.set"] = (p) => ({ entry: { ...service.view(String(p.bundle_id)), unbound: "writer.documentTop" } });
    click(buttonNamed(row("obsidian", "writer.documentTop"), "Off"));
    await settle();
    expect(byTestId(ui.host, "writer-actions-error").querySelector("p")?.textContent).toBe(
      "Couldn’t load the writer-action catalog: AnswerShapeError: the answer of catalog.set is not of the expected shape",
    );
    expect(warn.mock.calls.map((c) => String(c[0]).split(":")[0])).toEqual(["[answers] catalog.list answered in an unexpected shape", "[answers] catalog.set answered in an unexpected shape"]);
    warn.mockRestore();
  });

  it("by app: lists the apps with their ids and the focused one, filters them, and shows an app's actions", async () => {
    const frame = new FakeFrame();
    const service = new CatalogService([obsidian(), entry("gone", { group: "editors", hidden: true })]);
    await open(service, frame);
    await byApp();
    frame.push("documents.activeDocument.subscribe", { focused_app: { bundle_id: "obsidian", name: "Obsidian" } });
    const items = Array.from(ui.host.querySelectorAll('[aria-label="Apps"] [role="option"]'));
    expect(items.map((i) => i.textContent)).toEqual(["Default — all apps", "Obsidian Notesobsidian ● focused"]);
    expect(byTestId(ui.host, "writer-app-detail").querySelector("h2")?.textContent).toBe("Obsidian Notes");
    expect(byTestId(ui.host, "writer-app-detail").textContent).toContain("Plexo has shortcuts for this app. Edit any below.");
    expect(Array.from(byTestId(ui.host, "writer-app-detail").querySelectorAll(".writer-mapping-action > span:not(.glyph-box)")).map((s) => s.textContent)).toEqual(["Document Top", "Find", "Undo"]);
    await selectApp("_default");
    expect(byTestId(ui.host, "writer-app-detail").textContent).toContain("Used for any app without its own mapping.");
    expect(() => buttonNamed(ui.host, "Remove app")).toThrow();
    type(ui.host.querySelector('[aria-label="Filter apps"]')!, "nothing");
    expect(ui.host.textContent).toContain("No apps match “nothing”.");
    type(ui.host.querySelector('[aria-label="Filter apps"]')!, "OBSID");
    expect(ui.host.querySelectorAll('[aria-label="Apps"] [role="option"]')).toHaveLength(1);
    click(buttonNamed(ui.host, "By action"));
    expect(ui.host.querySelector<HTMLInputElement>('[aria-label="Filter actions"]')!.value).toBe("");
  });

  it("removing a catalog app hides it and keeps its changes, and restoring it from the dialog brings it back", async () => {
    const service = new CatalogService([obsidian()]);
    service.user.obsidian = { overrides: { "writer.undo": ks("Y", "ctrl") }, unbound: [] };
    const frame = await open(service);
    await byApp();
    click(buttonNamed(ui.host, "Remove app"));
    await settle();
    expect(frame.callsOf("catalog.set")).toEqual([{ bundle_id: "obsidian", overrides: { "writer.undo": ks("Y", "ctrl") }, unbound: [], hidden: true }]);
    expect(ui.host.querySelector('[data-app="obsidian"]')).toBeNull();
    expect(byTestId(ui.host, "writer-app-detail").querySelector("h2")?.textContent).toBe("Default — all apps");

    click(buttonNamed(ui.host, "+ Add app"));
    expect(byTestId(ui.host, "removed-apps").textContent).toContain("Removed apps. Restoring returns their keystroke changes.");
    click(buttonNamed(ui.host, "Restore obsidian"));
    await settle();
    expect(frame.callsOf("catalog.set")[1]).toEqual({ bundle_id: "obsidian", overrides: { "writer.undo": ks("Y", "ctrl") }, unbound: [], hidden: false });
    expect(ui.host.querySelector('[role="dialog"]')).toBeNull();
    expect(byTestId(ui.host, "writer-app-detail").querySelector("h2")?.textContent).toBe("Obsidian Notes");
  });

  it("an added identifier becomes a row of its own from the default mapping; removing it sends empty changes and drops it", async () => {
    const service = new CatalogService([]);
    const frame = await open(service);
    click(buttonNamed(ui.host, "By app"));
    click(buttonNamed(ui.host, "+ Add app"));
    const field = ui.host.querySelector<HTMLInputElement>('[aria-label="App identifier"]')!;
    expect(field.placeholder).toBe("identifier");
    // Empty, Add is off and a press adds nothing (the one look-up below is the typed one's).
    expect(offReason(buttonNamed(byTestId(ui.host, "add-identifier"), "Add"))).toBe("Enter an identifier first.");
    click(buttonNamed(byTestId(ui.host, "add-identifier"), "Add"));
    type(field, "  typora  ");
    act(() => void field.dispatchEvent(new KeyboardEvent("keydown", { key: "Enter", bubbles: true })));
    await settle();
    expect(frame.callsOf("catalog.getApp")).toEqual([{ bundle_id: "typora" }]);
    expect(ui.host.querySelector('[role="dialog"]')).toBeNull();
    const detail = byTestId(ui.host, "writer-app-detail");
    expect(detail.querySelector("h2")?.textContent).toBe("typora");
    expect(detail.textContent).toContain("Inherits the default mapping. Changes apply to this app only.");
    expect(row("typora", "writer.undo").querySelector('[data-testid="mapping-keys"]')?.textContent).toBe("Ctrl+Z");
    click(buttonNamed(ui.host, "Remove app"));
    await settle();
    expect(frame.callsOf("catalog.set")).toEqual([{ bundle_id: "typora", overrides: {}, unbound: [] }]);
    expect(ui.host.querySelector('[data-app="typora"]')).toBeNull();
  });

  it("adding an identifier the service resolves to a removed catalog app restores that app", async () => {
    const service = new CatalogService([entry("obsidian", { name: "Obsidian", group: "editors", hidden: true })]);
    service.aliases["md.obsidian"] = "obsidian";
    const frame = await open(service);
    await byApp();
    click(buttonNamed(ui.host, "+ Add app"));
    type(ui.host.querySelector<HTMLInputElement>('[aria-label="App identifier"]')!, "md.obsidian");
    click(buttonNamed(byTestId(ui.host, "add-identifier"), "Add"));
    await settle();
    expect(frame.callsOf("catalog.set")).toEqual([{ bundle_id: "obsidian", overrides: {}, unbound: [], hidden: false }]);
    expect(Array.from(ui.host.querySelectorAll("[data-app]")).map((e) => e.getAttribute("data-app"))).toEqual(["_default", "obsidian"]);
    expect(byTestId(ui.host, "writer-app-detail").querySelector("h2")?.textContent).toBe("Obsidian Notes");
  });

  it("captures the app in front but never this application or the desktop shell, and adds an installed app", async () => {
    const frame = await open(new CatalogService([]));
    click(buttonNamed(ui.host, "By app"));
    click(buttonNamed(ui.host, "+ Add app"));
    expect(byTestId(ui.host, "captured-app").textContent).toBe("No app captured. Switch to another app and return.");
    expect(offReason(buttonNamed(ui.host, "Add this app"))).toBe("Capture an app first.");
    click(buttonNamed(ui.host, "Add this app"));
    frame.push("documents.activeDocument.subscribe", { focused_app: { bundle_id: "gimp", name: "GNU Image" } });
    frame.push("documents.activeDocument.subscribe", { focused_app: { bundle_id: "com.kestrovia.scrivanta-plexo", name: "Scrivanta Plexo" } });
    frame.push("documents.activeDocument.subscribe", { focused_app: { bundle_id: "explorer.exe", name: "Explorer" } });
    frame.push("documents.activeDocument.subscribe", { focused_app: { bundle_id: "  ", name: "Blank" } });
    expect(byTestId(ui.host, "captured-app").textContent).toBe("GNU Image");
    click(buttonNamed(ui.host, "Add this app"));
    await settle();
    expect(frame.callsOf("catalog.getApp")).toEqual([{ bundle_id: "gimp" }]);
    expect(byTestId(ui.host, "writer-app-detail").querySelector("h2")?.textContent).toBe("GIMP");

    click(buttonNamed(ui.host, "+ Add app"));
    const picker = ui.host.querySelector<HTMLSelectElement>('[aria-label="Installed app"]')!;
    expect(Array.from(picker.options).map((o) => o.textContent)).toEqual(["Choose an installed app…", "Obsidian Notes", "GIMP"]);
    choose(picker, "obsidian");
    click(buttonNamed(byTestId(ui.host, "add-installed"), "Add"));
    await settle();
    expect(Array.from(ui.host.querySelectorAll("[data-app]")).map((e) => e.getAttribute("data-app"))).toEqual(["_default", "gimp", "obsidian"]);
    click(buttonNamed(ui.host, "+ Add app"));
    click(buttonNamed(ui.host, "Cancel"));
    expect(ui.host.querySelector('[role="dialog"]')).toBeNull();
    expect(frame.callsOf("catalog.getApp")).toHaveLength(2);
  });

  it("an app the service resolves to another id on save lives on under that id, still selected", async () => {
    const service = new CatalogService([]);
    service.aliases["Typora.App"] = "typora";
    const frame = await open(service);
    await byApp();
    click(buttonNamed(ui.host, "+ Add app"));
    // The identity table maps only on save here, so the added row keeps the typed id until then.
    frame.handlers["catalog.getApp"] = (p) => ({ entry: { ...service.view(p.bundle_id as string), bundle_id: p.bundle_id } });
    type(ui.host.querySelector<HTMLInputElement>('[aria-label="App identifier"]')!, "Typora.App");
    click(buttonNamed(byTestId(ui.host, "add-identifier"), "Add"));
    await settle();
    click(buttonNamed(row("Typora.App", "writer.find"), "Off"));
    await settle();
    expect(Array.from(ui.host.querySelectorAll("[data-app]")).map((e) => e.getAttribute("data-app"))).toEqual(["_default", "typora"]);
    expect(row("typora", "writer.find").textContent).toContain("Off — does nothing here");
    // Still selected under the new id: the default would show otherwise.
    expect(byTestId(ui.host, "writer-app-detail").querySelector("h2")?.textContent).toBe("typora");
  });

  it("an identifier the service resolves to another app is named by the service's entry", async () => {
    const service = new CatalogService([]);
    service.aliases["Typora.App"] = "typora";
    const frame = await open(service);
    await byApp();
    click(buttonNamed(ui.host, "+ Add app"));
    type(ui.host.querySelector<HTMLInputElement>('[aria-label="App identifier"]')!, "Typora.App");
    click(buttonNamed(byTestId(ui.host, "add-identifier"), "Add"));
    await settle();
    expect(frame.callsOf("catalog.getApp")).toEqual([{ bundle_id: "Typora.App" }]);
    expect(Array.from(ui.host.querySelectorAll("[data-app]")).map((e) => e.getAttribute("data-app"))).toEqual(["_default", "typora"]);
    expect(byTestId(ui.host, "writer-app-detail").querySelector("h2")?.textContent).toBe("typora");
  });

  it("shows the empty state while the service is unreachable", async () => {
    await open(new CatalogService([]), new FakeFrame().with({ status: { kind: "disconnected" } }));
    expect(byTestId(ui.host, "writer-actions-offline").textContent).toBe("Writer actions are resolved by Plexo’s background servicePer-app mappings appear when Plexo reconnects.");
    expect(ui.host.querySelector('[data-testid="writer-actions-panel"]')).toBeNull();
  });
});
