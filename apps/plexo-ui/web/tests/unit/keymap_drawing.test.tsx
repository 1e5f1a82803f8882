// @vitest-environment jsdom
import { act } from "react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { auxControls, keyAddress, keyList, keyRows, rowGroupIds } from "../../src/pages/keymap/key_table";
import { KorrinDevice } from "../../src/pages/keymap/KorrinDevice";
import { digitsLight, tallyDigits, timerDigits } from "../../src/pages/keymap/readouts";
import { drawingKeyToPosition } from "../../src/lib/keymap/adapt";
import { mountRoot, type Mounted } from "./device_fakes";

let ui: Mounted;
beforeEach(() => (ui = mountRoot()));
afterEach(() => ui.unmount());

describe("key table", () => {
  it("has six rows of 17, 17, 17, 13, 13 and 11 keys, every key drawn for a service position", () => {
    expect(keyRows.map((r) => r.length)).toEqual([17, 17, 17, 13, 13, 11]);
    expect(keyAddress.get("home-a")).toEqual([3, 1]);
    expect(keyAddress.get("nav-right")).toEqual([5, 10]);
    for (const key of keyList) expect(drawingKeyToPosition.has(key.id), key.id).toBe(true);
  });
});

describe("readouts", () => {
  it.each<[string, string]>([
    ["7:5", "0705"],
    ["12:34", "1234"],
    ["123:456", "2356"],
    ["", "0000"],
  ])("timer %j shows %s", (value, digits) => expect(timerDigits(value).join("")).toBe(digits));

  it.each<[number, string]>([
    [123456789, "23456789"],
    [1234.9, "00001234"],
    [0, "00000000"],
    [-1, "99999999"],
  ])("tallyglass %d shows %s", (value, digits) => expect(tallyDigits(value).join("")).toBe(digits));

  it.each<[string, boolean]>([
    ["#ffff00", false],
    ["#0000ff", true],
    ["rgb(255, 0, 0)", true],
    ["#ffffff", false],
    ["not a colour", false],
  ])("digits on %s are light: %s", (colour, light) => expect(digitsLight(colour)).toBe(light));
});

describe("drawing", () => {
  it("carries the row and aux group ids and one group per key in table order", () => {
    ui.render(<KorrinDevice />);
    for (const [r, group] of rowGroupIds.entries()) {
      const ids = [...ui.host.querySelectorAll(`#${group} > [data-key-id]`)].map((n) => n.getAttribute("data-key-id"));
      expect(ids).toEqual(keyRows[r].map((k) => k.id));
    }
    for (const aux of auxControls) expect(ui.host.querySelector(`#${aux.group}`)?.getAttribute("data-aux-id")).toBe(aux.id);
    expect(ui.host.querySelector('[data-testid="key-home-a"]')).toBeNull();
  });

  it("hides a legend overridden with null, draws overrides and ghosts uncustomised legends", () => {
    ui.render(
      <KorrinDevice
        glyphOverrides={{ "home-a": null, "bot-windows": { text: "Option", fontSize: 22.5, bold: true } }}
        legendStyle="ghost"
        customizedKeyIds={["home-s"]}
        timerValue="7:5"
        tallyglassValue={123456789}
        onSelectKey={() => undefined}
      />,
    );
    expect(ui.host.querySelector('[data-legend="home-a"]')).toBeNull();
    expect(ui.host.querySelector('[data-legend="bot-windows"]')?.textContent).toBe("Option");
    expect(ui.host.querySelector('[data-legend="home-d"]')?.getAttribute("opacity")).toBe("0.38");
    expect(ui.host.querySelector('[data-legend="home-s"]')?.getAttribute("opacity")).toBe("1");
    expect(ui.host.querySelector('[data-testid="timer-digits"]')?.textContent).toBe("0705");
    expect(ui.host.querySelector('[data-testid="tallyglass-digits"]')?.textContent).toBe("23456789");
    expect(ui.host.querySelector('[data-testid="key-home-a"]')).not.toBeNull();
  });
});

