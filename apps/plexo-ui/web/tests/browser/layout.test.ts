// The rows of the app that put words and controls side by side, laid out in chromium against the
// real service at both window sizes and in both themes: nothing in them overlaps, and controls in
// a row keep a space between them. The key editor's footer (its sentence beside Reset, Cancel and
// Save) and its suggestion chips; the connection card's head (the name field, the state and ×) and
// foot; an empty slot's card, its × in the corner and its pairing action beside its hint; the
// preferences' theme cards and setup's keycap cards, their drawing, name and caption one below the
// other, and setup's actions clear of the cards and of Back. Each of them is kept as a screenshot.
import type { Page } from "playwright-core";
import { beforeAll, describe, expect, it } from "vitest";
import { appSuite, eventually, keepScreenshot, rawCall } from "../harness";
import { notStacked, overlaps, touching } from "../harness/layout";

const app = appSuite();

const themes = ["light", "dark"] as const;
const sizes = [
  { width: 1600, height: 1000 },
  { width: 900, height: 600 },
] as const;

async function go(page: Page, route: string): Promise<void> {
  await page.evaluate((r) => (location.hash = `#${r}`), route);
  await page.waitForURL(new RegExp(`#${route}$`));
}

describe("rows of words and controls", () => {
  let page: Page;
  beforeAll(async () => {
    ({ page } = await app.open({ viewport: sizes[0] }));
    await page.waitForURL(/#\/overview$/, { timeout: 30000 });
    await page.getByTestId("overview").waitFor({ timeout: 30000 });
  });

  for (const theme of themes)
    for (const size of sizes) {
      const run = `${theme} ${size.width}x${size.height}`;
      it(`keeps the key editor's footer and chips apart, the connection card's head too, and stacks the theme cards, ${run}`, async () => {
        await rawCall(app.browser, app.server, app.service, "preferences.set", { theme });
        await eventually(`the ${theme} theme`, () => page.evaluate((t) => document.documentElement.getAttribute("data-theme") === t, theme));
        await page.setViewportSize(size);

        // The keymap page again would keep the editor of the run before open; the page is mounted anew.
        await go(page, "/overview");
        await go(page, "/keymap");
        await page.locator('[data-testid="keymap-page"][data-load="ready"]').waitFor({ timeout: 30000 });
        await page.getByTestId("key-home-a").click();
        const editor = page.getByTestId("keymap-editor");
        await editor.waitFor();
        await page.getByTestId("keymap-editor-footer").waitFor();
        await keepScreenshot(page, `layout-${theme}-${size.width}x${size.height}-keymap-editor`);
        expect.soft(await overlaps(page, { within: '[data-testid="keymap-editor"]', text: true })).toEqual([]);
        // The chips, and Reset, Cancel and Save, apart from one another and the row of chips from the footer's.
        expect(await page.locator(".keymap-presets > button").count()).toBeGreaterThan(1);
        expect.soft(await touching(page, '.keymap-presets > button, [data-testid="keymap-editor"] footer button')).toEqual([]);
        await page.getByRole("button", { name: "Close key editor" }).click();
        await editor.waitFor({ state: "detached" });

        await go(page, "/connections");
        const card = page.getByTestId("slot-card");
        await card.getByRole("textbox", { name: "Rename slot" }).waitFor({ timeout: 30000 });
        await keepScreenshot(page, `layout-${theme}-${size.width}x${size.height}-connections`);
        expect.soft(await overlaps(page, { within: '[data-testid="slot-card"]', text: true })).toEqual([]);
        expect.soft(await touching(page, '[data-testid="slot-card"] :is(header, footer) > :is(input, h2, .slot-state, .close-button, button, .hint)')).toEqual([]);
        // An empty Bluetooth slot's card: its title, × and the pairing ways.
        await page.getByTestId("slot-1").click();
        await card.getByRole("button", { name: "Start guided pairing" }).waitFor();
        await keepScreenshot(page, `layout-${theme}-${size.width}x${size.height}-connections-empty`);
        // The × keeps its own size in the card's corner, not stretched across the card.
        const close = (await card.getByRole("button", { name: "Close slot details" }).boundingBox())!;
        expect.soft(close.width).toBeLessThan(close.height * 2);
        expect.soft(await overlaps(page, { within: '[data-testid="slot-card"]', text: true })).toEqual([]);
        expect.soft(await touching(page, '[data-testid="slot-card"] :is(.close-button, h2, .two-columns button, .two-columns .hint)')).toEqual([]);

        // The theme cards: each one's drawing above its name, and the name above its caption.
        await go(page, "/preferences");
        await page.getByTestId("theme-system").waitFor({ timeout: 30000 });
        await keepScreenshot(page, `layout-${theme}-${size.width}x${size.height}-preferences`);
        const themeCards = '[role="radiogroup"][aria-label="Appearance"] > button';
        expect(await page.locator(themeCards).count()).toBe(3);
        expect.soft(await notStacked(page, themeCards)).toEqual([]);
      });
    }

  // The keycaps step of setup: each card's sample, name and blurb one below the other, and the
  // step's actions clear of the cards above them and of Back below them.
  for (const size of sizes)
    it(`stacks the keycap cards of setup and keeps its actions apart, ${size.width}x${size.height}`, async () => {
      await rawCall(app.browser, app.server, app.service, "preferences.set", { theme: "light" });
      const { page: setup } = await app.open({ viewport: size, handlers: { get_onboarding_complete: () => false, host_os: () => "linux" } });
      await setup.getByTestId("onboarding").waitFor({ timeout: 30000 });
      await setup.getByRole("button", { name: "Get started" }).click();
      await setup.getByTestId("keycap-card-pc").waitFor({ timeout: 30000 });
      await keepScreenshot(setup, `layout-light-${size.width}x${size.height}-setup-keycaps`);
      const keycapCards = '[role="radiogroup"][aria-label="Keycap profile"] > button';
      expect(await setup.locator(keycapCards).count()).toBe(3);
      expect.soft(await notStacked(setup, keycapCards)).toEqual([]);
      expect.soft(await touching(setup, '[role="radiogroup"][aria-label="Keycap profile"], .onboarding-actions, [data-testid="onboarding"] > footer button')).toEqual([]);
      await setup.context().close();
    });
});
