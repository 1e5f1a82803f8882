// The routes the sweeps visit: every row of the route table at a concrete address, and the visit
// that waits until a route's page shows.
import type { Page } from "playwright-core";
import { ROUTES } from "../../src/frame/pages";
import type { AppSuite } from "./app";
import { PlexoService, type ServiceOptions } from "./service";
import { windowSizes } from "./themes";
import { eventually } from "./wait";

// Path parameters get values the pages must cope with (a family the service knows of, a device
// and a draft that are not attached).
const concrete = (pattern: string) => pattern.replace("$family", "ostrel").replace("$deviceId", "ostrel-absent").replace("$slug", "first-draft");
export const routePaths = ROUTES.map((row) => concrete(row.path));

// Goes to a route and waits until its page (not the boot screen or "Loading screen…") shows, and
// the element that says it has its data when one is named, and the fetches it starts have had a
// moment to answer.
export async function visitRoute(page: Page, route: string, ready?: string): Promise<void> {
  await page.evaluate((r) => (location.hash = `#${r}`), route);
  await eventually(`${route} rendered`, () => page.evaluate(() => !document.querySelector(".boot-screen") && document.querySelector("#root")?.childElementCount));
  if (ready) await page.locator(ready).first().waitFor({ timeout: 30000 });
  await page.waitForTimeout(600);
}

// The services below the sweeps of the pages a device fills in: one with a simulated Sarnetor that
// announces what its pages show (drafts, statistics, the backlight, the USB drive), one with the
// simulated keyboard. `drafting` changes the Sarnetor (one that cannot turn its lockscreen on).
export async function startDeviceServices(drafting: Partial<NonNullable<ServiceOptions["drafting"]>> = {}): Promise<{ drafting: PlexoService; keyboard: PlexoService }> {
  const [sarnetor, keyboard] = await Promise.all([
    PlexoService.start({ drafting: { drafts: 3, announce: ["stats", "usb-drive-switch", "state-push", "backlight", "device-identity", "keycode-stream", "pairing"], ...drafting } }),
    PlexoService.start({ keyboard: {} }),
  ]);
  return { drafting: sarnetor, keyboard };
}

export interface DeviceView<R> {
  service: PlexoService;
  page: Page;
  routes: R[];
}

// A page on each service with the routes it is to visit there, at the large window size, once the
// app shows its first page.
export async function openDeviceViews<R>(app: AppSuite, sets: readonly (readonly [PlexoService, R[]])[]): Promise<DeviceView<R>[]> {
  const views: DeviceView<R>[] = [];
  for (const [service, routes] of sets) {
    const { page } = await app.open({ service, viewport: windowSizes[0] });
    await page.waitForURL(/#\/(overview|home)$/, { timeout: 30000 });
    views.push({ service, page, routes });
  }
  return views;
}
