// Layout faults read from the rendered page: controls or lines of text that overlap one another,
// and controls that stand edge to edge with no space between them. Boxes are the rectangles the
// browser lays out (a text node's line boxes, a control's border box), cut to what the scrolling
// and clipping containers above them let show, so a row scrolled out of its list does not count.
import type { Page } from "playwright-core";

// What the controls of a page are: the elements a user clicks, types in or follows.
const CONTROLS =
  'button, a[href], input:not([type="hidden"]), select, textarea, [role="button"], [role="link"], [role="tab"], [role="checkbox"], [role="radio"], [role="switch"], [role="menuitem"], [role="slider"]';

interface Probe {
  // The elements compared: a selector, or the controls (outermost ones) of `within`.
  select: string | null;
  within: string | null;
  // Whether the lines of text outside the controls take part as well.
  text: boolean;
  // With `text`, whether lines of text are compared with controls only (a label's words with the
  // control beside or below it), not with one another nor controls with controls.
  wordsWithControls?: boolean;
  // "overlap": at least a pixel each way; "touch": no space between them either way; "beside":
  // no space between two boxes that share a line (side by side, not one above the other).
  fault: "overlap" | "touch" | "beside";
}

// The pairs of boxes with the fault, as "first | second" with the boxes' names.
function probe(page: Page, p: Probe): Promise<string[]> {
  return page.evaluate(
    ({ select, within, text, wordsWithControls, fault, controls }) => {
      const root = within ? document.querySelector(within) : document.body;
      if (!root) throw new Error(`no element matches ${within}`);
      type Rect = { left: number; top: number; right: number; bottom: number };
      type Box = { name: string; el: Element; r: Rect; words: boolean };

      const clip = (el: Element, r: Rect): Rect | null => {
        let out = { left: r.left, top: r.top, right: r.right, bottom: r.bottom };
        for (let p = el.parentElement; p; p = p.parentElement) {
          const style = getComputedStyle(p);
          if (style.overflowX === "visible" && style.overflowY === "visible") continue;
          const c = p.getBoundingClientRect();
          out = { left: Math.max(out.left, c.left), top: Math.max(out.top, c.top), right: Math.min(out.right, c.right), bottom: Math.min(out.bottom, c.bottom) };
        }
        return out.right - out.left >= 1 && out.bottom - out.top >= 1 ? out : null;
      };
      const shown = (el: Element): boolean => {
        if (el.closest("[inert], [aria-hidden='true']")) return false;
        const style = getComputedStyle(el);
        return style.visibility !== "hidden" && Number(style.opacity) > 0 && el.getClientRects().length > 0;
      };
      const label = (el: Element): string => {
        const name = el.getAttribute("aria-label") ?? (el as HTMLElement).innerText?.trim().replace(/\s+/g, " ") ?? "";
        return `${el.tagName.toLowerCase()} "${name.slice(0, 48)}"`;
      };

      const boxes: Box[] = [];
      const picked = select ? [...root.querySelectorAll(select)] : [...root.querySelectorAll(controls)].filter((el) => !el.parentElement?.closest(controls));
      for (const el of picked) {
        const r = shown(el) && clip(el, el.getBoundingClientRect());
        if (r) boxes.push({ name: label(el), el, r, words: false });
      }
      if (text) {
        const walker = document.createTreeWalker(root, NodeFilter.SHOW_TEXT);
        for (let node = walker.nextNode(); node; node = walker.nextNode()) {
          const parent = node.parentElement;
          if (!parent || !node.textContent?.trim() || parent.closest(controls) || !shown(parent)) continue;
          const range = document.createRange();
          range.selectNodeContents(node);
          for (const line of range.getClientRects()) {
            const r = clip(parent, line);
            if (r) boxes.push({ name: `text "${node.textContent.trim().slice(0, 48)}"`, el: parent, r, words: true });
          }
        }
      }

      const found: string[] = [];
      for (let i = 0; i < boxes.length; i++)
        for (let j = i + 1; j < boxes.length; j++) {
          const [a, b] = [boxes[i], boxes[j]];
          if (wordsWithControls) {
            // The words of a label that holds its control count against it all the same.
            if (a.words === b.words) continue;
          } else if (a.el.contains(b.el) || b.el.contains(a.el)) continue; // Lines of one element wrap below one another, and an element holds its own parts.
          const w = Math.min(a.r.right, b.r.right) - Math.max(a.r.left, b.r.left);
          const h = Math.min(a.r.bottom, b.r.bottom) - Math.max(a.r.top, b.r.top);
          const bad = fault === "overlap" ? w >= 1 && h >= 1 : fault === "touch" ? w >= 0 && h >= 0 : h >= 1 && w >= 0;
          if (bad) found.push(`${a.name} | ${b.name}`);
        }
      return [...new Set(found)];
    },
    { ...p, controls: CONTROLS },
  );
}

