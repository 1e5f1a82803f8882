// The device family page in chromium against the real service (a simulated Sarnetor plugged in
// below it), its proxy and the loopback stand-in of the cloud web API, which keeps the account's
// family settings and devices as scripted answers and journals every change in the order it came.
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import type { Locator, Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { appSuite, eventually, expectNoteInReach, expectOffWithReason, keepScreenshot, rawCall as rawServiceCall, tabOutAndBack, tabStops, themes, type Theme, windowSizes } from "../harness";
import { axeAudit } from "../harness/axe";
import { faintFocusRings, regionFades } from "../harness/looks";
import { CloudStub, PrivateKeyring } from "../harness/cloud_stub";

let dir: string;
let stub: CloudStub;
let keyring: PrivateKeyring;

beforeAll(async () => {
  dir = mkdtempSync(path.join(tmpdir(), "plexo-web-family-"));
  [stub, keyring] = await Promise.all([CloudStub.start(dir), PrivateKeyring.start(dir)]);
  await stub.setState({ browser_answer: "approve" });
});
const app = appSuite({ service: () => ({ drafting: { drafts: 3 }, env: { DBUS_SESSION_BUS_ADDRESS: keyring.address, SCRIVANTA_PARCELON_API_BASE: stub.httpBase } }) });
const rawCall = (method: string, params: unknown) => rawServiceCall(app.browser, app.server, app.service, method, params);
beforeAll(async () => {
  const started = await rawCall("parcelon.auth.signIn", { mode: "browser" });
  const url = (started.result as { authorization_url?: string } | undefined)?.authorization_url;
  if (!url) throw new Error(`sign-in did not start: ${JSON.stringify(started)}`);
  expect((await fetch(url)).status).toBe(200);
  await eventually("the service's signed-in state", async () => ((await rawCall("parcelon.auth.status", {})).result as { signed_in?: boolean })?.signed_in === true);
  await eventually("the simulated Sarnetor", async () => ((await rawCall("devices.list", {})).result as { devices?: { family: string }[] })?.devices?.some((d) => d.family === "sarnetor"), 60000);
});
afterAll(() => {
  keyring?.stop();
  stub?.stop();
  if (dir) rmSync(dir, { recursive: true, force: true });
});

const settingsPath = (family: string) => `/api/v2/users/me/device-families/${family}/settings`;
const many = <T>(answer: T) => Array(40).fill(answer) as T[];

// The page once the app has settled on the account's state (the account menu, or "Sign in").
async function open(family: string, { signedIn = true, ready = "device-family-page", width = 1280 } = {}): Promise<Page> {
  const { page } = await app.open({ viewport: { width, height: 1000 }, path: "/#/" });
  await page.waitForURL(/#\/overview$/, { timeout: 30000 });
  await page
    .getByRole("button", { name: signedIn ? / — Open account menu$/ : "Sign in", exact: true })
    .first()
    .waitFor({ timeout: 30000 });
  await page.evaluate((f) => (location.hash = `#/device/${f}`), family);
  if (ready) await page.getByTestId(ready).waitFor({ timeout: 30000 });
  return page;
}

// The page in a theme at a window size.
async function openThemed(family: string, theme: Theme, size: { width: number; height: number }): Promise<Page> {
  await rawCall("preferences.set", { theme });
  const page = await open(family, { width: size.width });
  await page.setViewportSize(size);
  await eventually(`the ${theme} theme`, () => page.evaluate((t) => document.documentElement.getAttribute("data-theme") === t, theme));
  return page;
}

async function patches(family: string): Promise<unknown[]> {
  return (await stub.journal()).filter((e) => e.method === "PATCH" && e.path === settingsPath(family)).map((e) => JSON.parse((e as unknown as { body: string }).body));
}

// The strip has moved on and rests with a chip at the start of its view.
const atChipStart = (strip: Locator) =>
  strip.evaluate((e) => {
    const start = e.getBoundingClientRect().left + parseFloat(getComputedStyle(e).paddingLeft);
    return e.scrollLeft > 0 && Array.from(e.children).some((c) => Math.abs(c.getBoundingClientRect().left - start) <= 1);
  });

// Help stays in reach while the form is read-only: each help mark takes a Tab stop and shows its
// note on focus and under the pointer, while the controls themselves are off.
async function expectHelpInReach(page: Page): Promise<void> {
  const marks = page.getByTestId("family-settings-form").getByRole("button", { name: / - Help$/ });
  expect(await marks.count()).toBeGreaterThan(0);
  for (const mark of await marks.all()) expect(await expectNoteInReach(page, mark, /\S/)).toBe(null);
  expect(await expectNoteInReach(page, page.getByRole("button", { name: "Enable Lockscreen - Help" }), "Require the use of a password to unlock your Scrivanta when turning it on.")).toBe(null);
  expect(await page.getByRole("radio", { name: "Large" }).isDisabled()).toBe(true);
}

// Whether every field's control of the form is off and in the keyboard's reach (its help marks
// stay on whatever the state).
const readOnly = (page: Page) =>
  page
    .getByTestId("family-settings-form")
    .evaluate((form) =>
      Array.from(form.querySelectorAll<HTMLButtonElement | HTMLInputElement>(".family-field-control :is(button, input)")).every((c) => c.getAttribute("aria-disabled") === "true" && !c.disabled),
    );

// The read-only form is dimmed: what its fields show fades to 0.55 (the buttons' faces under their
// off look's veil, and what else shows text there), while every control keeps full
// opacity, so that its focus ring keeps its full colour; the fields' names stay as legible as
// anywhere.
async function expectDimmed(page: Page): Promise<void> {
  expect(await regionFades(page, '[data-testid="family-settings-form"] .family-field-control')).toEqual({ rings: [1], faces: [0.55], texts: [0.55] });
  expect((await regionFades(page, '[data-testid="family-settings-form"] .family-field-label')).texts).toEqual([1]);
  // Each field's control is a group marked off: its faded words are read as inactive, not as faint text.
  expect(await axeAudit(page, '[data-testid="family-settings-form"]')).toEqual([]);
}

const toast = (page: Page, text: string) => page.getByText(text, { exact: true }).first().waitFor({ timeout: 30000 });

describe("the device family page, signed in", () => {
  it("shows the account's settings and devices, and sends changes one after another", async () => {
    const now = Date.now();
    await stub.script(
      "GET",
      settingsPath("scrivanta"),
      many({ status: 200, json: { values: { font_size: "medium", languages: ["de"], english_keyboard_layout: true, require_password_on_resume: "yes" } } }),
    );
    await stub.script(
      "GET",
      "/api/v2/devices",
      many({
        status: 200,
        json: [
          { udid: "SN-1001", family: "scrivanta", nickname: "Desk", last_seen_at: new Date(now - 20000).toISOString(), firmware_version: "2.4" },
          { udid: "SN-1002", family: "Scrivanta-2", family_name: "Travel", last_seen_at: new Date(now - 3 * 3600000).toISOString() },
          { udid: "OS-1", family: "ostrel", nickname: "Not this family" },
        ],
      }),
    );
    const page = await open("scrivanta");
    const notice = page.getByText("Applies to all your Rezirivuzas", { exact: true });
    await notice.waitFor({ timeout: 30000 });
    await page.getByText("These settings are family-wide. Saving updates your Parcelon account, and every registered Rezirivuza uses them. Each device applies changes on its next sync.").waitFor();

    // The registered devices of this family only, with their marks.
    const list = page.getByRole("region", { name: "Your registered Rezirivuza devices" });
    await list.getByRole("heading", { name: "Your Rezirivuzas" }).waitFor({ timeout: 30000 });
    const rows = list.getByTestId("family-device");
    await eventually("two device rows", async () => (await rows.count()) === 2);
    expect((await rows.nth(0).innerText()).replace(/\s+/g, " ")).toBe("Desk SN-1001 Online now Firmware 2.4");
    expect((await rows.nth(1).innerText()).replace(/\s+/g, " ")).toBe("Travel SN-1002 Last synced 3 hours ago Firmware unknown");

    // The attached Sarnetor's software card sits in the family section.
    await page.getByTestId("family-software").waitFor({ timeout: 30000 });

    // The account's values over the defaults: a lock-screen value of the wrong kind stays off.
    expect(await readOnly(page)).toBe(false);
    expect(await page.getByRole("radio", { name: "Medium" }).getAttribute("aria-checked")).toBe("true");
    expect(await page.getByRole("switch", { name: "Enable Lockscreen" }).isChecked()).toBe(false);
    // The help mark is a button the keyboard reaches: focused, it shows its help, which is its description.
    const help = page.getByRole("button", { name: "Enable Lockscreen - Help" });
    await help.focus();
    expect(
      await help.evaluate((b) => {
        const note = document.getElementById(b.getAttribute("aria-describedby") ?? "");
        return { text: note?.textContent, shown: (note?.getClientRects().length ?? 0) > 0 };
      }),
    ).toEqual({ text: "Require the use of a password to unlock your Scrivanta when turning it on.", shown: true });
    await help.blur();
    expect(await page.getByTestId("selected-languages").innerText()).toMatch(/English[\s\S]*German/);
    await keepScreenshot(page, "device-family-synced");

    // The strip of available layouts moves by whole chips, and stays where it was moved while
    // other settings change below it.
    const strip = page.getByTestId("available-languages");
    await page.getByRole("button", { name: "Next", exact: true }).click();
    await eventually("the strip moved to a chip's start", () => atChipStart(strip));
    const moved = await strip.evaluate((e) => e.scrollLeft);

    // Two quick changes: the second goes out only after the first has answered.
    await stub.script("PATCH", settingsPath("scrivanta"), [
      { status: 200, json: {}, hold: "first-patch" },
      { status: 200, json: {} },
    ]);
    await page.getByRole("radio", { name: "Small" }).click();
    await page.getByRole("switch", { name: "Enable Lockscreen" }).click();
    expect(await page.getByRole("radio", { name: "Small" }).getAttribute("aria-checked")).toBe("true");
    expect(await page.getByRole("switch", { name: "Enable Lockscreen" }).isChecked()).toBe(true);
    await eventually("the first change held", async () => ((await (await fetch(`${stub.httpBase}/__stub/held`)).json()) as string[]).includes("first-patch"));
    await new Promise((r) => setTimeout(r, 500));
    expect(await patches("scrivanta")).toEqual([{ font_size: "small" }]);
    await fetch(`${stub.httpBase}/__stub/release`, { method: "POST", body: JSON.stringify({ hold: "first-patch" }) });
    await eventually("both changes sent", async () => (await patches("scrivanta")).length === 2);
    expect(await patches("scrivanta")).toEqual([{ font_size: "small" }, { require_password_on_resume: true }]);
    await toast(page, "Device settings saved.");
    expect(await strip.evaluate((e) => e.scrollLeft), "the strip where Next left it").toBe(moved);
    await page.getByRole("button", { name: "Previous", exact: true }).click();
    await eventually("the strip back at its start", () => strip.evaluate((e) => e.scrollLeft === 0));

    // Removing English asks first, naming what stays; German then is the last layout.
    await stub.script("PATCH", settingsPath("scrivanta"), [
      { status: 200, json: {} },
      { status: 200, json: {} },
    ]);
    await page.getByRole("button", { name: "Remove English" }).click();
    const dialog = page.getByRole("alertdialog", { name: "Remove English?" });
    await dialog.getByText("Your devices stop offering the English keyboard layout. German stays. You can add English back here any time.").waitFor();
    await dialog.getByRole("button", { name: "Remove English" }).click();
    await eventually("English removed", async () => (await patches("scrivanta")).length === 3);
    expect((await patches("scrivanta"))[2]).toEqual({ english_keyboard_layout: false });
    const removeGerman = page.getByRole("button", { name: "Remove German" });
    await expectOffWithReason(page, removeGerman, "A device needs at least one keyboard layout.");
    await removeGerman.focus();
    await keepScreenshot(page, "device-family-last-layout-reason");
    // Off, it is faded as every off action is, by its colours and not by the opacity of the whole
    // button, so that its focus ring keeps its full colour, in both themes at both sizes.
    for (const theme of themes)
      for (const size of windowSizes) {
        const run = `${theme} ${size.width}x${size.height}`;
        await rawCall("preferences.set", { theme });
        await eventually(`the ${theme} theme`, () => page.evaluate((t) => document.documentElement.getAttribute("data-theme") === t, theme));
        await page.setViewportSize(size);
        const rings = await faintFocusRings(page, 3);
        expect.soft(rings.faults, run).toEqual([]);
        expect(rings.measured).toBeGreaterThan(0);
        expect.soft(await removeGerman.evaluate((b) => getComputedStyle(b).opacity), run).toBe("1");
        await removeGerman.focus();
        await page.keyboard.press("Shift+Tab");
        await page.keyboard.press("Tab");
        await keepScreenshot(page, `device-family-last-layout-ring-${theme}-${size.width}x${size.height}`);
      }
    await rawCall("preferences.set", { theme: "light" });
    await page.setViewportSize({ width: 1280, height: 1000 });
    await removeGerman.focus();
    await page.keyboard.press("Enter");
    expect(await page.getByRole("alertdialog").count()).toBe(0);
    expect(await patches("scrivanta")).toHaveLength(3);
    await page.getByTestId("available-language-en").waitFor();

    // Typing filters the offered layouts by name; Enter adds the first.
    const input = page.getByRole("textbox", { name: "Add a language" });
    expect(await input.getAttribute("placeholder")).toBe("add a language");
    await input.fill("swiss");
    await eventually("the Swiss layouts", async () => (await page.getByTestId("available-languages").locator("button").allInnerTexts()).join("|") === "French (Swiss)|German (Swiss)");
    await input.press("Enter");
    await eventually("French (Swiss) added", async () => (await patches("scrivanta")).length === 4);
    expect((await patches("scrivanta"))[3]).toEqual({ languages: ["de", "fr_ch"] });
    expect(await input.inputValue()).toBe("");
    await input.fill("klingon");
    await page.getByTestId("available-languages-empty").getByText("No language available.").waitFor();
    await page.context().close();
  });

  it("reads a save the account refuses as a toast and keeps the value shown", async () => {
    await stub.script("GET", settingsPath("wendal"), many({ status: 200, json: { values: {} } }));
    await stub.script("PATCH", settingsPath("wendal"), [
      { status: 500, json: {} },
      { status: 404, json: { code: "not_found" } },
    ]);
    const page = await open("wendal");
    await page.getByText("Applies to all your Wendals", { exact: true }).waitFor({ timeout: 30000 });
    await page.getByRole("switch", { name: "Enable Simple Screensaver" }).click();
    // The account layer's error toast: a proxied refusal reads as its status.
    await toast(page, "HTTP 500");
    expect(await page.getByRole("switch", { name: "Enable Simple Screensaver" }).isChecked()).toBe(true);
    // An account that does not know the setting yet.
    await page.getByRole("radio", { name: "Medium" }).click();
    await toast(page, "This setting isn’t available yet.");
    expect(await page.getByRole("radio", { name: "Medium" }).getAttribute("aria-checked")).toBe("true");
    expect(await patches("wendal")).toEqual([{ blank_screensaver: true }, { font_size: "medium" }]);
    await page.context().close();
  });

  it("shows a family without settings as read-only, and a failed read with Retry", async () => {
    await stub.script("GET", settingsPath("ostrel"), [{ status: 404, json: { code: "not_found" } }, { status: 503, json: {} }, ...many({ status: 200, json: { values: { font_size: "small" } } })]);
    const page = await open("ostrel");
    await page.getByText("Read-only until a device is registered", { exact: true }).waitFor({ timeout: 30000 });
    await page.getByText("This device family has no settings on your account. Fields show defaults and are read-only until a Ostrel is registered.").waitFor();
    const form = page.getByTestId("family-settings-form");
    expect(await readOnly(page)).toBe(true);
    // Each control is off with the form's reason; a press changes nothing.
    await expectOffWithReason(page, form.getByRole("radio", { name: "Large" }), "These settings save once a device of this family is registered to your account.");
    await form.getByRole("radio", { name: "Small" }).click({ force: true });
    expect(await page.getByRole("radio", { name: "Large" }).getAttribute("aria-checked")).toBe("true");
    // The form is dimmed: what its fields show fades, while their controls keep full opacity (their
    // own off look fades their faces), so that their focus rings keep their full colour; the
    // fields' names stay as legible as anywhere.
    await expectDimmed(page);
    await expectHelpInReach(page);
    // The Ostrel has no screensaver field.
    expect(await page.getByRole("switch", { name: "Enable Simple Screensaver" }).count()).toBe(0);
    await keepScreenshot(page, "device-family-not-set-up");

    // A new read that fails, then Retry reads the settings.
    await page.evaluate(() => (location.hash = "#/device/wendal"));
    await page.getByText("Applies to all your Wendals", { exact: true }).waitFor({ timeout: 30000 });
    await page.evaluate(() => (location.hash = "#/device/ostrel"));
    await page.getByText("Saved settings unavailable", { exact: true }).waitFor({ timeout: 30000 });
    await page.getByText("Couldn’t load saved settings. The defaults below are read-only.").waitFor();
    await page.getByTestId("device-family-page").getByRole("button", { name: "Retry" }).click();
    await page.getByText("Applies to all your Ostrels", { exact: true }).waitFor({ timeout: 30000 });
    expect(await page.getByRole("radio", { name: "Small" }).getAttribute("aria-checked")).toBe("true");
    expect(await readOnly(page)).toBe(false);
    const shown = await regionFades(page, '[data-testid="family-settings-form"] .family-field-control');
    // No longer dimmed: the controls show their faces (but those off for a reason of their own).
    expect(shown.rings).toEqual([1]);
    expect(shown.faces).toContain(1);
    expect(shown.texts.filter((o) => o !== 1)).toEqual([]);
    await page.context().close();
  });

  // The strip shows whole chips only: one its edge would cut under "Next" could read as another
  // ("Bulgarian (Phonetic)" as "Bulgarian"). It ends at its last whole chip with Next beside it: a
  // blank before Next reads as the end of the list. The chips out of its view are still buttons a
  // screen reader finds, and one the focus reaches comes into view whole.
  it("shows no chip of the strip cut by its edge and Next beside its last chip, in both themes at both sizes, before and after Next", async () => {
    await stub.script("GET", settingsPath("scrivanta"), many({ status: 200, json: { values: { languages: ["de"] } } }));
    await stub.script("GET", "/api/v2/devices", many({ status: 200, json: [] }));
    const cut = (page: Page) =>
      page.getByTestId("available-languages").evaluate((strip) => {
        const edge = strip.getBoundingClientRect();
        return Array.from(strip.children)
          .filter((chip) => getComputedStyle(chip).visibility !== "hidden")
          .filter((chip) => {
            const r = chip.getBoundingClientRect();
            return r.right > edge.left && r.left < edge.right && (r.left < edge.left - 0.5 || r.right > edge.right + 0.5);
          })
          .map(
            (chip) =>
              `"${(chip as HTMLElement).innerText}" cut at ${Math.round(Math.min(chip.getBoundingClientRect().right, edge.right) - Math.max(chip.getBoundingClientRect().left, edge.left))} of ${Math.round(chip.getBoundingClientRect().width)} px`,
          );
      });
    // The space between the last chip in view and Next, past the gap between two chips.
    const blank = (page: Page) =>
      page.getByTestId("available-languages").evaluate((strip) => {
        const edge = strip.getBoundingClientRect();
        const shown = Array.from(strip.children).filter((c) => c.getBoundingClientRect().left >= edge.left - 0.5 && c.getBoundingClientRect().right <= edge.right + 0.5);
        const next = Array.from(strip.parentElement!.querySelectorAll("button")).find((b) => b.textContent === "Next")!;
        const space = next.getBoundingClientRect().left - shown[shown.length - 1].getBoundingClientRect().right - parseFloat(getComputedStyle(strip).columnGap);
        return space > 1 ? [`${Math.round(space)} px blank before Next`] : [];
      });
    // The chips a screen reader cannot find (left out of the page's accessibility tree).
    const unreachable = async (page: Page) => {
      const strip = page.getByTestId("available-languages");
      const names = await strip.locator("button").allTextContents();
      const found = await Promise.all(names.map((name) => strip.getByRole("button", { name, exact: true }).count()));
      return names.filter((_, i) => found[i] === 0);
    };
    for (const theme of themes)
      for (const size of windowSizes) {
        const page = await openThemed("scrivanta", theme, size);
        const strip = page.getByTestId("available-languages");
        await strip.locator("button").first().waitFor({ timeout: 30000 });
        await keepScreenshot(page, `device-family-strip-${theme}-${size.width}x${size.height}`);
        expect.soft(await cut(page), `${theme} ${size.width}x${size.height}`).toEqual([]);
        expect.soft(await blank(page), `${theme} ${size.width}x${size.height}`).toEqual([]);
        expect.soft(await unreachable(page), `${theme} ${size.width}x${size.height}`).toEqual([]);
        // The strip is one list: one Tab stop. The right arrow from the last chip in view goes on
        // to the chip after it, End and Home to its ends, each coming into view whole.
        const inView = await strip.evaluate((e) => {
          const edge = e.getBoundingClientRect();
          return Array.from(e.children).filter((c) => c.getBoundingClientRect().right <= edge.right + 0.5).length;
        });
        const chips = strip.locator("button");
        const count = await chips.count();
        expect(inView).toBeLessThan(count);
        expect.soft(await tabStops(strip), `${theme} ${size.width}x${size.height} Tab stops of the strip`).toBe(1);
        const whole = (i: number) =>
          chips.nth(i).evaluate((c) => {
            const edge = c.parentElement!.getBoundingClientRect();
            const r = c.getBoundingClientRect();
            return c === document.activeElement && r.left >= edge.left - 0.5 && r.right <= edge.right + 0.5;
          });
        await chips.nth(inView - 1).focus();
        for (const [key, at] of [
          ["ArrowRight", inView],
          ["End", count - 1],
          ["Home", 0],
        ] as const) {
          await page.keyboard.press(key);
          await eventually(`${key}: chip ${at} focused and in view`, () => whole(at), 5000).catch(() => undefined);
          expect.soft(await whole(at), `${theme} ${size.width}x${size.height} ${key} to chip ${at}, focused and whole in view`).toBe(true);
          expect.soft(await cut(page), `${theme} ${size.width}x${size.height} after ${key}`).toEqual([]);
          if (key === "ArrowRight") await keepScreenshot(page, `device-family-strip-${theme}-${size.width}x${size.height}-arrow`);
        }
        // Tab leaves the strip; Shift+Tab comes back to the chip last focused.
        const { after, back } = await tabOutAndBack(page, strip);
        expect.soft(after.inside, `${theme} ${size.width}x${size.height} Tab leaves the strip`).toBe(false);
        expect.soft(back.name, `${theme} ${size.width}x${size.height} Shift+Tab back`).toBe(await chips.nth(0).innerText());
        await page.getByRole("button", { name: "Previous", exact: true }).click();
        await eventually("the strip back at its start", () => strip.evaluate((e) => e.scrollLeft === 0));
        await page.getByRole("button", { name: "Next", exact: true }).click();
        // The strip scrolls smoothly and marks its chips as it goes: it has settled when it rests at
        // a chip's start, and a cut chip left then is the fault.
        await eventually("the strip moved to a chip's start", () => atChipStart(strip));
        let left = -1;
        await eventually("the strip at rest", async () => {
          const now = await strip.evaluate((e) => new Promise<number>((done) => requestAnimationFrame(() => requestAnimationFrame(() => done(e.scrollLeft)))));
          const still = now === left;
          left = now;
          return still;
        });
        expect.soft(await cut(page), `${theme} ${size.width}x${size.height} after Next`).toEqual([]);
        expect.soft(await blank(page), `${theme} ${size.width}x${size.height} after Next`).toEqual([]);
        await page.context().close();
      }
    await rawCall("preferences.set", { theme: "light" });
  });

  // A chip added with Enter leaves the strip: the focus goes to the chip after it, the strip stays
  // where it was, and where no chip was left beside it the focus goes to the layout just added.
  it("adds a language from the strip with Enter, the focus on the next chip and the strip where it was", async () => {
    await stub.script("GET", settingsPath("scrivanta"), many({ status: 200, json: { values: { languages: ["de"] } } }));
    await stub.script("GET", "/api/v2/devices", many({ status: 200, json: [] }));
    await stub.script("PATCH", settingsPath("scrivanta"), many({ status: 200, json: {} }));
    const sent = (await patches("scrivanta")).length;
    const page = await open("scrivanta", { width: windowSizes[0].width });
    await page.setViewportSize(windowSizes[0]);
    const strip = page.getByTestId("available-languages");
    const chips = strip.locator("button");
    await chips.first().waitFor({ timeout: 30000 });
    await page.getByRole("button", { name: "Next", exact: true }).click();
    await eventually("the strip moved to a chip's start", () => atChipStart(strip));
    // The chips in view, by name, and the focused element's name and place.
    const view = () =>
      strip.evaluate((e) => {
        const edge = e.getBoundingClientRect();
        return Array.from(e.children)
          .filter((c) => c.getBoundingClientRect().left >= edge.left - 0.5 && c.getBoundingClientRect().right <= edge.right + 0.5)
          .map((c) => (c as HTMLElement).innerText);
      });
    const focused = () =>
      page.evaluate(() => ({
        name: document.activeElement?.getAttribute("aria-label") ?? (document.activeElement as HTMLElement | null)?.innerText ?? "",
        body: document.activeElement === document.body,
      }));
    const shown = await view();
    expect(shown.length).toBeGreaterThan(2);
    await strip.getByRole("button", { name: shown[1], exact: true }).focus();
    await page.keyboard.press("Enter");
    await eventually("the layout added", async () => (await patches("scrivanta")).length === sent + 1);
    await page.getByTestId("selected-languages").getByText(shown[1], { exact: true }).waitFor();
    await page.waitForTimeout(300);
    expect(await focused()).toEqual({ name: shown[2], body: false });
    // The row did not go back to its start: the chips before the added one are where they were.
    expect((await view())[0]).toBe(shown[0]);
    await keepScreenshot(page, "device-family-strip-enter-next");
    // With the list narrowed to one layout, adding it leaves none beside it: the focus goes to it
    // in the chosen layouts, on its Remove.
    const input = page.getByRole("textbox", { name: "Add a language" });
    await input.fill("bulgarian (phon");
    await eventually("one layout offered", async () => (await chips.allInnerTexts()).join("|") === "Bulgarian (Phonetic)");
    await chips.first().focus();
    await page.keyboard.press("Enter");
    await eventually("the second layout added", async () => (await patches("scrivanta")).length === sent + 2);
    await page.waitForTimeout(300);
    expect(await focused()).toEqual({ name: "Remove Bulgarian (Phonetic)", body: false });
    await keepScreenshot(page, "device-family-strip-enter-last");
    await page.context().close();
  });

  it("shows Page not found for a family the account has no settings for", async () => {
    const page = await open("korrin", { ready: "" });
    await page.getByRole("heading", { name: "Page not found" }).waitFor({ timeout: 30000 });
    await page.context().close();
  });
});

describe("the device family page, signed out", () => {
  it("asks for no settings and shows the read-only defaults with Sign in", async () => {
    await rawCall("parcelon.auth.signOut", {});
    await eventually("the service's signed-out state", async () => ((await rawCall("parcelon.auth.status", {})).result as { signed_in?: boolean })?.signed_in === false);
    const before = await stub.count("GET", settingsPath("scrivanta"));
    const page = await open("scrivanta", { signedIn: false, width: 600 });
    await page.getByText("Sign in to see your settings", { exact: true }).waitFor({ timeout: 30000 });
    await page.getByText("Sign in to Parcelon to see and change the settings for your Rezirivuzas. The defaults below are read-only.").waitFor();
    await page.getByText("Sign in to your Parcelon account to see which Rezirivuzas these settings will reach.").waitFor({ timeout: 30000 });
    expect(await readOnly(page)).toBe(true);
    expect(await page.getByRole("radio", { name: "Large" }).getAttribute("aria-checked")).toBe("true");
    await expectDimmed(page);
    await expectHelpInReach(page);
    await page.getByRole("button", { name: "Enable Lockscreen - Help" }).focus();
    await keepScreenshot(page, "device-family-signed-out-help");
    expect(await stub.count("GET", settingsPath("scrivanta"))).toBe(before);
    // A narrow window lists the available layouts in a scrolling list.
    const offered = page.getByTestId("available-languages-list");
    await offered.getByTestId("available-language-list-de").waitFor();
    expect(await offered.evaluate((e) => getComputedStyle(e).maxHeight)).toBe("160px");
    expect(await page.getByTestId("available-languages").count()).toBe(0);
    await page.getByTestId("device-family-page").getByRole("button", { name: "Sign in", exact: true }).click();
    await page.waitForURL(/#\/signin$/, { timeout: 30000 });
    await page.context().close();
  });
});
