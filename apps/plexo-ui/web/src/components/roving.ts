// Roving focus for a composite control (a tab list, a radio group, a menu, a list box, a toolbar,
// a list of lines): one Tab stop for the whole group, on its selected item (or, where nothing is
// selected, the item that last had the focus, else its first); the arrow keys, Home and End move
// the focus among the items, and in a tab list, radio group or list box they also choose the item
// they land on, as the keyboard conventions of those controls have it. A grid (a table, a list whose
// lines hold several controls) moves by its rows: left and right along the line, up and down to the
// control at the same place in the line above or below, Home and End to the line's ends, with
// Control to the first and last control of the whole grid.
import { useEffect, useLayoutEffect, useRef, type FocusEvent as ReactFocusEvent, type KeyboardEvent as ReactKeyboardEvent, type RefObject } from "react";

export type RovingKind = "tab" | "radio" | "menuitem" | "option" | "toolbar" | "line" | "grid";

interface KindRule {
  // The group's items.
  items: string;
  // The attribute that marks the chosen item, where the items are a choice.
  selected: string | null;
  // The arrow keys that move: those of one axis, or of both for a row that may wrap.
  axis: "horizontal" | "vertical" | "both" | "rows";
}

const rules: Record<RovingKind, KindRule> = {
  tab: { items: '[role="tab"]', selected: "aria-selected", axis: "both" },
  radio: { items: '[role="radio"]', selected: "aria-checked", axis: "both" },
  menuitem: { items: '[role="menuitem"]', selected: null, axis: "vertical" },
  option: { items: '[role="option"]', selected: "aria-selected", axis: "vertical" },
  // A toolbar's controls, and the lines of a list that are each a button.
  toolbar: { items: "button", selected: null, axis: "horizontal" },
  line: { items: "button", selected: null, axis: "vertical" },
  grid: { items: 'button, a[href], input[type="checkbox"]', selected: null, axis: "rows" },
};

// The line of a grid an item stands in: its table row or list item.
const lineOf = (item: HTMLElement) => item.closest("tr, li") ?? item.parentElement;

// Where a key moves the focus in a grid, or -1 where it moves nowhere.
function gridMove(items: readonly HTMLElement[], at: number, key: string, control: boolean): number {
  const lines: HTMLElement[][] = [];
  const index = new Map<Element | null, number>();
  for (const item of items) {
    const line = lineOf(item);
    if (!index.has(line)) index.set(line, lines.push([]) - 1);
    lines[index.get(line)!].push(item);
  }
  const r = index.get(lineOf(items[at]))!;
  const c = lines[r].indexOf(items[at]);
  const place = (row: number, column: number) => items.indexOf(lines[row][Math.min(column, lines[row].length - 1)]);
  switch (key) {
    case "ArrowRight":
      return c + 1 < lines[r].length ? place(r, c + 1) : -1;
    case "ArrowLeft":
      return c > 0 ? place(r, c - 1) : -1;
    case "ArrowDown":
      return r + 1 < lines.length ? place(r + 1, c) : -1;
    case "ArrowUp":
      return r > 0 ? place(r - 1, c) : -1;
    case "Home":
      return control ? 0 : place(r, 0);
    case "End":
      return control ? items.length - 1 : place(r, lines[r].length - 1);
    default:
      return -1;
  }
}

const composites = "[role=tablist],[role=radiogroup],[role=menu],[role=listbox],[role=toolbar]";

// The group's items that belong to no composite control inside it.
function ownItems(group: HTMLElement, kind: RovingKind): HTMLElement[] {
  return Array.from(group.querySelectorAll<HTMLElement>(rules[kind].items)).filter((el) => {
    const owner = el.closest(composites);
    return !owner || owner === group || owner.contains(group);
  });
}

// The items the focus can move to: the group's own, enabled ones (an item marked aria-disabled
// stays in reach, so that what it says about itself can be read).
export function rovingItems(group: HTMLElement, kind: RovingKind): HTMLElement[] {
  return ownItems(group, kind).filter((el) => !(el as HTMLButtonElement).disabled);
}

const makeTabStop = (items: readonly HTMLElement[], stop: HTMLElement | undefined) => {
  for (const item of items) item.tabIndex = item === stop ? 0 : -1;
};

// Gives the group its one Tab stop after every render; returns the key handler for the group.
export function useRovingFocus(group: RefObject<HTMLElement | null>, kind: RovingKind): (event: ReactKeyboardEvent) => void {
  const rule = rules[kind];
  useLayoutEffect(() => {
    const el = group.current;
    if (!el) return;
    const items = rovingItems(el, kind);
    const current = rule.selected ? items.find((i) => i.getAttribute(rule.selected!) === "true") : items.find((i) => i.getAttribute("tabindex") === "0");
    makeTabStop(ownItems(el, kind), current ?? items[0]);
  });
  // Where nothing is chosen, the item the pointer or a script gave the focus becomes the stop.
  useEffect(() => {
    const el = group.current;
    if (!el || rule.selected) return;
    const onFocus = (event: FocusEvent) => {
      const items = ownItems(el, kind);
      if (items.includes(event.target as HTMLElement)) makeTabStop(items, event.target as HTMLElement);
    };
    el.addEventListener("focusin", onFocus);
    return () => el.removeEventListener("focusin", onFocus);
  });
  return (event) => {
    const el = group.current;
    if (!el) return;
    const items = rovingItems(el, kind);
    const at = items.indexOf(document.activeElement as HTMLElement);
    if (at === -1) return;
    if (rule.axis === "rows") {
      if (!["ArrowLeft", "ArrowRight", "ArrowUp", "ArrowDown", "Home", "End"].includes(event.key)) return;
      event.preventDefault();
      const to = gridMove(items, at, event.key, event.ctrlKey || event.metaKey);
      if (to === -1) return;
      makeTabStop(ownItems(el, kind), items[to]);
      items[to].focus();
      return;
    }
    const forward = { horizontal: ["ArrowRight"], vertical: ["ArrowDown"], both: ["ArrowRight", "ArrowDown"] }[rule.axis];
    const back = { horizontal: ["ArrowLeft"], vertical: ["ArrowUp"], both: ["ArrowLeft", "ArrowUp"] }[rule.axis];
    let next: number;
    if (forward.includes(event.key)) next = (at + 1) % items.length;
    else if (back.includes(event.key)) next = (at - 1 + items.length) % items.length;
    else if (event.key === "Home") next = 0;
    else if (event.key === "End") next = items.length - 1;
    else return;
    event.preventDefault();
    const target = items[next];
    makeTabStop(ownItems(el, kind), target);
    target.focus();
    if (rule.selected) target.click();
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
