// @vitest-environment jsdom
import { act } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import SarnetorDevice, { sarnetorArt } from "../../src/pages/drafting/SarnetorDevice";
import WendalDevice, { wendalArt } from "../../src/pages/drafting/WendalDevice";
import OstrelDevice, { OSTREL_CAP_BOXES, OSTREL_KEYS, OSTREL_LAYOUT, customLegendSize } from "../../src/pages/drafting/OstrelDevice";
import { DRAFTING_KEYS } from "../../src/pages/drafting/Section";
import { mountRoot, type Mounted } from "./device_fakes";

let ui: Mounted;
beforeEach(() => (ui = mountRoot()));
afterEach(() => ui.unmount());

const q = (sel: string) => ui.host.querySelector(sel);
const qa = (sel: string) => Array.from(ui.host.querySelectorAll(sel));

describe("rezirivuza art", () => {
  it.each([
    ["sarnetor", sarnetorArt, "-15.787 3.5 339.555 240.174", { x: 93.291, y: 20.676, width: 121.4, height: 65.379 }, { x: 94.681, y: 89.271, width: 118.61, height: 19.111 }],
    ["wendal", wendalArt, "3.518 0.332 312.933 221.343", { x: 100.407, y: 16.281, width: 119.254, height: 69.15 }, { x: 101.229, y: 88.105, width: 117.375, height: 15.463 }],
  ] as const)("%s: boxes read from the markers, which leave the drawn art", (_model, build, viewBox, screen, strip) => {
    const art = build();
    expect(art.viewBox).toBe(viewBox);
    expect(art.screen).toEqual(screen);
    expect(art.strip).toEqual(strip);
    expect(art.caps.map((c) => c.keycode)).toEqual(DRAFTING_KEYS.map((k) => k.keycode));
    expect(art.master).not.toMatch(/data-(box|outline|face|status|screen|button|selector|pivot|lever)/);
  });

  it("puts the Wendal's caps in their own frame", () => {
    const cap = wendalArt().caps[0];
    expect(cap.transform).toMatch(/^matrix\(1 0 0 0\.97 /);
    expect(cap.box.x).toBe(0);
  });

  it("draws every legend but the space bar's, in table order, and the WASD arrows", () => {
    ui.render(<SarnetorDevice />);
    const legends = qa("[data-legend-for]").map((n) => Number(n.getAttribute("data-legend-for")));
    expect(legends).toEqual(DRAFTING_KEYS.map((k) => k.keycode).filter((c) => c !== 65));
    expect(qa("[data-arrow]").map((n) => n.getAttribute("data-arrow"))).toEqual(["up", "left", "down", "right"]);
    expect(q('[data-legend-for="23"] text')?.getAttribute("text-anchor")).toBe("start");
    expect(q('[data-legend-for="36"] text')?.getAttribute("text-anchor")).toBe("end");
  });

  it.each([
    [0, "A", "rotate(28 "],
    [1, "B", "rotate(0 "],
    [2, "C", "rotate(-28 "],
  ])("folder selector at %d: %s is bold and the lever reads %s", (folder, label, rotation) => {
    ui.render(<SarnetorDevice panel={{ folder }} />);
    const chosen = qa('[data-selector-group="folder"] [data-chosen="true"]');
    expect(chosen.map((n) => n.textContent)).toEqual([label]);
    expect(chosen[0].getAttribute("font-weight")).toBe("700");
    expect(q('[data-lever="folder"]')?.getAttribute("transform")).toMatch(new RegExp(`^${rotation.replace("(", "\\(")}`));
    expect(q('[data-lever="wifi"]')?.getAttribute("transform")).toMatch(/^rotate\(0 /);
  });

  it("shows held keys, the status and the writing only when not ghosted", () => {
    const props = { heldKeys: [24, 65], screen: { wordCount: 12345, sessionSeconds: 3725 }, writing: { text: "Hello there", size: "medium" as const } };
    ui.render(<SarnetorDevice {...props} />);
    expect(qa("[data-held]").map((n) => n.getAttribute("data-held"))).toEqual(["24", "65"]);
    expect(q('[data-status="words"]')?.textContent).toBe((12345).toLocaleString());
    expect(q('[data-status="time"]')?.textContent).toBe("1:02:05");
    expect(q('[data-layer="writing"] text')?.textContent).toBe("Hello there");
    ui.render(<SarnetorDevice {...props} ghosted panel={{ folder: 0 }} />);
    expect(qa("[data-held], [data-layer=status], [data-layer=writing], [data-chosen]")).toEqual([]);
    expect(qa("[data-legend-for]").length).toBe(60);
  });

  it("makes only remappable keys click targets for remapping", () => {
    const onRemapKey = vi.fn();
    ui.render(<WendalDevice onRemapKey={onRemapKey} />);
    const targets = qa("[data-remap-key]").map((n) => Number(n.getAttribute("data-remap-key")));
    expect(targets).toEqual(DRAFTING_KEYS.filter((k) => k.remappable).map((k) => k.keycode));
    act(() => void (q('[data-remap-key="38"]') as SVGElement).dispatchEvent(new MouseEvent("click", { bubbles: true })));
    expect(onRemapKey).toHaveBeenCalledWith(38);
  });

  it("fills a held Wendal button", () => {
    ui.render(<WendalDevice heldKeys={[260 + 8, 258 + 8]} />);
    expect(qa("[data-button] [data-held]").map((n) => n.closest("[data-button]")!.getAttribute("data-button"))).toEqual(["folder-B", "wifi-new"]);
  });
});

describe("Ostrel drawing", () => {
  it("has 61 keys with their ids, names and the quote key's curly pair", () => {
    expect(OSTREL_LAYOUT.map((r) => r.length)).toEqual([14, 14, 13, 12, 8]);
    expect(OSTREL_KEYS.get("home-quote")?.legend).toEqual({ top: "“", bottom: "‘" });
    expect(OSTREL_KEYS.get("zxcv-shift-l")).toMatchObject({ legend: "shift", name: "Shift (Left)", wide: true });
    expect(OSTREL_KEYS.get("qwe-q")).toMatchObject({ legend: "Q" });
    expect(OSTREL_KEYS.get("qwe-q")?.wide).toBeUndefined();
  });

  it("carries a cap and a legend group for each key", () => {
    ui.render(<OstrelDevice />);
    expect(q("svg")?.getAttribute("viewBox")).toBe("127.75 305.22 340.12 231.18");
    expect(q("#ostrel-body")).not.toBeNull();
    expect(qa(".ostrel-cap[data-key-id][data-box]").length).toBe(61);
    expect(qa(".ostrel-legend[data-legend-for]").length).toBe(61);
    expect(q("#key-bot-space")?.getAttribute("data-key-id")).toBe("bot-space");
  });

  it("has no click targets and no hover without onKeyClick", () => {
    ui.render(<OstrelDevice />);
    expect(qa("[data-click-key]")).toEqual([]);
  });

  it("calls onKeyClick with the key id and marks the hovered key", () => {
    const onKeyClick = vi.fn();
    ui.render(<OstrelDevice onKeyClick={onKeyClick} />);
    const target = q('[data-click-key="home-a"]') as SVGElement;
    act(() => void target.dispatchEvent(new MouseEvent("mouseover", { bubbles: true })));
    expect(q("#key-home-a")?.classList.contains("ostrel-hover")).toBe(true);
    act(() => void target.dispatchEvent(new MouseEvent("click", { bubbles: true })));
    expect(onKeyClick).toHaveBeenCalledWith("home-a");
    ui.render(<OstrelDevice onKeyClick={onKeyClick} ghosted />);
    expect(qa("[data-click-key]")).toEqual([]);
  });

  it("is one Tab stop whose keys the arrow keys walk and Enter presses", () => {
    const onKeyClick = vi.fn();
    ui.render(<OstrelDevice onKeyClick={onKeyClick} />);
    const keys = qa("[data-click-key]") as SVGElement[];
    const stops = () => keys.filter((k) => k.getAttribute("tabindex") === "0").map((k) => k.dataset.clickKey);
    const row = (r: number) => OSTREL_LAYOUT[r].map((k) => k.id);
    expect(stops()).toEqual([row(0)[0]]);
    const press = (key: string) => act(() => void document.activeElement!.dispatchEvent(new KeyboardEvent("keydown", { key, bubbles: true, cancelable: true })));
    act(() => keys[0].focus());
    press("ArrowRight");
    expect((document.activeElement as SVGElement).dataset.clickKey).toBe(row(0)[1]);
    expect(stops()).toEqual([row(0)[1]]);
    press("End");
    expect((document.activeElement as SVGElement).dataset.clickKey).toBe(row(0).at(-1));
    press("ArrowDown");
    expect(row(1)).toContain((document.activeElement as SVGElement).dataset.clickKey);
    press("Home");
    expect((document.activeElement as SVGElement).dataset.clickKey).toBe(row(1)[0]);
    press("Enter");
    expect(onKeyClick).toHaveBeenCalledWith(row(1)[0]);
  });

  it("highlights keys and replaces legends with custom ones", () => {
    ui.render(<OstrelDevice highlightKeys={new Set(["home-a"])} legends={{ "home-a": "é", "home-s": "sch" }} />);
    expect(q("#key-home-a")?.classList.contains("ostrel-highlight")).toBe(true);
    expect(q("#legend-home-a")?.classList.contains("ostrel-legend-overridden")).toBe(true);
    expect(q('[data-custom-legend-for="home-a"]')?.getAttribute("fill")).toContain("--color-primary");
    expect(q('[data-custom-legend-for="home-s"]')?.textContent).toBe("sch");
    expect(q("#legend-home-d")?.classList.contains("ostrel-legend-overridden")).toBe(false);
  });

  it.each([
    ["é", { width: 19.6, height: 20.4 }, 0.36 * 18.8],
    ["sch", { width: 19.6, height: 20.4 }, Math.min(0.24 * 18.8, (0.86 * 19.6) / (3 * 0.62))],
    ["ab", { width: 60, height: 10 }, 2.4],
  ])("a custom legend %j on a %j cap is %d high", (text, cap, size) => expect(customLegendSize(text, { x: 0, y: 0, ...cap })).toBeCloseTo(size));

  it("shows the status, or the writing instead, and neither when ghosted", () => {
    ui.render(<OstrelDevice screen={{ wordCount: 42, sessionSeconds: 65 }} />);
    expect(q('[data-status="time"]')?.textContent).toBe("1:05");
    ui.render(<OstrelDevice screen={{ wordCount: 42, sessionSeconds: 65 }} writing={{ text: "hi", size: "large" }} />);
    expect(q("[data-layer=status]")).toBeNull();
    expect(q("[data-layer=writing] text")?.textContent).toBe("hi");
    ui.render(<OstrelDevice ghosted screen={{ wordCount: 42, sessionSeconds: 65 }} writing={{ text: "hi", size: "large" }} />);
    expect(qa("[data-layer=status], [data-layer=writing]")).toEqual([]);
  });

  it("lays every cap inside the view box", () => {
    for (const box of OSTREL_CAP_BOXES.values()) {
      expect(box.x).toBeGreaterThan(127.75);
      expect(box.x + box.width).toBeLessThan(127.75 + 340.12);
      expect(box.y + box.height).toBeLessThan(305.22 + 231.18);
    }
  });
});
