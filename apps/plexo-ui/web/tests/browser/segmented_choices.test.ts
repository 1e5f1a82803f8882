// The segmented choices of the pages (a single choice among a row of buttons) in chromium against
// the real service with the simulated devices below it: each is one Tab stop, on its chosen item,
// and the arrow keys, Home and End move the focus among its items and choose the one they land on.
import type { Locator, Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { appSuite, keepThemedScreenshots, listedDevice, PlexoService, tabIntoGroup, tabOutAndBack, tabStops, walkGroup } from "../harness";

const app = appSuite();

interface Row {
  name: string;
  service: () => PlexoService;
  route: () => string;
  ready: string;
  // What brings the group up once the page shows, where it does not show at once.
  open?: (page: Page) => Promise<void>;
  shot: string;
  // The group's role and name, and the role and choice attribute of its items.
  role: "radiogroup" | "tablist";
}

const itemOf = { radiogroup: ["radio", "aria-checked"], tablist: ["tab", "aria-selected"] } as const;

let drafting: PlexoService;
let keyboard: PlexoService;
let sarnetor = "";
const drafts = () => `/device-live/${encodeURIComponent(sarnetor)}/drafts`;

const rows: Row[] = [
  // The timeline first: it offers "All" in the list view only, which the row of the views leaves.
  { name: "Drafts timeline", service: () => drafting, route: drafts, ready: '[data-testid="drafts-timeline"]', role: "radiogroup", shot: "drafts-timeline" },
  { name: "View", service: () => drafting, route: drafts, ready: '[data-testid="drafts-list"]', role: "radiogroup", shot: "drafts-view" },
  { name: "Brightness", service: () => keyboard, route: () => "/overview", ready: '[data-testid="backlight-section"]', role: "radiogroup", shot: "backlight-levels" },
  { name: "Color", service: () => keyboard, route: () => "/overview", ready: '[data-testid="backlight-section"]', role: "radiogroup", shot: "backlight-colors" },
  {
    name: "Timer mode",
    service: () => keyboard,
    route: () => "/overview",
    ready: '[data-testid="timer-card"]',
    open: (page) => page.getByTestId("timer-card").getByRole("button", { name: "Mode", exact: true }).click(),
    role: "radiogroup",
    shot: "timer-modes",
  },
  {
    name: "Knob input",
    service: () => keyboard,
    route: () => "/keymap",
    ready: '[data-testid="keymap-page"][data-load="ready"]',
    open: (page) => page.getByTestId("aux-knob").click(),
    role: "radiogroup",
    shot: "knob-inputs",
  },
  { name: "Sections", service: () => keyboard, route: () => "/developer", ready: '[data-testid="developer-settings"]', role: "tablist", shot: "developer-tabs" },
  { name: "Quick legends", service: () => keyboard, route: () => "/developer", ready: '[data-testid="keycap-view"]', role: "radiogroup", shot: "developer-legends" },
];

// The names of the group's items, and the one chosen.
async function state(group: Locator, role: Row["role"]) {
  const [item, attribute] = itemOf[role];
  return group.evaluate(
    (el, [item, attribute]) => {
      const items = [...el.querySelectorAll(`[role="${item}"]`)];
      return { names: items.map((i) => i.textContent.trim()), chosen: items.findIndex((i) => i.getAttribute(attribute) === "true") };
    },
    [item, attribute] as const,
  );
}

describe("the segmented choices", () => {
  const pages = new Map<PlexoService, Page>();
  beforeAll(async () => {
    [drafting, keyboard] = await Promise.all([PlexoService.start({ drafting: { drafts: 3 } }), PlexoService.start({ keyboard: {} })]);
    sarnetor = await listedDevice(app.browser, app.server, drafting, "sarnetor");
    for (const service of [drafting, keyboard]) {
      const { page } = await app.open({ service, viewport: { width: 1600, height: 1000 }, handlers: { internal_build: () => true } });
      await page.waitForURL(/#\/(overview|home)$/, { timeout: 30000 });
      pages.set(service, page);
    }
  }, 240000);
  afterAll(async () => {
    await Promise.all([drafting?.dispose(), keyboard?.dispose()]);
  });

  it.each(rows)("$name: one Tab stop, the arrow keys, Home and End choose", async ({ name, service, route, ready, open, role, shot }) => {
    const page = pages.get(service())!;
    await page.evaluate((r) => (location.hash = `#${r}`), route());
    await page.locator(ready).first().waitFor({ timeout: 30000 });
    await open?.(page);
    const group = page.getByRole(role, { name, exact: true });
    const [item] = itemOf[role];
    await expect.poll(() => group.getByRole(item).count(), { timeout: 30000 }).toBeGreaterThan(1);
    await expect.poll(() => group.getByRole(item).first().isEnabled(), { timeout: 30000 }).toBe(true);
    const { names, chosen } = await state(group, role);
    const last = names.length - 1;

    // One Tab stop: Tab from before the group lands on its chosen item; the next Tab leaves the
    // group, and Shift+Tab comes back to the chosen item.
    expect(await tabStops(group)).toBe(1);
    const { before, landed } = await tabIntoGroup(page, group);
    expect(before.inside).toBe(false);
    expect(landed).toEqual({ name: names[chosen], inside: true });
    const { after, back } = await tabOutAndBack(page, group);
    expect(after.inside).toBe(false);
    expect(back).toEqual({ name: names[chosen], inside: true });

    const steps: [string, number][] = [
      ["Home", 0],
      ["ArrowRight", 1],
      ["ArrowLeft", 0],
      ["ArrowLeft", last],
      ["End", last],
      ["ArrowRight", 0],
      ["End", last],
    ];
    const walked = await walkGroup(
      page,
      group,
      steps.map(([key]) => key),
      (_, step) => expect.poll(() => state(group, role).then((s) => s.chosen), { timeout: 10000 }).toBe(steps[step][1]),
    );
    expect(walked.map((f) => f.name)).toEqual(steps.map(([, at]) => names[at]));
    expect(walked.every((f) => f.inside)).toBe(true);
    await group.scrollIntoViewIfNeeded();
    await keepThemedScreenshots(app, service(), page, `segmented-${shot}`);
    await page.setViewportSize({ width: 1600, height: 1000 });
  });
});
