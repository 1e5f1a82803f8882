// The focus page in chromium against the real service: a profile created on the page is tried and
// its test session ended through the service's own focus methods (without a notification server
// the service's desktop toggle does nothing, which is all this needs).
import type { Page } from "playwright-core";
import { describe, expect, it } from "vitest";
import { accessibleNode, appSuite, eventually, expectOffWithReason, keepScreenshot, keepThemedScreenshots, rawCall, setTheme, themes } from "../harness";

const app = appSuite();

interface Exchange {
  method: string;
  params: unknown;
  result?: unknown;
  error?: unknown;
}

// Every focus call the page makes on its socket, with the service's answer.
function recordFocusCalls(page: Page): Exchange[] {
  const exchanges: Exchange[] = [];
  const byId = new Map<unknown, Exchange>();
  page.on("websocket", (ws) => {
    ws.on("framesent", ({ payload }) => {
      const frame = JSON.parse(String(payload)) as { id?: unknown; method?: string; params?: unknown };
      if (!frame.method?.startsWith("focus.")) return;
      const exchange: Exchange = { method: frame.method, params: frame.params };
      exchanges.push(exchange);
      byId.set(frame.id, exchange);
    });
    ws.on("framereceived", ({ payload }) => {
      const frame = JSON.parse(String(payload)) as { id?: unknown; result?: unknown; error?: unknown };
      const exchange = frame.id === undefined ? undefined : byId.get(frame.id);
      if (!exchange) return;
      exchange.result = frame.result;
      exchange.error = frame.error;
    });
  });
  return exchanges;
}

interface Doc {
  profiles: { id: string; name: string; effects: Record<string, unknown> }[];
  active_id: string | null;
}

const focusList = async () => (await rawCall(app.browser, app.server, app.service, "focus.list", {})).result as Doc;