// Controls (and with `text`, the lines of text beside them) in the scope that overlap.
export function overlaps(page: Page, scope: { within?: string; text?: boolean } = {}): Promise<string[]> {
  return probe(page, { select: null, within: scope.within ?? null, text: scope.text ?? false, fault: "overlap" });
}

// Lines of text in the scope with no space between them and a control, either way: a label's
// words standing against its control, or the control of the row above.
export function wordsTouchingControls(page: Page, within: string): Promise<string[]> {
  return probe(page, { select: null, within, text: true, wordsWithControls: true, fault: "touch" });
}

// Elements matching the selector with no space between them, either way.
export function touching(page: Page, selector: string): Promise<string[]> {
  return probe(page, { select: selector, within: null, text: false, fault: "touch" });
}

// Controls of the scope standing side by side on one line with no space between them.
export function besideWithoutSpace(page: Page, within?: string): Promise<string[]> {
  return probe(page, { select: null, within: within ?? null, text: false, fault: "beside" });
}

// The elements matching the selector whose children do not stand one below the other (each
// starting at or below the bottom of the one before), named by their text.
export function notStacked(page: Page, selector: string): Promise<string[]> {
  return page.$$eval(selector, (cards) =>
    cards
      .filter((card) => {
        const parts = [...card.children].map((part) => part.getBoundingClientRect());
        return parts.some((part, i) => i > 0 && part.top < parts[i - 1].bottom);
      })
      .map((card) => (card as HTMLElement).innerText.trim().replace(/\s+/g, " ")),
  );
}

// The elements matching the selector whose contents come closer than `min` pixels to their
// border on any side: a card whose text runs into its edge. Each is named with the side and the
// space that is left.
export function cramped(page: Page, selector: string, min: number): Promise<string[]> {
  return page.$$eval(
    selector,
    (cards, min) =>
      cards.flatMap((card) => {
        const c = card.getBoundingClientRect();
        const style = getComputedStyle(card);
        const edge = {
          left: c.left + parseFloat(style.borderLeftWidth),
          top: c.top + parseFloat(style.borderTopWidth),
          right: c.right - parseFloat(style.borderRightWidth),
          bottom: c.bottom - parseFloat(style.borderBottomWidth),
        };
        const parts = [...card.children].map((part) => part.getBoundingClientRect()).filter((r) => r.width > 0 && r.height > 0);
        if (parts.length === 0) return [];
        const space = {
          left: Math.min(...parts.map((r) => r.left - edge.left)),
          top: Math.min(...parts.map((r) => r.top - edge.top)),
          right: Math.min(...parts.map((r) => edge.right - r.right)),
          bottom: Math.min(...parts.map((r) => edge.bottom - r.bottom)),
        };
        const name = (card as HTMLElement).innerText.trim().split("\n")[0].slice(0, 40);
        return Object.entries(space)
          .filter(([, px]) => px < min)
          .map(([side, px]) => `"${name}" ${side} ${Math.round(px)} px`);
      }),
    min,
  );
}

