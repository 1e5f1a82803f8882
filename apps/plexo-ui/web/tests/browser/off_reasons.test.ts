// Every route of the route table, in both themes and at both window sizes, in chromium against the
// real service, signed out, and the signed-in pages with the dialogs and editors they open: no control that is off for a reason gives that reason only in a `title` (a hover
// tooltip out of the keyboard's and the screen reader's reach). The pages a device fills in are
// walked again with one: the drafting device's live page (its lockscreen cannot be turned on),
// drafts list and reader with a simulated Sarnetor, and the keymap with the simulated keyboard.
import type { Page } from "playwright-core";
import { afterAll, describe, expect, it } from "vitest";
import { appSuite, expectOffWithReason, keepScreenshot, listedDevice, nativelyOff, offWithoutReason, type PlexoService, setTheme, themes, titleOnlyReasons, windowSizes as sizes } from "../harness";
import { signedInSweep, visitSigned } from "../harness/account_pages";
import { routePaths, startDeviceServices, visitRoute as visit } from "../harness/routes";

const app = appSuite();

const KEYMAP_READY = '[data-testid="keymap-page"][data-load="ready"]';

// The key editor on the tallyglass reset, which is mechanical: its Save is off. A second click on
// the control would close the editor, so it is clicked only while none is open.
async function openMechanicalEditor(page: Page): Promise<void> {
  if ((await page.getByTestId("keymap-editor").count()) === 0) await page.getByTestId("aux-tallyglass-reset").click();
  await page.getByTestId("keymap-save").waitFor({ timeout: 30000 });
}

interface Walk {
  name: string;
  service: () => PlexoService;
  routes: () => { route: string; ready?: string; open?: (page: Page) => Promise<void> }[];
}

