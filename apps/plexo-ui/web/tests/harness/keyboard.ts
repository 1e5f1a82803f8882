// The keyboard's road through a group of items (a list, a choice, a bar): its Tab stops, Tab into
// it from the control before it and out to the one after, and the keys that move inside it.
import type { Locator, Page } from "playwright-core";

// Where the focus is: the words of the focused element, and whether it is inside the group.
export interface Focus {
  name: string;
  inside: boolean;
}

export const focusIn = (group: Locator): Promise<Focus> => group.evaluate((el) => ({ name: document.activeElement?.textContent?.trim() ?? "", inside: el.contains(document.activeElement) }));

const ITEMS = "button, [role=option], [role=radio], [role=tab], a[href], input";

// The items inside the group that the Tab key would land on; the first of them in the page's
// order takes the focus where asked.
const stopsOf = (group: Locator, focusFirst: boolean) =>
  group.evaluate(
    (el, [items, focusFirst]) => {
      const stops = Array.from(el.querySelectorAll<HTMLElement>(items)).filter((e) => e.tabIndex >= 0 && !(e as HTMLButtonElement).disabled && e.getClientRects().length > 0);
      if (focusFirst) stops[0]?.focus();
      return stops.length;
    },
    [ITEMS, focusFirst] as const,
  );

export const tabStops = (group: Locator): Promise<number> => stopsOf(group, false);

// Where `target` (a control, or a group by its first stop) stands among the page's Tab stops, as
// "<its place>/<how many>": a page still filling in may move it between two keys, and a step that
// then went elsewhere is taken again. With `focusBefore`, the stop before it takes the focus
// (none before it: nothing keeps it).
export const tabPlace = (target: Locator, focusBefore = false): Promise<string> =>
  target.evaluate((el, focusBefore) => {
    const stops = Array.from(document.querySelectorAll<HTMLElement>("a[href], button, input, select, textarea, [tabindex]")).filter(
      (e) => e.tabIndex >= 0 && !e.matches(":disabled") && e.getClientRects().length > 0,
    );
    const at = stops.findIndex((e) => el.contains(e));
    if (focusBefore && at > 0) stops[at - 1].focus();
    else if (focusBefore) (document.activeElement as HTMLElement | null)?.blur();
    return `${at}/${stops.length}`;
  }, focusBefore);

// Tab from the control before the group: the focus goes to the group's Tab stop, Shift+Tab leaves
// the group backwards, and Tab comes in again. `before` is where Shift+Tab went, `landed` where
// Tab came in. Taken again (up to three times) when the page's stops moved meanwhile; a page that
// held still answers for where the keys went.
export async function tabIntoGroup(page: Page, group: Locator): Promise<{ before: Focus; landed: Focus }> {
  for (let attempt = 0; ; attempt++) {
    const was = await tabPlace(group);
    await stopsOf(group, true);
    await page.keyboard.press("Shift+Tab");
    const before = await focusIn(group);
    await page.keyboard.press("Tab");
    const landed = await focusIn(group);
    if ((landed.inside && !before.inside) || attempt === 2 || (await tabPlace(group)) === was) return { before, landed };
  }
}

// Tab out of the group to the control after it, and Shift+Tab back: `after` is where Tab went,
// `back` the item the group gives the focus to on the way back.
export async function tabOutAndBack(page: Page, group: Locator): Promise<{ after: Focus; back: Focus }> {
  await page.keyboard.press("Tab");
  const after = await focusIn(group);
  await page.keyboard.press("Shift+Tab");
  return { after, back: await focusIn(group) };
}

// Presses the keys one after another from the focused item; after each, `settle` (where the
// group chooses what the key lands on, and the page answers in its own time) and then where the
// focus is.
export async function walkGroup(page: Page, group: Locator, keys: readonly string[], settle?: (key: string, step: number) => Promise<void>): Promise<Focus[]> {
  const steps: Focus[] = [];
  for (const [step, key] of keys.entries()) {
    await page.keyboard.press(key);
    await settle?.(key, step);
    steps.push(await focusIn(group));
  }
  return steps;
}

// The lists of the page that take more than one Tab stop: every composite control (a toolbar, a
// radio group, a tab list, a list box, a menu) and every row or column of eight or more like
// buttons side by side (a strip of chips, a list of choices), each named with its Tab stops. A
// list is one Tab stop with the arrow keys inside.
export async function listsOfManyStops(page: Page): Promise<string[]> {
  return page.evaluate(() => {
    const stop = (e: Element) => (e as HTMLElement).tabIndex >= 0 && !(e as HTMLButtonElement).disabled && e.getClientRects().length > 0 && !e.closest("[inert], [aria-hidden='true']");
    const named = (el: Element) =>
      `${el.tagName.toLowerCase()}${el.getAttribute("role") ? `[role=${el.getAttribute("role")}]` : ""} "${(el.getAttribute("aria-label") ?? (el as HTMLElement).innerText ?? "").trim().replace(/\s+/g, " ").slice(0, 40)}"`;
    const faults: string[] = [];
    const composites = document.querySelectorAll("[role=toolbar], [role=radiogroup], [role=tablist], [role=listbox], [role=menu]");
    for (const group of composites) {
      const items = Array.from(group.querySelectorAll("button, [role=radio], [role=tab], [role=option], [role=menuitem], input[type=radio]")).filter(
        (e) => e.closest("[role=toolbar], [role=radiogroup], [role=tablist], [role=listbox], [role=menu]") === group,
      );
      // Native radios of one name are one Tab stop by themselves.
      const stops = items
        .filter(stop)
        .filter((e, i, all) => !(e instanceof HTMLInputElement && e.type === "radio" && all.slice(0, i).some((o) => o instanceof HTMLInputElement && o.name === e.name && e.name !== "")));
      if (stops.length > 1) faults.push(`${named(group)}: ${stops.length} Tab stops`);
    }
    // Rows of like buttons outside any composite: the buttons that are children (or children of
    // the list items) of one element.
    for (const box of document.querySelectorAll("div, ul, ol, span, nav, section")) {
      if (box.closest("[role=toolbar], [role=radiogroup], [role=tablist], [role=listbox], [role=menu], [role=grid]")) continue;
      const buttons = Array.from(box.children)
        .flatMap((c) => (c.tagName === "LI" && c.children.length === 1 ? [c.children[0]] : [c]))
        .filter((c) => c.tagName === "BUTTON" && stop(c));
      if (buttons.length >= 8 && buttons.length === box.children.length) faults.push(`${named(box)}: ${buttons.length} Tab stops`);
    }
    return faults;
  });
}
