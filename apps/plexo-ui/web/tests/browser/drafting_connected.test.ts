// The connected Sarnetor page in chromium against the real service with a simulated Sarnetor
// plugged in below libusb, pushing its live state and announcing its writing session, identity,
// backlights, key codes, a pairing state and the USB drive switch. Nothing stands between the page
// and the service; a listener on the WebSocket notes which drafts the page read.
import type { Page } from "playwright-core";
import { describe, expect, it } from "vitest";
import { appSuite, ConfigChanges, eventually, expectOffWithReason, keepScreenshot, progressTold, rawCall, relayConfigChanges, watchProgress } from "../harness";
import { axeAudit } from "../harness/axe";
import { regionFades } from "../harness/looks";

const app = appSuite({
  service: { drafting: { drafts: 3, announce: ["stats", "usb-drive-switch", "state-push", "backlight", "device-identity", "keycode-stream", "pairing"], noLockPassword: true } },
});

// What the simulated device holds: its newest draft, its writing session and who is signed in.
const NEWEST_BODY = `Body of draft 1. ${"w".repeat(600)}`;
const SESSION = { words: "1,234", time: "12:34" };
const DEVICE_EMAIL = "writer@example.com";
// Why the rows are off while the device saves a change.
const CONFIG_SAVING = "The device is saving a change. Wait until it has answered.";

async function sarnetorId(): Promise<string> {
  return eventually(
    "the Sarnetor in the service's list",
    async () => {
      const listed = (await rawCall(app.browser, app.server, app.service, "devices.list", {})).result as { devices: { device_id: string; family: string }[] } | undefined;
      return listed?.devices.find((d) => d.family === "sarnetor")?.device_id ?? null;
    },
    60000,
  );
}

