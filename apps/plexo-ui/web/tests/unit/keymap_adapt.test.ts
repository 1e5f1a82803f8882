import { describe, expect, it } from "vitest";
import {
  actionLabel,
  actionToStep,
  chainStepsToSteps,
  chainSummary,
  chainToSteps,
  customLegend,
  defaultKeycode,
  drawingKeyToPosition,
  isCustomisedKey,
  layerLabel,
  macroKeyLabel,
  macroOptions,
  positionLabel,
  positionToDrawingKey,
  stepsToChain,
  stepsToChainSteps,
  stepToAction,
  typedCharacter,
  writerActionLabel,
  type EditorStep,
} from "../../src/lib/keymap/adapt";
import type { MacroDefinition } from "../../src/lib/keymap/types";

let n = 0;
const step = (type: EditorStep["type"], value: unknown): EditorStep => ({ id: `t${++n}`, type, value });
const cmdS = step("keyCombo", { modifiers: ["meta"], key: "s" });
const stripIds = (steps: EditorStep[]) => steps.map(({ type, value }) => ({ type, value }));

describe("steps to stored chains", () => {
  it("folds waits into the delay of the next stored step and drops a trailing wait", () => {
    const steps = [step("keyCombo", { modifiers: [], key: "a" }), step("wait", 30), step("wait", 20), step("writerAction", "find"), step("wait", 90)];
    expect(stepsToChain(steps)).toEqual({
      pre: [],
      primary: { kind: "keycode", key: "a", modifiers: [] },
      post: [{ action: { kind: "writer-action", id: "writer.find" }, delay_ms: 50 }],
    });
  });

  it("loses a leading wait on a key binding but keeps it in a step list", () => {
    const steps = [step("wait", 50), cmdS];
    expect(stepsToChain(steps)).toEqual({ pre: [], primary: { kind: "keycode", key: "s", modifiers: ["cmd"] }, post: [] });
    expect(stepsToChainSteps(steps)).toEqual([{ action: { kind: "keycode", key: "s", modifiers: ["cmd"] }, delay_ms: 50 }]);
  });

  it("carries the wait of a step that stores nothing on to the next one", () => {
    const steps = [step("wait", 40), step("openUrl", "   "), step("wait", "x"), step("wait", 10), step("disabled", null)];
    expect(stepsToChainSteps(steps)).toEqual([{ action: { kind: "disabled" }, delay_ms: 50 }]);
    expect(stepsToChain([step("keyCombo", null), step("wait", 5)])).toEqual({ pre: [], primary: null, post: [] });
  });

  it.each<[EditorStep["type"], unknown, unknown]>([
    ["keyCombo", null, null],
    ["keyCombo", { modifiers: ["shift"], key: "" }, null],
    ["keyCombo", { modifiers: ["meta", "alt"], key: "k" }, { kind: "keycode", key: "k", modifiers: ["cmd", "alt"] }],
    ["writerAction", "undo", { kind: "writer-action", id: "writer.undo" }],
    ["writerAction", "  ", null],
    ["macro", "", { kind: "macro", macro_id: "" }],
    ["macro", "macro-3", { kind: "macro", macro_id: "macro-3" }],
    ["macro", null, null],
    ["media", "mute", { kind: "media-key", usage: "mute" }],
    ["media", 7, null],
    ["layer", { mode: "oneShot", layer: "base" }, { kind: "layer-mod", layer: 0, mode: "one-shot" }],
    ["layer", { mode: "tapHold", layer: "fn" }, { kind: "layer-mod", layer: 1, mode: "tap-hold" }],
    ["layer", { mode: "sideways", layer: "fn" }, { kind: "layer-mod", layer: 1, mode: "momentary" }],
    ["layer", { mode: "toggle", layer: "app" }, null],
    ["focus", {}, { kind: "writer-action", id: "scrivanta.focus.toggle" }],
    ["focus", { action: "endSession" }, { kind: "writer-action", id: "scrivanta.focus.endSession" }],
    ["timer", "pause", { kind: "timer-action", id: "pause" }],
    ["timer", "stop", { kind: "timer-action", id: "start" }],
    ["timer", "cycleMode", { kind: "timer-action", id: "cycle-mode" }],
    ["timer", "reset", { kind: "timer-action", id: "reset" }],
    ["tallyglass", "toggleDisplay", { kind: "tallyglass-action", id: "toggle-display" }],
    ["tallyglass", "setTarget", { kind: "tallyglass-action", id: "set-target" }],
    ["tallyglass", "bogus", { kind: "tallyglass-action", id: "reset" }],
    ["launchApp", "org.gnome.Calculator.desktop", { kind: "launcher-app", target: "org.gnome.Calculator.desktop" }],
    ["launchApp", "/usr/bin/rm -rf", null],
    ["launchApp", "-option", null],
    ["openUrl", " https://example.org ", { kind: "launcher-url", url: "https://example.org" }],
    ["disabled", null, { kind: "disabled" }],
  ])("%s step %j stores %j", (type, value, expected) => {
    expect(stepToAction(step(type, value))).toEqual(expected);
  });
});

