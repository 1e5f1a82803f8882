// Actions that are off for a reason: the keyboard reaches them, they are marked disabled for
// assistive technology, their reason is their description, and no browser tooltip repeats it.
import type { Locator, Page } from "playwright-core";
import { expect } from "vitest";
import { tabPlace } from "./keyboard";

// The controls of the page that are off (disabled, or marked so) and whose reason is only a
// `title` on them or on what holds them: "<control> — <title>" for each.
export async function titleOnlyReasons(page: Page): Promise<string[]> {
  return page.evaluate(() => {
    const controls = document.querySelectorAll<HTMLElement>('button, input, select, textarea, [role="button"], [role="switch"], [role="menuitem"], [role="radio"], [role="checkbox"], [role="tab"]');
    const named = (el: HTMLElement) => el.getAttribute("aria-label") || el.textContent?.trim() || el.closest("label")?.textContent?.trim() || el.outerHTML.slice(0, 80);
    return Array.from(controls)
      .filter((el) => el.getClientRects().length > 0 && (el.matches(":disabled") || el.getAttribute("aria-disabled") === "true"))
      .flatMap((el) => {
        const titled = el.closest("[title]");
        return titled ? [`${named(el)} — ${titled.getAttribute("title")}`] : [];
      });
  });
}

// One Tab from the stop before the control lands on it; its description is the note, shown beside
// it while it has the focus and while the pointer rests on it, and neither it nor what holds it
// carries a `title`. With `hover: false` the note already stands in view beside the control (a
// footer, a hint), which is its description in place of a note of its own. Gives whether the
// control is marked off.
export async function expectNoteInReach(page: Page, control: Locator, note: string | RegExp, { hover = true }: { hover?: boolean } = {}): Promise<string | null> {
  // A page still filling in (an answer that adds a card with buttons before the control) may move
  // the stops between the focus and the Tab: the Tab then rightly lands elsewhere, and is tried
  // again. A page that held still answers for where the Tab went.
  for (let attempt = 0; ; attempt++) {
    const before = await tabPlace(control, true);
    await page.keyboard.press("Tab");
    if (await control.evaluate((el) => el === document.activeElement)) break;
    if (attempt === 2 || (await tabPlace(control)) === before) break;
  }
  const seen = () =>
    control.evaluate((el) => {
      const description = document.getElementById(el.getAttribute("aria-describedby") ?? "");
      return {
        focused: el === document.activeElement,
        off: el.getAttribute("aria-disabled"),
        title: el.closest("[title]")?.getAttribute("title") ?? null,
        description: description?.textContent?.trim() ?? "",
        shown: (description?.getClientRects().length ?? 0) > 0,
      };
    });
  const focused = await seen();
  expect(focused).toMatchObject({ focused: true, title: null, shown: true });
  if (typeof note === "string") expect(focused.description).toBe(note);
  else expect(focused.description).toMatch(note);
  if (hover) {
    // The pointer alone shows the note too.
    await control.evaluate((el) => (el as HTMLElement).blur());
    await page.mouse.move(0, 0);
    expect((await seen()).shown).toBe(false);
    await control.hover();
    expect(await seen()).toMatchObject({ description: focused.description, shown: true });
  }
  return focused.off;
}

// A control off for a reason: in the keyboard's reach with its reason as its note, and marked off.
export async function expectOffWithReason(page: Page, control: Locator, reason: string, options: { hover?: boolean } = {}): Promise<void> {
  expect(await expectNoteInReach(page, control, reason, options)).toBe("true");
}

// The controls of the page marked off (aria-disabled) that do not say why: no description, or a
// name that holds its reason (a note inside its label), each as "<control> — <what is wrong>".
export async function offWithoutReason(page: Page): Promise<string[]> {
  return page.evaluate(() => {
    const controls = document.querySelectorAll<HTMLElement>('button, input, select, textarea, [role="button"], [role="switch"], [role="menuitem"], [role="radio"], [role="checkbox"], [role="tab"]');
    const text = (ids: string | null) =>
      (ids ?? "")
        .split(/\s+/)
        .map((id) => document.getElementById(id)?.textContent?.trim() ?? "")
        .filter(Boolean)
        .join(" ");
    // The name as its labels give it: aria-labelledby, aria-label, a label around or for it, its words.
    const name = (el: HTMLElement) =>
      text(el.getAttribute("aria-labelledby")) || el.getAttribute("aria-label") || (el as HTMLInputElement).labels?.[0]?.textContent?.trim() || el.textContent?.trim() || "";
    return Array.from(controls)
      .filter((el) => el.getClientRects().length > 0 && el.getAttribute("aria-disabled") === "true" && !el.closest("[inert], [aria-hidden='true']"))
      .flatMap((el) => {
        const reason = text(el.getAttribute("aria-describedby"));
        const called = name(el).replace(/\s+/g, " ");
        if (!reason) return [`${called || el.outerHTML.slice(0, 80)} — no reason as its description`];
        if (called.includes(reason)) return [`${called} — its name holds its reason`];
        return [];
      });
  });
}

// The controls of the page that are natively disabled: Tab skips them and they give no reason, where
// the application's off controls stay reachable and say why. "<control> — natively disabled" each.
export async function nativelyOff(page: Page): Promise<string[]> {
  return page.evaluate(() => {
    const controls = document.querySelectorAll<HTMLElement>("button, input, select, textarea");
    const named = (el: HTMLElement) => el.getAttribute("aria-label") || (el as HTMLInputElement).labels?.[0]?.textContent?.trim() || el.textContent?.trim() || el.outerHTML.slice(0, 80);
    return Array.from(controls)
      .filter((el) => el.matches(":disabled") && el.getClientRects().length > 0 && !el.closest("[inert], [aria-hidden='true']"))
      .map((el) => `${named(el).replace(/\s+/g, " ")} — natively disabled`);
  });
}
