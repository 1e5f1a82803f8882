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
import { faintFocusRings, railMarks, selectedLooks } from "../harness/looks";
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
  const views: { service: PlexoService; page: Page; routes: { route: string; ready: string; rail: { device: string; page: string } }[] }[] = [];

  beforeAll(async () => {
    ({ drafting, keyboard } = await startDeviceServices());
    const live = `/device-live/${encodeURIComponent(await listedDevice(app.browser, app.server, drafting, "sarnetor"))}`;
    // Each with the device and the page the rail marks on it.
    const sarnetor = { device: "Sarnetor" };
    const draftingRoutes = [
      { route: live, ready: '[data-testid="device-typing-speed-wpm"]', rail: { ...sarnetor, page: "Overview" } },
      { route: `${live}/drafts`, ready: '[data-testid="drafts-list"]', rail: { ...sarnetor, page: "Drafts" } },
      { route: `${live}/drafts/d-1`, ready: '[data-testid="draft-body"]', rail: { ...sarnetor, page: "Drafts" } },
    ];
    // The keyboard's pages with rows of chips, one of each row chosen.
    const korrin = { device: "Korrin" };
    const keyboardRoutes = [
      { route: "/overview", ready: '[data-testid="overview-drawing"]', rail: { ...korrin, page: "Overview" } },
      { route: "/keymap", ready: '[data-testid="keymap-page"][data-load="ready"]', rail: { ...korrin, page: "Keymap" } },
      { route: "/connections", ready: '[role="radio"][aria-checked="true"]', rail: { ...korrin, page: "Connections" } },
      { route: "/troubleshooting/backlight", ready: '[data-testid="backlight-test"]', rail: { ...korrin, page: "Troubleshooting" } },
      { route: "/troubleshooting/timer", ready: '[data-testid="drum-backlight"]', rail: { ...korrin, page: "Troubleshooting" } },
      { route: "/troubleshooting/tallyglass", ready: '[data-testid="drum-backlight"]', rail: { ...korrin, page: "Troubleshooting" } },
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

  // The rail marks the device whose pages are open with a mark of its own and the page with the
  // one selected look, the same way whichever kind the device is: on every page of either device
  // one box of the rail wears the selected look, the page's link, and the device's entry wears the
  // same mark on both kinds, each box inside the rail's content box, in both window sizes.
  it("marks the current device and, apart from it, the current page in the rail, the same way on the keyboard's and the drafting device's pages", async () => {
    const marks = new Map<string, string[]>();
    for (const { service, page, routes } of views)
      for (const theme of themes)
        for (const size of sizes) {
          await setTheme(app, service, page, theme);
          await page.setViewportSize(size);
          for (const { route, ready, rail } of routes) {
            await visitRoute(page, route, ready);
            const shown = `${route.replace(/device-live\/[^/]+/, "device-live/$deviceId")} ${theme} ${size.width}x${size.height}`;
            // In the narrow window the rail opens over the page from the top bar's "Devices".
            const toggle = page.locator(".rail-toggle");
            const narrow = await toggle.isVisible();
            if (narrow) {
              await toggle.click();
              await page.locator(".rail.rail-open").waitFor({ timeout: 10000 });
            }
            const found = await railMarks(page);
            expect.soft(found.selected, `${shown}: the boxes of the rail in the selected look`).toEqual([`a "${rail.page}"`]);
            expect
              .soft(
                found.devices.map((d) => d.item),
                `${shown}: the current device`,
              )
              .toEqual([expect.stringContaining(`"${rail.device}`)]);
            // The mark shows: the current entry is drawn unlike every other entry.
            for (const { item, mark } of found.devices) expect.soft(found.others, `${shown}: ${item} marked`).not.toContain(mark);
            expect.soft(found.overhang, `${shown}: the boxes past the rail's content box`).toEqual([]);
            for (const { mark } of found.devices) marks.set(`${theme} ${mark}`, [...(marks.get(`${theme} ${mark}`) ?? []), shown]);
            if (route === routes[0].route) await keepScreenshot(page, `rail-current-${route.includes("device-live") ? "drafting" : "keyboard"}-${theme}-${size.width}`);
            if (narrow && (await page.locator(".rail.rail-open").count()) > 0) await toggle.click();
          }
        }
    // One device mark per theme, on the pages of both kinds.
    expect([...marks].map(([mark, pages]) => `${mark}: ${pages.slice(0, 3).join(", ")}`)).toHaveLength(themes.length);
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
