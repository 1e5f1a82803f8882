// Looks read from the rendered page that must hold for a whole class of elements: the focus ring
// of every control the keyboard reaches, and the one look of everything selected.
import type { Page } from "playwright-core";

// The focus rings of the page's controls that stand out from what is around them by less than
// `min` to 1 (the contrast ratio of the web's accessibility rules), or that are not drawn at all.
// Each control the keyboard reaches (a Tab stop, or an item of a group the arrows move through) is
// focused in turn after a key press, so that it shows the keyboard's ring; the ring's colour is
// laid over what is behind it as the page paints it: faded by the opacity of the control and of
// every element above it, on the backgrounds of the elements it stands on. Each fault names the
// control and the ratio. `measured` counts the rings read, so that a page with none shows.
export async function faintFocusRings(page: Page, min: number): Promise<{ faults: string[]; measured: number }> {
  // Keyboard use: from here on a focus the page moves shows the keyboard's ring.
  await page.keyboard.press("Tab");
  return page.evaluate((min) => {
    const canvas = document.createElement("canvas");
    canvas.width = canvas.height = 1;
    const paint = canvas.getContext("2d", { willReadFrequently: true })!;
    type Rgba = [number, number, number, number];
    // Any colour the browser computes (rgb(), color(srgb …), a mix) as 8-bit channels and an alpha.
    const rgba = (colour: string): Rgba => {
      paint.clearRect(0, 0, 1, 1);
      paint.fillStyle = "#000000";
      paint.fillStyle = colour;
      paint.fillRect(0, 0, 1, 1);
      const [r, g, b, a] = paint.getImageData(0, 0, 1, 1).data;
      return [r, g, b, a / 255];
    };
    const over = (below: Rgba, colour: Rgba, alpha: number): Rgba => {
      const a = colour[3] * alpha;
      return [0, 1, 2].map((i) => colour[i] * a + below[i] * (1 - a)).concat(1) as Rgba;
    };
    const light = (c: Rgba) => {
      const channel = (v: number) => (v / 255 <= 0.03928 ? v / 255 / 12.92 : ((v / 255 + 0.055) / 1.055) ** 2.4);
      return 0.2126 * channel(c[0]) + 0.7152 * channel(c[1]) + 0.0722 * channel(c[2]);
    };
    const contrast = (a: Rgba, b: Rgba) => (Math.max(light(a), light(b)) + 0.05) / (Math.min(light(a), light(b)) + 0.05);
    // The opacity an element is painted with: its own and that of every element above it.
    const opacity = (el: Element | null): number => (el ? Number(getComputedStyle(el).opacity) * opacity(el.parentElement) : 1);
    // What is painted where the ring is drawn: the backgrounds of the closest element whose box
    // holds the whole ring (the control itself for a ring inside it) and of the elements above it,
    // each faded as it is painted, on the page's white canvas.
    const behind = (el: Element, reach: number): Rgba => {
      const r = el.getBoundingClientRect();
      let host: Element | null = reach <= 0 ? el : el.parentElement;
      for (; host && host.parentElement; host = host.parentElement) {
        const h = host.getBoundingClientRect();
        if (h.left <= r.left - reach && h.top <= r.top - reach && h.right >= r.right + reach && h.bottom >= r.bottom + reach) break;
      }
      const chain: Element[] = [];
      for (let e: Element | null = host; e; e = e.parentElement) chain.unshift(e);
      return chain.reduce<Rgba>((below, e) => over(below, rgba(getComputedStyle(e).backgroundColor), opacity(e)), [255, 255, 255, 1]);
    };
    const shown = (el: Element) => {
      if (el.closest("[inert], [aria-hidden='true']")) return false;
      const style = getComputedStyle(el);
      // A control drawn fully transparent (a field that only takes the keys of a page drawn
      // elsewhere) draws no ring of its own.
      return style.visibility !== "hidden" && el.getClientRects().length > 0 && opacity(el) > 0;
    };
    const name = (el: Element) => {
      const text = el.getAttribute("aria-label") ?? (el as HTMLElement).innerText?.trim().replace(/\s+/g, " ") ?? "";
      return `${el.tagName.toLowerCase()}${el.getAttribute("role") ? `[role=${el.getAttribute("role")}]` : ""} "${text.slice(0, 40)}"`;
    };
    const controls =
      'button, a[href], input:not([type="hidden"]), select, textarea, summary, [tabindex], [role="button"], [role="tab"], [role="radio"], [role="checkbox"], [role="switch"], [role="option"], [role="menuitem"], [role="slider"]';
    const reached = [...document.querySelectorAll<HTMLElement | SVGElement>(controls)].filter(
      (el) =>
        !(el as HTMLButtonElement).disabled &&
        (el.tabIndex >= 0 ||
          (el.tabIndex === -1 &&
            el.matches(controls.replace(", [tabindex]", "")) &&
            el.closest('[role="radiogroup"], [role="tablist"], [role="listbox"], [role="toolbar"], [role="grid"], [role="menu"], [role="group"]'))) &&
        shown(el),
    );
    const faults: string[] = [];
    let measured = 0;
    for (const el of reached) {
      el.focus({ preventScroll: true });
      if (document.activeElement !== el || !el.matches(":focus-visible")) continue;
      const style = getComputedStyle(el);
      // A shape of a drawing may draw its ring as its own stroke instead of an outline.
      const stroked = el instanceof SVGElement && style.outlineStyle === "none" && style.stroke !== "none";
      const width = parseFloat(stroked ? style.strokeWidth : style.outlineWidth);
      if ((!stroked && style.outlineStyle === "none") || !(width > 0)) {
        faults.push(`${name(el)}: no focus ring`);
        continue;
      }
      measured++;
      const offset = stroked ? 0 : parseFloat(style.outlineOffset) || 0;
      const around = behind(el, offset + width);
      const ring = over(around, rgba(stroked ? style.stroke : style.outlineColor), opacity(el));
      const ratio = contrast(ring, around);
      if (ratio < min) faults.push(`${name(el)}: its focus ring ${ratio.toFixed(2)}:1 against what is around it`);
    }
    (document.activeElement as HTMLElement | null)?.blur();
    return { faults, measured };
  }, min);
}

