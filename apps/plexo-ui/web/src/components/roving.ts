// Roving focus for a composite control (a tab list, a radio group, a menu): one Tab stop for the
// whole group, on its selected item (or its first); the arrow keys, Home and End move the focus
// among the items, and in a tab list or radio group they also choose the item they land on, as
// the keyboard conventions of those controls have it.
import { useLayoutEffect, type KeyboardEvent as ReactKeyboardEvent, type RefObject } from "react";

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
