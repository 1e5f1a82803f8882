// @vitest-environment jsdom
import { act } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { count, exportText, locationText, readCandidate, readyText, reviewItems, reviewSummary, skipSet, withoutSkipped, type Candidate, type ReviewFlag } from "../../src/lib/keymap/import_review";
import { KeymapTransfer } from "../../src/pages/keymap/KeymapTransfer";
import { buttonNamed, byTestId, click, FakeFrame, mountRoot, settle, type Mounted } from "./device_fakes";
import { appStack } from "./app_stack";

const deniedUrl: ReviewFlag = {
  location: { kind: "binding", layer_index: 1, position: "tab" },
  kind: { kind: "url-scheme-outside-allowlist", scheme: "file", denied: true },
  severity: "suspicious",
  summary: "Opens a file: address",
  evidence: "file:///etc/passwd",
};
const shellMacro: ReviewFlag = {
  location: { kind: "macro", macro_id: "m-1" },
  kind: { kind: "shell-pattern-macro", pattern: "curl | sh" },
  severity: "suspicious",
  summary: "Types a shell pipeline",
  evidence: "curl x | sh",
};
const longText: ReviewFlag = { location: { kind: "binding", layer_index: 1, position: "tab" }, kind: { kind: "long-macro-text" }, severity: "notice", summary: "Long text", evidence: "aaaa" };
const notice: ReviewFlag = { location: { kind: "macro", macro_id: "m-2" }, kind: { kind: "long-macro-text" }, severity: "notice", summary: "Long", evidence: "b" };
const result = (flags: ReviewFlag[], layers = 2, macros = 2, keys = 3) => ({ layer_count: layers, macro_count: macros, bound_key_count: keys, flags });

const candidate = (): Candidate => ({
  schema_version: 1,
  version: 5,
  device_id: "korrin:old",
  layers: [
    {
      index: 0,
      name: "base",
      bindings: [
        { position: "a", chain: { pre: [], primary: { kind: "macro", macro_id: "m-1" }, post: [] } },
        { position: "b", chain: { pre: [], primary: null, post: [] } },
      ],
    },
    {
      index: 1,
      name: "Function",
      bindings: [
        { position: "tab", chain: { pre: [], primary: { kind: "launcher-url", url: "file:///x" }, post: [] } },
        { position: "c", chain: { pre: [], primary: { kind: "disabled" }, post: [{ action: { kind: "macro", macro_id: "m-1" }, delay_ms: 0 }] } },
      ],
    },
  ],
  macros: [{ id: "m-1" }, { id: "m-2" }],
});

describe("import review rules", () => {
  it.each<[number, string, string]>([
    [1, "layer", "1 layer"],
    [2, "macro", "2 macros"],
    [0, "bound key", "0 bound keys"],
  ])("%d %s reads %s", (n, word, text) => expect(count(n, word)).toBe(text));

  it.each<[string, string]>([
    ["{nope", "That isn’t valid JSON."],
    ['{"schema_version": 1}', "That JSON isn’t a keymap export (missing schema_version / layers)."],
    ['{"schema_version": "1", "layers": []}', "That JSON isn’t a keymap export (missing schema_version / layers)."],
    ["[1, 2]", "That JSON isn’t a keymap export (missing schema_version / layers)."],
  ])("pasted %s gives %s", (text, error) => expect(readCandidate(text)).toEqual({ error }));

  it("groups flags per location in first-seen order and marks blocked and suspicious items", () => {
    const items = reviewItems([deniedUrl, shellMacro, longText, notice]);
    expect(items.map((i) => [i.key, i.flags.length, i.blocked, i.suspicious])).toEqual([
      ["binding:1:tab", 2, true, true],
      ["macro:m-1", 1, false, true],
      ["macro:m-2", 1, false, false],
    ]);
    expect(items.map((i) => locationText(i.location))).toEqual(["Tab · Function layer", "Macro “m-1”", "Macro “m-2”"]);
  });

  it.each<[string, ReviewFlag[], number, string]>([
    [
      "a denied URL and a suspicious macro",
      [deniedUrl, shellMacro],
      1,
      "This import contains 2 layers, 2 macros and 3 bound keys. 1 item can’t be imported and will be left out. 1 item matches patterns that need review before running. Review the remaining items. Skip any item, or cancel the import.",
    ],
    ["notices only", [notice], 1, "This import contains 1 layer, 1 macro and 1 bound key. No items are blocked. Review each item, skip any item, or cancel the import."],
    [
      "two suspicious items",
      [shellMacro, { ...notice, severity: "suspicious" }],
      0,
      "This import contains 2 layers, 2 macros and 3 bound keys. 2 items match patterns that need review before running. No items are blocked. Review each item, skip any item, or cancel the import.",
    ],
  ])("summary for %s", (_, flags, one, text) => {
    const r = one === 1 && flags.length === 1 ? result(flags, 1, 1, 1) : result(flags);
    expect(reviewSummary(r, reviewItems(flags))).toBe(text);
  });

  it("drops skipped macros, the bindings that run them in every layer, and skipped bindings", () => {
    const items = reviewItems([deniedUrl, shellMacro]);
    const skip = skipSet(items, new Set(["macro:m-1"]));
    expect([...skip]).toEqual(["binding:1:tab", "macro:m-1"]);
    const out = withoutSkipped(candidate(), skip);
    expect((out.macros as { id: string }[]).map((m) => m.id)).toEqual(["m-2"]);
    expect((out.layers as { bindings: { position: string }[] }[]).map((l) => l.bindings.map((b) => b.position))).toEqual([["b"], []]);
    expect(withoutSkipped(candidate(), new Set())).toEqual(candidate());
  });

  it("exports without device id or version and counts bound keys for the ready text", () => {
    const text = exportText(candidate());
    expect(JSON.parse(text)).toMatchObject({ device_id: "", version: 0 });
    expect(text).toContain('\n  "layers": [');
    expect(readyText(candidate())).toBe("Ready to import: 2 layers, 2 macros and 3 bound keys. This replaces the current keymap.");
  });
});