async function openDevice(id: string, reads: string[], changes = new ConfigChanges(), answer?: (message: string) => string): Promise<Page> {
  const noteReads = (page: Page) =>
    relayConfigChanges(page, changes, {
      sent: (frame) => {
        if (frame.method === "device.drafts.get" && frame.params?.slug) reads.push(frame.params.slug);
      },
      answer,
    });
  const { page } = await app.open({ viewport: { width: 1280, height: 1400 }, path: "/#/", beforeLoad: noteReads });
  await page.waitForURL(/#\/overview$/, { timeout: 30000 });
  await page.evaluate((h) => (location.hash = h), `#/device-live/${encodeURIComponent(id)}`);
  await page.getByTestId("connected-device-page").waitFor({ timeout: 30000 });
  return page;
}

describe("the connected Sarnetor page", () => {
  it("mirrors the newest draft on the drawing, with the session, the pairing card and the USB drive card", async () => {
    const id = await sarnetorId();
    const reads: string[] = [];
    const page = await openDevice(id, reads);

    await page.getByTestId("device-signed-in").getByText(`Signed in User: ${DEVICE_EMAIL}`, { exact: true }).waitFor({ timeout: 30000 });
    expect(await page.getByTestId("device-connection").textContent()).toBe("Connected over USB");
    const session = page.getByTestId("device-writing-session");
    await session.getByText(SESSION.words, { exact: true }).waitFor({ timeout: 30000 });
    await session.getByText(SESSION.time, { exact: true }).waitFor();

    // The mirror reads the newest draft and shows the end of it on the drawing's screen.
    await page.getByRole("switch", { name: "Show my writing on the drawing" }).click();
    const writing = page.getByTestId("sarnetor-drawing").locator('[data-layer="writing"] text');
    await eventually("the newest draft on the screen", async () => (await writing.count()) > 0, 30000);
    const shown = (await writing.allTextContents()).join("");
    expect(shown.length).toBeGreaterThan(0);
    expect(NEWEST_BODY.endsWith(shown)).toBe(true);
    expect(new Set(reads)).toEqual(new Set(["d-1"]));

    const pairing = page.locator("#device-pairing-card");
    await pairing.getByText("Not paired", { exact: true }).waitFor();
    await pairing.getByText("Pairing lets the Rezirivuza trust this computer without an account sign-in. Confirm on the device.").waitFor();
    const usb = page.getByTestId("device-usb-drive");
    const drive = usb.getByTestId("usb-drive-switch");
    await eventually("the drive setting read", async () => (await drive.count()) === 1, 30000);
    expect(await drive.isChecked()).toBe(false);
    await usb.getByText("Lets you open your Rezirivuza’s files on this computer, like a USB stick.", { exact: false }).waitFor();
    await keepScreenshot(page, "drafting-connected-sarnetor");

    // The drive switch follows the device: shown, then hidden again.
    await drive.click();
    await eventually("the drive shown", () => drive.isChecked(), 30000);
    await eventually("the switch free again", async () => !(await drive.isDisabled()), 30000);
    await drive.click();
    await eventually("the drive hidden", async () => !(await drive.isChecked()), 30000);

    // Pairing asks the device, which waits for the user's Allow; Cancel ends the request.
    await pairing.getByRole("button", { name: "Pair with this computer" }).click();
    await pairing.getByText("Confirm on your Rezirivuza", { exact: true }).waitFor({ timeout: 30000 });
    await pairing.getByText("Press Allow on the Rezirivuza to trust this computer.").waitFor();
    await keepScreenshot(page, "drafting-connected-pairing");
    await pairing.getByRole("button", { name: "Cancel" }).click();
    await pairing.getByText("Not paired", { exact: true }).waitFor({ timeout: 30000 });
    await page.context().close();
  });

  // The device takes one change at a time: while it saves one, every row is off in the
  // application's way (in the keyboard's reach, marked off, its reason its note) and takes no
  // other change, by key or pointer; the row being saved keeps the value sent and shows
  // "Sending…", told once to a screen reader. Once the device has answered, the rows take changes again.
  it("takes no change while the device saves the last one, the rows off with their reason and the saved one showing Sending…", async () => {
    const id = await sarnetorId();
    const changes = new ConfigChanges();
    const page = await openDevice(id, [], changes);
    await watchProgress(page);
    const card = page.getByTestId("device-config");
    const fonts = card.getByRole("radiogroup", { name: "Font" }).getByRole("radio");
    await expect.poll(() => fonts.first().isEnabled(), { timeout: 30000 }).toBe(true);
    const layout = card.getByRole("combobox", { name: "Keyboard layout" });
    // The simulated device offers no power settings: the third field is the time zone.
    const zone = card.getByRole("combobox", { name: "Timezone" });
    const lock = card.getByRole("switch", { name: "Lockscreen", exact: true });
    const before = await fonts.evaluateAll((all) => all.findIndex((r) => r.getAttribute("aria-checked") === "true"));
    const [first, second] = [0, 1, 2].filter((i) => i !== before);
    const layoutBefore = await layout.inputValue();
    const otherLayout = (await layout.locator("option").evaluateAll((all) => all.map((o) => (o as HTMLOptionElement).value))).find((v) => v !== layoutBefore)!;
    const zoneBefore = await zone.inputValue();

    // The first change goes out; the device holds its answer (for less than the page's call may
    // take, so what follows is done at once).
    changes.held = true;
    await fonts.nth(first).check();
    await expect.poll(() => changes.sent.length, { timeout: 15000 }).toBe(1);
    // Changes tried meanwhile, by key and by pointer, are not taken: nothing is sent, nothing shown changes.
    // A choice made in a list's pop-up reaches the page as the list's change.
    const choose = (list: typeof layout, value: string) =>
      list.evaluate((el, v) => {
        (el as HTMLSelectElement).value = v;
        el.dispatchEvent(new Event("input", { bubbles: true }));
        el.dispatchEvent(new Event("change", { bubbles: true }));
      }, value);
    await choose(layout, otherLayout);
    await choose(zone, "Europe/Berlin");
    await lock.click({ force: true });
    await fonts.nth(second).click({ force: true });
    await fonts.nth(first).focus();
    await page.keyboard.press("ArrowRight");
    await layout.focus();
    await page.keyboard.press("ArrowDown");
    expect(changes.sent).toHaveLength(1);
    expect(await card.getAttribute("aria-busy")).toBe("true");
    expect(await card.getByText("Sending…").count()).toBe(1);
    expect(await fonts.nth(first).isChecked()).toBe(true);
    expect(await layout.inputValue()).toBe(layoutBefore);
    expect(await zone.inputValue()).toBe(zoneBefore);
    // Every row is off, saying why, in the keyboard's reach: the focused one shows its note.
    for (const control of [layout, fonts.nth(second), zone, lock])
      expect(await control.evaluate((el) => [el.getAttribute("aria-disabled"), document.getElementById(el.getAttribute("aria-describedby") ?? "")?.textContent ?? ""])).toEqual([
        "true",
        CONFIG_SAVING,
      ]);
    expect(await layout.evaluate((el) => el === document.activeElement && (document.getElementById(el.getAttribute("aria-describedby") ?? "")?.getClientRects().length ?? 0) > 0)).toBe(true);
    await keepScreenshot(page, "drafting-config-off-while-saving");
    expect(changes.sent).toHaveLength(1);

    // The save ends: the rows are on again and take the next change, which goes out alone.
    changes.release();
    await expect.poll(() => card.getAttribute("aria-busy"), { timeout: 30000 }).toBe(null);
    expect(await card.getByText("Sending…").count()).toBe(0);
    expect(await layout.getAttribute("aria-disabled")).toBe(null);
    await layout.selectOption(otherLayout);
    await expect.poll(() => changes.sent.length, { timeout: 15000 }).toBe(2);
    await expect.poll(() => card.getAttribute("aria-busy"), { timeout: 30000 }).toBe(null);
    expect(changes.sent).toEqual([
      { field: "font", value: String(first) },
      { field: "active-keyboard-layout", value: otherLayout },
    ]);
    const held = (await rawCall(app.browser, app.server, app.service, "device.config.get", { device_id: id })).result as { config: Record<string, unknown> };
    expect(held.config).toMatchObject({ font: first, active_keyboard_layout: otherLayout });
    expect(await layout.inputValue()).toBe(otherLayout);
    // "Sending…" was told once for each change.
    expect(await progressTold(page)).toEqual(["Sending…", "Sending…"]);
    await page.context().close();
  });

  // Asleep, the device takes no setting: its backlight and configuration sections are dimmed,
  // each control in them off with the lockout as its reason and its focus ring at full colour.
  // The service's word that it is awake is turned round on the page's way in; awake, the same
  // sections show at full strength.
  it("dims the settings locked out while the device sleeps, their controls in the keyboard's reach with the lockout as their reason", async () => {
    const sections = '[data-testid="device-settings"], [data-testid="device-config"]';
    const id = await sarnetorId();
    const awake = await openDevice(id, []);
    await awake.getByTestId("device-config").getByRole("switch", { name: "Lockscreen" }).waitFor({ timeout: 30000 });
    // Until its live state is read, the settings are locked out too ("Checking your …").
    await eventually("the live state read", async () => (await awake.getByTestId("settings-lockout").count()) === 0, 30000);
    const free = await regionFades(awake, sections);
    expect(free.rings).toEqual([1]);
    expect(free.texts).toEqual([1]);
    await awake.context().close();

    const page = await openDevice(id, [], new ConfigChanges(), (message) => message.replaceAll('"awake":true', '"awake":false'));
    const lockout = page.getByTestId("settings-lockout");
    await lockout.getByText(/^Wake your .+ to change settings\.$/).waitFor({ timeout: 30000 });
    const reason = (await lockout.textContent())!;
    await page.getByTestId("device-config").getByRole("switch", { name: "Lockscreen" }).waitFor({ timeout: 30000 });
    expect(await regionFades(page, sections)).toEqual({ rings: [1], faces: [0.55], texts: [0.55] });
    // Marked off as groups, the sections' faded words are read as inactive, not as faint text.
    expect(await axeAudit(page)).toEqual([]);
    const config = page.getByTestId("device-config");
    const font = config.locator("[data-font]").first();
    for (const control of [page.getByTestId("device-settings").getByRole("button", { name: "Increase brightness" }).first(), font]) await expectOffWithReason(page, control, reason);
    await font.focus();
    await keepScreenshot(page, "drafting-connected-asleep");
    // A press changes nothing.
    const chosen = () => config.locator("[data-font]").evaluateAll((fonts) => fonts.findIndex((f) => f.getAttribute("aria-checked") === "true"));
    const before = await chosen();
    await page.keyboard.press("ArrowRight");
    await page.keyboard.press("Space");
    expect(await chosen()).toBe(before);
    await page.context().close();
  });

  it("keeps the Lockscreen switch in the keyboard's reach with the reason it cannot be turned on", async () => {
    const page = await openDevice(await sarnetorId(), []);
    const lock = page.getByTestId("device-config").getByRole("switch", { name: "Lockscreen" });
    await lock.waitFor({ timeout: 30000 });
    await expectOffWithReason(page, lock, "Set a lockscreen password on the device (or via Parcelon) first");
    await lock.focus();
    // Its name is the setting's alone, while its reason shows as its description.
    expect(await page.getByTestId("device-config").getByRole("switch", { name: "Lockscreen", exact: true }).count()).toBe(1);
    // It looks off (its colours faded, not its focus ring) and takes no hover.
    const look = () =>
      lock.evaluate((el) => {
        const s = getComputedStyle(el);
        return { opacity: s.opacity, cursor: s.cursor, border: s.borderColor, fill: s.backgroundColor };
      });
    // The same switch not marked off, drawn beside it for a moment.
    const live = await lock.evaluate((el) => {
      const twin = el.cloneNode() as HTMLElement;
      twin.removeAttribute("aria-disabled");
      el.after(twin);
      const s = getComputedStyle(twin);
      const seen = { border: s.borderColor, fill: s.backgroundColor };
      twin.remove();
      return seen;
    });
    const off = await look();
    expect(off).toMatchObject({ opacity: "1", cursor: "not-allowed" });
    expect(off.border).not.toBe(live.border);
    expect(off.fill).not.toBe(live.fill);
    await lock.hover();
    expect(await look()).toEqual(off);
    await lock.focus();
    await keepScreenshot(page, "drafting-config-lockscreen-reason");
    await page.keyboard.press("Space");
    expect(await lock.isChecked()).toBe(false);
    await page.context().close();
  });
});