// Everything the page shows as selected (selected, pressed, checked or current, by its ARIA state
// or its "selected" class; a switch is on or off, not selected), each named with its look: the
// fill, the words' colour, the colours its edge is drawn in (its borders and its shadows) and its
// outline, read with nothing focused. The shapes of a drawing (a key of the keyboard drawing) show
// their state in the drawing itself, with no box to compare, and are left out, and so is the rail's
// current device, which wears a mark of its own beside the selected page below it (railMarks).
export async function selectedLooks(page: Page): Promise<{ item: string; look: string }[]> {
  return page.evaluate(() => {
    (document.activeElement as HTMLElement | null)?.blur();
    // Computed colours are written one way, so one colour reads the same wherever it is used.
    const colour = (value: string): string => (value === "transparent" || value === "rgba(0, 0, 0, 0)" ? "none" : value);
    const selected = '[aria-selected="true"], [aria-pressed="true"], [aria-checked="true"], [aria-current]:not([aria-current="false"]), .selected';
    return [...document.querySelectorAll(selected)]
      .filter(
        (el) =>
          !(el instanceof SVGElement) &&
          el.getAttribute("role") !== "switch" &&
          !el.matches("#device-rail .rail-entry") &&
          !el.closest("[inert], [aria-hidden='true']") &&
          el.getClientRects().length > 0 &&
          getComputedStyle(el).visibility !== "hidden",
      )
      .map((el) => {
        const style = getComputedStyle(el);
        const edges = new Set<string>();
        for (const side of ["Top", "Right", "Bottom", "Left"] as const) {
          const s = style as unknown as Record<string, string>;
          if (s[`border${side}Style`] !== "none" && parseFloat(s[`border${side}Width`]) > 0) edges.add(colour(s[`border${side}Color`]));
        }
        // Each shadow of the list starts with its colour ("rgb(…) 0px 0px 0px 1px inset").
        if (style.boxShadow !== "none") for (const shadow of style.boxShadow.split(/,(?![^(]*\))/)) edges.add(colour(shadow.trim().replace(/\s+-?[\d.]+px.*$/, "")));
        edges.delete("none");
        const outline = style.outlineStyle === "none" || parseFloat(style.outlineWidth) === 0 ? "none" : colour(style.outlineColor);
        const look = `fill ${colour(style.backgroundColor)}, words ${colour(style.color)}, edge ${[...edges].sort().join(" + ") || "none"}, outline ${outline}`;
        const text = el.getAttribute("aria-label") ?? (el as HTMLElement).innerText?.trim().replace(/\s+/g, " ") ?? "";
        return { item: `${el.tagName.toLowerCase()} "${text.slice(0, 32)}"`, look };
      });
  });
}

