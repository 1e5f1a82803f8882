// The custom keymaps of a simulated Sarnetor in chromium against the real service, signed in, its
// proxy and the loopback stand-in of the cloud web API, which answers the account's keymaps as
// scripted and journals every write. The cloud's capabilities reach the page through the shell's
// HTTP client.
import type { Page } from "playwright-core";
import { beforeAll, describe, expect, it } from "vitest";
import { ConfigChanges, eventually, expectOffWithReason, keepScreenshot, relayConfigChanges, shellHttpTo, tabIntoGroup } from "../harness";
import { cloudAccountSuite } from "../harness/cloud_stub";
import { besideWithoutSpace } from "../harness/layout";
import { faintFocusRings, railMarks, selectedLooks } from "../harness/looks";

// Firmware new enough for custom keymaps.
const cloud = cloudAccountSuite("plexo-web-keymaps-", { service: { drafting: { drafts: 3, firmware: "2026.7.11" } } });
let deviceId: string;
beforeAll(async () => {
  deviceId = await eventually(
    "the simulated Sarnetor with custom keymaps",
    async () => {
      const devices = ((await cloud.rawCall("devices.list", {})).result as { devices?: { device_id: string; family: string; capabilities?: string[] }[] })?.devices;
      return devices?.find((d) => d.family === "sarnetor" && d.capabilities?.includes("custom-keymaps"))?.device_id ?? null;
    },
    60000,
  );
});

const SETTINGS = "/api/v2/users/me/device-families/scrivanta/settings";
const many = <T>(answer: T) => Array(40).fill(answer) as T[];
const ours = [{ code: "custom_1", base: "de", overrides: [{ keycode: 24, level: 0, keysym: "a" }] }];
const theirs = [{ code: "custom_3", base: "fr", overrides: [{ keycode: 38, level: 0, keysym: "q" }] }];

async function patches(): Promise<unknown[]> {
  return (await cloud.stub.journal()).filter((e) => e.method === "PATCH" && e.path === SETTINGS).map((e) => JSON.parse((e as unknown as { body: string }).body));
}

