// Roving focus for a composite control (a tab list, a radio group, a menu): one Tab stop for the
// whole group, on its selected item (or its first); the arrow keys, Home and End move the focus
// among the items, and in a tab list or radio group they also choose the item they land on, as
// the keyboard conventions of those controls have it.
import { useLayoutEffect, useRef, type FocusEvent as ReactFocusEvent, type KeyboardEvent as ReactKeyboardEvent, type RefObject } from "react";

export type RovingKind = "tab" | "radio" | "menuitem";

const selectedAttribute: Record<RovingKind, string | null> = { tab: "aria-selected", radio: "aria-checked", menuitem: null };

function ownItems(group: HTMLElement, kind: RovingKind): HTMLElement[] {
  return Array.from(group.querySelectorAll<HTMLElement>(`[role="${kind}"]`)).filter((el) => el.closest("[role=tablist],[role=radiogroup],[role=menu]") === group);
}

// The items the focus can move to: the group's own, enabled ones.
export function rovingItems(group: HTMLElement, kind: RovingKind): HTMLElement[] {
  return ownItems(group, kind).filter((el) => !(el as HTMLButtonElement).disabled);
}

// Gives the group its one Tab stop after every render; returns the key handler for the group.
export function useRovingFocus(group: RefObject<HTMLElement | null>, kind: RovingKind): (event: ReactKeyboardEvent) => void {
  useLayoutEffect(() => {
    const el = group.current;
    if (!el) return;
    const items = rovingItems(el, kind);
    const attribute = selectedAttribute[kind];
    const current = attribute ? items.find((i) => i.getAttribute(attribute) === "true") : undefined;
    const stop = current ?? items[0];
    for (const item of ownItems(el, kind)) item.tabIndex = item === stop ? 0 : -1;
  });
  return (event) => {
    const el = group.current;
    if (!el) return;
    const items = rovingItems(el, kind);
    const at = items.indexOf(document.activeElement as HTMLElement);
    if (at === -1) return;
    const vertical = kind === "menuitem";
    const forward = vertical ? ["ArrowDown"] : ["ArrowRight", "ArrowDown"];
    const back = vertical ? ["ArrowUp"] : ["ArrowLeft", "ArrowUp"];
    let next: number;
    if (forward.includes(event.key)) next = (at + 1) % items.length;
    else if (back.includes(event.key)) next = (at - 1 + items.length) % items.length;
    else if (event.key === "Home") next = 0;
    else if (event.key === "End") next = items.length - 1;
    else return;
    event.preventDefault();
    const target = items[next];
    target.focus();
    if (kind !== "menuitem") target.click();
  };
}

// The same for a group that needs nothing else of its element: the ref and key handler to spread
// on it (`<div role="radiogroup" {...useRovingGroup("radio")}>`).
export function useRovingGroup<E extends HTMLElement = HTMLDivElement>(kind: RovingKind): { ref: RefObject<E | null>; onKeyDown: (event: ReactKeyboardEvent) => void } {
  const ref = useRef<E>(null);
  const onKeyDown = useRovingFocus(ref, kind);
  return { ref, onKeyDown };
}

// A drawing of keys as one composite control: its keys are the elements that carry
// `data-key-row` (the row they are drawn in, top row first; SVG shapes as well as HTML
// buttons). They share one Tab stop, on the key that last had the focus (first the selected one,
// `aria-pressed`, else the first). The arrow keys move by the drawing's geometry: left and right to
// the neighbour in the row, up and down to the key nearest in x in the next row; Home and End go
// to the row's ends, with Control to the first and last key; Enter and Space press the key.
type KeyItem = HTMLElement | SVGElement;

export function keyItems(group: Element): KeyItem[] {
  return Array.from(group.querySelectorAll<KeyItem>("[data-key-row]")).filter((el) => !(el as HTMLButtonElement).disabled);
}

const centreX = (el: Element) => {
  const box = el.getBoundingClientRect();
  return box.left + box.width / 2;
};

// The key an arrow, Home or End key leads to from `from`, or null where it leads nowhere (the
// end of a row, the top or bottom row).
export function nextKey(items: readonly KeyItem[], from: KeyItem, key: string, control = false): KeyItem | null {
  const byRow = new Map<number, KeyItem[]>();
  for (const item of items) {
    const row = Number(item.dataset.keyRow);
    byRow.set(row, [...(byRow.get(row) ?? []), item]);
  }
  const rows = [...byRow.keys()].sort((a, b) => a - b).map((r) => byRow.get(r)!.sort((a, b) => centreX(a) - centreX(b)));
  const r = rows.findIndex((row) => row.includes(from));
  if (r === -1) return null;
  const row = rows[r];
  const at = row.indexOf(from);
  switch (key) {
    case "ArrowLeft":
      return row[at - 1] ?? null;
    case "ArrowRight":
      return row[at + 1] ?? null;
    case "Home":
      return control ? rows[0][0] : row[0];
    case "End":
      return control ? rows[rows.length - 1].at(-1)! : row[row.length - 1];
    case "ArrowUp":
    case "ArrowDown": {
      const next = rows[key === "ArrowUp" ? r - 1 : r + 1];
      if (!next) return null;
      const x = centreX(from);
      return next.reduce((best, item) => (Math.abs(centreX(item) - x) < Math.abs(centreX(best) - x) ? item : best));
    }
    default:
      return null;
  }
}

const makeStop = (items: readonly KeyItem[], stop: KeyItem) => {
  for (const item of items) item.setAttribute("tabindex", item === stop ? "0" : "-1");
};

// Gives the drawing its one Tab stop after every render; returns the handlers for the element
// around the keys.
export function useRovingKeys(group: RefObject<Element | null>): { onKeyDown: (event: ReactKeyboardEvent) => void; onFocus: (event: ReactFocusEvent) => void } {
  useLayoutEffect(() => {
    const el = group.current;
    if (!el) return;
    const items = keyItems(el);
    const stop = items.find((i) => i.getAttribute("tabindex") === "0") ?? items.find((i) => i.getAttribute("aria-pressed") === "true") ?? items[0];
    if (stop) makeStop(items, stop);
  });
  return {
    onFocus: (event) => {
      const el = group.current;
      const target = event.target as KeyItem;
      if (!el || !target.hasAttribute("data-key-row")) return;
      makeStop(keyItems(el), target);
    },
    onKeyDown: (event) => {
      const el = group.current;
      const target = event.target as KeyItem;
      if (!el || !target.hasAttribute("data-key-row")) return;
      if (event.key === "Enter" || event.key === " ") {
        event.preventDefault();
        // An SVG shape has no click(): the press goes to it as the click a pointer would give.
        target.dispatchEvent(new MouseEvent("click", { bubbles: true, cancelable: true }));
        return;
      }
      const items = keyItems(el);
      const next = nextKey(items, target, event.key, event.ctrlKey || event.metaKey);
      if (!["ArrowLeft", "ArrowRight", "ArrowUp", "ArrowDown", "Home", "End"].includes(event.key)) return;
      event.preventDefault();
      if (!next) return;
      makeStop(items, next);
      next.focus();
    },
  };
}