// What the rail marks, read with nothing focused: the boxes that wear the selected look (its tint,
// or its ring of the selected edge), each current device entry with its mark (its fill, words,
// edges and the weight of its name), the same reading of the other device entries, and the boxes that run past the rail's content box, where the
// writing card begins and ends.
export async function railMarks(page: Page): Promise<{ selected: string[]; devices: { item: string; mark: string }[]; others: string[]; overhang: string[] }> {
  return page.evaluate(() => {
    (document.activeElement as HTMLElement | null)?.blur();
    const rail = document.getElementById("device-rail");
    if (!rail) throw new Error("no rail on the page");
    // The selected look's colours as this theme computes them.
    const probe = document.createElement("div");
    probe.style.background = "var(--color-selected)";
    probe.style.color = "var(--color-selected-edge)";
    rail.append(probe);
    const fill = getComputedStyle(probe).backgroundColor;
    const edge = getComputedStyle(probe).color;
    probe.remove();
    const colour = (value: string): string => (value === "transparent" || value === "rgba(0, 0, 0, 0)" ? "none" : value);
    const name = (el: Element) => `${el.tagName.toLowerCase()} "${((el as HTMLElement).innerText ?? "").trim().replace(/\s+/g, " ").slice(0, 32)}"`;
    const sides = ["Top", "Right", "Bottom", "Left"] as const;
    const edges = (style: CSSStyleDeclaration): string[] => {
      const s = style as unknown as Record<string, string>;
      const found = sides
        .filter((side) => s[`border${side}Style`] !== "none" && parseFloat(s[`border${side}Width`]) > 0)
        .map((side) => `${side.toLowerCase()} ${s[`border${side}Width`]} ${colour(s[`border${side}Color`])}`);
      if (style.boxShadow !== "none") found.push(...style.boxShadow.split(/,(?![^(]*\))/).map((shadow) => `shadow ${shadow.trim()}`));
      return found;
    };
    const boxes = [...rail.querySelectorAll("*")].filter((el) => el.getClientRects().length > 0 && getComputedStyle(el).visibility !== "hidden");
    const selected = boxes
      .filter((el) => {
        const style = getComputedStyle(el);
        const s = style as unknown as Record<string, string>;
        const ring = sides.every((side) => s[`border${side}Style`] !== "none" && parseFloat(s[`border${side}Width`]) > 0 && s[`border${side}Color`] === edge);
        return style.backgroundColor === fill || ring || style.boxShadow.includes(`${edge} 0px 0px 0px`);
      })
      .map(name);
    const mark = (el: Element) => {
      const style = getComputedStyle(el);
      const title = el.querySelector(".rail-entry-name");
      const weight = title ? getComputedStyle(title).fontWeight : style.fontWeight;
      return `fill ${colour(style.backgroundColor)}, words ${style.color}, edge ${edges(style).join(" + ") || "none"}, name weight ${weight}`;
    };
    const current = '.rail-entry[aria-current]:not([aria-current="false"])';
    const devices = [...rail.querySelectorAll(current)].map((el) => ({ item: name(el), mark: mark(el) }));
    const others = [...rail.querySelectorAll(`.rail-entry:not(${current})`)].map(mark);
    const r = rail.getBoundingClientRect();
    const style = getComputedStyle(rail);
    const left = r.left + parseFloat(style.borderLeftWidth) + parseFloat(style.paddingLeft);
    const right = r.right - parseFloat(style.borderRightWidth) - parseFloat(style.paddingRight);
    const overhang = boxes
      .filter((el) => {
        const b = el.getBoundingClientRect();
        return b.width > 0 && (b.left < left - 0.5 || b.right > right + 0.5);
      })
      .map((el) => {
        const b = el.getBoundingClientRect();
        return `${name(el)} from ${Math.round(b.left - left)} to ${Math.round(b.right - right)} px of the rail's content box`;
      });
    return { selected, devices, others, overhang };
  });
}

// How the elements matching `selector` are faded as the page paints them, each value once (to two
// places) in rising order: `rings`, the opacity of each control in them, multiplied along the
// control and everything above it, which is what fades its focus ring; `faces`, how much of each
// button's face shows through that and the veil its off look lays over it; `texts`, the opacity of
// each other element in them that shows text of its own (with its colour's own alpha). A region dimmed as a whole reads rings
// [1], faces [0.55] and texts [0.55] (or none): its controls' faces and what else it shows fade,
// while their focus rings keep their full colour.
export async function regionFades(page: Page, selector: string): Promise<{ rings: number[]; faces: number[]; texts: number[] }> {
  return page.evaluate((selector) => {
    const along = (el: Element | null) => {
      let o = 1;
      for (; el; el = el.parentElement) o *= Number(getComputedStyle(el).opacity);
      return o;
    };
    const veil = (el: Element) => {
      const after = getComputedStyle(el, "::after");
      return after.content !== "none" && after.content !== "normal" && after.position === "absolute" ? Number(after.opacity) : 0;
    };
    const focusable = "button, input, select, textarea, a[href], [tabindex]";
    // The alpha of a computed colour (rgb(), rgba() or color(srgb …)).
    const alpha = (colour: string) => {
      const slash = /\/\s*([\d.]+)\s*\)$/.exec(colour);
      const rgba = /^rgba\([^)]*,\s*([\d.]+)\)$/.exec(colour);
      return Number(slash?.[1] ?? rgba?.[1] ?? 1);
    };
    const rings = new Set<number>();
    const faces = new Set<number>();
    const texts = new Set<number>();
    const round = (o: number) => Math.round(o * 100) / 100;
    for (const region of document.querySelectorAll(selector))
      for (const el of region.querySelectorAll("*")) {
        if (el.getClientRects().length === 0 || el.closest(".note-tip")) continue;
        if (el.matches(focusable)) {
          rings.add(round(along(el)));
          if (el.matches("button")) faces.add(round(along(el) * (1 - veil(el))));
        } else if (!region.contains(el.closest(focusable)) && Array.from(el.childNodes).some((n) => n.nodeType === Node.TEXT_NODE && n.textContent!.trim() !== ""))
          texts.add(round(along(el) * alpha(getComputedStyle(el).color)));
      }
    const sorted = (s: Set<number>) => Array.from(s).sort((a, b) => a - b);
    return { rings: sorted(rings), faces: sorted(faces), texts: sorted(texts) };
  }, selector);
}