// The text of the elements matching the selector that runs past their own box (or, with
// `within`, past the box of their closest ancestor matching it, less `inset` times its height on
// either side, a keycap's rim): a legend wider than the face of its keycap.
export function overflowingText(page: Page, selector: string, within?: string, inset = 0): Promise<string[]> {
  return page.$$eval(
    selector,
    (els, [within, inset]) =>
      els.flatMap((el) => {
        const outer = (within ? el.closest(within) : el)?.getBoundingClientRect();
        if (!outer || outer.width === 0) return [];
        const box = { left: outer.left + inset * outer.height, right: outer.right - inset * outer.height, width: outer.width - 2 * inset * outer.height };
        const range = document.createRange();
        range.selectNodeContents(el);
        const text = el.getBoundingClientRect();
        const lines = [...range.getClientRects(), ...(el instanceof SVGGraphicsElement ? [text] : [])];
        const past = lines.some((r) => r.width > 0 && (r.left < box.left - 0.5 || r.right > box.right + 0.5));
        return past ? [`"${(el.textContent ?? "").trim()}" ${Math.round(Math.max(...lines.map((r) => r.width)))} px in ${Math.round(box.width)} px`] : [];
      }),
    [within ?? null, inset] as const,
  );
}

// The elements matching the selector drawn smaller than `min` pixels tall on the screen (text in
// an SVG drawing, which scales with the drawing), named by their text and height.
export function tooSmall(page: Page, selector: string, min: number): Promise<string[]> {
  return page.$$eval(
    selector,
    (els, min) =>
      els.flatMap((el) => {
        const r = el.getBoundingClientRect();
        return r.height > 0 && r.height < min ? [`"${(el.textContent ?? "").trim()}" ${r.height.toFixed(1)} px`] : [];
      }),
    min,
  );
}

// How far the page scrolls past the window's width, in pixels (0 when it does not).
export function widerThanWindow(page: Page): Promise<number> {
  return page.evaluate(() => Math.max(0, document.documentElement.scrollWidth - window.innerWidth, ...[...document.querySelectorAll('[role="main"]')].map((m) => m.scrollWidth - m.clientWidth)));
}

// The left edges the elements matching the selector start at, rounded to whole pixels, each once.
export function leftEdges(page: Page, selector: string): Promise<number[]> {
  return page.$$eval(selector, (els) => [...new Set(els.map((el) => Math.round(el.getBoundingClientRect().left)))].sort((a, b) => a - b));
}

// The elements matching the selector whose outline stands out from what is behind it by less than
// `min` to 1 (the contrast ratio of the web's accessibility rules), read from the pixels drawn: a
// band across the element's left edge at half its height, holding its rim and the surface around
// it, whatever draws the rim (a picture, a border, a mask).
export async function faintOutlines(page: Page, selector: string, min: number): Promise<string[]> {
  const found: string[] = [];
  const all = page.locator(selector);
  const count = await all.count();
  for (let i = 0; i < count; i++) {
    const shot = (await all.nth(i).screenshot({ animations: "disabled" })).toString("base64");
    const ratio = await page.evaluate(async (shot) => {
      const image = new Image();
      image.src = `data:image/png;base64,${shot}`;
      await image.decode();
      const canvas = document.createElement("canvas");
      canvas.width = image.width;
      canvas.height = image.height;
      const drawn = canvas.getContext("2d")!;
      drawn.drawImage(image, 0, 0);
      const band = drawn.getImageData(0, Math.floor(image.height / 2), Math.max(2, Math.round(image.width * 0.08)), 1).data;
      const channel = (v: number) => (v / 255 <= 0.03928 ? v / 255 / 12.92 : ((v / 255 + 0.055) / 1.055) ** 2.4);
      const lights: number[] = [];
      for (let k = 0; k < band.length; k += 4) lights.push(0.2126 * channel(band[k]) + 0.7152 * channel(band[k + 1]) + 0.0722 * channel(band[k + 2]));
      return (Math.max(...lights) + 0.05) / (Math.min(...lights) + 0.05);
    }, shot);
    if (ratio < min) found.push(`${selector} #${i + 1}: its outline ${ratio.toFixed(2)}:1 against what is behind it`);
  }
  return found;
}

// The lines of text of the elements matching the selector that begin or end with a separator
// ("·", "|", "—"), the word it stood between missing.
export function straySeparators(page: Page, selector: string): Promise<string[]> {
  return page.$$eval(selector, (els) =>
    els.flatMap((el) =>
      (el as HTMLElement).innerText
        .split("\n")
        .map((line) => line.trim())
        .filter((line) => /^[·|—]|[·|—]$/.test(line))
        .map((line) => `"${line}"`),
    ),
  );
}
