// @vitest-environment jsdom
import { act, useState } from "react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import type { EditorColor } from "../../src/lib/keymap/color_math";
import { defaultSwatches, loadSwatches, olderSwatchKey, swatchKey, withSwatch } from "../../src/lib/keymap/swatches";
import { RichColorField } from "../../src/pages/keymap/RichColorField";
import { buttonNamed, click, mountRoot, type Mounted } from "./device_fakes";

function memoryStore(init: Record<string, string> = {}) {
  const data = new Map(Object.entries(init));
  return { getItem: (k: string) => data.get(k) ?? null, setItem: (k: string, v: string) => void data.set(k, v), data };
}

describe("saved swatches", () => {
  it("starts from the seven named swatches at full value", () => {
    expect(defaultSwatches()).toHaveLength(7);
    expect(defaultSwatches().slice(0, 2)).toEqual(["#ffffff", "#ff0000"]);
    expect(defaultSwatches()[3]).toBe("#00ff00");
  });

  it.each<[string, Record<string, string>, string[]]>([
    ["the new key", { [swatchKey]: JSON.stringify(["#123456", 7, "#abcdef"]) }, ["#123456", "#abcdef"]],
    ["nothing stored", {}, defaultSwatches()],
    ["an unreadable list", { [swatchKey]: "{" }, defaultSwatches()],
    ["the older key", { [olderSwatchKey]: JSON.stringify(["#ff0000", "#010101"]) }, ["#ff0000", "#010101", ...defaultSwatches().filter((x) => x !== "#ff0000")]],
  ])("reads %s", (_, stored, list) => expect(loadSwatches(memoryStore(stored))).toEqual(list));

  it("moves the older list over once, cut to eighteen", () => {
    const older = Array.from({ length: 16 }, (_, i) => `#0000${i.toString(16).padStart(2, "0")}`);
    const store = memoryStore({ [olderSwatchKey]: JSON.stringify(older) });
    const list = loadSwatches(store);
    expect(list).toHaveLength(18);
    expect(JSON.parse(store.data.get(swatchKey)!)).toEqual(list);
  });

  it("pushes the oldest out when a nineteenth is saved", () => {
    const full = Array.from({ length: 18 }, (_, i) => `#1111${i.toString(16).padStart(2, "0")}`);
    const next = withSwatch(full, "#fedcba");
    expect(next).toHaveLength(18);
    expect(next[0]).toBe("#fedcba");
    expect(next).not.toContain(full[17]);
  });
});