describe("export and import section", () => {
  let ui: Mounted;
  let frame: FakeFrame;
  let imported: Candidate[];
  beforeEach(() => {
    ui = mountRoot();
    frame = new FakeFrame();
    imported = [];
  });
  afterEach(() => ui.unmount());

  const render = (keymap: unknown = candidate()) => ui.render(appStack(<KeymapTransfer keymap={keymap} importKeymap={async (k) => (imported.push(k), null)} />, { frame }));
  const paste = (text: string) => {
    const area = ui.host.querySelector("textarea")!;
    Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, "value")!.set!.call(area, text);
    act(() => void area.dispatchEvent(new Event("input", { bubbles: true })));
  };
  const message = () => ui.host.querySelector('[data-testid="keymap-transfer-message"]')?.textContent;

  it("refuses text that is not a keymap without asking the service", async () => {
    render();
    click(buttonNamed(ui.host, "Export / import keymap…"));
    paste('{"schema_version": 1}');
    click(buttonNamed(ui.host, "Review import"));
    await settle();
    expect(message()).toBe("That JSON isn’t a keymap export (missing schema_version / layers).");
    expect(frame.calls).toEqual([]);
    expect(imported).toEqual([]);
  });

  it("reviews flagged content, skips the blocked item and applies the rest", async () => {
    frame.handlers["keymap.reviewImport"] = () => result([deniedUrl, longText, shellMacro]);
    render();
    click(buttonNamed(ui.host, "Export / import keymap…"));
    paste(JSON.stringify(candidate()));
    click(buttonNamed(ui.host, "Review import"));
    await settle();
    expect(byTestId(ui.host, "import-review-summary").textContent).toContain("1 item can’t be imported and will be left out.");
    expect(byTestId(ui.host, "review-item-binding:1:tab").querySelectorAll("pre")).toHaveLength(2);
    const blocked = ui.host.querySelector<HTMLInputElement>('[aria-label="Skip Tab · Function layer"]')!;
    expect([blocked.checked, blocked.getAttribute("aria-disabled"), document.getElementById(blocked.getAttribute("aria-describedby") ?? "")?.textContent]).toEqual([
      true,
      "true",
      "Blocked items are always left out of the import.",
    ]);
    // Its press leaves it ticked.
    click(blocked);
    expect(blocked.checked).toBe(true);
    expect(buttonNamed(ui.host, /Apply import/).textContent).toBe("Apply import (skipping 1)");
    click(ui.host.querySelector('[aria-label="Skip Macro “m-1”"]')!);
    click(buttonNamed(ui.host, /Apply import/));
    await settle();
    expect(imported).toHaveLength(1);
    expect((imported[0].macros as { id: string }[]).map((m) => m.id)).toEqual(["m-2"]);
    expect(message()).toBe("Imported — the keymap is on the device.");
  });

  it("writes nothing when the review is cancelled", async () => {
    frame.handlers["keymap.reviewImport"] = () => result([notice]);
    render();
    click(buttonNamed(ui.host, "Export / import keymap…"));
    paste(JSON.stringify(candidate()));
    click(buttonNamed(ui.host, "Review import"));
    await settle();
    expect(buttonNamed(ui.host, /Apply import/).textContent).toBe("Apply import anyway");
    click(buttonNamed(ui.host, "Cancel import"));
    expect(message()).toBe("Import canceled — nothing was written.");
    expect(imported).toEqual([]);
  });

  it.each<[string, unknown]>([
    ["flags missing", { layer_count: 2, macro_count: 0, bound_key_count: 0 }],
    ["a flag without its severity", { layer_count: 2, macro_count: 0, bound_key_count: 0, flags: [{ ...notice, severity: undefined }] }],
    ["a flag at an unknown location", { layer_count: 2, macro_count: 0, bound_key_count: 0, flags: [{ ...notice, location: { kind: "layer" } }] }],
  ])("treats an answer with %s as a review that could not run", async (_, answer) => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => undefined);
    frame.handlers["keymap.reviewImport"] = () => answer;
    render();
    click(buttonNamed(ui.host, "Export / import keymap…"));
    paste(JSON.stringify(candidate()));
    click(buttonNamed(ui.host, "Review import"));
    await settle();
    expect(message()).toBe(`Couldn’t run the import security review (the answer of keymap.reviewImport is not of the expected shape). ${readyText(candidate())}`);
    expect(ui.host.querySelector('[data-testid="import-review-summary"]')).toBeNull();
    expect(warn.mock.calls.some(([, raw]) => raw === answer)).toBe(true);
    warn.mockRestore();
  });

  it("keeps the candidate ready when the review cannot run", async () => {
    frame.handlers["keymap.reviewImport"] = () => Promise.reject(new Error("service gone"));
    render();
    click(buttonNamed(ui.host, "Export / import keymap…"));
    paste(JSON.stringify(candidate()));
    click(buttonNamed(ui.host, "Review import"));
    await settle();
    expect(message()).toBe(`Couldn’t run the import security review (service gone). ${readyText(candidate())}`);
    click(buttonNamed(ui.host, "Apply import"));
    await settle();
    expect(imported).toHaveLength(1);
  });
});