// The focus page with the Browser Sprint profile's effects editor open: the profile as the
// service lists it beforehand, and its card.
async function openSprintEffects(locale?: string) {
  const { page } = await app.open({ viewport: { width: 1280, height: 1000 }, locale });
  await page.waitForURL(/#\/(overview|home)$/, { timeout: 30000 });
  await page.evaluate(() => (location.hash = "#/focus"));
  const before = (await focusList()).profiles.find((p) => p.name === "Browser Sprint")!;
  const card = page.getByTestId(`focus-profile-${before.id}`);
  await card.getByRole("button", { name: "Edit effects for Browser Sprint" }).click();
  return { page, before, card };
}

describe("focus profiles on the real service", () => {
  it("creates a profile, tries it and ends the test", async () => {
    let calls: Exchange[] = [];
    const { page } = await app.open({ viewport: { width: 1280, height: 1000 }, beforeLoad: (p) => (calls = recordFocusCalls(p)) });
    await page.waitForURL(/#\/(overview|home)$/, { timeout: 30000 });
    await page.evaluate(() => (location.hash = "#/focus"));
    await page.getByTestId("focus-profiles").waitFor({ timeout: 30000 });

    await page.getByRole("textbox", { name: "New profile name" }).fill("  Browser Sprint  ");
    await page.getByRole("button", { name: "Create", exact: true }).click();
    // The card arrives with the service's event, not from the call's answer.
    await page.getByRole("button", { name: "Try Browser Sprint now" }).waitFor({ timeout: 30000 });
    const created = (await focusList()).profiles.find((p) => p.name === "Browser Sprint");
    expect(created?.effects).toMatchObject({ dnd: "toggle" });
    const id = created!.id;
    expect(await page.getByTestId(`focus-profile-${id}`).locator(".chip").allInnerTexts()).toEqual(["DND"]);

    await page.getByRole("button", { name: "Try Browser Sprint now" }).click();
    await page.getByRole("button", { name: "End the test session for Browser Sprint" }).waitFor({ timeout: 30000 });
    expect((await focusList()).active_id).toBe(id);
    await expect.poll(() => page.getByTestId(`focus-profile-${id}`).innerText(), { timeout: 30000 }).toContain("Active");
    await keepScreenshot(page, "focus-profile-trying");

    await page.getByRole("button", { name: "End the test session for Browser Sprint" }).click();
    await page.getByRole("button", { name: "Try Browser Sprint now" }).waitFor({ timeout: 30000 });
    expect(await page.getByTestId("focus-action-error").count()).toBe(0);

    const made = calls.filter((c) => c.method !== "focus.list" && c.method !== "focus.subscribe");
    expect(made.map((c) => [c.method, c.params])).toEqual([
      ["focus.create", { name: "Browser Sprint", effects: { dnd: "toggle", app_launches: [] } }],
      ["focus.activate", { id }],
      ["focus.toggle", {}],
      ["focus.toggle", {}],
    ]);
    for (const c of made) expect(c.error, `${c.method} answered ${JSON.stringify(c.error)}`).toBeUndefined();
    expect(made[2].result).toMatchObject({ activated_profile_id: id, still_running: false });
  });

  it("saves effect edits as whole profiles the service keeps", async () => {
    const { page, before, card } = await openSprintEffects();

    const minutes = card.getByLabel("Timer minutes for Browser Sprint");
    await minutes.fill("2.7");
    await minutes.press("Enter");
    await expect.poll(() => card.locator(".chip").allInnerTexts(), { timeout: 30000 }).toEqual(["DND", "Timer 2 min"]);

    await card.getByLabel("Add an app or link to Browser Sprint").first().selectOption("__open_url__");
    await card.getByLabel("Link to open").fill("docs.example.com/today");
    expect(await card.getByText("Will open https://docs.example.com/today").count()).toBe(1);
    await card.getByRole("button", { name: "Add", exact: true }).click();
    await expect.poll(() => card.locator(".chip").allInnerTexts(), { timeout: 30000 }).toEqual(["DND", "Timer 2 min", "Launch 1 app"]);
    await keepScreenshot(page, "focus-profile-editor");

    const after = (await focusList()).profiles.find((p) => p.id === before.id)!;
    expect(after.effects).toMatchObject({ dnd: "toggle", timer: { duration_secs: 120 }, app_launches: [{ target: "https://docs.example.com/today" }] });
    // Members the page does not edit come back as the service sent them.
    const { effects: _e1, ...restBefore } = before;
    const { effects: _e2, ...restAfter } = after;
    expect(restAfter).toEqual(restBefore);
  });

  // One engine keeps a stray letter in a number field and hands over an empty value, the other
  // drops it: in either the timer stays as saved and the field says its text is no number.
  it("keeps the timer when its field holds no number of minutes, and says so", async () => {
    const { page, before, card } = await openSprintEffects();
    const minutes = card.getByLabel("Timer minutes for Browser Sprint");
    const chips = await card.locator(".chip").allInnerTexts();
    for (const typed of ["20m", "1O"]) {
      await minutes.fill("");
      await minutes.pressSequentially(typed);
      await minutes.press("Tab");
      await card.getByText("Enter the timer in minutes, as a number (0 = no timer).").waitFor({ timeout: 10000 });
      expect([await minutes.inputValue(), await minutes.getAttribute("aria-invalid")]).toEqual([typed, "true"]);
    }
    await page.waitForTimeout(500);
    expect((await focusList()).profiles.find((p) => p.id === before.id)!.effects).toEqual(before.effects);
    expect(await card.locator(".chip").allInnerTexts()).toEqual(chips);
    await page.context().close();
  });

  // The timer is a spin button from 0 that the arrow keys step, and it reads what is typed with
  // the marks of the page's locale: in German "2,500" is two and a half minutes, "1.5" is no number.
  it.each([
    ["de-DE", "2,500", 2, "1.5"],
    ["fr-FR", "3,5", 3, "1.5"],
    ["en-US", "4.5", 4, "2,5"],
  ])("in %s saves the timer typed %j as %i minutes and refuses %j", async (locale, typed, minutes, refused) => {
    const { page, before, card } = await openSprintEffects(locale);
    const field = card.getByLabel("Timer minutes for Browser Sprint");
    const saved = async () => (await focusList()).profiles.find((p) => p.id === before.id)!.effects.timer;
    const node = await accessibleNode(field);
    expect([node.role, node.properties.valuemin, await field.getAttribute("aria-valuemin"), await field.getAttribute("aria-valuemax")]).toEqual(["spinbutton", 0, "0", null]);
    const shown = await field.inputValue();
    await field.focus();
    await page.keyboard.press("ArrowUp");
    expect([await field.inputValue(), await field.getAttribute("aria-valuenow")]).toEqual([String(Number(shown) + 1), String(Number(shown) + 1)]);
    await page.keyboard.press("Enter");
    await eventually("the timer stepped up saved", async () => JSON.stringify(await saved()) === JSON.stringify({ duration_secs: (Number(shown) + 1) * 60 }));
    await field.fill("");
    await field.pressSequentially(refused);
    await field.press("Tab");
    await card.getByText("Enter the timer in minutes, as a number (0 = no timer).").waitFor({ timeout: 10000 });
    expect(await saved()).toEqual({ duration_secs: (Number(shown) + 1) * 60 });
    await field.fill("");
    await field.pressSequentially(typed);
    await field.press("Tab");
    await eventually("the timer typed saved", async () => JSON.stringify(await saved()) === JSON.stringify({ duration_secs: minutes * 60 }));
    await page.context().close();
  });

  // Add is off while the typed link is empty, refused or already listed: Tab reaches it, its reason
  // is its description (the note under the field where one stands there), and a press adds nothing.
  it.each([
    ["an empty link", "", "Type the link to open first.", true],
    ["a link that is no web address", "notes", "That doesn’t look like a web address yet.", false],
    ["a link already in the list", "docs.example.com/today", "Already in the list.", false],
  ])("keeps Add off with its reason for %s, and a press adds nothing", async (_, text, reason, hover) => {
    const { page, before, card } = await openSprintEffects();
    await card.getByLabel("Add an app or link to Browser Sprint").first().selectOption("__open_url__");
    await card.getByLabel("Link to open").fill(text);
    const add = card.getByRole("button", { name: "Add", exact: true });
    await expectOffWithReason(page, add, reason, { hover });
    await keepScreenshot(page, `focus-add-off-${text === "" ? "empty" : text.replace(/\W+/g, "-")}`);
    await page.keyboard.press("Space");
    await page.keyboard.press("Enter");
    await page.waitForTimeout(500);
    expect((await focusList()).profiles.find((p) => p.id === before.id)!.effects.app_launches).toEqual(before.effects.app_launches);
    expect(await card.getByLabel("Link to open").inputValue()).toBe(text);
    await page.context().close();
  });

  // A Delete on every card is the quiet destructive action (the danger colour in its words and
  // edge, no fill), not a third loud button beside the filled "Create"; the filled danger look is
  // the dialog's button that confirms it.
  it("draws each card's Delete quiet and fills the button that confirms it", async () => {
    const { page } = await app.open({ viewport: { width: 1280, height: 1000 } });
    await page.waitForURL(/#\/(overview|home)$/, { timeout: 30000 });
    await page.evaluate(() => (location.hash = "#/focus"));
    const remove = page.getByRole("button", { name: "Delete Browser Sprint", exact: true });
    await remove.waitFor({ timeout: 30000 });
    // A button's fill, words and edge as colours, and the danger colours of the theme.
    const look = (button: typeof remove) =>
      button.evaluate((el) => {
        const style = getComputedStyle(el);
        const swatch = document.createElement("span");
        swatch.style.color = "var(--color-danger)";
        swatch.style.backgroundColor = "var(--color-danger-text)";
        document.body.append(swatch);
        const danger = { fill: getComputedStyle(swatch).color, text: getComputedStyle(swatch).backgroundColor };
        swatch.remove();
        return { fill: style.backgroundColor, words: style.color, edge: style.borderTopColor, danger };
      });
    for (const theme of themes) {
      await setTheme(app, app.service, page, theme);
      await page.waitForTimeout(300);
      const card = await look(remove);
      expect(card.fill, `the card's Delete in ${theme}`).toBe("rgba(0, 0, 0, 0)");
      expect([card.words, card.edge], `the card's Delete in ${theme}`).toEqual([card.danger.text, card.danger.text]);

      await remove.click();
      const confirm = page.getByRole("alertdialog", { name: "Delete this Focus profile?" }).getByRole("button", { name: "Delete profile" });
      await confirm.waitFor({ timeout: 30000 });
      await page.waitForTimeout(300);
      const dialog = await look(confirm);
      expect([dialog.fill, dialog.edge], `the dialog's Delete profile in ${theme}`).toEqual([dialog.danger.fill, dialog.danger.fill]);
      await page.getByRole("button", { name: "Cancel" }).click();
      await confirm.waitFor({ state: "detached", timeout: 30000 });
    }
    await keepThemedScreenshots(app, app.service, page, "focus-profiles");
    expect((await focusList()).profiles.some((p) => p.name === "Browser Sprint")).toBe(true);
  });
});
