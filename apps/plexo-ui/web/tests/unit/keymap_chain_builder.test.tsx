// @vitest-environment jsdom
import { act, useState } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { EditorStep } from "../../src/lib/keymap/adapt";
import { stepsToChain } from "../../src/lib/keymap/adapt";
import { appOptionsFrom, useAppOptions } from "../../src/lib/keymap/app_options";
import { FakeFrame, offReason } from "./device_fakes";
import { ChainBuilder, capturedKeyName, launchPlaceholder, moveStep, normaliseSteps, type ChainBuilderProps } from "../../src/pages/keymap/ChainBuilder";
import { captureDisplayName, CaptureField, type CapturedCombo } from "../../src/pages/keymap/CaptureField";
import { SimpleMacroEditor } from "../../src/pages/keymap/KeyBindingPicker";
import { appStack } from "./app_stack";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let root: Root;
let host: HTMLDivElement;
beforeEach(() => {
  host = document.createElement("div");
  document.body.appendChild(host);
  root = createRoot(host);
});
afterEach(() => {
  act(() => root.unmount());
  host.remove();
  vi.useRealTimers();
});

const row = (id: string, type: EditorStep["type"], value: unknown): EditorStep => ({ id, type, value });
const q = <T extends Element = HTMLElement>(selector: string) => host.querySelector<T>(selector);
const byLabel = <T extends Element = HTMLElement>(label: string) => q<T>(`[aria-label="${label}"]`);
const buttonNamed = (text: string) => [...host.querySelectorAll("button")].find((b) => b.textContent?.trim() === text);

function setField(element: HTMLInputElement | HTMLSelectElement, value: string) {
  const proto = element instanceof HTMLSelectElement ? HTMLSelectElement.prototype : HTMLInputElement.prototype;
  Object.getOwnPropertyDescriptor(proto, "value")!.set!.call(element, value);
  act(() => void element.dispatchEvent(new Event(element instanceof HTMLSelectElement ? "change" : "input", { bubbles: true })));
}
const key = (target: Element, init: KeyboardEventInit) => {
  const event = new KeyboardEvent("keydown", { bubbles: true, cancelable: true, ...init });
  act(() => void target.dispatchEvent(event));
  return event;
};
const click = (target: Element | null | undefined) => act(() => void (target as HTMLElement).click());

// Holds the list like a page would and records every list handed out.
function mount(initial: EditorStep[], props: Partial<ChainBuilderProps> = {}) {
  const seen: EditorStep[][] = [];
  function Host() {
    const [steps, setSteps] = useState(initial);
    return (
      <ChainBuilder
        {...props}
        value={steps}
        onChange={(next) => {
          seen.push(next);
          setSteps(next);
        }}
      />
    );
  }
  act(() => root.render(<Host />));
  return { seen, last: () => seen[seen.length - 1] };
}

describe("pure helpers", () => {
  it.each<[EditorStep[] | null, boolean, number | undefined, number]>([
    [null, false, undefined, 1],
    [[], true, undefined, 0],
    [[row("a", "wait", 1), row("b", "wait", 2), row("c", "wait", 3)], false, 2, 2],
  ])("normalises %j (allowEmpty %s, max %s) to %d rows", (list, allowEmpty, max, length) => {
    const out = normaliseSteps(list, allowEmpty, max);
    expect(out).toHaveLength(length);
    if (!list) expect(out[0]).toMatchObject({ type: "keyCombo", value: null });
  });

  it.each<[number, number, string]>([
    [0, 2, "bca"],
    [2, 0, "cab"],
    [1, 1, "abc"],
    [0, 3, "abc"],
    [-1, 0, "abc"],
  ])("moving %d to %d gives %s", (from, to, order) => {
    const list = [row("a", "disabled", null), row("b", "disabled", null), row("c", "disabled", null)];
    expect(
      moveStep(list, from, to)
        .map((s) => s.id)
        .join(""),
    ).toBe(order);
  });

  it.each<[string, string]>([
    ["S", "s"],
    ["ArrowLeft", "arrow-left"],
    ["Enter", "Return"],
    ["Escape", "Esc"],
    [" ", "Space"],
    ["Backspace", "Backspace"],
    ["PageUp", "PageUp"],
    ["F5", "F5"],
  ])("a capture of %j stores key %j", (raw, stored) => expect(capturedKeyName(raw)).toBe(stored));

  it.each<[string, string]>([
    ["ArrowUp", "Up"],
    [" ", "Space"],
    ["q", "Q"],
    ["PageDown", "PageDown"],
    ["Enter", "Enter"],
  ])("a capture of %j is shown as %j", (raw, shown) => expect(captureDisplayName(raw)).toBe(shown));

  it.each<[string, string]>([
    ["Mozilla/5.0 (Windows NT 10.0)", "Pick an app, or type its path"],
    ["Mozilla/5.0 (Macintosh; Intel Mac OS X)", "Pick an app, or type its bundle ID or path"],
    ["Mozilla/5.0 (X11; Linux x86_64)", "Pick an app, or type its .desktop ID"],
  ])("launch placeholder for %s", (agent, text) => expect(launchPlaceholder(agent)).toBe(text));

  it("reads installed apps as options and skips entries without an id", () => {
    expect(appOptionsFrom({ apps: [{ id: "firefox.desktop", name: "Firefox" }, { name: "ghost" }, { id: "x.desktop" }] })).toEqual([
      { value: "firefox.desktop", label: "Firefox" },
      { value: "x.desktop", label: "x.desktop" },
    ]);
    expect(appOptionsFrom("nonsense")).toEqual([]);
  });
});

