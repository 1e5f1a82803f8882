// Roads through the app with the keyboard alone, in chromium against the real service: the menu
// opened and an item chosen with the arrow keys and Enter, the item with the focus highlighted
// however the menu was opened; the skip link, and the focus on each new page's heading; the radio
// groups drawn as buttons walked with the arrow keys; a dialog opened from a button, kept modal
// and closed with Escape, the focus back on that button; a keymap layer tab and a typing-test
// length chosen with the arrow keys, their selected state following. The key editor opened from
// the drawing is kept as a screenshot in both themes.
import type { Page } from "playwright-core";
import { beforeAll, describe, expect, it } from "vitest";
import { appSuite, eventually, keepScreenshot, rawCall } from "../harness";

const app = appSuite();

// What has the focus: its role, accessible name (label or text) and selected state.
const focused = (page: Page) =>
  page.evaluate(() => {
    const el = document.activeElement as HTMLElement | null;
    return {
      role: el?.getAttribute("role") ?? el?.tagName.toLowerCase() ?? null,
      name: el?.getAttribute("aria-label") ?? el?.textContent?.trim() ?? null,
      selected: el?.getAttribute("aria-selected") ?? el?.getAttribute("aria-checked") ?? null,
    };
  });

const go = async (page: Page, route: string) => {
  await page.evaluate((r) => (location.hash = `#${r}`), route);
  await page.waitForURL(new RegExp(`#${route}$`));
};