describe("reasons of off controls on every route", () => {
  let drafting: PlexoService;
  let keyboard: PlexoService;
  let sarnetor = "";
  const walks: Walk[] = [
    { name: "on the service alone", service: () => app.service, routes: () => routePaths.map((route) => ({ route })) },
    {
      name: "with the Sarnetor",
      service: () => drafting,
      routes: () => {
        const live = `/device-live/${encodeURIComponent(sarnetor)}`;
        return [
          ...routePaths.map((route) => ({ route })),
          { route: live, ready: '[data-testid="device-config"] [data-font]' },
          { route: `${live}/drafts`, ready: '[data-testid="drafts-list"] tbody tr' },
          { route: `${live}/drafts/d-1`, ready: '[data-testid="draft-body"]' },
        ];
      },
    },
    {
      name: "with the keyboard",
      service: () => keyboard,
      routes: () => [...routePaths.map((route) => ({ route })), { route: "/keymap", ready: KEYMAP_READY }, { route: "/keymap", ready: KEYMAP_READY, open: openMechanicalEditor }],
    },
  ];

  // The simulated devices and each walk's page start with the first test that needs them, so that
  // a part of the suite that walks the plain service alone starts no device.
  let devices: Promise<void> | undefined;
  const devicesUp = () =>
    (devices ??= (async () => {
      // A Sarnetor that cannot turn its lockscreen on: its switch is off for a reason.
      ({ drafting, keyboard } = await startDeviceServices({ noLockPassword: true }));
      sarnetor = await listedDevice(app.browser, app.server, drafting, "sarnetor");
    })());
  const pages = new Map<number, Promise<Page>>();
  const pageOf = (i: number): Promise<Page> => {
    let page = pages.get(i);
    if (page === undefined) {
      page = (async () => {
        if (i > 0) await devicesUp();
        const { page } = await app.open({ service: walks[i].service(), viewport: sizes[0] });
        await page.waitForURL(/#\/(overview|home)$/, { timeout: 30000 });
        return page;
      })();
      pages.set(i, page);
    }
    return page;
  };
  afterAll(() => Promise.all([drafting?.dispose(), keyboard?.dispose()]));

  // A test per walk, theme and size, so that the sweep spreads over the cores as parts of its own.
  for (const [i, walk] of walks.entries())
    for (const theme of themes)
      for (const size of sizes) {
        const run = `${walk.name}, ${theme} ${size.width}x${size.height}`;
        it(`gives no reason only in a title, every control marked off its reason, and none natively disabled, ${run}`, { timeout: 600000 }, async () => {
          const faults: string[] = [];
          const page = await pageOf(i);
          await setTheme(app, walk.service(), page, theme);
          await page.setViewportSize(size);
          for (const { route, ready, open } of walk.routes()) {
            await visit(page, route, ready);
            await open?.(page);
            const shown = route.replace(/device-live\/[^/]+/, "device-live/$deviceId");
            faults.push(...(await titleOnlyReasons(page)).map((f) => `${shown}: ${f}`));
            // Every control marked off says why in its description, outside its name.
            faults.push(...(await offWithoutReason(page)).map((f) => `${shown}: ${f}`));
            // An off control stays in the keyboard's reach: none is natively disabled.
            faults.push(...(await nativelyOff(page)).map((f) => `${shown}: ${f}`));
          }
          expect(faults).toEqual([]);
        });
      }

  // The drafting device's lockscreen and the key editor's Save, read through the keyboard (the
  // Save is read so in the shipped window's own case too). A press changes neither.
  const cases = [
    {
      name: "the connected device's Lockscreen switch",
      walk: 1,
      route: () => `/device-live/${encodeURIComponent(sarnetor)}`,
      ready: '[data-testid="device-config"] [data-font]',
      control: (page: Page) => page.getByRole("switch", { name: "Lockscreen" }),
      reason: async () => "Set a lockscreen password on the device (or via Parcelon) first",
      hover: true,
      shot: "reason-lockscreen",
      state: (page: Page) => page.getByRole("switch", { name: "Lockscreen" }).evaluate((el) => String((el as HTMLInputElement).checked)),
    },
    {
      name: "the key editor's Save on the tallyglass reset",
      walk: 2,
      route: () => "/keymap",
      ready: KEYMAP_READY,
      open: openMechanicalEditor,
      control: (page: Page) => page.getByTestId("keymap-save"),
      // The footer beside it says why: it is the Save's description, with no note of its own.
      reason: async () => "The tallyglass reset is mechanical. It can’t be rebound or given hooks.",
      hover: false,
      shot: "reason-keymap-save",
      state: async (page: Page) => `${await page.getByTestId("keymap-editor").count()} ${await page.getByTestId("keymap-save").innerText()}`,
    },
  ];
  for (const c of cases)
    it(`${c.name} is reached by Tab and names why it is off`, { timeout: 240000 }, async () => {
      const page = await pageOf(c.walk);
      await setTheme(app, walks[c.walk].service(), page, "light");
      await page.setViewportSize(sizes[0]);
      await visit(page, c.route(), c.ready);
      await c.open?.(page);
      const control = c.control(page);
      const reason = await c.reason();
      expect(reason.length).toBeGreaterThan(0);
      await expectOffWithReason(page, control, reason, { hover: c.hover });
      await control.focus();
      await keepScreenshot(page, c.shot);
      // A press changes nothing.
      const before = await c.state(page);
      await page.keyboard.press("Space");
      await page.keyboard.press("Enter");
      await page.waitForTimeout(300);
      expect(await c.state(page)).toBe(before);
    });
});

describe("reasons of off controls on the signed-in pages", () => {
  const signed = signedInSweep(app, "plexo-web-off-reasons-");

  for (const theme of themes)
    for (const size of sizes) {
      const run = `${theme} ${size.width}x${size.height}`;
      // The name does not end with the run, so that this block is a part of its own.
      it(`signed in, ${run}, gives no reason only in a title, every control marked off its reason, and none is natively disabled`, { timeout: 300000 }, async () => {
        const page = signed.page;
        await setTheme(app, signed.service, page, theme);
        await page.setViewportSize(size);
        const faults: string[] = [];
        for (const v of signed.visits) {
          await visitSigned(page, v);
          faults.push(...(await titleOnlyReasons(page)).map((f) => `${v.name ?? v.route}: ${f}`));
          faults.push(...(await offWithoutReason(page)).map((f) => `${v.name ?? v.route}: ${f}`));
          // An off control stays in the keyboard's reach: none is natively disabled.
          faults.push(...(await nativelyOff(page)).map((f) => `${v.name ?? v.route}: ${f}`));
        }
        expect(faults).toEqual([]);
      });
    }
});
