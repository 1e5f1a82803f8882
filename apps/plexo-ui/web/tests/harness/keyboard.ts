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

// Tab from the control before the group: the focus goes to the group's Tab stop, Shift+Tab leaves
// the group backwards, and Tab comes in again. `before` is where Shift+Tab went, `landed` where
// Tab came in.
export async function tabIntoGroup(page: Page, group: Locator): Promise<{ before: Focus; landed: Focus }> {
  await stopsOf(group, true);
  await page.keyboard.press("Shift+Tab");
  const before = await focusIn(group);
  await page.keyboard.press("Tab");
  return { before, landed: await focusIn(group) };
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