describe("stored actions to steps", () => {
  it.each<[unknown, EditorStep["type"], unknown]>([
    [{ kind: "keycode", key: "s", modifiers: ["cmd", "shift"] }, "keyCombo", { modifiers: ["meta", "shift"], key: "s" }],
    [{ kind: "writer-action", id: "writer.documentTop" }, "writerAction", "documentTop"],
    [{ kind: "writer-action", id: "scrivanta.focus.activate" }, "focus", { action: "activate" }],
    [{ kind: "writer-action", id: "custom.thing" }, "writerAction", "custom.thing"],
    [{ kind: "layer-mod", layer: 2, mode: "toggle" }, "layer", { mode: "toggle", layer: "fn" }],
    [{ kind: "layer-mod", layer: 0, mode: "tap-hold" }, "layer", { mode: "tapHold", layer: "base" }],
    [{ kind: "layer-mod", layer: 1, mode: "weird" }, "layer", { mode: "momentary", layer: "fn" }],
    [{ kind: "timer-action", id: "pause" }, "timer", "pause"],
    [{ kind: "timer-action", id: "toggle" }, "timer", "start"],
    [{ kind: "timer-action", id: "cycle-mode" }, "timer", "cycleMode"],
    [{ kind: "tallyglass-action", id: "set-target" }, "tallyglass", "setTarget"],
    [{ kind: "media-key", usage: "eject" }, "media", "eject"],
    [{ kind: "launcher-app", target: "firefox.desktop" }, "launchApp", "firefox.desktop"],
    [{ kind: "launcher-url", url: "https://a.b" }, "openUrl", "https://a.b"],
    [{ kind: "macro", macro_id: "macro-1" }, "macro", "macro-1"],
    [{ kind: "disabled" }, "disabled", null],
    [{ kind: "teleport" }, "writerAction", "teleport"],
    [{}, "writerAction", "unknown"],
    ["not an action", "writerAction", "unknown"],
  ])("%j reads as %s %j", (action, type, value) => {
    const read = actionToStep(action);
    expect(read.type).toBe(type);
    expect(read.value).toEqual(value);
    expect(read.id).toMatch(/^s-adapt-\d+$/);
  });

  it("gives every converted row a fresh, growing id", () => {
    const a = Number(actionToStep({ kind: "disabled" }).id.slice(8));
    const b = Number(actionToStep({ kind: "disabled" }).id.slice(8));
    expect(b).toBeGreaterThan(a);
  });

  it("reads pre entries, the primary and post entries with their waits", () => {
    const chain = {
      pre: [{ action: { kind: "disabled" }, delay_ms: 20 }],
      primary: { kind: "keycode", key: "a", modifiers: [] },
      post: [
        { action: { kind: "writer-action", id: "writer.find" }, delay_ms: 50 },
        { action: { kind: "media-key", usage: "mute" }, delay_ms: 0 },
      ],
    };
    expect(stripIds(chainToSteps(chain))).toEqual([
      { type: "wait", value: 20 },
      { type: "disabled", value: null },
      { type: "keyCombo", value: { modifiers: [], key: "a" } },
      { type: "wait", value: 50 },
      { type: "writerAction", value: "find" },
      { type: "media", value: "mute" },
    ]);
    expect(chainToSteps({ pre: [], primary: null, post: [] })).toEqual([]);
    expect(chainToSteps(null)).toEqual([]);
    expect(stripIds(chainStepsToSteps([{ action: { kind: "disabled" }, delay_ms: -5 }]))).toEqual([{ type: "disabled", value: null }]);
  });

  it("round-trips the layer case: a layer 2 binding is written back to layer 1", () => {
    const [read] = chainToSteps({ pre: [], primary: { kind: "layer-mod", layer: 2, mode: "momentary" }, post: [] });
    expect(stepsToChain([read]).primary).toEqual({ kind: "layer-mod", layer: 1, mode: "momentary" });
  });

  it("round-trips [A, wait 30, wait 20, find] to [A, wait 50, find]", () => {
    const chain = stepsToChain([step("keyCombo", { modifiers: [], key: "a" }), step("wait", 30), step("wait", 20), step("writerAction", "find")]);
    expect(stripIds(chainToSteps(chain))).toEqual([
      { type: "keyCombo", value: { modifiers: [], key: "a" } },
      { type: "wait", value: 50 },
      { type: "writerAction", value: "find" },
    ]);
  });
});

