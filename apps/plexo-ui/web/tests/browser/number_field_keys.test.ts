// Home and End in the number fields, in chromium against the real service: they move the caret and
// leave the text, as the engine's own number inputs do, and leaving the field after Home keeps what
// the profile, the device or the macro holds. The arrows still step (see the pages' own suites).
import type { Locator, Page } from "playwright-core";
import { afterAll, describe, expect, it } from "vitest";
import { appSuite, eventually, PlexoService, rawCall } from "../harness";

// Each field's service is started by its case.
const app = appSuite({ service: false });

interface Field {
  service: () => Promise<PlexoService>;
  // The page open on the field; the field with its stored value shown.
  open: (page: Page, service: PlexoService) => Promise<Locator>;
  // What the profile, device or macro holds for the field.
  held: (page: Page, service: PlexoService) => Promise<unknown>;
}

const call = async (service: PlexoService, method: string, params: Record<string, unknown>) => (await rawCall(app.browser, app.server, service, method, params)).result;
const sarnetorOf = async (service: PlexoService) =>
  ((await call(service, "devices.list", {})) as { devices: { device_id: string; family: string }[] }).devices.find((d) => d.family === "sarnetor")!.device_id;
const shown = async (field: Locator) => (
  await eventually("the stored value shown", async () => (await field.inputValue()) !== "" && !(await field.evaluate((el: HTMLInputElement) => el.readOnly))),
  field
);

const fields: Record<string, Field> = {
  "the focus profile's timer": {
    service: () => PlexoService.start(),
    open: async (page) => {
      await page.evaluate(() => (location.hash = "#/focus"));
      await page.getByRole("button", { name: "Edit effects for Quick Sprint" }).click();
      return shown(page.getByLabel("Timer minutes for Quick Sprint"));
    },
    held: async (_, service) =>
      ((await call(service, "focus.list", {})) as { profiles: { name: string; effects: { timer?: unknown } }[] }).profiles.find((p) => p.name === "Quick Sprint")!.effects.timer,
  },
  "the drafting device's battery sleep timeout": {
    service: () => PlexoService.start({ drafting: { drafts: 1, powerPolicy: true } }),
    open: async (page, service) => {
      const device = await sarnetorOf(service);
      await page.evaluate((id) => (location.hash = `#/device-live/${encodeURIComponent(id)}`), device);
      return shown(page.locator('input[aria-description="Sleep timeout on battery, in minutes"]'));
    },
    held: async (_, service) =>
      ((await call(service, "device.config.get", { device_id: await sarnetorOf(service) })) as { config: { timeout_disconnected_min: unknown } }).config.timeout_disconnected_min,
  },
  // The first of the example macro's waits; the macro holds it while its Save is off for want of
  // a change.
  "a macro's wait": {
    service: () => PlexoService.start(),
    open: async (page) => {
      await page.evaluate(() => (location.hash = "#/macros"));
      await page.getByRole("button", { name: "Add example macros" }).click();
      await page.getByRole("button", { name: /^example-ellipsis/ }).click();
      return shown(page.getByTestId("chain-row-1").getByLabel("Wait", { exact: true }));
    },
    held: async (page) => {
      const save = page.getByTestId("macro-panel").getByRole("button", { name: "Save", exact: true });
      return [await save.getAttribute("aria-disabled"), await save.evaluate((el) => document.getElementById(el.getAttribute("aria-describedby") ?? "")?.textContent ?? null)];
    },
  },
};

describe("Home and End in the number fields", () => {
  let service: PlexoService | undefined;
  afterAll(async () => service?.dispose());

  it.each(Object.keys(fields))("in %s move the caret, leave the text, and Tab after Home keeps what is held", async (name) => {
    const field = fields[name];
    await service?.dispose();
    service = await field.service();
    const { page } = await app.open({ service, viewport: { width: 1280, height: 900 }, path: "/#/" });
    await page.waitForURL(/#\/(overview|home|device-live\/.*)$/, { timeout: 60000 });
    const input = await field.open(page, service);
    const text = await input.inputValue();
    const held = await field.held(page, service);
    await input.focus();
    await input.evaluate((el: HTMLInputElement) => el.setSelectionRange(1, 1));
    const after = async (key: string) => (await page.keyboard.press(key), await input.evaluate((el: HTMLInputElement) => [el.value, el.selectionStart, el.selectionEnd]));
    expect([await after("End"), await after("Home")]).toEqual([
      [text, text.length, text.length],
      [text, 0, 0],
    ]);
    await page.keyboard.press("Tab");
    await eventually("the focus gone", async () => !(await input.evaluate((el) => el === document.activeElement)));
    expect([await input.inputValue(), await field.held(page, service)]).toEqual([text, held]);
    await page.context().close();
  });
});
