// @vitest-environment jsdom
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
