// The signed-in account pages in chromium against the real service, its proxy and the loopback
// stand-in of the cloud web API: Writing Stats with its chart from the stand-in's counts, and My
// Account saving only the changed fields; the signed-in menu button named after the pen name it
// shows, with nothing for axe to find in the top bar or the open menu, light and dark.
import type { Page } from "playwright-core";
import { describe, expect, it } from "vitest";
import { eventually, keepScreenshot, rawCall } from "../harness";
import { axeAudit } from "../harness/axe";
import { accountFixtures } from "../harness/account_pages";
import { cloudAccountSuite } from "../harness/cloud_stub";
import { rangeFor, todayIn } from "../../src/lib/account/stats";

const cloud = cloudAccountSuite("plexo-web-account-");
const app = cloud.app;

const profile = { email: "ada@example.com", pen_name: "Ada Quill", timezone: "Europe/Rome", pending_email: null, delete_at: null };

async function open(route: string): Promise<Page> {
  const context = await app.browser.newContext({ viewport: { width: 1280, height: 1000 }, timezoneId: "UTC" });
  const { page } = await app.open({ context });
  await page.waitForURL(/#\/overview$/, { timeout: 30000 });
  await page.getByRole("button", { name: "Open account menu" }).waitFor({ timeout: 30000 });
  await page.evaluate((r) => (location.hash = r), `#${route}`);
  return page;
}

describe("the signed-in account pages", () => {
  it("draws Writing Stats from the account's counts", async () => {
    const today = todayIn("UTC");
    const { from } = rangeFor("day", today);
    const day = (offset: number) => new Date(Date.parse(`${today}T00:00:00Z`) - offset * 86400000).toISOString().slice(0, 10);
    const points = [
      { date: day(0), words: 950 },
      { date: day(1), words: 120 },
      { date: day(3), words: 480 },
      { date: from, words: 60 },
    ];
    await cloud.stub.script("GET", "/api/v1/stats/today", Array(4).fill({ status: 200, json: { date: today, words: 950, minutes_writing: 41 } }));
    await cloud.stub.script("GET", "/api/v1/stats/streak", Array(4).fill({ status: 200, json: { current_days: 2, longest_days: 9, broken_at: null } }));
    await cloud.stub.script("GET", "/api/v1/stats/range", Array(8).fill({ status: 200, json: { points } }));
    const page = await open("/overview");
    // The rail's card reads the same figures.
    const card = page.getByTestId("rail-writing");
    await card.waitFor({ timeout: 30000 });
    expect((await card.innerText()).replace(/\s+/g, " ")).toBe("words today 950 day streak 2 min today 41");
    await page.getByRole("link", { name: "All writing stats →" }).click();
    await page.getByRole("heading", { name: "Writing Stats" }).waitFor({ timeout: 30000 });
    const tiles = page.getByTestId("stats-tiles");
    await tiles.waitFor({ timeout: 30000 });
    expect(await tiles.innerText()).toContain("950 words today");
    expect(await tiles.innerText()).toContain("(best: 9 · never broken)");
    const chart = page.getByRole("group", { name: "Words written per day for the selected range" });
    await chart.waitFor({ timeout: 30000 });
    expect(await page.locator(".stats-bar").count()).toBe(30);
    expect(await page.locator(".stats-grid text").allTextContents()).toEqual(["0", "300", "600", "900", "1.2k"]);
    await page.locator(".stats-day").last().hover();
    expect(await page.locator(".stats-value").textContent()).toBe("950");
    expect(await page.getByText(`Words per day · last 30 days · days bucketed in UTC`).count()).toBe(1);
    await keepScreenshot(page, "writing-stats");
    const asked = (await cloud.stub.journal()).filter((e) => e.path === "/api/v1/stats/range").at(-1) as { query?: string } | undefined;
    expect(asked?.query).toBe(`from=${from}&to=${today}&grain=day`);
    // The grain is a radio group the arrow keys walk, checking what they reach.
    const grains = page.getByRole("radiogroup", { name: "Chart grain" }).getByRole("radio");
    const grain = async () => ({
      checked: await grains.evaluateAll((all) => all.map((r) => r.getAttribute("aria-checked"))),
      focused: await grains.evaluateAll((all) => all.findIndex((r) => r === document.activeElement)),
    });
    await grains.first().focus();
    for (const [key, landing] of [
      ["ArrowRight", 1],
      ["ArrowRight", 2],
      ["ArrowRight", 0],
      ["End", 2],
      ["Home", 0],
    ] as const) {
      await page.keyboard.press(key);
      expect([key, await grain()]).toEqual([key, { checked: ["day", "week", "month"].map((_, i) => String(i === landing)), focused: landing }]);
    }
    await page.context().close();
  });

  it("saves only a changed time zone on My Account", async () => {
    await cloud.stub.script("GET", "/api/v2/account/profile", Array(6).fill({ status: 200, json: profile }));
    await cloud.stub.script("GET", "/api/v2/timezones", [{ status: 200, json: { timezones: ["Europe/Rome", "Asia/Tokyo", "UTC"] } }]);
    await cloud.stub.script("PATCH", "/api/v2/account/profile", [{ status: 200, json: { ...profile, timezone: "Asia/Tokyo", changed_fields: ["timezone"] } }]);
    const page = await open("/account");
    const form = page.locator("form.account-form");
    await form.waitFor({ timeout: 30000 });
    expect(await page.locator("[aria-current=page]").innerText()).toBe("My Account");
    const done = form.getByRole("button", { name: "Done" });
    expect(await done.isDisabled()).toBe(true);
    await form.locator('select[name="timezone"]').selectOption("Asia/Tokyo");
    await done.click();
    await page.getByText("Account updated.").waitFor({ timeout: 30000 });
    const sent = (await cloud.stub.journal()).filter((e) => e.method === "PATCH" && e.path === "/api/v2/account/profile").at(-1) as { body?: string } | undefined;
    expect(JSON.parse(sent?.body ?? "null")).toEqual({ timezone: "Asia/Tokyo" });
    // This service serves no settings-replica status yet, so the cloud-sync panel stays away.
    expect(await page.getByTestId("cloud-sync-panel").count()).toBe(0);
    await keepScreenshot(page, "my-account");
    await page.context().close();
  });

  // Each form saved while the user goes on typing: the answer leaves what was typed meanwhile as
  // typed. Its submit button, pressed from the keyboard, turns off under the focus while the save
  // runs and once nothing differs: its reason does not pop up, and shows once asked for (a press,
  // the focus arriving, a hover).
  let holds = 0;
  const forms = [
    {
      route: "/account",
      ready: "form.account-form",
      submit: "Done",
      // The change saved, and the field typed into while it is saved.
      change: (page: Page, to: string) => page.locator('select[name="timezone"]').selectOption(to),
      changes: ["Asia/Tokyo", "UTC"],
      answer: (to: string) => ({ ...profile, timezone: to, changed_fields: ["timezone"] }),
      typedInto: 'input[name="email"]',
      told: "Account updated.",
    },
    {
      route: "/account/profile",
      ready: 'input[name="pen_name"]',
      submit: "Save",
      change: (page: Page, to: string) => page.locator('input[name="location"]').fill(to),
      changes: ["Genoa", "Turin"],
      answer: (to: string) => ({ ...accountFixtures.profile, location: to }),
      typedInto: 'input[name="pen_name"]',
      told: "Profile updated.",
    },
  ];
  for (const f of forms)
    it(`keeps what is typed during a save on ${f.route}, and shows the reason of its ${f.submit} only when asked`, async () => {
      const read = f.route === "/account" ? profile : accountFixtures.profile;
      await cloud.stub.script("GET", "/api/v2/account/profile", Array(6).fill({ status: 200, json: read }));
      await cloud.stub.script("GET", "/api/v2/users/me/publications", Array(4).fill({ status: 200, json: accountFixtures.publications }));
      await cloud.stub.script("GET", "/api/v2/timezones", Array(2).fill({ status: 200, json: { timezones: ["Europe/Rome", "Asia/Tokyo", "UTC"] } }));
      const page = await open(f.route);
      await page.locator(f.ready).waitFor({ timeout: 30000 });
      const submit = page.getByRole("button", { name: f.submit, exact: true });
      const field = page.locator(f.typedInto);
      const before = await field.inputValue();
      // Whether the submit's note is shown, and its text.
      const note = () =>
        submit.evaluate((el) => {
          const tip = document.getElementById(el.getAttribute("aria-describedby") ?? "");
          return { off: el.getAttribute("aria-disabled"), shown: (tip?.getClientRects().length ?? 0) > 0, text: tip?.textContent ?? null };
        });
      const held = async (to: string, during: () => Promise<void>) => {
        const hold = `${f.route}-${to}-${++holds}`;
        await cloud.stub.script("PATCH", "/api/v2/account/profile", [{ status: 200, json: f.answer(to), hold }]);
        await f.change(page, to);
        await submit.focus();
        await page.keyboard.press("Enter");
        await eventually("the save held", async () => (await cloud.stub.held()).includes(hold));
        await during();
        await cloud.stub.release(hold);
        await page.getByText(f.told).first().waitFor({ timeout: 30000 });
      };

      // A character typed while the save runs is there once it has answered.
      await held(f.changes[0], async () => {
        await field.focus();
        await page.keyboard.type("x");
      });
      await eventually("the answer taken", async () => (await note()).text !== "Wait for the request to finish.");
      expect(await field.inputValue()).toBe(`${before}x`);

      // Back as saved, another change saved from the keyboard: no note while it runs or after.
      await field.fill(before);
      await page.mouse.move(0, 0);
      await held(f.changes[1], async () => {
        expect(await note()).toEqual({ off: "true", shown: false, text: "Wait for the request to finish." });
      });
      await eventually("the form saved", async () => (await note()).text === "Nothing has changed yet.");
      await page.waitForTimeout(300);
      expect(await note()).toEqual({ off: "true", shown: false, text: "Nothing has changed yet." });
      expect(await submit.evaluate((el) => el === document.activeElement)).toBe(true);
      // Asked for: a press shows it (Escape hides it again), the focus arriving, the pointer.
      await page.keyboard.press("Enter");
      expect((await note()).shown).toBe(true);
      await page.keyboard.press("Escape");
      expect((await note()).shown).toBe(false);
      await page.keyboard.press("Shift+Tab");
      await page.keyboard.press("Tab");
      expect((await note()).shown).toBe(true);
      await submit.evaluate((el) => (el as HTMLElement).blur());
      expect((await note()).shown).toBe(false);
      await submit.hover();
      expect((await note()).shown).toBe(true);
      await page.context().close();
    });

  it("names the account menu button beginning with the pen name it shows, and axe finds nothing in the bar or the menu", async () => {
    await cloud.stub.script("GET", "/api/v2/account/profile", Array(6).fill({ status: 200, json: profile }));
    const page = await open("/overview");
    const button = page.getByRole("button", { name: /Open account menu$/ });
    await eventually("the pen name on the menu button", async () => (await button.innerText()).trim() === "Ada Quill");
    expect(await button.getAttribute("aria-label")).toBe("Ada Quill — Open account menu");
    for (const theme of ["light", "dark"] as const) {
      await rawCall(app.browser, app.server, app.service, "preferences.set", { theme });
      await eventually(`the ${theme} theme`, () => page.evaluate((t) => document.documentElement.getAttribute("data-theme") === t, theme));
      expect(await axeAudit(page, ".top-bar"), `the top bar, ${theme}`).toEqual([]);
      await button.click();
      await page.getByRole("menu", { name: "Account" }).waitFor();
      expect(await axeAudit(page, ".top-bar"), `the open menu, ${theme}`).toEqual([]);
      await page.keyboard.press("Escape");
      await page.getByRole("menu").waitFor({ state: "detached" });
    }
    await page.context().close();
  });
});