describe("labels", () => {
  it.each<[unknown, string]>([
    [{ kind: "keycode", key: "special", modifiers: [] }, "Console"],
    [{ kind: "keycode", key: "function" }, "Function"],
    [{ kind: "keycode", key: "special", modifiers: ["shift"] }, "⇧ special"],
    [{ kind: "keycode", key: "s", modifiers: ["cmd", "shift"] }, "⌘⇧ S"],
    [{ kind: "keycode", key: "k", modifiers: ["control", "option", "hyper"] }, "⌃⌥hyper K"],
    [{ kind: "keycode", key: "enter", modifiers: [] }, "enter"],
    [{ kind: "macro", macro_id: "m" }, "Macro"],
    [{ kind: "layer-mod", layer: 1, mode: "toggle" }, "Layer 1 · toggle"],
    [{ kind: "writer-action", id: "writer.documentTop" }, "Document Top"],
    [{ kind: "launcher-app", target: "firefox" }, "Launch firefox"],
    [{ kind: "launcher-url", url: "https://x" }, "Open URL"],
    [{ kind: "timer-action", id: "reset" }, "Timer · reset"],
    [{ kind: "tallyglass-action", id: "reset" }, "Tallyglass · reset"],
    [{ kind: "media-key", usage: "prev-track" }, "Previous track"],
    [{ kind: "media-key", usage: "laser" }, "laser"],
    [{ kind: "disabled" }, "Off"],
    [{ kind: "warp" }, "Unknown action (warp)"],
    [{ key: "a" }, "Unknown action (?)"],
  ])("action %j reads %s", (action, label) => expect(actionLabel(action)).toBe(label));

  it.each<[string, string]>([
    ["writer.documentTop", "Document Top"],
    ["writer.undo", "Undo"],
    ["scrivanta.focus.endSession", "End Session"],
    ["paragraph2Down", "Paragraph2 Down"],
    ["plain", "Plain"],
  ])("writer action %s reads %s", (id, label) => expect(writerActionLabel(id)).toBe(label));

  it.each<[unknown, string]>([
    [{ pre: [], primary: null, post: [] }, ""],
    [{ pre: [], primary: { kind: "disabled" }, post: [] }, "Off"],
    [{ pre: [{ action: { kind: "disabled" }, delay_ms: 0 }], primary: { kind: "keycode", key: "a" }, post: [{ action: { kind: "disabled" }, delay_ms: 0 }] }, "A +2"],
    [{ primary: { kind: "macro", macro_id: "x" } }, "Macro"],
  ])("chain %j summarises as %j", (chain, text) => expect(chainSummary(chain)).toBe(text));

  it.each<[number, string]>([
    [0, "Base layer"],
    [1, "Function layer"],
    [4, "App layer 4"],
  ])("layer %d is %s", (index, text) => expect(layerLabel(index)).toBe(text));

  it.each<[string, string]>([
    ["macro-12", "Macro 12"],
    ["macro-draft", "draft"],
    ["macro-", "Macro"],
    ["plain", "plain"],
    ["macro-missing", "Macro"],
  ])("macro %s on a key reads %s", (id, text) => {
    const macros = [{ id: "macro-12" }, { id: "macro-draft" }, { id: "macro-" }, { id: "plain" }];
    expect(macroKeyLabel(id, macros)).toBe(text);
  });

  it.each<[string, string]>([
    ["top-escape", "Escape"],
    ["top-paragraph-up", "Up Para"],
    ["top-dnd", "DND"],
    ["num-grave", "`"],
    ["num-7", "7"],
    ["num-minus", "-"],
    ["num-equals", "="],
    ["q", "Q"],
    ["left-meta", "Cmd"],
    ["right-meta", "Ctrl"],
    ["right-alt", "Opt"],
    ["page-down", "PgDn"],
    ["arrow-left", "←"],
    ["backslash", "\\"],
    ["joystick-rotate-left", "Joystick Rotate ←"],
    ["tallyglass-toggle", "Tallyglass Toggle"],
    ["f13", "F13"],
  ])("position %s is labelled %s", (position, label) => expect(positionLabel(position)).toBe(label));
});