describe("capture field", () => {
  it("records one combination, ignores lone modifiers and stops on Tab or Escape", () => {
    const captured: CapturedCombo[] = [];
    act(() => root.render(<CaptureField display="none yet" onCapture={(c) => captured.push(c)} />));
    const field = byLabel("Keystroke")!;
    click(field);
    expect(field.textContent).toBe("Press any key combo…");
    key(field, { key: "Shift", shiftKey: true });
    expect(captured).toEqual([]);
    const press = key(field, { key: "ArrowUp", ctrlKey: true, shiftKey: true });
    expect(press.defaultPrevented).toBe(true);
    expect(captured).toEqual([{ meta: false, ctrl: true, alt: false, shift: true, key: "Up", rawKey: "ArrowUp" }]);
    expect(field.textContent).toBe("none yet");
    key(field, { key: "a" });
    expect(captured).toHaveLength(1);
    click(field);
    const escape = key(field, { key: "Escape" });
    expect(escape.defaultPrevented).toBe(false);
    expect(captured).toHaveLength(1);
    expect(field.textContent).toBe("none yet");
  });

  it.each(["Enter", " "])("starts recording on %j from the keyboard, as a click does", (start) => {
    const captured: CapturedCombo[] = [];
    act(() => root.render(<CaptureField display="none yet" onCapture={(c) => captured.push(c)} />));
    const field = byLabel("Keystroke")!;
    expect(key(field, { key: start }).defaultPrevented).toBe(true);
    expect([field.textContent, captured]).toEqual(["Press any key combo…", []]);
    key(field, { key: "k", ctrlKey: true });
    expect(captured).toEqual([{ meta: false, ctrl: true, alt: false, shift: false, key: "K", rawKey: "k" }]);
  });
});