describe("colour field", () => {
  let ui: Mounted;
  let seen: EditorColor[];
  beforeEach(() => {
    localStorage.clear();
    ui = mountRoot();
    seen = [];
  });
  afterEach(() => ui.unmount());
  function Host({ reason = null, fixed }: { reason?: string | null; fixed?: string[] }) {
    const [hsv, setHsv] = useState<EditorColor>({ h: 0, s: 100, v: 100 });
    return <RichColorField hsv={hsv} reason={reason} fixedSwatches={fixed} onChange={(c) => (seen.push(c), setHsv(c))} />;
  }
  const type = (label: string, text: string) => {
    const el = ui.host.querySelector<HTMLInputElement>(`[aria-label="${label}"]`)!;
    Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")!.set!.call(el, text);
    act(() => void el.dispatchEvent(new Event("input", { bubbles: true })));
  };

  const slider = (name: string) => ui.host.querySelector<HTMLElement>(`[role="slider"][aria-label="${name}"]`)!;
  const arrow = (el: HTMLElement, key: "ArrowLeft" | "ArrowRight" | "ArrowUp" | "ArrowDown") =>
    act(() => void el.dispatchEvent(new KeyboardEvent("keydown", { key, keyCode: { ArrowLeft: 37, ArrowUp: 38, ArrowRight: 39, ArrowDown: 40 }[key], bubbles: true })));

  it("drives the square and the hue slider in editor units, and follows the colour it is given", () => {
    ui.render(<Host />);
    // The hue slider under the square: degrees, 18 to a key press.
    expect(slider("Hue").getAttribute("aria-valuenow")).toBe("0");
    arrow(slider("Hue"), "ArrowRight");
    expect(seen).toEqual([{ h: 18, s: 100, v: 100 }]);
    // The square: saturation across, value up and down, in percent.
    arrow(slider("Color"), "ArrowLeft");
    arrow(slider("Color"), "ArrowDown");
    expect(seen.slice(1)).toEqual([
      { h: 18, s: 95, v: 100 },
      { h: 18, s: 95, v: 95 },
    ]);
    // A colour typed elsewhere in the field moves the picker with it.
    type("HEX", "#00ff00");
    expect(slider("Hue").getAttribute("aria-valuenow")).toBe("120");
    expect(ui.host.querySelector<HTMLInputElement>('[aria-label="Brightness"]')!.value).toBe("100");
  });

  it("takes a hex value only once it has six digits", () => {
    ui.render(<Host />);
    type("HEX", "#00ff0");
    expect(seen).toEqual([]);
    type("HEX", "#00ff00");
    expect(seen).toEqual([{ h: 120, s: 100, v: 100 }]);
  });

  it("rounds and clamps number fields and ignores non-numbers", () => {
    ui.render(<Host />);
    click(buttonNamed(ui.host, "rgb"));
    type("G", "300.4");
    expect(seen.at(-1)).toMatchObject({ h: 60, s: 100, v: 100 });
    type("B", "abc");
    expect(seen).toHaveLength(1);
    click(buttonNamed(ui.host, "hsv"));
    type("S%", "50.6");
    expect(seen.at(-1)).toMatchObject({ s: 51 });
  });

  // One engine keeps a stray letter in a number field and hands over an empty value: the channel
  // keeps its value, the text stays as typed and the field says what is wrong until it reads.
  it.each<[string, string, string, string, Partial<EditorColor>]>([
    ["rgb", "G", "12a", "Enter a number from 0 to 255.", { h: 60, s: 100, v: 100 }],
    ["rgb", "B", "", "Enter a number from 0 to 255.", { h: 300, s: 100, v: 100 }],
    ["hsv", "H°", "9O", "Enter a number from 0 to 360.", { h: 90 }],
    ["hsv", "V%", "50%", "Enter a number from 0 to 100.", { v: 50 }],
  ])("in %s, keeps %s for %j and says so", (mode, label, typed, message, after) => {
    ui.render(<Host />);
    click(buttonNamed(ui.host, mode));
    type(label, mode === "rgb" ? "255" : label === "H°" ? "90" : "50");
    const before = seen.length;
    type(label, typed);
    const field = ui.host.querySelector<HTMLInputElement>(`[aria-label="${label}"]`)!;
    act(() => void field.dispatchEvent(new FocusEvent("focusout", { bubbles: true })));
    expect(seen).toHaveLength(before);
    expect([field.value, field.getAttribute("aria-invalid")]).toEqual([typed, "true"]);
    expect(document.getElementById(field.getAttribute("aria-describedby")!)?.textContent).toBe(message);
    expect(seen.at(-1)).toMatchObject(after);
    type(label, "1,0");
    expect(field.getAttribute("aria-invalid")).toBe("true");
    type(label, "10");
    expect(field.hasAttribute("aria-invalid")).toBe(false);
    expect(seen).toHaveLength(before + 1);
  });

  it("saves the current colour first and forgets a swatch", () => {
    ui.render(<Host />);
    type("HEX", "#123456");
    click(buttonNamed(ui.host, "Save current color"));
    expect(JSON.parse(localStorage.getItem(swatchKey)!)[0]).toBe("#123456");
    // Saving it again is off, with its reason in place of its title.
    const save = buttonNamed(ui.host, "Save current color");
    expect([save.getAttribute("aria-disabled"), save.title, document.getElementById(save.getAttribute("aria-describedby") ?? "")?.textContent]).toEqual(["true", "", "This color is already saved."]);
    click(save);
    expect(JSON.parse(localStorage.getItem(swatchKey)!).filter((x: string) => x === "#123456")).toHaveLength(1);
    click(buttonNamed(ui.host, "Forget #123456"));
    expect(JSON.parse(localStorage.getItem(swatchKey)!)).not.toContain("#123456");
  });

  it("shows test colours without storing, and an off field reports nothing while every control of it stays in reach with its reason", () => {
    const reason = "Wait for the request to finish.";
    ui.render(<Host reason={reason} fixed={["#ff0000", "#0000ff"]} />);
    expect(ui.host.textContent).toContain("TEST COLORS");
    click(buttonNamed(ui.host, "Use #0000ff"));
    expect(seen).toEqual([]);
    // The picker takes no key either.
    arrow(slider("Hue"), "ArrowRight");
    arrow(slider("Color"), "ArrowLeft");
    type("HEX", "#00ff00");
    expect(seen).toEqual([]);
    expect(localStorage.getItem(swatchKey)).toBeNull();
    // Nothing of it is natively disabled or inert; each control is marked off and says why.
    const controls = Array.from(ui.host.querySelectorAll<HTMLElement>('input, [role="slider"], button[aria-label^="Use "]'));
    expect(controls.length).toBeGreaterThan(4);
    expect(ui.host.querySelector("[inert], :disabled")).toBeNull();
    expect(controls.map((c) => [c.getAttribute("aria-label"), c.getAttribute("aria-disabled"), document.getElementById(c.getAttribute("aria-describedby") ?? "")?.textContent])).toEqual(
      controls.map((c) => [c.getAttribute("aria-label"), "true", reason]),
    );
    // No fade over the whole field, which would fade the focus rings too.
    expect(ui.host.querySelector<HTMLElement>('[data-testid="rich-color"]')!.style.opacity).toBe("");
  });
});
