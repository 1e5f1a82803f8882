// The signed-in pages through the keyboard, in chromium against the real service, its proxy and the
// loopback stand-in of the cloud web API, with a simulated Sarnetor below the service: where the
// focus goes after an action (it stays on the control, marked off while its request runs, or moves
// to what takes the control's place; never to the page's body); the Writing Stats chart as one Tab
// stop; off controls in reach with their reason; lists that are one Tab stop each; the three
// choices in the one selected look; and the texts and first focus of the dialogs.
import type { Locator, Page } from "playwright-core";
import { afterEach, beforeAll, describe, expect, it } from "vitest";
import { eventually, expectOffWithReason, keepScreenshot, listedDevice, progressTold, tabStops, watchProgress } from "../harness";
import { accountFixtures as f, ACCOUNT_READS, scriptAccountPages } from "../harness/account_pages";
import { axeAudit } from "../harness/axe";
import { cloudAccountSuite } from "../harness/cloud_stub";
import { selectedLooks } from "../harness/looks";

const cloud = cloudAccountSuite("plexo-web-account-keys-", { service: { drafting: { drafts: 3 } } });
const app = cloud.app;

let sarnetor = "";
let page: Page;
beforeAll(async () => {
  sarnetor = await listedDevice(app.browser, app.server, app.service, "sarnetor");
  const context = await app.browser.newContext({ viewport: { width: 1280, height: 1400 }, timezoneId: "UTC" });
  ({ page } = await app.open({ context }));
  await page.waitForURL(/#\/(overview|home)$/, { timeout: 30000 });
  await page.getByRole("button", { name: "Open account menu" }).waitFor({ timeout: 30000 });
}, 240000);
afterEach(async () => {
  for (const p of ACCOUNT_READS) await cloud.stub.drain("GET", p);
});

// A fresh page of the route (through another route, so that it loads its data again), once `ready`
// shows.
async function open(route: string, ready: string): Promise<Page> {
  await page.evaluate(() => (location.hash = "#/about"));
  await page.getByRole("heading", { level: 1 }).first().waitFor({ timeout: 30000 });
  await page.evaluate((r) => (location.hash = `#${r}`), route);
  await page.locator(ready).first().waitFor({ timeout: 30000 });
  return page;
}

// Where the focus is: "body" when it fell to the page, else the focused control's name.
const focusName = (p: Page) =>
  p.evaluate(() => {
    const at = document.activeElement as HTMLElement | null;
    if (!at || at === document.body) return "body";
    return at.getAttribute("aria-label") ?? at.getAttribute("placeholder") ?? at.textContent?.trim() ?? at.tagName;
  });

const hold = (name: string, json: unknown = {}, status = 200) => ({ status, json, hold: name });
const waitHeld = (name: string) => eventually(`the held ${name}`, async () => ((await (await fetch(`${cloud.stub.httpBase}/__stub/held`)).json()) as string[]).includes(name));
const release = async (name: string) => {
  await waitHeld(name);
  await fetch(`${cloud.stub.httpBase}/__stub/release`, { method: "POST", body: JSON.stringify({ hold: name }) });
};
const button = (scope: Page | Locator, name: string | RegExp) => scope.getByRole("button", { name, exact: typeof name === "string" });
// The steps that open the dialogs the cases share: the account's second deletion step, and the
// delete of the second card from its options menu.
const openDeletionConfirm = async (p: Page) => {
  await button(p, "Delete My Account").click();
  await button(p.getByRole("dialog"), "Delete My Account").click();
};
const openCardDelete = async (p: Page) => {
  await button(p, /^Payment method options, American Express/).click();
  await p.getByRole("menuitem", { name: "Delete Payment Method" }).click();
};
// Whether the focused control sits inside what is inert.
const focusInert = (p: Page) => p.evaluate(() => document.activeElement?.closest("[inert]") != null);

interface FocusCase {
  name: string;
  route: string | (() => string);
  ready: string;
  // Scripts the stand-in's answers for the page and the action.
  script?: () => Promise<unknown>;
  // Brings the page to the action and performs it; `held` names a request held while it runs.
  act: (p: Page) => Promise<void>;
  held?: string;
  // Where the focus is while the request is held, then once everything has settled.
  busy?: string | RegExp;
  after: string | RegExp;
}

const cases: FocusCase[] = [
  {
    name: "/account Done",
    route: "/account",
    ready: "form.account-form",
    script: () => cloud.stub.script("PATCH", "/api/v2/account/profile", [hold("done", { ...f.profile, timezone: "Asia/Tokyo", changed_fields: ["timezone"] })]),
    act: async (p) => {
      await p.locator('select[name="timezone"]').selectOption("Asia/Tokyo");
      await button(p, "Done").click();
    },
    held: "done",
    busy: "Done",
    after: "Done",
  },
  {
    name: "/account Cancel of the second deletion step",
    route: "/account",
    ready: "form.account-form",
    act: async (p) => {
      await openDeletionConfirm(p);
      await p.getByRole("dialog", { name: "Confirm Deletion of Account" }).waitFor();
      await button(p.getByRole("dialog"), "Cancel").click();
    },
    after: "Delete My Account",
  },
  {
    name: "/account/profile Save",
    route: "/account/profile",
    ready: ".publication-row",
    script: () => cloud.stub.script("PATCH", "/api/v2/account/profile", [hold("profile-save", { ...f.profile, location: "Genoa" })]),
    act: async (p) => {
      await p.locator('input[name="location"]').fill("Genoa");
      await button(p, "Save").click();
    },
    held: "profile-save",
    busy: "Save",
    after: "Save",
  },
  {
    name: "/account/profile Cancel",
    route: "/account/profile",
    ready: ".publication-row",
    act: async (p) => {
      await p.locator('input[name="location"]').fill("Genoa");
      await button(p, "Cancel").click();
    },
    after: "Cancel",
  },
  {
    name: "/account/profile Move down",
    route: "/account/profile",
    ready: ".publication-row",
    script: () => cloud.stub.script("PATCH", "/api/v2/users/me/publications/reorder", [hold("reorder", {})]),
    act: (p) => button(p, "Move Night Letters down").click(),
    held: "reorder",
    busy: "Move Night Letters down",
    after: "Move Night Letters down",
  },
  // A publication deleted with its ✕: the same action of the item that takes its place.
  ...[
    { title: "Night Letters", id: "w1", after: "Delete Harbour Series" },
    { title: "Lantern", id: "w3", after: "Delete Harbour Series" },
    { title: "Harbour One", id: "w2", after: "Add work to Harbour Series" },
  ].map(({ title, id, after }) => ({
    name: `/account/profile ${title}'s ✕`,
    route: "/account/profile",
    ready: ".publication-row",
    script: async () => {
      type Item = { id: string; publications?: Item[] };
      const without = (list: Item[]): Item[] => list.filter((p) => p.id !== id).map((p) => (p.publications ? { ...p, publications: without(p.publications) } : p));
      await cloud.stub.script("GET", "/api/v2/users/me/publications", [
        { status: 200, json: f.publications },
        ...Array(4).fill({ status: 200, json: { publications: without(f.publications.publications) } }),
      ]);
      await cloud.stub.script("DELETE", `/api/v2/users/me/publications/${id}`, [{ status: 204, body: "" }]);
    },
    act: async (p: Page) => {
      await button(p, `Delete ${title}`).click();
      await button(p, `Delete ${title}`).waitFor({ state: "detached" });
    },
    after,
  })),
  {
    name: "/account/profile Cancel of the works editor",
    route: "/account/profile",
    ready: ".publication-row",
    act: async (p) => {
      await button(p, "Add Work").click();
      await button(p.locator("form.publication-form"), "Cancel").click();
    },
    after: "Add Work",
  },
  // After an item's own action, an editor opened by "Add Work" or "Add Group" gives the focus back
  // to its opener, not to the item's action pressed before it.
  ...[
    { opener: "Add Work", close: "Cancel" },
    { opener: "Add Group", close: "Cancel" },
    { opener: "Add Work", close: "Add" },
  ].map(({ opener, close }) => ({
    name: `/account/profile Edit→${opener}→${close}`,
    route: "/account/profile",
    ready: ".publication-row",
    script: () => cloud.stub.script("POST", "/api/v2/users/me/publications", [{ status: 200, json: { id: "w9", type: "book", title: "Dawn Pages", publication_group_id: null } }]),
    act: async (p: Page) => {
      const editor = p.locator("form.publication-form");
      await button(p, "Edit Night Letters").click();
      await button(editor, "Cancel").click();
      await editor.waitFor({ state: "detached" });
      await button(p, opener).click();
      if (close === "Add") await editor.getByLabel("Publication Title").fill("Dawn Pages");
      await button(editor, close).click();
      await editor.waitFor({ state: "detached" });
    },
    after: opener,
  })),
  {
    name: "/account/plus a confirmed card delete",
    route: "/account/plus",
    ready: '[data-testid="payment-card"]',
    script: async () => {
      await cloud.stub.script("GET", "/api/v2/billing/payment-methods", [...Array(2).fill({ status: 200, json: f.methods }), ...Array(4).fill({ status: 200, json: [f.methods[0]] })]);
      await cloud.stub.script("DELETE", "/api/v2/billing/payment-methods/pm_amex", [{ status: 204, body: "" }]);
    },
    act: async (p) => {
      await openCardDelete(p);
      await button(p.getByRole("dialog"), "Delete").click();
      await p.getByRole("dialog").waitFor({ state: "detached" });
      await p.locator('[data-testid="payment-card"]').nth(1).waitFor({ state: "detached" });
    },
    after: /^Payment method options, Visa/,
  },
  {
    name: "/account/plus Cancel of the address's Edit",
    route: "/account/plus",
    ready: '[data-testid="payment-card"]',
    act: async (p) => {
      await button(p.locator("section", { has: p.getByRole("heading", { name: "Billing Information" }) }), "Edit").click();
      expect(await focusName(p)).not.toBe("body");
      await button(p.locator("form.address-form"), "Cancel").click();
    },
    after: "Edit",
  },
  {
    name: "/account/plus Change number",
    route: "/account/plus",
    ready: '[data-testid="prompt-phone"]',
    act: (p) => button(p, "Change number").click(),
    after: "+1 (555) 123-4567",
  },
  {
    name: "/account/cloud Force re-sync",
    route: "/account/cloud",
    ready: "li.cloud-row",
    script: () => cloud.stub.script("POST", "/api/v2/cloud-sync/dropbox/force-resync", [hold("resync", {})]),
    act: (p) => button(p, "Force re-sync Dropbox").click(),
    held: "resync",
    busy: "Force re-sync Dropbox",
    after: "Force re-sync Dropbox",
  },
  {
    name: "/account/cloud a confirmed Disconnect",
    route: "/account/cloud",
    ready: "li.cloud-row",
    script: async () => {
      const without = { ...f.connections, connections: f.connections.connections.filter((c) => c.service !== "dropbox") };
      await cloud.stub.script("GET", "/api/v2/cloud-sync/connections", [{ status: 200, json: f.connections }, ...Array(6).fill({ status: 200, json: without })]);
      await cloud.stub.script("POST", "/api/v2/cloud-sync/dropbox/disconnect", [{ status: 204, body: "" }]);
    },
    act: async (p) => {
      await button(p.locator('li.cloud-row[data-service="dropbox"]'), "Disconnect Dropbox").click();
      await button(p.getByRole("alertdialog").or(p.getByRole("dialog")), "Disconnect").click();
      await p.locator('li.cloud-row[data-service="dropbox"]').waitFor({ state: "detached" });
    },
    // Its row went: the first action of the next row.
    after: "Reconnect Google Drive",
  },
  {
    name: "/account/cloud Simple to Advanced",
    route: "/account/cloud",
    ready: "li.cloud-row",
    script: () => cloud.stub.script("PUT", "/api/v2/cloud-sync/settings", [hold("mode", { ...f.settings, currently_active: "advanced" })]),
    act: (p) => p.getByRole("radio", { name: "Advanced" }).click(),
    held: "mode",
    busy: "Advanced",
    after: "Advanced",
  },
  {
    name: "the drafts page's Copy text",
    route: () => `/device-live/${encodeURIComponent(sarnetor)}/drafts`,
    ready: '[data-testid="drafts-list"] tbody tr',
    act: async (p) => {
      await button(p, /^Draft actions for /)
        .first()
        .click();
      await watchProgress(p);
      await button(p.getByTestId("draft-actions"), "Copy text").click();
      await p
        .getByText(/copied to the clipboard|Couldn’t copy/)
        .first()
        .waitFor({ timeout: 30000 });
      // The words that took the label's place were told, once.
      await expect.poll(() => progressTold(p), { timeout: 30000 }).toEqual(["Copying…"]);
      await p.waitForTimeout(300);
      expect(await progressTold(p)).toEqual(["Copying…"]);
    },
    after: "Copy text",
  },
];

describe("the focus after an action on the signed-in pages", () => {
  it.each(cases)("$name keeps the focus off the page's body", async (c) => {
    // The case's own answers first: the page's reads after them.
    await c.script?.();
    await scriptAccountPages(cloud.stub, 8);
    const p = await open(typeof c.route === "string" ? c.route : c.route(), c.ready);
    await c.act(p);
    if (c.held) {
      await waitHeld(c.held);
      await p.waitForTimeout(300);
      const busy = await focusName(p);
      const off = await p.evaluate(() => document.activeElement?.getAttribute("aria-disabled"));
      console.log(`focus while ${c.name} runs: ${busy} (aria-disabled ${off})`);
      await release(c.held);
      expect({ busy, off }).toEqual({ busy: expect.stringMatching(c.busy instanceof RegExp ? c.busy : `^${c.busy}$`), off: "true" });
    }
    // Well after the page has settled (the report found the focus on the body 1.6 s after).
    await p.waitForTimeout(2000);
    const after = await focusName(p);
    console.log(`focus after ${c.name}: ${after}`);
    if (typeof c.after === "string") expect(after).toBe(c.after);
    else expect(after).toMatch(c.after);
    expect(await focusInert(p)).toBe(false);
  });
});

describe("the Writing Stats chart", () => {
  it("is one Tab stop, the arrow keys go from day to day, and the focused day, a day of no words too, is ringed", async () => {
    await scriptAccountPages(cloud.stub, 8);
    const p = await open("/account/stats", ".stats-day");
    const stops = await p.evaluate(() => Array.from(document.querySelectorAll<HTMLElement | SVGElement>("main *")).filter((e) => e.tabIndex >= 0 && e.getClientRects().length > 0).length);
    const chart = p.getByRole("group", { name: "Words written per day for the selected range" });
    const inChart = await chart.evaluate((el) => Array.from(el.querySelectorAll<SVGElement>("*")).filter((e) => e.tabIndex >= 0).length);
    console.log(`Writing Stats: ${stops} Tab stops in the page's main part, ${inChart} in the chart`);
    expect(inChart).toBe(1);
    await chart.locator(".stats-day").first().focus();
    await p.keyboard.press("Shift+Tab");
    await p.keyboard.press("Tab");
    const day = () =>
      p.evaluate(() => {
        const at = document.activeElement as SVGGraphicsElement;
        const style = getComputedStyle(at);
        return { name: at.getAttribute("aria-label") ?? "", ring: style.stroke !== "none" && parseFloat(style.strokeWidth) > 0 ? style.stroke : "none", height: at.getBoundingClientRect().height };
      });
    const first = await day();
    expect(first.name).toMatch(/^0 words, /);
    expect(first.ring).not.toBe("none");
    expect(first.height).toBeGreaterThan(100);
    await p.keyboard.press("End");
    expect((await day()).name).toMatch(/^950 words, /);
    await p.keyboard.press("ArrowLeft");
    expect((await day()).name).toMatch(/^120 words, /);
    await p.keyboard.press("ArrowLeft");
    const zero = await day();
    expect(zero).toMatchObject({ name: expect.stringMatching(/^0 words, /), ring: first.ring });
    expect(await p.locator(".stats-value").textContent()).toBe("0");
    await keepScreenshot(p, "writing-stats-focused-zero-day");
    await p.keyboard.press("Tab");
    expect(await chart.evaluate((el) => el.contains(document.activeElement))).toBe(false);
  });
});

// Controls that are off, each in the keyboard's reach with its reason as its description.
const offControls: { name: string; route: string; ready: string; open?: (p: Page) => Promise<void>; control: (p: Page) => Locator; reason: string }[] = [
  { name: "/account Done", route: "/account", ready: "form.account-form", control: (p) => button(p, "Done"), reason: "Nothing has changed yet." },
  { name: "/account/profile Save", route: "/account/profile", ready: ".publication-row", control: (p) => button(p, "Save"), reason: "Nothing has changed yet." },
  { name: "/account/profile Cancel", route: "/account/profile", ready: ".publication-row", control: (p) => button(p.locator("form.profile-form"), "Cancel"), reason: "Nothing has changed yet." },
  {
    name: "the profile address dialog's Save",
    route: "/account/profile",
    ready: ".publication-row",
    open: (p) => button(p, "Edit address").click(),
    control: (p) => button(p.getByRole("dialog", { name: "Profile address" }), "Save"),
    reason: "Nothing has changed yet.",
  },
  {
    name: "Delete My Account in the confirming step",
    route: "/account",
    ready: "form.account-form",
    open: async (p) => {
      await openDeletionConfirm(p);
    },
    control: (p) => button(p.getByRole("dialog", { name: "Confirm Deletion of Account" }), "Delete My Account"),
    reason: "Type DELETE first.",
  },
  { name: "Published Work's first Move up", route: "/account/profile", ready: ".publication-row", control: (p) => button(p, "Move Night Letters up"), reason: "Already at the top." },
];

describe("off controls of the signed-in pages", () => {
  it.each(offControls)("$name is reached by Tab and names why it is off", async (c) => {
    await scriptAccountPages(cloud.stub, 8);
    const p = await open(c.route, c.ready);
    await c.open?.(p);
    const control = c.control(p);
    await control.waitFor();
    await expectOffWithReason(p, control, c.reason, { hover: true });
    await control.focus();
    await keepScreenshot(p, `reason-account-${c.name.replace(/[^A-Za-z]+/g, "-").toLowerCase()}`);
  });

  it("Published Work's last Move down is reached by the arrow keys in its list and names why it is off", async () => {
    await scriptAccountPages(cloud.stub, 8);
    const p = await open("/account/profile", ".publication-row");
    await button(p, "Move Lantern up").focus();
    await p.keyboard.press("ArrowRight");
    const seen = await p.evaluate(() => {
      const at = document.activeElement as HTMLElement;
      return { name: at.getAttribute("aria-label"), off: at.getAttribute("aria-disabled"), description: document.getElementById(at.getAttribute("aria-describedby") ?? "")?.textContent };
    });
    expect(seen).toEqual({ name: "Move Lantern down", off: "true", description: "Already at the bottom." });
    // A press moves nothing.
    const sent = await cloud.stub.count("PATCH", "/api/v2/users/me/publications/reorder");
    await p.keyboard.press("Enter");
    await p.waitForTimeout(300);
    expect(await cloud.stub.count("PATCH", "/api/v2/users/me/publications/reorder")).toBe(sent);
    await keepScreenshot(p, "reason-account-last-move-down");
  });

  it("the confirming button of a question is off while its action runs, and keeps the focus", async () => {
    await scriptAccountPages(cloud.stub, 8);
    await cloud.stub.script("DELETE", "/api/v2/billing/payment-methods/pm_amex", [{ status: 204, body: "", hold: "card" }]);
    const p = await open("/account/plus", '[data-testid="payment-card"]');
    await openCardDelete(p);
    const dialog = p.getByRole("dialog");
    const confirm = button(dialog, "Delete");
    const sent = await cloud.stub.count("DELETE", "/api/v2/billing/payment-methods/pm_amex");
    await confirm.click();
    await eventually("the confirming button busy", async () => (await confirm.getAttribute("aria-busy")) === "true");
    expect(await confirm.evaluate((el) => [el.getAttribute("aria-disabled"), el === document.activeElement, (el as HTMLButtonElement).disabled])).toEqual(["true", true, false]);
    expect(await button(dialog, "Cancel").getAttribute("aria-disabled")).toBe("true");
    await keepScreenshot(p, "reason-account-confirm-busy");
    // A press while it runs sends nothing more.
    await p.keyboard.press("Enter");
    await release("card");
    await dialog.waitFor({ state: "detached" });
    expect(await cloud.stub.count("DELETE", "/api/v2/billing/payment-methods/pm_amex")).toBe(sent + 1);
  });
});

// The lists of the signed-in pages, each one Tab stop.
const lists: { name: string; route: string; ready: string; group: (p: Page) => Locator }[] = [
  { name: "Published Work", route: "/account/profile", ready: ".publication-row", group: (p) => p.getByRole("group", { name: "Published Work" }) },
  { name: "the cloud service choices", route: "/account/cloud", ready: "li.cloud-row", group: (p) => p.getByRole("toolbar", { name: "Cloud-sync services" }) },
  { name: "the activity and its links", route: "/account/cloud", ready: '[data-testid="cloud-activity-row"]', group: (p) => p.getByRole("group", { name: "Recent Activity" }) },
];

describe("lists of the signed-in pages", () => {
  it.each(lists)("$name is one Tab stop, the arrow keys move inside", async (c) => {
    await scriptAccountPages(cloud.stub, 8);
    const p = await open(c.route, c.ready);
    const group = c.group(p);
    const stops = await tabStops(group);
    const items = await group.evaluate((el) => el.querySelectorAll("button, a[href], input[type=checkbox]").length);
    console.log(`${c.name}: ${stops} Tab stop(s) for ${items} controls`);
    expect(stops).toBe(1);
    expect(items).toBeGreaterThan(2);
    const first = await group.evaluate((el) => {
      const stop = Array.from(el.querySelectorAll<HTMLElement>("button, a[href], input[type=checkbox]")).find((e) => e.tabIndex === 0)!;
      stop.focus();
      return stop.getAttribute("aria-label") ?? stop.textContent?.trim();
    });
    await p.keyboard.press("ArrowRight");
    const moved = await focusName(p);
    expect(moved).not.toBe(first);
    expect(await group.evaluate((el) => el.contains(document.activeElement))).toBe(true);
    await p.keyboard.press("Tab");
    expect(await group.evaluate((el) => el.contains(document.activeElement))).toBe(false);
  });
});

describe("choices and texts of the signed-in pages", () => {
  it("draws Appearance, How your drafts sync and the profile's visibility as the app's one selected choice", async () => {
    await scriptAccountPages(cloud.stub, 8);
    const looks: string[] = [];
    for (const [route, ready, name] of [
      ["/account", "form.account-form", "Appearance"],
      ["/account/cloud", "li.cloud-row", "How your drafts sync"],
      ["/account/profile", ".publication-row", "Who can see your profile?"],
      ["/account/stats", ".stats-day", "Chart grain"],
    ] as const) {
      const p = await open(route, ready);
      const group = p.getByRole("radiogroup", { name });
      expect([name, await group.locator('input[type="radio"]').count(), await group.getByRole("radio", { checked: true }).count(), await tabStops(group)]).toEqual([name, 0, 1, 1]);
      const checked = (await selectedLooks(p)).filter((l) => l.look && l.item.startsWith("button"));
      looks.push(...checked.map((l) => l.look));
      await keepScreenshot(p, `account-choice-${name.replace(/[^A-Za-z]+/g, "-").toLowerCase()}`);
    }
    expect(new Set(looks).size).toBe(1);
  });

  it("names each card's options and each draft's actions by what they are for, and axe finds nothing on Cloud Services", async () => {
    await scriptAccountPages(cloud.stub, 8);
    let p = await open("/account/plus", '[data-testid="payment-card"]');
    const options = await p.getByRole("button", { name: /^Payment method options/ }).evaluateAll((all) => all.map((b) => b.getAttribute("aria-label")));
    expect(options).toEqual(["Payment method options, Visa •••• 4242", "Payment method options, American Express •••• 0005"]);
    p = await open(`/device-live/${encodeURIComponent(sarnetor)}/drafts`, '[data-testid="drafts-list"] tbody tr');
    const actions = await p.getByRole("button", { name: /^Draft actions/ }).evaluateAll((all) => all.map((b) => b.getAttribute("aria-label")));
    expect(actions.length).toBe(3);
    expect(new Set(actions).size).toBe(3);
    p = await open("/account/cloud", "li.cloud-row");
    expect(await axeAudit(p)).toEqual([]);
    // The chosen service stands as its chip: no placeholder beside it.
    expect(await p.getByRole("textbox", { name: "Filter cloud-sync services" }).getAttribute("placeholder")).toBe(null);
    await keepScreenshot(p, "cloud-services-chip");
  });

  it.each([
    {
      name: "a card's delete",
      route: "/account/plus",
      ready: '[data-testid="payment-card"]',
      open: openCardDelete,
    },
    { name: "a service's disconnect", route: "/account/cloud", ready: "li.cloud-row", open: (p: Page) => button(p.locator('li.cloud-row[data-service="dropbox"]'), "Disconnect Dropbox").click() },
    { name: "the account's deletion", route: "/account", ready: "form.account-form", open: (p: Page) => button(p, "Delete My Account").click() },
  ])("$name asks with the first focus on the safe choice", async (c) => {
    await scriptAccountPages(cloud.stub, 8);
    const p = await open(c.route, c.ready);
    await c.open(p);
    await p.locator('[role="dialog"], [role="alertdialog"]').first().waitFor();
    await p.waitForTimeout(100);
    expect(await focusName(p)).toBe("Cancel");
  });
});
