// Every route of the route table through axe-core's WCAG 2.1 A and AA rules, in chromium against
// the real service, in both themes and at the two window sizes the main window is used at, signed
// out, and the signed-in pages with the dialogs and editors they open on a signed-in service with
// a simulated Sarnetor below it, where axe may find nothing at all: no serious or critical
// violation may remain, and no two controls of a route may overlap or stand
// side by side with no space between them. The pages that only fill in with a device attached are
// swept again with one: the drafting device's live, drafts and reader pages with a simulated
// Sarnetor below the service, the overview and keymap with the simulated keyboard. The counts per
// route are kept with the results, and the main pages' screenshots beside them.
import { writeFileSync, mkdirSync } from "node:fs";
import path from "node:path";
import type { Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { appSuite, keepScreenshot, listedDevice, paths, PlexoService, setTheme, themes, windowSizes as sizes } from "../harness";
import { axeAudit } from "../harness/axe";
import { besideWithoutSpace, overlaps } from "../harness/layout";
import { openDeviceViews, routePaths, startDeviceServices, visitRoute as visit } from "../harness/routes";
import { signedInSweep, visitSigned } from "../harness/account_pages";

const app = appSuite();

// The pages whose look the screenshots keep, at both sizes (the large one without a suffix).
const screenshotted = new Set(["/overview", "/connections", "/keymap", "/preferences", "/typing-test", "/about", "/home"]);

type Tally = { serious: number; critical: number; other: number };

// The serious and critical findings of the page as lines for the failure report, and its tally.
async function audit(page: Page, route: string, serious: string[]): Promise<Tally> {
  const tally = { serious: 0, critical: 0, other: 0 };
  for (const f of await axeAudit(page)) {
    if (f.impact === "serious" || f.impact === "critical") {
      tally[f.impact] += f.nodes;
      serious.push(`${route} ${f.rule} (${f.impact}, ${f.nodes}): ${f.targets.join(" | ")} — ${f.summary}`);
    } else tally.other += f.nodes;
  }
  return tally;
}

// Controls laid over one another (one of them cannot be read or reached with the pointer), or side
// by side with no space between them (they read as one).
async function clashesOf(page: Page, route: string): Promise<string[]> {
  return [...(await overlaps(page)).map((pair) => `${route} overlapping ${pair}`), ...(await besideWithoutSpace(page)).map((pair) => `${route} touching ${pair}`)];
}

function keepCounts(prefix: string, counts: Record<string, Record<string, Tally>>): void {
  const folder = path.join(paths.results, "accessibility-counts");
  mkdirSync(folder, { recursive: true });
  for (const [run, routes] of Object.entries(counts)) writeFileSync(path.join(folder, `${prefix}${run.replace(" ", "-")}.json`), JSON.stringify(routes, null, 2));
}

describe("accessibility of every route", () => {
  let page: Page;
  const counts: Record<string, Record<string, Tally>> = {};

  beforeAll(async () => {
    ({ page } = await app.open({ viewport: sizes[0] }));
    await page.waitForURL(/#\/overview$/, { timeout: 30000 });
  });
  // One file per theme and size: the four runs may be made by four processes at once.
  afterAll(() => keepCounts("", counts));

  for (const theme of themes)
    for (const size of sizes) {
      const run = `${theme} ${size.width}x${size.height}`;
      it(`has no serious or critical violation, ${run}`, { timeout: 600000 }, async () => {
        await setTheme(app, app.service, page, theme);
        await page.setViewportSize(size);
        const serious: string[] = [];
        const clashes: string[] = [];
        counts[run] = {};
        for (const route of routePaths) {
          await visit(page, route);
          counts[run][route] = await audit(page, route, serious);
          clashes.push(...(await clashesOf(page, route)));
          if (screenshotted.has(route)) await keepScreenshot(page, `screens-${theme}${route.replaceAll("/", "-")}${size.width === 1600 ? "" : `-${size.width}x${size.height}`}`);
        }
        expect(serious).toEqual([]);
        expect(clashes).toEqual([]);
      });
    }
});

// The pages a device fills in, each on the service that has the device: what the page must show
// before it is swept, and the name its screenshots keep.
interface DeviceRoute {
  route: string;
  ready: string;
  shot: string;
}

describe("accessibility of the pages with devices present", () => {
  let drafting: PlexoService;
  let keyboard: PlexoService;
  const views: { service: PlexoService; page: Page; routes: DeviceRoute[] }[] = [];
  const counts: Record<string, Record<string, Tally>> = {};

  beforeAll(async () => {
    ({ drafting, keyboard } = await startDeviceServices());
    const sarnetor = await listedDevice(app.browser, app.server, drafting, "sarnetor");
    const live = `/device-live/${encodeURIComponent(sarnetor)}`;
    const draftingRoutes = [
      { route: live, ready: '[data-testid="device-typing-speed-wpm"]', shot: "device-live" },
      { route: `${live}/drafts`, ready: '[data-testid="drafts-list"]', shot: "device-live-drafts" },
      { route: `${live}/drafts/d-1`, ready: '[data-testid="draft-body"]', shot: "device-live-draft-reader" },
    ];
    const keyboardRoutes = [
      { route: "/overview", ready: '[data-testid="overview-drawing"]', shot: "overview-keyboard" },
      { route: "/keymap", ready: '[data-testid="keymap-page"][data-load="ready"]', shot: "keymap-keyboard" },
    ];
    views.push(
      ...(await openDeviceViews(app, [
        [drafting, draftingRoutes],
        [keyboard, keyboardRoutes],
      ])),
    );
  }, 240000);
  afterAll(async () => {
    keepCounts("devices-", counts);
    await Promise.all([drafting?.dispose(), keyboard?.dispose()]);
  });

  for (const theme of themes)
    for (const size of sizes) {
      const run = `${theme} ${size.width}x${size.height}`;
      // The name does not end with the run, so that this block is a part of its own.
      it(`with devices present, ${run}, has no serious or critical violation`, { timeout: 300000 }, async () => {
        const serious: string[] = [];
        const clashes: string[] = [];
        counts[run] = {};
        for (const { service, page, routes } of views) {
          await setTheme(app, service, page, theme);
          await page.setViewportSize(size);
          for (const { route, ready, shot } of routes) {
            await visit(page, route, ready);
            const shown = route.replace(/device-live\/[^/]+/, "device-live/$deviceId");
            counts[run][shown] = await audit(page, shown, serious);
            clashes.push(...(await clashesOf(page, shown)));
            await keepScreenshot(page, `screens-${theme}-${shot}${size.width === 1600 ? "" : `-${size.width}x${size.height}`}`);
          }
        }
        console.log(
          `with devices present, ${run}: ${Object.entries(counts[run])
            .map(([r, t]) => `${r} ${t.serious}/${t.critical}/${t.other}`)
            .join(", ")} (serious/critical/other)`,
        );
        if (clashes.length) console.log(`with devices present, ${run}, controls that clash: ${clashes.join("; ")}`);
        expect(serious).toEqual([]);
      });
    }
});

describe("accessibility of the signed-in pages", () => {
  const signed = signedInSweep(app, "plexo-web-accessibility-");
  const counts: Record<string, Record<string, Tally>> = {};
  afterAll(() => keepCounts("signed-in-", counts));

  for (const theme of themes)
    for (const size of sizes) {
      const run = `${theme} ${size.width}x${size.height}`;
      // The name does not end with the run, so that this block is a part of its own.
      it(`signed in, ${run}, has no violation of any impact`, { timeout: 300000 }, async () => {
        const page = signed.page;
        await setTheme(app, signed.service, page, theme);
        await page.setViewportSize(size);
        const found: string[] = [];
        const clashes: string[] = [];
        counts[run] = {};
        for (const v of signed.visits) {
          await visitSigned(page, v);
          const shown = v.name ?? v.route;
          const tally = { serious: 0, critical: 0, other: 0 };
          for (const f of await axeAudit(page)) {
            tally[f.impact === "serious" || f.impact === "critical" ? f.impact : "other"] += f.nodes;
            found.push(`${shown} ${f.rule} (${f.impact}, ${f.nodes}): ${f.targets.join(" | ")} — ${f.summary}`);
          }
          counts[run][shown] = tally;
          clashes.push(...(await clashesOf(page, shown)));
        }
        if (found.length || clashes.length) console.log(`signed in, ${run}: ${[...found, ...clashes].join("; ")}`);
        expect(found).toEqual([]);
        expect(clashes).toEqual([]);
      });
    }
});