// A page of its own at 1600x1000, the overview shown.
const openOverview = async () => {
  const { page } = await app.open({ viewport: { width: 1600, height: 1000 } });
  await page.waitForURL(/#\/overview$/, { timeout: 30000 });
  await page.getByTestId("overview").waitFor({ timeout: 30000 });
  return page;
};

describe("keyboard-only roads", () => {
  let page: Page;
  beforeAll(async () => {
    page = await openOverview();
  });

  it("opens the menu, walks it with the arrow keys and chooses with Enter", async () => {
    const button = page.getByRole("button", { name: "Open menu" });
    await button.focus();
    await page.keyboard.press("Enter");
    const menu = page.getByRole("menu");
    await menu.waitFor();
    expect(await button.getAttribute("aria-expanded")).toBe("true");
    expect(await focused(page)).toMatchObject({ role: "menuitem", name: "Devices" });
    // One column: every item starts at the same left edge, each below the one before.
    const boxes = await menu.getByRole("menuitem").evaluateAll((items) => items.map((i) => i.getBoundingClientRect()).map((r) => ({ x: r.x, y: r.y })));
    expect(new Set(boxes.map((b) => b.x)).size).toBe(1);
    expect(boxes.every((b, i) => i === 0 || b.y > boxes[i - 1].y)).toBe(true);
    // Up from the first wraps to the last; down walks the groups in order.
    await page.keyboard.press("ArrowUp");
    expect((await focused(page)).name).toBe("Store");
    await page.keyboard.press("ArrowDown");
    expect((await focused(page)).name).toBe("Devices");
    await page.keyboard.press("ArrowDown");
    await page.keyboard.press("ArrowDown");
    expect((await focused(page)).name).toBe("Preferences");
    // Escape closes it and gives the focus back to the button; ArrowDown opens it again.
    await page.keyboard.press("Escape");
    await menu.waitFor({ state: "detached" });
    expect((await focused(page)).name).toBe("Open menu");
    await page.keyboard.press("ArrowDown");
    await menu.waitFor();
    await page.keyboard.press("ArrowDown");
    await page.keyboard.press("ArrowDown");
    await page.keyboard.press("Enter");
    await page.waitForURL(/#\/preferences$/);
    await menu.waitFor({ state: "detached" });
  });

  it("opens a dialog from a button, keeps the page behind it inert, and gives the focus back on Escape", async () => {
    // A key's "Reset to default" question: the developer keyboard has no Tallyglass, whose
    // question stays shut.
    await go(page, "/keymap");
    await page.locator('[data-testid="keymap-page"][data-load="ready"]').waitFor({ timeout: 30000 });
    await page.getByTestId("key-home-a").click();
    const opener = page.getByTestId("keymap-editor").getByRole("button", { name: "Reset to default", exact: true });
    await opener.focus();
    await page.keyboard.press("Enter");
    const dialog = page.getByRole("dialog", { name: "Reset this binding?" });
    await dialog.waitFor();
    expect(await focused(page)).toMatchObject({ name: "Cancel" });
    expect(await page.evaluate(() => document.querySelector(".top-bar")?.closest("[inert]") !== null)).toBe(true);
    // Tab goes round the dialog's two buttons and never reaches the page.
    const seen: (string | null)[] = [];
    for (let i = 0; i < 4; i++) {
      await page.keyboard.press("Tab");
      seen.push((await focused(page)).name);
    }
    expect(seen).toEqual(["Reset", "Cancel", "Reset", "Cancel"]);
    await page.keyboard.press("Escape");
    await dialog.waitFor({ state: "detached" });
    expect(await page.evaluate(() => document.querySelector("[inert]"))).toBeNull();
    await eventually("the focus back on the opener", () => opener.evaluate((el) => el === document.activeElement));
  });

  it("chooses a keymap layer tab with the arrow keys", async () => {
    await go(page, "/keymap");
    await page.locator('[data-testid="keymap-page"][data-load="ready"]').waitFor({ timeout: 30000 });
    const tabs = page.getByRole("tablist", { name: "Layer" }).first().getByRole("tab");
    const names = await tabs.allInnerTexts();
    expect(names.length).toBeGreaterThan(1);
    const selected = async () => tabs.evaluateAll((all) => all.map((t) => t.getAttribute("aria-selected")));
    expect(await selected()).toEqual(names.map((_, i) => (i === 0 ? "true" : "false")));
    // One Tab stop: the selected tab.
    expect(await tabs.evaluateAll((all) => all.map((t) => (t as HTMLElement).tabIndex))).toEqual(names.map((_, i) => (i === 0 ? 0 : -1)));
    await tabs.first().focus();
    await page.keyboard.press("ArrowRight");
    expect(await focused(page)).toMatchObject({ role: "tab", name: names[1], selected: "true" });
    expect(await selected()).toEqual(names.map((_, i) => (i === 1 ? "true" : "false")));
    await page.keyboard.press("Home");
    expect(await focused(page)).toMatchObject({ role: "tab", name: names[0], selected: "true" });
  });

  it("chooses the writer-actions view with the arrow keys", async () => {
    await go(page, "/writer-actions");
    const list = page.getByRole("tablist", { name: "Writer-action views" });
    await list.waitFor({ timeout: 30000 });
    const tabs = list.getByRole("tab");
    const panel = page.getByTestId("writer-actions-panel");
    const shown = async () => ({
      selected: await tabs.evaluateAll((all) => all.map((t) => t.getAttribute("aria-selected"))),
      stops: await tabs.evaluateAll((all) => all.map((t) => (t as HTMLElement).tabIndex)),
      view: await panel.getAttribute("data-view"),
      focused: (await focused(page)).name,
    });
    await tabs.first().focus();
    expect(await shown()).toEqual({ selected: ["true", "false"], stops: [0, -1], view: "action", focused: "By action" });
    await page.getByRole("heading", { name: "Writer actions", exact: true }).waitFor();
    await page.keyboard.press("ArrowRight");
    expect(await shown()).toEqual({ selected: ["false", "true"], stops: [-1, 0], view: "app", focused: "By app" });
    await page.getByRole("heading", { name: "Apps", exact: true }).waitFor();
    // The tab panel is named by the selected tab.
    expect(await page.getByRole("tabpanel", { name: "By app" }).count()).toBe(1);
    await page.keyboard.press("Home");
    expect(await shown()).toEqual({ selected: ["true", "false"], stops: [0, -1], view: "action", focused: "By action" });
    await page.keyboard.press("End");
    expect((await shown()).view).toBe("app");
  });

  it("chooses a typing-test length with the arrow keys", async () => {
    await go(page, "/typing-test");
    const group = page.getByRole("radiogroup", { name: "Test length" });
    await group.waitFor({ timeout: 30000 });
    const radios = group.getByRole("radio");
    const checked = async () => radios.evaluateAll((all) => all.map((r) => r.getAttribute("aria-checked")));
    const before = await checked();
    const at = before.indexOf("true");
    expect(at).toBeGreaterThanOrEqual(0);
    await radios.nth(at).focus();
    await page.keyboard.press("ArrowRight");
    const next = (at + 1) % before.length;
    await eventually("the next length checked", async () => (await checked())[next] === "true");
    expect((await checked()).filter((c) => c === "true")).toHaveLength(1);
    await radios.nth(next).focus();
    await page.keyboard.press("Home");
    await eventually("the first length checked", async () => (await checked())[0] === "true");
  });

  it("keeps the key editor opened from the drawing, light and dark", async () => {
    for (const theme of ["light", "dark"] as const) {
      await rawCall(app.browser, app.server, app.service, "preferences.set", { theme });
      await eventually(`the ${theme} theme`, () => page.evaluate((t) => document.documentElement.getAttribute("data-theme") === t, theme));
      await go(page, "/keymap");
      await page.locator('[data-testid="keymap-page"][data-load="ready"]').waitFor({ timeout: 30000 });
      await page.getByTestId("key-home-a").click();
      const editor = page.getByTestId("keymap-editor");
      await editor.waitFor();
      // The editor sits below the drawing; choosing a key brings it into view.
      await eventually("the key editor in view", () => editor.evaluate((el) => el.getBoundingClientRect().top < innerHeight && el.getBoundingClientRect().bottom > 0));
      await keepScreenshot(page, `screens-${theme}-keymap-editor`);
      await page.getByRole("button", { name: "Close key editor" }).click();
      await editor.waitFor({ state: "detached" });
      expect(await page.getByTestId("keymap-page").count()).toBe(1);
    }
  });
});

// The radio groups drawn as buttons: the arrow keys, Home and End move the focus and check the
// radio they land on, and the group keeps one Tab stop, on the checked radio.
const radioGroups: { what: string; group: string; open: () => Promise<Page> }[] = [
  {
    what: "the preferences' theme picker",
    group: "Appearance",
    open: async () => {
      const page = await openOverview();
      await go(page, "/preferences");
      return page;
    },
  },
  {
    what: "setup's keycap cards",
    group: "Keycap profile",
    open: async () => {
      const { page } = await app.open({ viewport: { width: 1280, height: 1000 }, handlers: { get_onboarding_complete: () => false, host_os: () => "linux" } });
      await page.getByTestId("onboarding").waitFor({ timeout: 30000 });
      await page.getByRole("button", { name: "Get started" }).click();
      return page;
    },
  },
];

describe("radio groups from the keyboard", () => {
  it.each(radioGroups)("checks the radio the arrow keys reach in $what", async ({ group: name, open }) => {
    const page = await open();
    const group = page.getByRole("radiogroup", { name, exact: true });
    await group.waitFor({ timeout: 30000 });
    const radios = group.getByRole("radio");
    const count = await radios.count();
    expect(count).toBeGreaterThan(2);
    const state = async () => ({
      checked: await radios.evaluateAll((all) => all.map((r) => r.getAttribute("aria-checked"))),
      stops: await radios.evaluateAll((all) => all.map((r) => (r as HTMLElement).tabIndex)),
      focused: await radios.evaluateAll((all) => all.findIndex((r) => r === document.activeElement)),
    });
    const at = (i: number) => ({ checked: Array.from({ length: count }, (_, j) => String(j === i)), stops: Array.from({ length: count }, (_, j) => (j === i ? 0 : -1)), focused: i });
    await radios.first().click();
    await eventually("the first radio checked", async () => JSON.stringify(await state()) === JSON.stringify(at(0)));
    const roads: [string, number][] = [
      ["ArrowRight", 1],
      ["ArrowDown", 2],
      ["ArrowLeft", 1],
      ["ArrowUp", 0],
      ["End", count - 1],
      ["ArrowRight", 0],
      ["ArrowLeft", count - 1],
      ["Home", 0],
    ];
    for (const [key, landing] of roads) {
      await page.keyboard.press(key);
      await eventually(`${key} checks radio ${landing}`, async () => JSON.stringify(await state()) === JSON.stringify(at(landing)));
    }
    await page.context().close();
  });
});

describe("the focus across pages", () => {
  it("starts with the skip link, leaves the focus alone on the first load, and puts it on the new page's heading after a navigation", async () => {
    const page = await openOverview();
    await page.getByRole("heading", { level: 1 }).first().waitFor();
    // The first load (and its correction from "/" to the overview) moves no focus.
    expect(await page.evaluate(() => document.activeElement === document.body)).toBe(true);
    const skip = page.getByRole("link", { name: "Skip to main content" });
    const inView = () => skip.evaluate((el) => el.getBoundingClientRect().bottom > 0 && el.getBoundingClientRect().top >= 0);
    expect(await inView()).toBe(false);
    // The first Tab stop, shown while it has the focus; Enter passes the focus to the content,
    // and the next Tab goes to the content's first control.
    await page.keyboard.press("Tab");
    expect(await focused(page)).toMatchObject({ role: "a", name: "Skip to main content" });
    expect(await inView()).toBe(true);
    await page.keyboard.press("Enter");
    expect(await page.evaluate(() => document.activeElement?.getAttribute("role"))).toBe("main");
    expect(await inView()).toBe(false);
    await page.keyboard.press("Tab");
    expect(await page.getByRole("main").evaluate((el) => el.contains(document.activeElement) && el !== document.activeElement)).toBe(true);
    expect(page.url()).toMatch(/#\/overview$/);

    // A page chosen from the menu with the keyboard: the focus on its heading.
    const heading = () =>
      page.evaluate(() => ({
        tag: document.activeElement?.tagName ?? null,
        text: document.activeElement?.textContent ?? null,
        stop: (document.activeElement as HTMLElement | null)?.tabIndex ?? null,
        inMain: !!document.activeElement?.closest("[role=main]"),
      }));
    await page.getByRole("button", { name: "Open menu" }).focus();
    await page.keyboard.press("Enter");
    await page.getByRole("menu").waitFor();
    await page.keyboard.press("ArrowDown");
    await page.keyboard.press("ArrowDown");
    await page.keyboard.press("Enter");
    await page.waitForURL(/#\/preferences$/);
    await eventually("the focus on the preferences' heading", async () => (await heading()).tag === "H1");
    expect(await heading()).toEqual({ tag: "H1", text: await page.getByRole("main").getByRole("heading", { level: 1 }).innerText(), stop: -1, inMain: true });
    // A link followed by the browser (the address's route changes) does the same.
    await go(page, "/keymap");
    await eventually("the focus on the keymap's heading", async () => (await heading()).text === "Keymap");
    await page.context().close();
  });

  it("highlights the menu item that has the focus however the menu was opened", async () => {
    const page = await openOverview();
    // Opened with the pointer, the focus moved to the first item by the page's script.
    await page.getByRole("button", { name: "Open menu" }).click();
    await page.mouse.move(10, 900);
    const items = page.getByRole("menu").getByRole("menuitem");
    // The items drawn with a background of their own (the others have none).
    const shown = () => items.evaluateAll((all) => all.filter((i) => getComputedStyle(i).backgroundColor !== "rgba(0, 0, 0, 0)").map((i) => i.textContent));
    expect((await focused(page)).name).toBe("Devices");
    // (Polled: the background changes with a short transition.)
    await expect.poll(shown).toEqual(["Devices"]);
    await page.keyboard.press("ArrowDown");
    await expect.poll(shown).toEqual(["Typing test"]);
    await page.context().close();
  });
});

describe("the rail at narrow and wide windows", () => {
  it("keeps the rail beside the content at 1600x1000, and opens it over the content from the top bar at 900x600", async () => {
    const page = await openOverview();
    // By its id: a role query finds no hidden element, and the narrow window hides the rail.
    const rail = page.locator("#device-rail");
    const toggle = page.getByRole("button", { name: "Devices", exact: true });
    const content = page.getByRole("main");
    // Wide: the 320 px rail in the row, the content beside it, no toggle.
    expect((await rail.boundingBox())!.width).toBe(320);
    expect((await content.boundingBox())!.x).toBeGreaterThanOrEqual(320);
    expect(await toggle.isVisible()).toBe(false);
    await keepScreenshot(page, "rail-1600");

    // Narrow: the rail leaves the row and the content takes the width.
    await page.setViewportSize({ width: 900, height: 600 });
    await rail.waitFor({ state: "hidden" });
    expect((await content.boundingBox())!.x).toBeLessThan(40);
    expect(await toggle.getAttribute("aria-expanded")).toBe("false");
    expect(await toggle.getAttribute("aria-controls")).toBe(await rail.getAttribute("id"));
    await keepScreenshot(page, "rail-900-closed");
    // Enter on the toggle opens it over the content, 320 px wide, with the focus on its first link.
    await toggle.focus();
    await page.keyboard.press("Enter");
    await rail.waitFor();
    expect(await toggle.getAttribute("aria-expanded")).toBe("true");
    const box = (await rail.boundingBox())!;
    expect([box.x, box.width]).toEqual([0, 320]);
    expect(await rail.evaluate((el) => el.contains(document.activeElement))).toBe(true);
    await keepScreenshot(page, "rail-900-open");
    // Escape closes it and gives the focus back to the toggle.
    await page.keyboard.press("Escape");
    await rail.waitFor({ state: "hidden" });
    expect((await focused(page)).name).toBe("☰ Devices");
    // Opened again, a section chosen with the keyboard goes there and puts the rail away.
    await page.keyboard.press("Enter");
    await rail.waitFor();
    const link = rail.getByRole("link", { name: "Connections" });
    await link.focus();
    await page.keyboard.press("Enter");
    await page.waitForURL(/#\/connections$/);
    await rail.waitFor({ state: "hidden" });
    // A click outside closes it too.
    await toggle.click();
    await rail.waitFor();
    await page.mouse.click(880, 580);
    await rail.waitFor({ state: "hidden" });
    // Back to the wide window, the rail is in the row again.
    await page.setViewportSize({ width: 1600, height: 1000 });
    await rail.waitFor();
    expect(await toggle.isVisible()).toBe(false);
    await page.context().close();
  });
});
