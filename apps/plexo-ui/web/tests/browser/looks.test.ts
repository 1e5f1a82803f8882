// Looks that hold for a whole class of elements, on every route of the route table and on the pages
// a device fills in, in chromium against the real service, in both themes and at the two window
// sizes the main window is used at, signed out and signed in (the signed-in pages with the dialogs
// and editors they open, on a service with a simulated Sarnetor): the focus ring of every control the keyboard reaches stands
// out at 3:1 or more from what is around it (also on an action that is off for a reason and drawn
// faded), everything selected, pressed, checked or current wears one look, and every list is one
// Tab stop.
import type { Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { appSuite, keepScreenshot, listedDevice, type PlexoService, setTheme, themes, windowSizes as sizes } from "../harness";
import { listsOfManyStops } from "../harness/keyboard";
import { faintFocusRings, selectedLooks } from "../harness/looks";
import { openDeviceViews, routePaths, startDeviceServices, visitRoute } from "../harness/routes";
import { signedInSweep, visitSigned } from "../harness/account_pages";

const app = appSuite();

// The rings, and the selected items grouped by their look, of the routes one run visits.
interface Findings {
  faint: string[];
  measured: number;
  looks: Map<string, string[]>;
  // The lists that take more than one Tab stop.
  stops: string[];
}

async function probe(page: Page, route: string, found: Findings): Promise<void> {
  for (const { item, look } of await selectedLooks(page)) found.looks.set(look, [...(found.looks.get(look) ?? []), `${route} ${item}`]);
  found.stops.push(...(await listsOfManyStops(page)).map((list) => `${route} ${list}`));
  const rings = await faintFocusRings(page, 3);
  found.faint.push(...rings.faults.map((fault) => `${route} ${fault}`));
  found.measured += rings.measured;
}

// The looks as lines, each with the first items that wear it: one line when all look alike.
const looksOf = (found: Findings) => [...found.looks].map(([look, items]) => `${look}: ${items.slice(0, 6).join(", ")}${items.length > 6 ? ` and ${items.length - 6} more` : ""}`);

describe("looks of every route", () => {
  let page: Page;

  beforeAll(async () => {
    ({ page } = await app.open({ viewport: sizes[0] }));
    await page.waitForURL(/#\/overview$/, { timeout: 30000 });
  });

  for (const theme of themes)
    for (const size of sizes) {
      const run = `${theme} ${size.width}x${size.height}`;
      it(`draws every focus ring clearly and one selected look, ${run}`, { timeout: 600000 }, async () => {
        await setTheme(app, app.service, page, theme);
        await page.setViewportSize(size);
        const found: Findings = { faint: [], measured: 0, looks: new Map(), stops: [] };
        for (const route of routePaths) {
          await visitRoute(page, route);
          await probe(page, route, found);
        }
        expect(found.faint).toEqual([]);
        expect(found.stops).toEqual([]);
        expect(found.measured).toBeGreaterThan(routePaths.length);
        expect(looksOf(found)).toHaveLength(1);
      });
    }
});

describe("looks of the pages with devices present", () => {
  let drafting: PlexoService;
  let keyboard: PlexoService;
  const views: { service: PlexoService; page: Page; routes: { route: string; ready: string }[] }[] = [];

  beforeAll(async () => {
    ({ drafting, keyboard } = await startDeviceServices());
    const live = `/device-live/${encodeURIComponent(await listedDevice(app.browser, app.server, drafting, "sarnetor"))}`;
    const draftingRoutes = [
      { route: live, ready: '[data-testid="device-typing-speed-wpm"]' },
      { route: `${live}/drafts`, ready: '[data-testid="drafts-list"]' },
      { route: `${live}/drafts/d-1`, ready: '[data-testid="draft-body"]' },
    ];
    // The keyboard's pages with rows of chips, one of each row chosen.
    const keyboardRoutes = [
      { route: "/overview", ready: '[data-testid="overview-drawing"]' },
      { route: "/keymap", ready: '[data-testid="keymap-page"][data-load="ready"]' },
      { route: "/connections", ready: '[role="radio"][aria-checked="true"]' },
      { route: "/troubleshooting/backlight", ready: '[data-testid="backlight-test"]' },
      { route: "/troubleshooting/timer", ready: '[data-testid="drum-backlight"]' },
      { route: "/troubleshooting/tallyglass", ready: '[data-testid="drum-backlight"]' },
    ];
    views.push(
      ...(await openDeviceViews(app, [
        [drafting, draftingRoutes],
        [keyboard, keyboardRoutes],
      ])),
    );
  }, 240000);
  afterAll(async () => {
    await Promise.all([drafting?.dispose(), keyboard?.dispose()]);
  });

  for (const theme of themes)
    for (const size of sizes) {
      const run = `${theme} ${size.width}x${size.height}`;
      // The name does not end with the run, so that this block is a part of its own.
      it(`with devices present, ${run}, draws every focus ring clearly, one selected look and one Tab stop a list`, { timeout: 300000 }, async () => {
        const found: Findings = { faint: [], measured: 0, looks: new Map(), stops: [] };
        for (const { service, page, routes } of views) {
          await setTheme(app, service, page, theme);
          await page.setViewportSize(size);
          for (const { route, ready } of routes) {
            await visitRoute(page, route, ready);
            await probe(page, route.replace(/device-live\/[^/]+/, "device-live/$deviceId"), found);
          }
        }
        expect(found.faint).toEqual([]);
        expect(found.stops).toEqual([]);
        expect(found.measured).toBeGreaterThan(0);
        expect(looksOf(found)).toHaveLength(1);
      });
    }

  // The rail marks the device whose pages are open and the page itself, the same way whichever
  // kind the device is: one current entry, one current page, both in the one selected look.
  it("marks the current device and page in the rail the same way on the keyboard's and the drafting device's pages", async () => {
    const looks = new Map<string, string[]>();
    for (const { service, page, routes } of views)
      for (const theme of themes) {
        await setTheme(app, service, page, theme);
        await page.setViewportSize(sizes[0]);
        const { route, ready } = routes[0];
        await visitRoute(page, route, ready);
        const rail = page.getByRole("navigation", { name: "Devices and pages" });
        const marked = await rail.evaluate((nav) =>
          Array.from(nav.querySelectorAll('[aria-current]:not([aria-current="false"])')).map(
            (el) => `${el.tagName.toLowerCase()} "${(el as HTMLElement).innerText.trim().replace(/\s+/g, " ").slice(0, 32)}"`,
          ),
        );
        const shown = route.replace(/device-live\/[^/]+/, "device-live/$deviceId");
        expect(marked, `${shown} ${theme}`).toHaveLength(2);
        expect(await rail.locator('.rail-entry[aria-current="true"]').count(), `${shown} ${theme}: the current device`).toBe(1);
        expect(await rail.locator('[aria-current="page"]').count(), `${shown} ${theme}: the current page`).toBe(1);
        for (const { item, look } of await selectedLooks(page)) if (marked.includes(item)) looks.set(`${theme} ${look}`, [...(looks.get(`${theme} ${look}`) ?? []), `${shown} ${item}`]);
        await keepScreenshot(page, `rail-current-${shown.includes("device-live") ? "drafting" : "keyboard"}-${theme}`);
      }
    // One look per theme for the four marked entries of the two kinds.
    expect([...looks].map(([look, items]) => `${look}: ${items.join(", ")}`)).toHaveLength(themes.length);
    expect([...looks.values()].map((items) => items.length)).toEqual(themes.map(() => 4));
  });
});

describe("looks of the signed-in pages", () => {
  const signed = signedInSweep(app, "plexo-web-looks-");

  for (const theme of themes)
    for (const size of sizes) {
      const run = `${theme} ${size.width}x${size.height}`;
      // The name does not end with the run, so that this block is a part of its own.
      it(`signed in, ${run}, draws every focus ring clearly, one selected look and one Tab stop a list`, { timeout: 300000 }, async () => {
        const page = signed.page;
        await setTheme(app, signed.service, page, theme);
        await page.setViewportSize(size);
        const found: Findings = { faint: [], measured: 0, looks: new Map(), stops: [] };
        for (const v of signed.visits) {
          await visitSigned(page, v);
          await probe(page, v.name ?? v.route, found);
        }
        expect(found.faint).toEqual([]);
        expect(found.stops).toEqual([]);
        expect(found.measured).toBeGreaterThan(signed.visits.length);
        expect(looksOf(found)).toHaveLength(1);
      });
    }
});
