// The two themes and the two window sizes the main window is used at, and screenshots of a page in
// each of them, kept with the results.
import type { Browser, Page } from "playwright-core";
import { expect } from "vitest";
import { keepScreenshot } from "./browser";
import { rawCall } from "./rpc";
import type { PlexoService } from "./service";
import type { FrontEndServer } from "./static_server";
import { eventually } from "./wait";

export const themes = ["light", "dark"] as const;
export type Theme = (typeof themes)[number];
export const windowSizes = [
  { width: 1600, height: 1000 },
  { width: 900, height: 600 },
] as const;

// Sets the theme through the service's preferences and waits until the page shows it: the theme
// named on the page, and the colour transitions it started (a button's fill, edge and words) run
// to their end. Until then a button still wears the other theme's colours beside a link already in
// this one's; on a busy machine the page may draw no frame for a while, and the transitions stand
// still at their start.
export async function setTheme(app: { browser: Browser; server: FrontEndServer }, service: PlexoService, page: Page, theme: Theme): Promise<void> {
  const answer = await rawCall(app.browser, app.server, service, "preferences.set", { theme });
  expect((answer.result as { value?: { theme?: unknown } } | undefined)?.value?.theme).toBe(theme);
  await eventually(`the page in the ${theme} theme`, () => page.evaluate((t) => document.documentElement.getAttribute("data-theme") === t, theme));
  await page.evaluate(() => Promise.allSettled(document.getAnimations().flatMap((a) => (a instanceof CSSTransition ? [a.finished] : []))));
}

// "<name>-<theme>" at the large size and "<name>-<theme>-<w>x<h>" at the small one; the page's
// viewport and theme are left as the last screenshot had them.
export async function keepThemedScreenshots(app: { browser: Browser; server: FrontEndServer }, service: PlexoService, page: Page, name: string): Promise<void> {
  for (const theme of themes) {
    await setTheme(app, service, page, theme);
    for (const size of windowSizes) {
      await page.setViewportSize(size);
      // Colours mid-transition are neither theme's.
      await page.waitForTimeout(300);
      await keepScreenshot(page, `${name}-${theme}${size === windowSizes[0] ? "" : `-${size.width}x${size.height}`}`);
    }
  }
}