describe("marks on a key", () => {
  const hover = (id: string, type: "mouseover" | "mouseout") =>
    act(() => {
      ui.host.querySelector(`[data-testid="key-${id}"]`)!.dispatchEvent(new MouseEvent(type, { bubbles: true, relatedTarget: type === "mouseover" ? null : document.body }));
    });
  // Every element drawn for a key: its cap, legend, glyph, front marking and homing bump.
  const elementsOf = (id: string) => [...ui.host.querySelectorAll(`#key-${id} > *, [data-legend="${id}"], [data-mark-of="${id}"]`)];
  const colourOf = (e: Element) => e.getAttribute("stroke") ?? e.getAttribute("fill");

  it.each<[string, number]>([
    ["fn-undo", 3], // cap, glyph, front marking
    ["num-1", 3], // cap, legend pair, front marking
    ["home-f", 3], // cap, legend, homing bump
    ["nav-left", 2], // cap, arrow glyph
    ["bot-space", 1], // the shaped cap alone
  ])("hovering %s marks all %i of its elements and none of its neighbours'", (id, count) => {
    ui.render(<KorrinDevice onSelectKey={() => undefined} />);
    expect(elementsOf(id)).toHaveLength(count);
    hover(id, "mouseover");
    expect(elementsOf(id).map(colourOf)).toEqual(Array(count).fill("var(--color-weak, #888)"));
    expect(elementsOf("home-a").map(colourOf)).toEqual(["currentColor", "currentColor"]);
    hover(id, "mouseout");
    expect(elementsOf(id).map(colourOf)).toEqual(Array(count).fill("currentColor"));
  });

  it("draws a selected key's elements in the primary colour, and hides an overridden glyph", () => {
    ui.render(<KorrinDevice selectedKeyId="fn-undo" glyphOverrides={{ "fn-redo": { text: "R", fontSize: 20 } }} onSelectKey={() => undefined} />);
    expect(elementsOf("fn-undo").map(colourOf)).toEqual(Array(3).fill("var(--color-primary, #2a6df4)"));
    expect(ui.host.querySelector("#glyph-fn-redo")).toBeNull();
    expect(ui.host.querySelector("#glyph-fn-undo")).not.toBeNull();
    expect(ui.host.querySelector('[data-legend="fn-redo"]')?.textContent).toBe("R");
    expect(ui.host.querySelector("#frontmark-num-grave")?.textContent).toBe("USB");
  });

  it("holds Space and Alt Gr in the outline of their caps, other keys in a rounded rectangle", async () => {
    const { capOutline, keyBoxes } = await import("../../src/pages/keymap/KorrinDevice");
    ui.render(<KorrinDevice heldKeyIds={["bot-space", "bot-altgr", "home-a"]} heldKeyColor="#ff0000" heldKeyOpacity={0.5} />);
    for (const id of ["bot-space", "bot-altgr"]) {
      const held = ui.host.querySelector(`[data-held="${id}"]`)!;
      expect(held.tagName).toBe("path");
      expect(held.getAttribute("d")).toBe(capOutline(id, keyBoxes.get(id)!, 4));
      expect(ui.host.querySelector(`#key-${id} > path`)?.getAttribute("d")).toBe(capOutline(id, keyBoxes.get(id)!));
      expect(held.getAttribute("fill")).toBe("#ff0000");
      expect(held.getAttribute("opacity")).toBe("0.5");
    }
    expect(ui.host.querySelector('[data-held="home-a"]')!.tagName).toBe("rect");
    expect(capOutline("bot-space", keyBoxes.get("bot-space")!, 4)).not.toBe(capOutline("bot-altgr", keyBoxes.get("bot-space")!, 4));
  });
});

describe("layout", () => {
  it("keeps every key and aux control inside the chassis-less view", async () => {
    const { keyBoxes, auxBoxes } = await import("../../src/pages/keymap/KorrinDevice");
    const [x0, y0, w, h] = [580, 388, 2086, 930];
    for (const [id, b] of [...keyBoxes, ...auxBoxes]) {
      expect(b.x >= x0 && b.y >= y0 && b.x + b.w <= x0 + w && b.y + b.h <= y0 + h, `${id} ${JSON.stringify(b)}`).toBe(true);
    }
  });
});

describe("key glyphs and aux art", () => {
  it("crops a glyph to the key's box plus ten units and draws nothing for an unknown key", async () => {
    const { KorrinKeyGlyph, KorrinKeySprite, spriteId } = await import("../../src/pages/keymap/KorrinKeyGlyph");
    const { keyBoxes } = await import("../../src/pages/keymap/KorrinDevice");
    ui.render(
      <>
        <KorrinKeySprite />
        <KorrinKeyGlyph keyId="fn-undo" size={30} />
        <KorrinKeyGlyph keyId="no-such-key" />
      </>,
    );
    const b = keyBoxes.get("fn-undo")!;
    const glyph = ui.host.querySelector('[data-testid="key-glyph-fn-undo"]')!;
    expect(glyph.getAttribute("viewBox")).toBe(`${b.x - 10} ${b.y - 10} ${b.w + 20} ${b.h + 20}`);
    expect(glyph.getAttribute("height")).toBe("30");
    expect(glyph.querySelector("use")?.getAttribute("href")).toBe(`#${spriteId}`);
    expect(ui.host.querySelectorAll(`#${spriteId} [data-glyph]`)).toHaveLength(88);
    expect(ui.host.querySelector('[data-testid="key-glyph-no-such-key"]')).toBeNull();
  });

  it("draws aux art at its size on the longer side", async () => {
    const { AuxArt } = await import("../../src/pages/keymap/KorrinKeyGlyph");
    ui.render(<AuxArt auxId="timer-reset" size={70} />);
    const art = ui.host.querySelector('[data-testid="aux-art-timer-reset"]')!;
    expect(Number(art.getAttribute("width"))).toBe(70);
    expect(Number(art.getAttribute("height"))).toBeCloseTo(56, 5);
  });
});
