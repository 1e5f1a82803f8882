// What the keyboard and a screen reader reach, in chromium against the real service with the
// simulated devices below it: the keys of the keymap drawing named as the editor names them; the
// focus kept on the item an arrow key chose where the page rebuilds or saves; lists, choices and
// bars that are one Tab stop with the arrow keys inside; and the notes of actions that are off
// and of the marks that only carry a note, tied to controls the keyboard reaches.
import type { Locator, Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { appSuite, expectOffWithReason, keepThemedScreenshots, listedDevice, PlexoService, tabIntoGroup, tabOutAndBack, tabStops, walkGroup } from "../harness";

const app = appSuite({ service: false });

let drafting: PlexoService;
let keyboard: PlexoService;
let sarnetor = "";
const pages = new Map<PlexoService, Page>();

beforeAll(async () => {
  [drafting, keyboard] = await Promise.all([PlexoService.start({ drafting: { drafts: 3 } }), PlexoService.start({ keyboard: {} })]);
  sarnetor = await listedDevice(app.browser, app.server, drafting, "sarnetor");
  for (const service of [drafting, keyboard]) {
    const { page } = await app.open({ service, viewport: { width: 1600, height: 1000 }, handlers: { internal_build: () => true, ui_logs_tail: () => [] } });
    await page.waitForURL(/#\/(overview|home)$/, { timeout: 30000 });
    pages.set(service, page);
  }
}, 240000);
afterAll(async () => {
  await Promise.all([drafting?.dispose(), keyboard?.dispose()]);
});

async function visit(service: PlexoService, route: string, ready: string): Promise<Page> {
  const page = pages.get(service)!;
  await page.setViewportSize({ width: 1600, height: 1000 });
  await page.evaluate((r) => (location.hash = `#${r}`), route);
  await page.locator(ready).first().waitFor({ timeout: 30000 });
  return page;
}

// The focused element: its accessible name as the page gives it, its role, and whether it is the page itself.
const focused = (page: Page) =>
  page.evaluate(() => {
    const at = document.activeElement as HTMLElement | null;
    return {
      body: !at || at === document.body,
      role: at?.getAttribute("role") ?? at?.tagName.toLowerCase() ?? "",
      name: at?.getAttribute("aria-label") ?? at?.textContent?.trim() ?? "",
      inEditor: !!at?.closest(".keymap-editor"),
    };
  });

// The text of what describes the focused element (aria-describedby), and whether it shows.
const focusedNote = (page: Page) =>
  page.evaluate(() => {
    const ids = document.activeElement?.getAttribute("aria-describedby")?.split(/\s+/) ?? [];
    const notes = ids.map((id) => document.getElementById(id)).filter((n): n is HTMLElement => n !== null);
    return { text: notes.map((n) => n.textContent?.trim()).join(" "), shown: notes.some((n) => n.getClientRects().length > 0) };
  });

describe("the keys of the keymap drawing", () => {
  it("are named as the editor names them: name, else text legend, else the lower legend of a pair", async () => {
    const page = await visit(keyboard, "/keymap", '[data-testid="keymap-page"][data-load="ready"]');
    const names = await page
      .locator('[data-testid="keymap-page"] .korrin-key-hit[data-testid^="key-"]')
      .evaluateAll((keys) => keys.map((k) => [k.getAttribute("data-testid")!.slice(4), k.getAttribute("aria-label") ?? ""]));
    expect(names.length).toBeGreaterThan(80);
    // No key is named by the drawing's own identifier.
    expect(names.filter(([id, name]) => name.split(",")[0] === id)).toEqual([]);
    const named = Object.fromEntries(names);
    expect(named["num-1"]).toBe("1, Types 1  ·  Shift → !");
    expect(named["num-grave"]).toMatch(/^`, /);
    expect(named["qwe-lbrace"]).toMatch(/^\[, /);
    expect(named["home-semi"]).toMatch(/^;, /);
    expect(named["zxcv-comma"]).toMatch(/^,, /);
    // The editor's title for the same key.
    await page.getByTestId("key-num-1").click();
    expect(await page.getByTestId("keymap-editor-title").innerText()).toBe("1");
  });
});

describe("the focus after an arrow key", () => {
  it("stays on the key editor's layer tab the arrow chose", async () => {
    const page = await visit(keyboard, "/keymap", '[data-testid="keymap-page"][data-load="ready"]');
    if ((await page.getByTestId("keymap-editor").count()) === 0) await page.getByTestId("key-qwe-q").click();
    const editor = page.getByTestId("keymap-editor");
    // The page's layer tabs and the editor's are two lists a screen reader tells apart by name, as
    // every list of tabs on the page.
    const lists = await page.getByRole("tablist").evaluateAll((all) => all.map((l) => l.getAttribute("aria-label") ?? ""));
    expect(lists).toEqual(expect.arrayContaining(["Layer", "Key editor layer"]));
    expect(lists.filter((name, i) => lists.indexOf(name) !== i)).toEqual([]);
    const tabs = editor.getByRole("tablist", { name: "Key editor layer", exact: true });
    await tabs.getByRole("tab", { name: "Base", exact: true }).click();
    await expect.poll(() => tabs.getByRole("tab", { name: "Base", exact: true }).getAttribute("aria-selected")).toBe("true");
    await tabs.getByRole("tab", { name: "Base", exact: true }).focus();
    await page.keyboard.press("ArrowRight");
    await expect.poll(() => focused(page), { timeout: 10000 }).toMatchObject({ body: false, role: "tab", inEditor: true });
    const chosen = (await focused(page)).name;
    expect(chosen).not.toBe("Base");
    expect(await editor.getByRole("tab", { name: chosen, exact: true }).getAttribute("aria-selected")).toBe("true");
    // The next Tab goes on from there, not from the top of the page.
    await page.keyboard.press("Tab");
    expect((await focused(page)).inEditor).toBe(true);
    await keepThemedScreenshots(app, keyboard, page, "reach-keymap-layer-tab");
  });

  it("stays on the drafting device's Font choice the arrow chose, through the save", async () => {
    const page = await visit(drafting, `/device-live/${encodeURIComponent(sarnetor)}`, '[data-testid="device-config"] [data-font]');
    const fonts = page.getByRole("radiogroup", { name: "Font" }).getByRole("radio");
    await expect.poll(() => fonts.first().isEnabled(), { timeout: 30000 }).toBe(true);
    const checked = await fonts.evaluateAll((all) => all.findIndex((r) => r.getAttribute("aria-checked") === "true"));
    await fonts.nth(checked).focus();
    await page.keyboard.press(checked === 2 ? "ArrowLeft" : "ArrowRight");
    const target = checked === 2 ? 1 : checked + 1;
    await expect.poll(() => fonts.nth(target).isChecked(), { timeout: 15000 }).toBe(true);
    // The save has come back: the device holds the new font.
    await expect.poll(() => page.locator('[data-testid="device-config"] [aria-disabled="true"]').count(), { timeout: 15000 }).toBe(0);
    await page.waitForTimeout(500);
    expect(await fonts.nth(target).evaluate((r) => r === document.activeElement)).toBe(true);
    await keepThemedScreenshots(app, drafting, page, "reach-drafting-font");
  });
});

interface Group {
  name: string;
  service: () => PlexoService;
  route: () => string;
  ready: string;
  open?: (page: Page) => Promise<void>;
  group: (page: Page) => Locator;
  // The key that moves forward, and whether moving chooses.
  forward: "ArrowDown" | "ArrowRight";
  chooses?: string;
  shot: string;
}

const groups: Group[] = [
  {
    name: "Writer actions",
    service: () => keyboard,
    route: () => "/writer-actions",
    ready: '[role="listbox"]',
    group: (page) => page.getByRole("listbox", { name: "Writer actions" }),
    forward: "ArrowDown",
    chooses: "aria-selected",
    shot: "reach-writer-actions",
  },
  {
    name: "Apps",
    service: () => keyboard,
    route: () => "/writer-actions",
    ready: '[role="listbox"]',
    open: (page) => page.getByRole("tab", { name: "By app" }).click(),
    group: (page) => page.getByRole("listbox", { name: "Apps" }),
    forward: "ArrowDown",
    chooses: "aria-selected",
    shot: "reach-writer-apps",
  },
  {
    name: "Connection slots",
    service: () => keyboard,
    route: () => "/connections",
    ready: '[data-testid="slot-row"] .slot-button',
    group: (page) => page.getByRole("radiogroup", { name: "Slots" }),
    forward: "ArrowRight",
    chooses: "aria-checked",
    shot: "reach-connections-slots",
  },
  {
    name: "Draft actions",
    service: () => drafting,
    route: () => `/device-live/${encodeURIComponent(sarnetor)}/drafts`,
    ready: '[data-testid="drafts-list"] tbody tr',
    open: (page) => page.locator('[data-testid="drafts-list"] tbody tr button.link').first().click(),
    group: (page) => page.getByRole("toolbar", { name: "Draft actions" }),
    forward: "ArrowRight",
    shot: "reach-reader-actions",
  },
  {
    name: "Drafts table",
    service: () => drafting,
    route: () => `/device-live/${encodeURIComponent(sarnetor)}/drafts`,
    ready: '[data-testid="drafts-list"] tbody tr',
    group: (page) => page.getByRole("grid", { name: "Drafts" }),
    forward: "ArrowRight",
    shot: "reach-drafts-table",
  },
  {
    name: "Log lines",
    service: () => keyboard,
    route: () => "/troubleshooting/logs",
    ready: '[data-testid="log-viewer"] .log-row',
    group: (page) => page.getByRole("group", { name: "Log lines" }),
    forward: "ArrowDown",
    shot: "reach-logs",
  },
  {
    name: "Diagnostics log lines",
    service: () => keyboard,
    route: () => "/diagnostics",
    ready: '[data-testid="log-viewer"] .log-row',
    group: (page) => page.getByRole("group", { name: "Log lines" }),
    forward: "ArrowDown",
    shot: "reach-diagnostics",
  },
];

describe("lists, choices and bars", () => {
  it.each(groups)("$name: one Tab stop, the arrow keys move inside", async ({ service, route, ready, open, group: groupOf, forward, chooses, shot }) => {
    const page = await visit(service(), route(), ready);
    await open?.(page);
    const group = groupOf(page);
    await group.waitFor({ timeout: 30000 });
    await expect.poll(() => tabStops(group), { timeout: 30000 }).toBe(1);
    // Tab from before the group lands inside it; the arrow key moves inside; the next Tab leaves it,
    // and Shift+Tab comes back to the item the arrow moved to.
    const { before, landed } = await tabIntoGroup(page, group);
    expect(before.inside).toBe(false);
    expect(landed.inside).toBe(true);
    const [moved] = await walkGroup(page, group, [forward], async () => {
      if (chooses) await expect.poll(() => page.evaluate((a) => document.activeElement?.getAttribute(a), chooses)).toBe("true");
    });
    expect(moved.name).not.toBe(landed.name);
    expect(moved.inside).toBe(true);
    const { after, back } = await tabOutAndBack(page, group);
    expect(after.inside).toBe(false);
    expect(back.name).toBe(moved.name);
    await keepThemedScreenshots(app, service(), page, shot);
  });
});

describe("notes the keyboard reaches", () => {
  // The check every page's off controls go through: a page still filling in may add a stop before
  // the control between the check's focus and its Tab (an answer that brings a card with
  // buttons), and the Tab then lands there. The check tries again rather than fail the page.
  it("are found by the check though a stop appears before the control as the Tab comes", async () => {
    const page = await visit(keyboard, "/keymap", '[data-testid="keymap-page"][data-load="ready"]');
    await page.evaluate(() => {
      const box = document.createElement("div");
      box.id = "late-stop-fixture";
      box.innerHTML =
        '<button type="button" id="late-before">Before</button><button type="button" id="late-target" aria-disabled="true" aria-describedby="late-note">Go</button><span id="late-note">Wait for the answer.</span>';
      document.body.prepend(box);
      const before = document.getElementById("late-before")!;
      before.addEventListener(
        "focus",
        () =>
          setTimeout(() => {
            const late = document.createElement("button");
            late.type = "button";
            late.textContent = "Retry";
            before.after(late);
          }, 0),
        { once: true },
      );
    });
    await expectOffWithReason(page, page.locator("#late-target"), "Wait for the answer.", { hover: false });
    expect(await page.locator("#late-stop-fixture button").count()).toBe(3);
    await page.evaluate(() => document.getElementById("late-stop-fixture")?.remove());
  });

  it("the reader's Move: reached by the arrow keys, its reason its description, shown on focus", async () => {
    const page = await visit(drafting, `/device-live/${encodeURIComponent(sarnetor)}/drafts`, '[data-testid="drafts-list"] tbody tr');
    await page.locator('[data-testid="drafts-list"] tbody tr button.link').first().click();
    const bar = page.getByRole("toolbar", { name: "Draft actions" });
    await bar.getByRole("button", { name: "Move" }).waitFor({ timeout: 30000 });
    await bar.locator("[tabindex='0']").first().focus();
    for (let i = 0; i < 8 && (await focused(page)).name !== "Move"; i++) await page.keyboard.press("ArrowRight");
    expect((await focused(page)).name).toBe("Move");
    expect(await bar.getByRole("button", { name: "Move" }).isDisabled()).toBe(true);
    expect(await focusedNote(page)).toEqual({ text: "This device keeps every draft in one folder.", shown: true });
    await keepThemedScreenshots(app, drafting, page, "reach-reader-move-note");
  });

  it("the drafts list's Choose columns opens its note when pressed", async () => {
    const page = await visit(drafting, `/device-live/${encodeURIComponent(sarnetor)}/drafts`, '[data-testid="drafts-list"] tbody tr');
    const columns = page.getByRole("button", { name: "Choose columns" });
    await columns.focus();
    await page.keyboard.press("Enter");
    expect(await columns.getAttribute("aria-expanded")).toBe("true");
    expect(await focusedNote(page)).toEqual({ text: "Title, Sync, Edited — always shown\nCreated, Words, Bookmark — not stored by the device", shown: true });
    await keepThemedScreenshots(app, drafting, page, "reach-drafts-columns-note");
    await page.keyboard.press("Escape");
    expect((await focusedNote(page)).shown).toBe(false);
  });

  it("the key editor's Save names why it is off", async () => {
    const page = await visit(keyboard, "/keymap", '[data-testid="keymap-page"][data-load="ready"]');
    if ((await page.getByTestId("keymap-editor").count()) === 0) await page.getByTestId("key-qwe-q").click();
    // The tallyglass reset is mechanical: its editor cannot save.
    await page.getByTestId("aux-tallyglass-reset").click();
    const save = page.getByTestId("keymap-save");
    expect(await save.isDisabled()).toBe(true);
    const described = await save.evaluate((b) => document.getElementById(b.getAttribute("aria-describedby") ?? "")?.textContent ?? null);
    expect(described).toBe(await page.getByTestId("keymap-editor-footer").innerText());
    expect(described).toMatch(/mechanical/);
  });
});