describe("chain builder", () => {
  it("turns a captured combination into a key combo row", () => {
    const rig = mount(normaliseSteps(null));
    const field = byLabel("Key combo")!;
    expect(field.textContent).toBe("Click and press a key combo…");
    click(field);
    key(field, { key: "s", metaKey: true, shiftKey: true });
    expect(rig.last()[0].value).toEqual({ modifiers: ["meta", "shift"], key: "s" });
    expect(byLabel("Key combo")!.textContent).toBe("⌘⇧ S");
    expect(stepsToChain(rig.last()).primary).toEqual({ kind: "keycode", key: "s", modifiers: ["cmd", "shift"] });
  });

  it("caps a wait at 60000 ms and shows the cap only while the field holds more", () => {
    const rig = mount([row("w", "wait", 100)]);
    const field = byLabel<HTMLInputElement>("Wait")!;
    setField(field, "75000");
    expect(rig.last()[0].value).toBe(60000);
    expect(q('[role="alert"]')?.textContent).toBe(`Capped at ${(60000).toLocaleString()} ms.`);
    setField(field, "250");
    expect(rig.last()[0].value).toBe(250);
    expect(q('[role="alert"]')).toBeNull();
    setField(field, "-5");
    expect(rig.last()[0].value).toBe(0);
  });

  // The wait is a spin button from 0 to 60000 by 10: the keys step the wait kept, within the range,
  // and a text over the limit is said as typed beside the value held.
  it("steps the wait by 10 within 0 to 60000 with the keys, and tells its range and value", () => {
    const rig = mount([row("w", "wait", 250)]);
    const field = byLabel<HTMLInputElement>("Wait")!;
    const told = () => [
      field.getAttribute("role"),
      field.getAttribute("aria-valuemin"),
      field.getAttribute("aria-valuemax"),
      field.getAttribute("aria-valuenow"),
      field.getAttribute("aria-valuetext"),
    ];
    expect(told()).toEqual(["spinbutton", "0", "60000", "250", null]);
    // [key, text, wait, whether the field takes the key]: Home and End are the caret's.
    const steps: [KeyboardEventInit, string, number, boolean][] = [
      [{ key: "ArrowUp" }, "260", 260, true],
      [{ key: "ArrowDown" }, "250", 250, true],
      [{ key: "PageUp" }, "350", 350, true],
      [{ key: "PageDown" }, "250", 250, true],
      [{ key: "End" }, "250", 250, false],
      [{ key: "Home" }, "250", 250, false],
      [{ key: "ArrowDown" }, "240", 240, true],
    ];
    for (const [init, text, value, taken] of steps) {
      expect(key(field, init).defaultPrevented, init.key).toBe(taken);
      expect([field.value, rig.last()[0].value, field.getAttribute("aria-valuenow")], init.key).toEqual([text, value, text]);
    }
    setField(field, "75000");
    expect(told()).toEqual(["spinbutton", "0", "60000", "60000", "75000"]);
    setField(field, "250x");
    expect(told()).toEqual(["spinbutton", "0", "60000", "60000", "250x"]);
    key(field, { key: "ArrowDown" });
    expect([field.value, rig.last()[0].value]).toEqual(["59990", 59990]);
    // A key with a modifier is the text field's own (Shift+Home selects).
    expect(key(field, { key: "Home", shiftKey: true }).defaultPrevented).toBe(false);
  });

  // One engine keeps a stray letter in a number field and reports an empty value: the wait must
  // not turn into 0 for it.
  it.each(["250m", "1O", "", "12,5"])("keeps the last wait for %j and says the text is no number", (typed) => {
    const rig = mount([row("w", "wait", 100)]);
    const field = byLabel<HTMLInputElement>("Wait")!;
    setField(field, "250");
    setField(field, typed);
    expect(field.value).toBe(typed);
    expect(rig.last()[0].value).toBe(250);
    expect(field.getAttribute("aria-invalid")).toBe("true");
    expect(document.getElementById(field.getAttribute("aria-describedby")!)?.textContent).toBe("Enter the wait in milliseconds, as a number.");
    setField(field, "1,500");
    expect(rig.last()[0].value).toBe(1500);
    expect(field.hasAttribute("aria-invalid")).toBe(false);
  });

  it("keeps the last row unless an empty list is allowed", () => {
    const kept = mount([row("only", "disabled", null)]);
    expect(offReason(byLabel("Remove step 1")!)).toBe("A chain needs at least one step.");
    click(byLabel("Remove step 1"));
    expect([kept.seen, host.querySelectorAll('[aria-label^="Remove step"]').length]).toEqual([[], 1]);
    act(() => root.unmount());
    root = createRoot(host);
    const rig = mount([row("only", "disabled", null)], { allowEmpty: true });
    click(byLabel("Remove step 1"));
    expect(rig.last()).toEqual([]);
  });

  it("remembers only the latest removal for Undo and forgets it after four seconds", () => {
    vi.useFakeTimers();
    const rig = mount([row("a", "disabled", null), row("b", "wait", 5), row("c", "timer", "reset")]);
    click(byLabel("Remove step 1"));
    click(byLabel("Remove step 2"));
    expect(rig.last().map((s) => s.id)).toEqual(["b"]);
    expect(q('[role="status"]')?.textContent).toContain("Step removed");
    click(buttonNamed("Undo"));
    expect(rig.last().map((s) => s.id)).toEqual(["b", "c"]);
    expect(q('[role="status"]')).toBeNull();

    click(byLabel("Remove step 1"));
    act(() => void vi.advanceTimersByTime(3999));
    expect(buttonNamed("Undo")).toBeDefined();
    act(() => void vi.advanceTimersByTime(1));
    expect(buttonNamed("Undo")).toBeUndefined();
    expect(rig.last().map((s) => s.id)).toEqual(["c"]);
  });

  it("puts an undone row back at most at the end of a list that shrank", () => {
    const rig = mount([row("a", "disabled", null), row("b", "disabled", null), row("c", "disabled", null)], { allowEmpty: true });
    click(byLabel("Remove step 3"));
    click(byLabel("Remove step 1"));
    click(byLabel("Remove step 1"));
    click(buttonNamed("Undo"));
    expect(rig.last().map((s) => s.id)).toEqual(["b"]);
  });

  it("reorders rows from the handle's arrow keys and by dragging", () => {
    const rig = mount([row("a", "disabled", null), row("b", "wait", 5), row("c", "timer", "reset")]);
    key(byLabel("Reorder step 1: use up and down arrows")!, { key: "ArrowUp" });
    expect(rig.seen).toHaveLength(0);
    key(byLabel("Reorder step 1: use up and down arrows")!, { key: "ArrowDown" });
    expect(rig.last().map((s) => s.id)).toEqual(["b", "a", "c"]);
    expect(document.activeElement?.getAttribute("aria-label")).toBe("Reorder step 2: use up and down arrows");

    const rows = () => [...host.querySelectorAll<HTMLElement>(".chain-row")];
    act(() => void rows()[2].dispatchEvent(new Event("dragstart", { bubbles: true })));
    expect(rows()[2].style.opacity).toBe("0.4");
    act(() => void rows()[0].dispatchEvent(new Event("dragover", { bubbles: true, cancelable: true })));
    expect(rows()[0].className).toContain("chain-row-target");
    act(() => void rows()[0].dispatchEvent(new Event("drop", { bubbles: true, cancelable: true })));
    expect(rig.last().map((s) => s.id)).toEqual(["c", "b", "a"]);
    expect(rows()[0].style.opacity).toBe("1");
  });

  it.each<[EditorStep["type"], unknown]>([
    ["writerAction", "undo"],
    ["macro", "macro-7"],
    ["media", "play-pause"],
    ["wait", 100],
    ["layer", { mode: "momentary", layer: "fn" }],
    ["focus", { action: "toggle" }],
    ["timer", "start"],
    ["tallyglass", "reset"],
    ["launchApp", ""],
    ["disabled", null],
  ])("switching a row to %s gives it %j", (type, value) => {
    const rig = mount([row("a", "keyCombo", { modifiers: [], key: "x" })], {
      mediaSupported: true,
      macroOptions: [
        { value: "macro-7", label: "macro-7 · a" },
        { value: "macro-8", label: "macro-8 · b" },
      ],
    });
    setField(byLabel<HTMLSelectElement>("Step 1 type")!, type);
    expect(rig.last()[0]).toMatchObject({ id: "a", type, value });
  });

  it("offers the step types in order and media keys only where supported", () => {
    mount([row("a", "keyCombo", null), row("b", "media", "mute")]);
    const labels = (n: number) => [...byLabel<HTMLSelectElement>(`Step ${n} type`)!.options].map((o) => o.textContent);
    const sep = "──────────";
    expect(labels(1)).toEqual([
      "Type a key combo",
      "Writer action",
      "Run a macro",
      "Wait",
      sep,
      "Switch layer",
      "Focus / DND",
      "Timer action",
      "Tallyglass action",
      sep,
      "Launch app",
      "Open URL",
      sep,
      "Do nothing",
    ]);
    expect(labels(2)).toContain("Media key");
  });

  it("offers all twenty-one writer actions", () => {
    mount([row("a", "writerAction", "undo")]);
    const names = [...byLabel<HTMLSelectElement>("Writer action")!.options].filter((o) => !o.disabled).map((o) => o.value);
    expect(names).toHaveLength(21);
    expect(names.slice(0, 6)).toEqual(["undo", "redo", "find", "replace", "reload", "navigateBack"]);
    expect(names.at(-1)).toBe("print");
  });

  it("shows a missing macro first, and a note when there are no macros", () => {
    mount([row("a", "macro", "macro-gone")], { macroOptions: [{ value: "macro-1", label: "macro-1 · a" }] });
    const options = [...byLabel<HTMLSelectElement>("Macro")!.options].map((o) => o.textContent);
    expect(options).toEqual(["macro-gone · (missing macro)", "macro-1 · a"]);
    act(() => root.unmount());
    root = createRoot(host);
    mount([row("a", "macro", "")]);
    expect(host.textContent).toContain("No macros on this device. Create one on the Macros page.");
  });

  it("replaces the add button with the limit note at the step limit", () => {
    const rig = mount([row("a", "disabled", null)], { maxSteps: 2, limitNote: "Two steps at most." });
    click(buttonNamed("+ Add step"));
    expect(rig.last()).toHaveLength(2);
    expect(rig.last()[1]).toMatchObject({ type: "keyCombo", value: null });
    expect(buttonNamed("+ Add step")).toBeUndefined();
    expect(host.textContent).toContain("Two steps at most.");
  });

  it("keeps only application ids typed as launch targets", () => {
    const rig = mount([row("a", "launchApp", "")], { appOptions: [{ value: "org.gnome.Calculator.desktop", label: "Calculator" }] });
    setField(byLabel<HTMLSelectElement>("Application")!, "org.gnome.Calculator.desktop");
    expect(rig.last()[0].value).toBe("org.gnome.Calculator.desktop");
    setField(byLabel<HTMLSelectElement>("Application")!, "\u0000other");
    expect(rig.last()[0].value).toBe("");
    const field = byLabel<HTMLInputElement>("Application")!;
    expect(field.tagName).toBe("INPUT");
    setField(field, "/bin/sh -c reboot");
    expect(rig.last()[0].value).toBe("");
    expect(q('[role="alert"]')).not.toBeNull();
    setField(field, "code.desktop");
    expect(rig.last()[0].value).toBe("code.desktop");
    expect(q('[role="alert"]')).toBeNull();
    click(buttonNamed("Pick from list"));
    expect(rig.last()[0].value).toBe("");
    expect(byLabel("Application")!.tagName).toBe("SELECT");
  });

  it("shows the writer-action info under writer-action rows only", () => {
    mount([row("a", "writerAction", "find"), row("b", "timer", "start")], { renderWriterActionInfo: (name) => <em data-testid="info">info {name}</em> });
    expect([...host.querySelectorAll('[data-testid="info"]')].map((n) => n.textContent)).toEqual(["info find"]);
  });
});