async function openConnected(beforeLoad?: (page: Page) => Promise<void>): Promise<Page> {
  const { page } = await cloud.app.open({ viewport: { width: 1280, height: 1200 }, path: "/#/", operations: shellHttpTo(() => cloud.stub.httpBase), beforeLoad });
  await page.waitForURL(/#\/overview$/, { timeout: 30000 });
  await page
    .getByRole("button", { name: / — Open account menu$/ })
    .first()
    .waitFor({ timeout: 30000 });
  await page.evaluate((id) => (location.hash = `#/device-live/${encodeURIComponent(id)}`), deviceId);
  await page.getByTestId("connected-device-page").waitFor({ timeout: 30000 });
  return page;
}

// Why the other keymaps' Use on device is off while the device switches to one.
const SWITCHING = "The device is switching layouts. Wait until it has finished.";

describe("the custom keymaps of a Sarnetor", () => {
  it("keeps the other keymaps' Use on device off, with its reason, while the device switches to one, and takes them again after", async () => {
    const two = [ours[0], { code: "custom_2", base: "fr", overrides: [{ keycode: 38, level: 0, keysym: "q" }] }];
    await cloud.stub.script("GET", "/api/v1/system/capabilities", many({ status: 200, json: { methods: [], features: { device_settings_firmware: true, keymaps: true } } }));
    // A few answers, whatever of them the page did not read taken away after, so that the next case reads its own.
    await cloud.stub.script("GET", SETTINGS, Array(10).fill({ status: 200, json: { values: { custom_keymaps: two } } }));
    // The simulated device offers only its own layouts: the service's answers say it offers both
    // keymaps too, as a device does after a sync. Its answer to a switch is held while it "switches".
    const changes = new ConfigChanges();
    const offered = (message: string) => message.replace(/"keyboard_layouts":\[/g, '"keyboard_layouts":["custom_1","custom_2",');
    const page = await openConnected((p) => relayConfigChanges(p, changes, { answer: offered }));
    await page.evaluate((id) => (location.hash = `#/device-live/${encodeURIComponent(id)}/keymaps`), deviceId);
    const rows = page.getByTestId("custom-keymaps").getByTestId("keymap-row");
    const use = (name: string) => rows.filter({ hasText: name }).getByRole("button", { name: "Use on device" });
    for (const name of ["Custom 1", "Custom 2"]) await expect.poll(() => use(name).getAttribute("aria-disabled"), { timeout: 30000 }).toBe(null);

    changes.held = true;
    await use("Custom 1").click();
    await expect.poll(() => changes.sent, { timeout: 15000 }).toEqual([{ field: "active-keyboard-layout", value: "custom_1" }]);
    // The other one is off, in the keyboard's reach with its reason; no press of it is taken.
    await expectOffWithReason(page, use("Custom 2"), SWITCHING);
    await use("Custom 2").focus();
    await keepScreenshot(page, "drafting-keymaps-use-while-switching");
    await page.keyboard.press("Enter");
    await page.keyboard.press("Space");
    await use("Custom 2").click({ force: true });
    await page.waitForTimeout(300);
    expect(changes.sent).toHaveLength(1);

    // The device has answered: it is live again and its press is sent.
    changes.release();
    await expect.poll(() => use("Custom 2").getAttribute("aria-disabled"), { timeout: 30000 }).toBe(null);
    await use("Custom 2").click();
    await expect.poll(() => changes.sent.length, { timeout: 15000 }).toBe(2);
    expect(changes.sent[1]).toEqual({ field: "active-keyboard-layout", value: "custom_2" });
    await page.context().close();
    await cloud.stub.drain("GET", SETTINGS);
  });

  it("opens at a key clicked on the drawing, and on Save shows the conflict box when the account's list changed, then overwrites on request", async () => {
    await cloud.stub.script("GET", "/api/v1/system/capabilities", many({ status: 200, json: { methods: [], features: { device_settings_firmware: true, keymaps: true } } }));
    // The load reads our list; the check before the write finds another machine's.
    await cloud.stub.script("GET", SETTINGS, [{ status: 200, json: { values: { custom_keymaps: ours } } }, ...many({ status: 200, json: { values: { custom_keymaps: theirs } } })]);
    // The write's answer carries no list, so the page keeps the one it sent.
    await cloud.stub.script("PATCH", SETTINGS, [{ status: 200, json: { values: {} } }]);
    const page = await openConnected();

    // The key A of the drawing (key code 38) opens the editor on that key.
    const a = page.getByTestId("sarnetor-drawing").getByRole("button", { name: "Remap key A", exact: true });
    await a.waitFor({ timeout: 30000 });
    await a.click();
    await page.waitForURL(/\/keymaps\?key=38$/);
    const editor = page.getByTestId("custom-keymaps");
    await editor.getByTestId("keymap-row").getByRole("button", { name: "Custom 1", exact: true }).waitFor({ timeout: 30000 });
    expect(await editor.getByTestId("key-panel").locator("h3").textContent()).toBe("Key A");
    // Every control the keyboard reaches on the page, the chosen key among them (one no keymap
    // changes, drawn fainter), wears a focus ring that stands out at 3:1 or more.
    const rings = await faintFocusRings(page, 3);
    expect(rings.faults).toEqual([]);
    expect(rings.measured).toBeGreaterThan(0);
    // The keymap being edited wears the one selected look of the page, and the controls of its
    // row stand apart.
    const current = editor.getByTestId("keymap-row").locator('[aria-current="true"]');
    expect(await current.innerText()).toBe("Custom 1");
    const looks = await selectedLooks(page);
    expect(looks.map((l) => l.item)).toContain('button "Custom 1"');
    expect(new Set(looks.map((l) => l.look)).size).toBe(1);
    expect(await besideWithoutSpace(page, '[data-testid="keymap-row"]')).toEqual([]);
    // In the rail the page's link is the one selected box, the device marked apart, every box
    // inside the rail's padding.
    const rail = await railMarks(page);
    expect(rail.selected).toEqual(['a "Keymaps"']);
    expect(rail.devices.map((d) => d.item)).toEqual([expect.stringContaining('"Sarnetor')]);
    expect(rail.overhang).toEqual([]);
    await keepScreenshot(page, "drafting-keymaps-current");
    // The device does not offer the keymap before its next sync: Use on device is off, saying so,
    // in the keyboard's reach.
    const use = editor.getByTestId("keymap-row").getByRole("button", { name: "Use on device" });
    await use.waitFor({ timeout: 30000 });
    await expectOffWithReason(page, use, "Waiting for the device to sync. This keymap appears after the next Parcelon sync.");
    await use.focus();
    await keepScreenshot(page, "drafting-keymaps-use-reason");

    const normal = editor.getByRole("textbox", { name: "normal character" });
    await normal.fill("é");
    await normal.press("Enter");
    await editor.getByRole("button", { name: "Save keymaps" }).click();
    const conflict = editor.getByTestId("keymaps-conflict");
    await conflict.getByText("Your keymaps changed somewhere else (another machine or the web). Review before saving.").waitFor({ timeout: 30000 });
    expect(await patches()).toEqual([]);
    await keepScreenshot(page, "drafting-keymaps-conflict");

    await conflict.getByRole("button", { name: "Keep mine (overwrite)" }).click();
    await page.getByText("Keymaps saved.", { exact: true }).first().waitFor({ timeout: 30000 });
    expect(await patches()).toEqual([
      {
        custom_keymaps: [
          {
            code: "custom_1",
            base: "de",
            overrides: [
              { keycode: 24, level: 0, keysym: "a" },
              { keycode: 38, level: 0, keysym: "eacute" },
            ],
          },
        ],
      },
    ]);
    await page.context().close();
  });

  // A key the device cannot remap stays in the keyboard's reach among the keys: the arrow keys
  // land on it, it says why it is off, and a press does not select it. While a save runs every
  // key is off so, in reach, saying why.
  it("keeps a key that cannot be remapped, and every key while saving, in reach among the keys, saying why, and a press selects nothing", async () => {
    await cloud.stub.script("GET", "/api/v1/system/capabilities", many({ status: 200, json: { methods: [], features: { device_settings_firmware: true, keymaps: true } } }));
    await cloud.stub.script("GET", SETTINGS, many({ status: 200, json: { values: { custom_keymaps: ours } } }));
    await cloud.stub.script("PATCH", SETTINGS, [{ status: 200, json: { values: {} }, hold: "keymaps-save" }]);
    const page = await openConnected();
    await page.evaluate((id) => (location.hash = `#/device-live/${encodeURIComponent(id)}/keymaps?key=38`), deviceId);
    const editor = page.getByTestId("custom-keymaps");
    await editor.getByTestId("key-panel").waitFor({ timeout: 30000 });
    const panel = () => editor.getByTestId("key-panel").locator("h3").textContent();
    expect(await panel()).toBe("Key A");
    // Tab reaches the keys on the chosen one; Home goes to the start of its row, caps lock.
    const chosen = editor.locator('.keymap-keyboard [data-keycode="38"]');
    const caps = editor.locator('.keymap-keyboard [data-keycode="66"]');
    const keys = editor.locator(".keymap-keyboard");
    expect((await tabIntoGroup(page, keys)).landed.inside).toBe(true);
    expect(await chosen.evaluate((el) => el === document.activeElement)).toBe(true);
    await page.keyboard.press("Home");
    const reason = "This key can’t be remapped. Choose another key.";
    expect(
      await caps.evaluate((el) => [el === document.activeElement, el.getAttribute("aria-disabled"), document.getElementById(el.getAttribute("aria-describedby") ?? "")?.textContent ?? null]),
    ).toEqual([true, "true", reason]);
    await keepScreenshot(page, "drafting-keymaps-fixed-key");
    await page.keyboard.press("Enter");
    await page.keyboard.press("Space");
    await caps.click({ force: true });
    await page.waitForTimeout(300);
    expect([await panel(), await caps.getAttribute("aria-pressed"), await chosen.getAttribute("aria-pressed")]).toEqual(["Key A", "false", "true"]);
    // Back to the chosen key, the keys' Tab stop again.
    await caps.focus();
    await page.keyboard.press("ArrowRight");
    expect(await chosen.evaluate((el) => el === document.activeElement)).toBe(true);

    // A save held at the account: the keys are off, Tab still reaches them, and a press of one
    // selects nothing.
    const normal = editor.getByRole("textbox", { name: "normal character" });
    await normal.fill("é");
    await normal.press("Enter");
    await editor.getByRole("button", { name: "Save keymaps" }).click();
    await eventually("the held save", async () => (await cloud.stub.held()).includes("keymaps-save"));
    await expectOffWithReason(page, chosen, "Wait for the request to finish.");
    await chosen.focus();
    // Nothing around the focused key fades its focus ring.
    const faded = await chosen.evaluate((el) => {
      const out: string[] = [];
      for (let at: Element | null = el; at; at = at.parentElement) if (Number(getComputedStyle(at).opacity) < 1) out.push(at.className || at.tagName);
      return out;
    });
    expect(faded).toEqual([]);
    await keepScreenshot(page, "drafting-keymaps-keys-saving");
    await page.keyboard.press("ArrowRight");
    const next = editor.locator('.keymap-keyboard [data-keycode="39"]');
    expect(await next.evaluate((el) => [el === document.activeElement, el.getAttribute("aria-disabled")])).toEqual([true, "true"]);
    await page.keyboard.press("Enter");
    await page.waitForTimeout(300);
    expect([await panel(), await next.getAttribute("aria-pressed")]).toEqual(["Key A", "false"]);
    await cloud.stub.release("keymaps-save");
    await page.getByText("Keymaps saved.", { exact: true }).first().waitFor({ timeout: 30000 });
    await page.context().close();
  });
});
