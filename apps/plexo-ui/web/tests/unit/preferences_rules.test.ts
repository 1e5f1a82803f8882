import { describe, expect, it } from "vitest";
import { acceleratorFromKey, defaultsLine, formatAccelerator, hotkeyRows, isMacHost, shortcutsText, themeCaption, type KeyPress } from "../../src/pages/preferences/preferences_rules";

const press = (code: string | undefined, mods: Partial<KeyPress> = {}): KeyPress => ({ code, ctrlKey: false, altKey: false, shiftKey: false, metaKey: false, ...mods });

describe("the accelerator of a key press", () => {
  it.each([
    ["Shift+A is ignored", press("KeyA", { shiftKey: true }), false, null],
    ["a plain letter is ignored", press("KeyA"), false, null],
    ["F5 alone", press("F5"), false, "F5"],
    ["F24 alone", press("F24"), false, "F24"],
    ["F25 is not a function key", press("F25"), false, null],
    ["Shift+F1", press("F1", { shiftKey: true }), false, "Shift+F1"],
    ["Ctrl+Shift+K", press("KeyK", { ctrlKey: true, shiftKey: true }), false, "Ctrl+Shift+KeyK"],
    ["every modifier in order", press("Digit1", { metaKey: true, shiftKey: true, altKey: true, ctrlKey: true }), false, "Ctrl+Alt+Shift+Super+Digit1"],
    ["Meta on macOS is Cmd", press("ArrowUp", { metaKey: true }), true, "Cmd+ArrowUp"],
    ["Alt+Space", press("Space", { altKey: true }), false, "Alt+Space"],
    ["a lone modifier", press("ControlLeft", { ctrlKey: true }), false, null],
    ["Shift held with Ctrl", press("ShiftRight", { ctrlKey: true, shiftKey: true }), false, null],
    ["CapsLock", press("CapsLock", { ctrlKey: true }), false, null],
    ["Fn", press("Fn", { ctrlKey: true }), false, null],
    ["no physical key code", press(undefined, { ctrlKey: true }), false, null],
    ["an empty key code", press("", { ctrlKey: true }), false, null],
  ])("%s", (_name, key, mac, want) => expect(acceleratorFromKey(key, mac)).toBe(want));
});

describe("an accelerator as the key cap shows it", () => {
  it.each([
    ["Ctrl+Shift+KeyK", false, "Ctrl+Shift+K"],
    ["Ctrl+Shift+KeyK", true, "⌃⇧K"],
    ["F5", false, "F5"],
    ["", false, "—"],
    ["   ", true, "—"],
    ["CmdOrCtrl+Alt+Digit7", false, "Ctrl+Alt+7"],
    ["CmdOrCtrl+Alt+Digit7", true, "⌘⌥7"],
    ["super + ArrowLeft", false, "Super+←"],
    ["Option+Meta+Slash", true, "⌥⌘/"],
    ["KeyA+Control", false, "Ctrl+A"],
    ["AltGr+BracketLeft", false, "Alt+["],
    ["Command+Quote", false, "Super+'"],
    ["Ctrl+Backslash", false, "Ctrl+\\"],
    ["Ctrl+k", false, "Ctrl+K"],
    ["Ctrl+Space", true, "⌃Space"],
    ["Ctrl+PageDown", false, "Ctrl+PageDown"],
    ["Ctrl+Keyboard", false, "Ctrl+Keyboard"],
    ["Shift+Backquote+Minus+Equal+Comma+Period+Semicolon+BracketRight", false, "Shift+`+-+=+,+.+;+]"],
  ])("%j (macOS %s)", (accelerator, mac, want) => expect(formatAccelerator(accelerator, mac)).toBe(want));
});

describe("hosts, rows and texts", () => {
  it.each([
    ["MacIntel", "", true],
    ["Linux x86_64", "Mozilla/5.0 (Macintosh; Intel Mac OS X 14_0)", true],
    ["Linux x86_64", "Mozilla/5.0 (X11; Linux x86_64)", false],
    [undefined, undefined, false],
  ])("platform %j, agent %j is macOS: %s", (platform, agent, want) => expect(isMacHost(platform, agent)).toBe(want));

  it("names the tray on Linux and the menu bar on macOS", () => {
    expect(shortcutsText(false)).toContain("closed to the tray.");
    expect(shortcutsText(true)).toContain("closed to the menu bar.");
  });

  it("reads rows, keeps withheld ones out of the defaults line", () => {
    const rows = hotkeyRows([
      { id: "open", label: "Open Scrivanta Plexo", accelerator: "Ctrl+Alt+KeyP", defaultAccelerator: "Ctrl+Alt+KeyP", registered: true, error: null, withheld: false },
      { id: "timer", label: "Start or pause the timer", accelerator: "", defaultAccelerator: "Ctrl+Alt+KeyT", registered: false, error: null, withheld: true },
      { label: "no id" },
      "nonsense",
    ])!;
    expect(rows.map((r) => r.id)).toEqual(["open", "timer"]);
    expect(defaultsLine(rows, false)).toBe("Ctrl+Alt+P");
    expect(hotkeyRows({ rows: [] })).toBeNull();
  });

  it.each([
    ["system", true, true, "Follows your system · currently dark"],
    ["system", true, false, "Follows your system · currently light"],
    ["system", false, true, "Follows your system"],
    ["system", true, null, "Follows your system"],
    ["dark", true, false, "Always dark"],
    ["light", false, false, "Always light"],
  ])("caption of %s (selected %s, dark %s)", (value, selected, dark, want) => expect(themeCaption(value, selected, dark)).toBe(want));
});