describe("application options", () => {
  function Probe() {
    const options = useAppOptions();
    return <span data-testid="apps">{options.map((o) => o.label).join(",")}</span>;
  }
  const settle = async () => {
    for (let i = 0; i < 4; i++) await act(async () => await Promise.resolve());
  };

  it.each<[string, (() => unknown) | null, string]>([
    ["an answer", () => ({ apps: [{ id: "a.desktop", name: "Alpha" }] }), "Alpha"],
    ["a failure", () => Promise.reject(new Error("down")), ""],
    ["no service", null, ""],
  ])("with %s lists %j", async (_, answer, text) => {
    const frame = new FakeFrame();
    if (answer) frame.handlers["apps.list"] = answer;
    act(() => root.render(appStack(<Probe />, { frame: answer ? frame.services : null })));
    await settle();
    expect(q('[data-testid="apps"]')!.textContent).toBe(text);
    expect(frame.calls.map((c) => c.method)).toEqual(answer ? ["apps.list"] : []);
  });
});

describe("a macro step's delay", () => {
  it.each(["25m", "1O", "", "-5", "2.5"])("keeps the last delay for %j and says the text is no whole milliseconds", (typed) => {
    const saved: unknown[] = [];
    act(() => root.render(<SimpleMacroEditor initial={{ id: "m", steps: [{ keycode: "a", modifiers: [], delay_ms: 10 }] }} onCancel={() => {}} onSave={(m) => saved.push(m.steps)} />));
    const field = [...host.querySelectorAll("label")].find((l) => l.textContent?.startsWith("Delay (ms)"))!.querySelector("input")!;
    setField(field, "40");
    setField(field, typed);
    expect(field.value).toBe(typed);
    expect(field.getAttribute("aria-invalid")).toBe("true");
    expect(document.getElementById(field.getAttribute("aria-describedby")!)?.textContent).toBe("Enter the delay in whole milliseconds (0 or more).");
    click(buttonNamed("Save"));
    setField(field, "1,200");
    expect(field.hasAttribute("aria-invalid")).toBe(false);
    click(buttonNamed("Save"));
    expect(saved).toEqual([[{ keycode: "a", modifiers: [], delay_ms: 40 }], [{ keycode: "a", modifiers: [], delay_ms: 1200 }]]);
  });
});
