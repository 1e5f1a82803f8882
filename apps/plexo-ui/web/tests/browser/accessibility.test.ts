// Every route of the route table through axe-core's WCAG 2.1 A and AA rules, in chromium against
// the real service, in both themes and at the two window sizes the main window is used at: no
// serious or critical violation may remain, and no two controls of a route may overlap or stand
// side by side with no space between them. The counts per route are kept with the results, and
// the main pages' screenshots beside them.
import { writeFileSync, mkdirSync } from "node:fs";
import path from "node:path";
import type { Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { ROUTES } from "../../src/frame/pages";
import { appSuite, eventually, keepScreenshot, paths, rawCall } from "../harness";
import { axeAudit } from "../harness/axe";
import { besideWithoutSpace, overlaps } from "../harness/layout";

const app = appSuite();

// A concrete address for each row: path parameters get values the pages must cope with (a family
// the service knows of, a device and a draft that are not attached).
const concrete = (pattern: string) => pattern.replace("$family", "ostrel").replace("$deviceId", "ostrel-absent").replace("$slug", "first-draft");
const routePaths = ROUTES.map((row) => concrete(row.path));

const themes = ["light", "dark"] as const;
const sizes = [
  { width: 1600, height: 1000 },
  { width: 900, height: 600 },
] as const;
// The pages whose look the screenshots keep, at both sizes (the large one without a suffix).
const screenshotted = new Set(["/overview", "/connections", "/keymap", "/preferences", "/typing-test", "/about", "/home"]);

async function setTheme(page: Page, theme: (typeof themes)[number]): Promise<void> {
  const answer = await rawCall(app.browser, app.server, app.service, "preferences.set", { theme });
  expect((answer.result as { value?: { theme?: unknown } } | undefined)?.value?.theme).toBe(theme);
  await eventually(`the page in the ${theme} theme`, () => page.evaluate((t) => document.documentElement.getAttribute("data-theme") === t, theme));
}

// Goes to a route and waits until its page (not the boot screen or "Loading screen…") shows and
// the fetches it starts have had a moment to answer.
async function visit(page: Page, route: string): Promise<void> {
  await page.evaluate((r) => (location.hash = `#${r}`), route);
  await eventually(`${route} rendered`, () => page.evaluate(() => !document.querySelector(".boot-screen") && document.querySelector("#root")?.childElementCount));
  await page.waitForTimeout(600);
}

describe("accessibility of every route", () => {
  let page: Page;
  const counts: Record<string, Record<string, { serious: number; critical: number; other: number }>> = {};

  beforeAll(async () => {
    ({ page } = await app.open({ viewport: sizes[0] }));
    await page.waitForURL(/#\/overview$/, { timeout: 30000 });
  });
  // One file per theme and size: the four runs may be made by four processes at once.
  afterAll(() => {
    const folder = path.join(paths.results, "accessibility-counts");
    mkdirSync(folder, { recursive: true });
    for (const [run, routes] of Object.entries(counts)) writeFileSync(path.join(folder, `${run.replace(" ", "-")}.json`), JSON.stringify(routes, null, 2));
  });

  for (const theme of themes)
    for (const size of sizes) {
      const run = `${theme} ${size.width}x${size.height}`;
      it(`has no serious or critical violation, ${run}`, { timeout: 600000 }, async () => {
        await setTheme(page, theme);
        await page.setViewportSize(size);
        const serious: string[] = [];
        const clashes: string[] = [];
        counts[run] = {};
        for (const route of routePaths) {
          await visit(page, route);
          const findings = await axeAudit(page);
          const tally = { serious: 0, critical: 0, other: 0 };
          for (const f of findings) {
            if (f.impact === "serious" || f.impact === "critical") {
              tally[f.impact] += f.nodes;
              serious.push(`${route} ${f.rule} (${f.impact}, ${f.nodes}): ${f.targets.join(" | ")} — ${f.summary}`);
            } else tally.other += f.nodes;
          }
          counts[run][route] = tally;
          // Controls laid over one another (one of them cannot be read or reached with the pointer),
          // or side by side with no space between them (they read as one).
          for (const pair of await overlaps(page)) clashes.push(`${route} overlapping ${pair}`);
          for (const pair of await besideWithoutSpace(page)) clashes.push(`${route} touching ${pair}`);
          if (screenshotted.has(route)) await keepScreenshot(page, `screens-${theme}${route.replaceAll("/", "-")}${size.width === 1600 ? "" : `-${size.width}x${size.height}`}`);
        }
        expect(serious).toEqual([]);
        expect(clashes).toEqual([]);
      });
    }
});