describe("positions and drawing keys", () => {
  it.each<[string, string]>([
    ["top-document-top", "fn-top"],
    ["top-paragraph-down", "fn-para-down"],
    ["num-equals", "num-equal"],
    ["num-3", "num-3"],
    ["tab", "qwe-tab"],
    ["p", "qwe-p"],
    ["left-bracket", "qwe-lbrace"],
    ["l", "home-l"],
    ["enter", "home-return"],
    ["m", "zxcv-m"],
    ["right-shift", "zxcv-shift-r"],
    ["left-meta", "bot-windows"],
    ["right-alt", "bot-altgr"],
    ["right-meta", "bot-control-r"],
    ["arrow-up", "nav-up"],
  ])("%s is drawn as %s and back", (position, key) => {
    expect(positionToDrawingKey.get(position)).toBe(key);
    expect(drawingKeyToPosition.get(key)).toBe(position);
  });

  it("maps 88 drawn keys one to one and leaves the joystick and drum controls undrawn", () => {
    expect(positionToDrawingKey.size).toBe(88);
    expect(drawingKeyToPosition.size).toBe(88);
    for (const aux of ["joystick-click", "timer-reset", "tallyglass-toggle"]) expect(positionToDrawingKey.has(aux)).toBe(false);
  });

  it.each<[string, string | undefined, string | undefined]>([
    ["home-a", "a", "a"],
    ["num-5", "5", "5"],
    ["num-equal", "equals", "equals"],
    ["num-grave", "grave", "grave"],
    ["home-semi", "semicolon", "semicolon"],
    ["fn-undo", undefined, undefined],
    ["bot-windows", undefined, "left-meta"],
    ["bot-control-r", undefined, "right-control"],
    ["bot-function", undefined, undefined],
    ["nav-page-up", undefined, "page-up"],
    ["home-caps", undefined, "caps-lock"],
    ["num-backspace", undefined, "backspace"],
    ["no-such-key", undefined, undefined],
  ])("%s types %j and defaults to %j", (key, typed, code) => {
    expect(typedCharacter(key)).toBe(typed);
    expect(defaultKeycode(key)).toBe(code);
  });

  const chainOf = (primary: unknown, post: unknown[] = []) => ({ pre: [], primary, post });
  it.each<[string, unknown, boolean, string | undefined]>([
    ["home-a", chainOf({ kind: "keycode", key: "A", modifiers: [] }), false, undefined],
    ["home-a", chainOf({ kind: "keycode", key: "b", modifiers: [] }), true, "B"],
    ["home-a", chainOf({ kind: "keycode", key: "a", modifiers: ["shift"] }), true, "⇧ A"],
    ["home-a", chainOf({ kind: "keycode", key: "a" }, [{ action: { kind: "disabled" }, delay_ms: 0 }]), true, "A +1"],
    ["home-a", chainOf({ kind: "macro", macro_id: "macro-2" }, [{ action: { kind: "disabled" }, delay_ms: 0 }]), true, "Macro 2 +1"],
    ["home-a", chainOf(null), false, undefined],
    ["fn-undo", chainOf({ kind: "keycode", key: "z", modifiers: ["cmd"] }), false, undefined],
    ["bot-windows", chainOf({ kind: "keycode", key: "left-meta", modifiers: [] }), false, undefined],
    ["bot-windows", chainOf({ kind: "writer-action", id: "writer.undo" }), true, undefined],
  ])("%s bound to %j: customised %s, legend %j", (key, chain, customised, legend) => {
    expect(isCustomisedKey(key, chain)).toBe(customised);
    expect(customLegend(key, chain, [{ id: "macro-2" }])).toBe(legend);
  });
});

describe("macro options", () => {
  it("previews the first two legacy steps", () => {
    const macros: MacroDefinition[] = [
      { id: "m1", steps: [{ keycode: "a", modifiers: ["ctrl", "shift"] }, { keycode: "" }, { keycode: "c" }] },
      { id: "m2", steps: [] },
      { id: "m3", steps: [{ keycode: "x" }], chain: [{ action: { kind: "disabled" as const }, delay_ms: 0 }] },
    ];
    expect(macroOptions(macros)).toEqual([
      { value: "m1", label: "m1 · ctrl+shift+a, (empty), …" },
      { value: "m2", label: "m2 · (empty macro)" },
      { value: "m3", label: "m3 · x" },
    ]);
    expect(macroOptions(undefined)).toEqual([]);
  });
});
