// The rows of the app that put words and controls side by side, laid out in chromium against the
// real service at both window sizes and in both themes: nothing in them overlaps, and controls in
// a row keep a space between them. The key editor's footer (its sentence beside Reset, Cancel and
// Save) and its suggestion chips; the connection card's head (the name field, the state and ×) and
// foot; an empty slot's card, its × in the corner and its pairing action beside its hint; the
// preferences' theme cards and setup's keycap cards, their drawing, name and caption one below the
// other, and setup's actions clear of the cards and of Back. Each of them is kept as a screenshot.
import type { Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { appSuite, eventually, keepScreenshot, rawCall, refuseMacroRuns, testAMacro } from "../harness";
import { cramped, faintOutlines, leftEdges, notStacked, overflowingText, overlaps, straySeparators, tooSmall, touching, widerThanWindow, wordsTouchingControls } from "../harness/layout";
import { PlexoService, type ServiceOptions } from "../harness/service";
import { accountFixtures, scriptAccountPages } from "../harness/account_pages";
import { signedInService } from "../harness/cloud_stub";

const app = appSuite();

const themes = ["light", "dark"] as const;
const sizes = [
  { width: 1600, height: 1000 },
  { width: 900, height: 600 },
] as const;

async function go(page: Page, route: string): Promise<void> {
  await page.evaluate((r) => (location.hash = `#${r}`), route);
  await page.waitForURL(new RegExp(`#${route}$`));
}

describe("rows of words and controls", () => {
  let page: Page;
  beforeAll(async () => {
    ({ page } = await app.open({ viewport: sizes[0] }));
    await page.waitForURL(/#\/overview$/, { timeout: 30000 });
    await page.getByTestId("overview").waitFor({ timeout: 30000 });
  });

  for (const theme of themes)
    for (const size of sizes) {
      const run = `${theme} ${size.width}x${size.height}`;
      it(`keeps the key editor's footer and chips apart, the connection card's head too, and stacks the theme cards, ${run}`, async () => {
        await rawCall(app.browser, app.server, app.service, "preferences.set", { theme });
        await eventually(`the ${theme} theme`, () => page.evaluate((t) => document.documentElement.getAttribute("data-theme") === t, theme));
        await page.setViewportSize(size);

        // The keymap page again would keep the editor of the run before open; the page is mounted anew.
        await go(page, "/overview");
        await go(page, "/keymap");
        await page.locator('[data-testid="keymap-page"][data-load="ready"]').waitFor({ timeout: 30000 });
        await page.getByTestId("key-home-a").click();
        const editor = page.getByTestId("keymap-editor");
        await editor.waitFor();
        await page.getByTestId("keymap-editor-footer").waitFor();
        await keepScreenshot(page, `layout-${theme}-${size.width}x${size.height}-keymap-editor`);
        expect.soft(await overlaps(page, { within: '[data-testid="keymap-editor"]', text: true })).toEqual([]);
        // The chips, and Reset, Cancel and Save, apart from one another and the row of chips from the footer's.
        expect(await page.locator(".keymap-presets > button").count()).toBeGreaterThan(1);
        expect.soft(await touching(page, '.keymap-presets > button, [data-testid="keymap-editor"] footer button')).toEqual([]);
        await page.getByRole("button", { name: "Close key editor" }).click();
        await editor.waitFor({ state: "detached" });

        await go(page, "/connections");
        const card = page.getByTestId("slot-card");
        await card.getByRole("textbox", { name: "Rename slot" }).waitFor({ timeout: 30000 });
        await keepScreenshot(page, `layout-${theme}-${size.width}x${size.height}-connections`);
        expect.soft(await overlaps(page, { within: '[data-testid="slot-card"]', text: true })).toEqual([]);
        expect.soft(await touching(page, '[data-testid="slot-card"] :is(header, footer) > :is(input, h2, .slot-state, .close-button, button, .hint)')).toEqual([]);
        // An empty Bluetooth slot's card: its title, × and the pairing ways.
        await page.getByTestId("slot-1").click();
        await card.getByRole("button", { name: "Start guided pairing" }).waitFor();
        await keepScreenshot(page, `layout-${theme}-${size.width}x${size.height}-connections-empty`);
        // The × keeps its own size in the card's corner, not stretched across the card.
        const close = (await card.getByRole("button", { name: "Close slot details" }).boundingBox())!;
        expect.soft(close.width).toBeLessThan(close.height * 2);
        expect.soft(await overlaps(page, { within: '[data-testid="slot-card"]', text: true })).toEqual([]);
        expect.soft(await touching(page, '[data-testid="slot-card"] :is(.close-button, h2, .two-columns button, .two-columns .hint)')).toEqual([]);

        // The theme cards: each one's drawing above its name, and the name above its caption.
        await go(page, "/preferences");
        await page.getByTestId("theme-system").waitFor({ timeout: 30000 });
        await keepScreenshot(page, `layout-${theme}-${size.width}x${size.height}-preferences`);
        const themeCards = '[role="radiogroup"][aria-label="Appearance"] > button';
        expect(await page.locator(themeCards).count()).toBe(3);
        expect.soft(await notStacked(page, themeCards)).toEqual([]);
      });
    }

  // The keycaps step of setup: each card's sample, name and blurb one below the other, and the
  // step's actions clear of the cards above them and of Back below them.
  for (const size of sizes)
    it(`stacks the keycap cards of setup and keeps its actions apart, ${size.width}x${size.height}`, async () => {
      await rawCall(app.browser, app.server, app.service, "preferences.set", { theme: "light" });
      const { page: setup } = await app.open({ viewport: size, handlers: { get_onboarding_complete: () => false, host_os: () => "linux" } });
      await setup.getByTestId("onboarding").waitFor({ timeout: 30000 });
      await setup.getByRole("button", { name: "Get started" }).click();
      await setup.getByTestId("keycap-card-pc").waitFor({ timeout: 30000 });
      await keepScreenshot(setup, `layout-light-${size.width}x${size.height}-setup-keycaps`);
      const keycapCards = '[role="radiogroup"][aria-label="Keycap profile"] > button';
      expect(await setup.locator(keycapCards).count()).toBe(3);
      expect.soft(await notStacked(setup, keycapCards)).toEqual([]);
      expect.soft(await touching(setup, '[role="radiogroup"][aria-label="Keycap profile"], .onboarding-actions, [data-testid="onboarding"] > footer button')).toEqual([]);
      await setup.context().close();
    });
});

// The faults a look over the pages found, one case each: a page (reached on a service with the
// developer keyboard, the simulated keyboard or the simulated Sarnetor), what is done there, and
// the check that sees the fault, which lists what is wrong (nothing once it is mended). Every
// case runs in both themes at both sizes and is kept as a screenshot.
interface FaultCase {
  name: string;
  route: string | ((ids: DeviceIds) => string);
  // What the case waits for or does once the page is shown.
  ready?: (page: Page, ids: DeviceIds) => Promise<void>;
  faults: (page: Page) => Promise<unknown[]>;
  // The window sizes it is checked at, when the fault shows at another than the suite's two.
  sizes?: readonly { width: number; height: number }[];
}

interface DeviceIds {
  device: string;
  // The slug of a draft holding one word longer than any window (Sarnetor only).
  longDraft?: string;
}

// The computed value of a property on each element the selector matches.
function styleOf(page: Page, selector: string, property: string): Promise<string[]> {
  return page.$$eval(selector, (els, property) => els.map((el) => getComputedStyle(el).getPropertyValue(property)), property);
}

// A CSS colour (a token as var(--name) too) as the page resolves it.
function resolvedColour(page: Page, colour: string): Promise<string> {
  return page.evaluate((colour) => {
    const probe = document.createElement("span");
    probe.style.color = colour;
    document.body.append(probe);
    const resolved = getComputedStyle(probe).color;
    probe.remove();
    return resolved;
  }, colour);
}

// The buttons the selector matches that are not filled with the brand colour (or the one given).
async function notFilled(page: Page, selector: string, colour = "var(--color-primary)"): Promise<string[]> {
  await page.locator(selector).first().waitFor({ timeout: 30000 });
  const wanted = await resolvedColour(page, colour);
  const fills = await styleOf(page, selector, "background-color");
  return fills.filter((fill) => fill !== wanted).map((fill) => `${selector}: ${fill}`);
}

// The elements the selector matches that are not drawn in the one "selected" look: the selected
// tint inside an edge of the selected colour.
async function notSelectedLook(page: Page, selector: string): Promise<string[]> {
  await page.locator(selector).first().waitFor({ timeout: 30000 });
  const [tint, edge] = [await resolvedColour(page, "var(--color-selected)"), await resolvedColour(page, "var(--color-selected-edge)")];
  const looks = await page.$$eval(selector, (els) => els.map((el) => [getComputedStyle(el).backgroundColor, getComputedStyle(el).borderTopColor, (el as HTMLElement).innerText.trim().split("\n")[0]]));
  return looks.filter(([fill, border]) => fill !== tint || border !== edge).map(([fill, border, name]) => `"${name}": ${fill} in ${border}, not ${tint} in ${edge}`);
}

// Where the words of the first element matching `link` start, against the left edge of the first
// element matching `column`.
async function startsOff(page: Page, link: string, column: string): Promise<string[]> {
  await page.locator(link).first().waitFor({ timeout: 30000 });
  const [words, edge] = await page.evaluate(
    ([link, column]) => {
      const range = document.createRange();
      range.selectNodeContents(document.querySelector(link)!);
      return [range.getBoundingClientRect().left, document.querySelector(column)!.getBoundingClientRect().left];
    },
    [link, column] as const,
  );
  return Math.abs(words - edge) > 1 ? [`"${link}" starts at ${Math.round(words)} px, "${column}" at ${Math.round(edge)} px`] : [];
}

// The list items the selector matches that draw a list marker (a bullet or a number).
function listMarkers(page: Page, selector: string): Promise<string[]> {
  return page.$$eval(selector, (items) =>
    items
      .filter((li) => getComputedStyle(li).display === "list-item" && getComputedStyle(li).listStyleType !== "none")
      .map((li) => `${getComputedStyle(li).listStyleType} before "${(li as HTMLElement).innerText.trim().slice(0, 30)}"`),
  );
}

// Previews clamped to a few lines: a word cut at the preview's side ends in no ellipsis, a box
// taller than its clamp shows the lines past the ellipsis, and one shorter than its clamp cuts the
// words off above the line that ends in the ellipsis.
function clampedPreviewFaults(page: Page, selector: string): Promise<string[]> {
  return page.$$eval(selector, (previews) =>
    previews.flatMap((p) => {
      const style = getComputedStyle(p);
      const text = `"${(p.textContent ?? "").slice(0, 30)}"`;
      const clamp = Number(style.webkitLineClamp);
      const line = parseFloat(style.lineHeight);
      return [
        ...(p.scrollWidth > p.clientWidth + 1 ? [`${text} cut at its side`] : []),
        ...(clamp > 0 && line > 0 && p.clientHeight > clamp * line + 1 ? [`${text} shows lines past its ${clamp}-line clamp`] : []),
        ...(p.scrollHeight > p.clientHeight + 1 && !(clamp > 0 && line > 0 && p.clientHeight >= clamp * line - 1) ? [`${text} cut without an ellipsis`] : []),
      ];
    }),
  );
}

// The actions of the rows the selector matches that do not stand inside their row with `clear`
// pixels above and below them, level with the words of the row (their middles within 2 px).
function rowActionFaults(page: Page, rows: string, clear: number): Promise<string[]> {
  return page.$$eval(
    rows,
    (all, clear) =>
      all.flatMap((row) => {
        const r = row.getBoundingClientRect();
        const cell = [...row.querySelectorAll("td")].find((td) => td.children.length === 0 && td.textContent.trim() !== "");
        const words = document.createRange();
        if (cell) words.selectNodeContents(cell);
        const line = cell ? words.getClientRects()[0] : null;
        return [...row.querySelectorAll("button:not(.link)")].flatMap((control) => {
          const c = control.getBoundingClientRect();
          const name = control.getAttribute("aria-label") ?? (control as HTMLElement).innerText.trim();
          const middle = (b: { top: number; bottom: number }) => (b.top + b.bottom) / 2;
          return [
            ...(c.top < r.top + clear - 0.5 || c.bottom > r.bottom - clear + 0.5
              ? [`"${name}" ${Math.round(c.top - r.top)} to ${Math.round(c.bottom - r.top)} px in a row ${Math.round(r.height)} px tall`]
              : []),
            ...(line && Math.abs(middle(c) - middle(line)) > 2 ? [`"${name}" ${Math.round(middle(c) - middle(line))} px off the middle of "${cell!.textContent.trim()}"`] : []),
          ];
        });
      }),
    clear,
  );
}

async function sarnetorIds(service: PlexoService): Promise<DeviceIds> {
  const device = await eventually(
    "the Sarnetor listed",
    async () => {
      const listed = (await rawCall(app.browser, app.server, service, "devices.list", {})).result as { devices: { device_id: string; family: string }[] } | undefined;
      return listed?.devices.find((d) => d.family === "sarnetor")?.device_id;
    },
    60000,
  );
  // Writing a draft from outside the app is a developer's tool.
  await rawCall(app.browser, app.server, service, "system.developerMode.set", { enabled: true });
  const put = await rawCall(app.browser, app.server, service, "device.drafts.put", { device_id: device, draft: { slug: null, folder: null, body: `Before ${"unbroken".repeat(400)} after.` } });
  const longDraft = (put.result as { slug?: string } | undefined)?.slug;
  if (!longDraft) throw new Error(`device.drafts.put answered ${JSON.stringify(put)}`);
  return { device, longDraft };
}

async function keyboardIds(service: PlexoService): Promise<DeviceIds> {
  const device = await eventually("the keyboard listed", async () => {
    const listed = (await rawCall(app.browser, app.server, service, "devices.list", {})).result as { devices: { device_id: string; family: string }[] } | undefined;
    return listed?.devices.find((d) => d.family === "korrin")?.device_id;
  });
  return { device };
}

const withKeyboard: FaultCase[] = [
  {
    name: "logs-cards",
    route: "/troubleshooting/logs",
    ready: (page) => page.getByTestId("report-card").waitFor({ timeout: 30000 }),
    faults: (page) => cramped(page, ".card", 12),
  },
  {
    name: "diagnostics-cards",
    route: "/diagnostics",
    ready: (page) => page.getByTestId("log-viewer").waitFor({ timeout: 30000 }),
    faults: (page) => cramped(page, ".card", 12),
  },
  {
    name: "logs-back-link",
    route: "/troubleshooting/logs",
    faults: (page) => startsOff(page, ".test-screen > .back-link", ".test-screen > h1"),
  },
  {
    name: "signin-back-link",
    route: "/signin",
    faults: (page) => startsOff(page, ".signin-page > .back-link", ".signin-page h1"),
  },
  {
    // The Function cap and its "+" stand level with the middle of the slots' caps beside them.
    name: "connections-function-cap",
    route: "/connections",
    ready: (page) => page.locator('[data-testid="slot-row"] .slot-button .keycap').first().waitFor({ timeout: 30000 }),
    faults: (page) =>
      page.getByTestId("slot-row").evaluate((row) => {
        const middle = (r: DOMRect) => (r.top + r.bottom) / 2;
        const slot = middle(row.querySelector(".slot-button .keycap")!.getBoundingClientRect());
        const plus = document.createRange();
        plus.selectNodeContents(row.querySelector(".slot-function > [aria-hidden='true']")!);
        const parts: [string, DOMRect][] = [
          ["the Function cap", row.querySelector(".slot-function .keycap")!.getBoundingClientRect()],
          ['its "+"', plus.getBoundingClientRect()],
        ];
        return parts.filter(([, r]) => Math.abs(middle(r) - slot) > 1).map(([what, r]) => `${what} ${Math.round(middle(r) - slot)} px off the middle of the slots' caps`);
      }),
  },
  {
    // A detail's heading starts at the edge of its head where the action has no glyph.
    name: "writer-action-heading",
    route: "/writer-actions",
    ready: async (page) => {
      await page.getByRole("listbox", { name: "Writer actions" }).getByRole("option", { name: "Bold", exact: true }).click({ timeout: 30000 });
      await page.getByTestId("writer-action-detail").getByRole("heading", { name: "Bold" }).waitFor();
    },
    faults: (page) =>
      page.getByTestId("writer-action-detail").evaluate((detail) => {
        const head = detail.querySelector("header")!;
        const heading = head.querySelector("h2")!;
        const indent = heading.getBoundingClientRect().left - head.getBoundingClientRect().left - parseFloat(getComputedStyle(head).paddingLeft);
        return indent > 1 ? [`"${heading.textContent}" indented ${Math.round(indent)} px`] : [];
      }),
  },
  {
    // Signed out, the family page's notice keeps its "Sign in" on one line beside its words.
    name: "family-sign-in",
    route: "/device/scrivanta",
    ready: (page) => page.getByTestId("device-family-page").getByRole("button", { name: "Sign in", exact: true }).waitFor({ timeout: 30000 }),
    faults: (page) =>
      page
        .getByTestId("device-family-page")
        .getByRole("button", { name: "Sign in", exact: true })
        .evaluate((button) => {
          const words = document.createRange();
          words.selectNodeContents(button);
          const lines = new Set(Array.from(words.getClientRects()).map((r) => Math.round(r.top))).size;
          return lines > 1 ? [`"Sign in" on ${lines} lines`] : [];
        }),
  },
  {
    name: "keymap-editor-save",
    route: "/keymap",
    ready: async (page) => {
      await page.locator('[data-testid="keymap-page"][data-load="ready"]').waitFor({ timeout: 30000 });
      await page.getByTestId("key-home-a").click();
    },
    faults: (page) => notFilled(page, '[data-testid="keymap-save"]'),
  },
  {
    name: "focus-create",
    route: "/focus",
    faults: (page) => notFilled(page, 'form button[type="submit"]'),
  },
  {
    name: "backlight-save",
    route: "/overview",
    ready: async (page) => {
      await page.getByTestId("overview").waitFor({ timeout: 30000 });
      await page.getByLabel("Sleep after (s)").fill("61");
    },
    faults: (page) => notFilled(page, '.test-actions > button:has-text("Save")'),
  },
  {
    // Switches, not words in a bordered button; checkboxes, radios and pop-up lists drawn by the
    // design system, not by the platform.
    name: "preferences-controls",
    route: "/preferences",
    ready: (page) => page.getByTestId("theme-system").waitFor({ timeout: 30000 }),
    faults: async (page) => [
      ...(await page.$$eval('[role="switch"]', (els) =>
        els.filter((el) => (el as HTMLElement).innerText.trim() !== "").map((el) => `switch "${el.getAttribute("aria-label")}" reads "${(el as HTMLElement).innerText.trim()}"`),
      )),
      ...(await page.$$eval('input[type="checkbox"], input[type="radio"], select', (els) =>
        els.filter((el) => getComputedStyle(el).appearance !== "none").map((el) => `${el.tagName.toLowerCase()} ${el.getAttribute("aria-label") ?? ""} drawn by the platform`),
      )),
    ],
  },
  {
    name: "logs-controls",
    route: "/troubleshooting/logs",
    ready: (page) => page.getByTestId("log-viewer").waitFor({ timeout: 30000 }),
    faults: (page) =>
      page.$$eval('input[type="checkbox"], input[type="radio"], select', (els) =>
        els.filter((el) => getComputedStyle(el).appearance !== "none").map((el) => `${el.tagName.toLowerCase()} drawn by the platform`),
      ),
  },
  {
    // One look for what is selected: the slot chosen and the current page in the rail.
    name: "selected-look",
    route: "/connections",
    ready: (page) => page.locator('.slot-button[aria-checked="true"]').waitFor({ timeout: 30000 }),
    faults: async (page) => {
      const looks = await page.$$eval('.slot-button[aria-checked="true"], .rail-sections a[aria-current="page"]', (els) =>
        els.map((el) => `${getComputedStyle(el).backgroundColor} ${getComputedStyle(el).boxShadow}`),
      );
      // The rail folds away in a narrow window.
      expect(looks.length).toBeGreaterThan(0);
      return [...new Set(looks)].length === 1 ? [] : looks;
    },
  },
  {
    name: "empty-slot-dot",
    route: "/connections",
    ready: (page) => page.getByTestId("slot-row").waitFor({ timeout: 30000 }),
    faults: async (page) => {
      const red = await resolvedColour(page, "#da231b");
      const dots = await styleOf(page, '.slot-button[data-state="empty"] .status-dot', "background-color");
      expect(dots.length).toBeGreaterThan(0);
      return dots.filter((d) => d === red);
    },
  },
  {
    name: "firmware-head",
    route: "/firmware",
    ready: (page) => page.locator(".firmware-page .page-subtitle").waitFor({ timeout: 30000 }),
    faults: (page) => touching(page, ".firmware-page h1, .firmware-page .page-subtitle"),
  },
  {
    // One column width: the pages' columns as wide as one another.
    name: "content-width",
    route: "/account",
    faults: async (page) => {
      const widths: number[] = [];
      for (const route of ["/overview", "/troubleshooting", "/account"]) {
        await go(page, route);
        await page.waitForTimeout(0);
        widths.push(await page.locator('[role="main"]').evaluate((m) => Math.round(m.getBoundingClientRect().width)));
      }
      return [...new Set(widths)].length === 1 ? [] : [widths.join(" / ")];
    },
  },
  {
    // The key editor's steps number themselves; the list adds no marker of its own.
    name: "keymap-editor-steps",
    route: "/keymap",
    ready: async (page) => {
      await page.locator('[data-testid="keymap-page"][data-load="ready"]').waitFor({ timeout: 30000 });
      await page.getByTestId("key-home-a").click();
      await page.getByTestId("chain-row-1").waitFor();
    },
    faults: (page) => listMarkers(page, ".chain-rows > li"),
  },
  {
    name: "troubleshooting-connection",
    route: "/troubleshooting",
    ready: (page) => page.locator('[data-testid="connection-card"] .link-row').first().waitFor({ timeout: 30000 }),
    faults: async (page) => [
      ...(await listMarkers(page, '[data-testid="connection-card"] li')),
      ...(await page.$$eval('[data-testid="connection-card"] .link-row', (rows) => rows.map((r) => (r as HTMLElement).innerText.replace(/\s+/g, " ").trim()).filter((t) => /^(\S+) \1(\s|$)/.test(t)))),
    ],
  },
  {
    name: "connections-function-legend",
    route: "/connections",
    ready: (page) => page.getByTestId("slot-row").waitFor({ timeout: 30000 }),
    // The cap's face stands 12 % of its height inside its rim; a legend keeps a further margin
    // of 8 % off the face's edge, as the cap's other legends do.
    faults: (page) => overflowingText(page, ".keycap-legend > span", ".keycap", 0.2),
  },
  {
    // Every legend of the drawing inside its own cap, and the function row's front words tall
    // enough to read.
    name: "keymap-legends",
    route: "/keymap",
    ready: (page) => page.locator('[data-testid="keymap-page"][data-load="ready"]').waitFor({ timeout: 30000 }),
    faults: async (page) => [
      ...(await page.$$eval("[data-legend]", (legends) =>
        legends.flatMap((legend) => {
          const id = legend.getAttribute("data-legend");
          const cap = document.querySelector(`[data-key-id="${id}"]`)?.getBoundingClientRect();
          const r = legend.getBoundingClientRect();
          return cap && (r.left < cap.left - 0.5 || r.right > cap.right + 0.5) ? [`"${legend.textContent}" ${Math.round(r.width)} px on a ${Math.round(cap.width)} px cap`] : [];
        }),
      )),
      ...(await tooSmall(page, '[id^="frontmark-"]', 6)),
    ],
  },
  {
    // The list's glyphs: each one's words inside its own cap (so no crop shows a neighbour's) and
    // at least 5 px tall at the smallest glyph size the pages use (28 px, the set-up's last
    // step); the words of every row start at one left edge, with a glyph or without.
    name: "writer-actions-glyphs",
    route: "/writer-actions",
    ready: (page) => page.getByRole("listbox", { name: "Writer actions" }).waitFor({ timeout: 30000 }),
    faults: async (page) => [
      ...(await page.evaluate(() => {
        const sprite = document.getElementById("korrin-key-sprite")!;
        const shown = document.createElementNS("http://www.w3.org/2000/svg", "svg");
        shown.append(sprite.cloneNode(true));
        document.body.append(shown);
        try {
          return [...shown.querySelectorAll("[data-glyph]")].flatMap((glyph) => {
            const cap = glyph.querySelector("rect")!.getBBox();
            const text = glyph.querySelector("text");
            if (!text) return [];
            const t = text.getBBox();
            const onScreen = (Number(text.getAttribute("font-size")) * 28) / (cap.height + 20);
            return [
              ...(t.x < cap.x || t.x + t.width > cap.x + cap.width ? [`${glyph.getAttribute("data-glyph")}: "${text.textContent}" past its cap`] : []),
              ...(onScreen < 5 ? [`${glyph.getAttribute("data-glyph")}: "${text.textContent}" ${onScreen.toFixed(1)} px tall`] : []),
            ];
          });
        } finally {
          shown.remove();
        }
      })),
      ...(await page.$$eval('[role="listbox"][aria-label="Writer actions"] > [role="option"]', (options) => {
        const edges = new Set(
          options.map((option) => {
            const words = [...option.childNodes].find((n) => n.nodeType === Node.TEXT_NODE && n.textContent!.trim() !== "")!;
            const range = document.createRange();
            range.selectNodeContents(words);
            return Math.round(range.getBoundingClientRect().left);
          }),
        );
        return edges.size > 1 ? [`the actions' words start at ${[...edges].join(", ")} px`] : [];
      })),
    ],
  },
  {
    // By app: the keystrokes and the Edit buttons in one column each, whatever the label before
    // them; the keystroke editor's buttons stay put while it captures a keystroke.
    name: "writer-actions-by-app",
    route: "/writer-actions",
    ready: async (page) => {
      await page.getByRole("tab", { name: "By app" }).click({ timeout: 30000 });
      await page.locator('[data-testid="mapping-keys"]').first().waitFor();
    },
    faults: async (page) => {
      const found: string[] = await overlaps(page, { within: '[data-testid="writer-app-detail"]', text: true });
      for (const column of ['[data-testid="mapping-keys"]', ".writer-mapping-row button:first-of-type"]) {
        const edges = await leftEdges(page, column);
        if (edges.length > 1) found.push(`${column} at ${edges.join(", ")} px`);
      }
      const row = page.locator(".writer-mapping").first();
      await row.getByRole("button", { name: /^(Edit|Set a key)$/ }).click();
      const buttons = row.locator(".keystroke-editor > button");
      const before = await buttons.evaluateAll((bs) => bs.map((b) => Math.round(b.getBoundingClientRect().left)));
      await row.getByRole("textbox", { name: "Capture keystroke" }).click();
      await row.locator('[data-capturing="true"]').waitFor();
      const during = await buttons.evaluateAll((bs) => bs.map((b) => Math.round(b.getBoundingClientRect().left)));
      if (before.join() !== during.join()) found.push(`the editor's buttons at ${before.join(", ")} px move to ${during.join(", ")} px`);
      await page.keyboard.press("Escape");
      await row.getByRole("button", { name: "Cancel" }).click();
      return found;
    },
  },
  {
    // The slot keycaps and the Function cap stand out from the page as a control's edge must.
    name: "connections-keycap-outlines",
    route: "/connections",
    ready: (page) => page.getByTestId("slot-row").waitFor({ timeout: 30000 }),
    faults: (page) => faintOutlines(page, '[data-testid="slot-row"] .keycap', 3),
  },
  {
    // By action: an application's name keeps its own width, cut only past it, and "Off" is read
    // on one line, also in a window where the row is narrower than the page's widest.
    name: "writer-actions-by-action",
    route: "/writer-actions",
    sizes: [...sizes, { width: 1280, height: 1000 }],
    ready: (page) => page.locator('[data-testid="writer-action-detail"] .writer-mapping-app').first().waitFor({ timeout: 30000 }),
    faults: (page) =>
      page.$$eval('[data-testid="writer-action-detail"] .writer-mapping', (rows) =>
        rows.flatMap((row) => {
          const name = row.querySelector(".writer-mapping-app") as HTMLElement;
          const keys = row.querySelector('[data-testid="mapping-keys"]') as HTMLElement;
          const width = name.getBoundingClientRect().width;
          const range = document.createRange();
          range.selectNodeContents(keys);
          const tops = new Set([...range.getClientRects()].map((r) => Math.round(r.top)));
          return [
            ...(name.scrollWidth > name.clientWidth && width < 223.5 ? [`"${name.textContent}" cut at ${Math.round(width)} px`] : []),
            ...(tops.size > 1 ? [`"${keys.textContent}" on ${tops.size} lines`] : []),
          ];
        }),
      ),
  },
  {
    name: "preferences-theme-selected",
    route: "/preferences",
    faults: (page) => notSelectedLook(page, '[role="radiogroup"][aria-label="Appearance"] > [aria-checked="true"]'),
  },
  {
    // The active profile in the selected look with a mark that is no button, and Delete in the
    // destructive look, not the one of "Try it".
    name: "focus-profiles",
    route: "/focus",
    ready: async (page) => {
      await page.locator('[data-testid^="focus-profile-"]').first().waitFor({ timeout: 30000 });
      if ((await page.locator(".section-card.current").count()) === 0) await page.getByRole("button", { name: "Set active" }).first().click();
      await page.locator(".section-card.current").waitFor();
    },
    faults: async (page) => [
      ...(await notSelectedLook(page, ".section-card.current")),
      ...(await page
        .locator(".section-card.current .section-card-head")
        .getByText("Active", { exact: true })
        .evaluate((mark) => (parseFloat(getComputedStyle(mark).borderTopWidth) > 0 ? [`"Active" drawn in a ${getComputedStyle(mark).borderTopWidth} edge, as a button is`] : []))),
    ],
  },
  {
    name: "timer-mode-save",
    route: "/overview",
    ready: async (page) => {
      await page.getByTestId("overview").waitFor({ timeout: 30000 });
      await page.getByRole("button", { name: "Mode", exact: true }).click();
      await page.getByTestId("timer-mode-editor").waitFor();
    },
    faults: (page) => notFilled(page, '[data-testid="timer-mode-editor"] > button:has-text("Save")'),
  },
  {
    // A failed check says so in the error tone from its first word.
    name: "firmware-check-failed",
    route: "/firmware",
    ready: (page) => page.getByTestId("firmware-error").waitFor({ timeout: 60000 }),
    faults: async (page) => {
      const danger = await resolvedColour(page, "var(--color-danger-text)");
      const colours = await styleOf(page, '[data-testid="firmware-error"] > .eyebrow', "color");
      expect(colours.length).toBe(1);
      return colours.filter((c) => c !== danger).map((c) => `the eyebrow in ${c}, not ${danger}`);
    },
  },
  {
    // The key editor's × in the editor's top corner.
    name: "keymap-editor-close",
    route: "/keymap",
    ready: async (page) => {
      await page.locator('[data-testid="keymap-page"][data-load="ready"]').waitFor({ timeout: 30000 });
      await page.getByTestId("key-home-a").click();
      await page.getByTestId("keymap-editor").waitFor();
    },
    faults: async (page) => {
      // Both boxes from one moment: the page may still be scrolling the editor into view.
      const off = await page.evaluate(() => {
        const close = document.querySelector('[aria-label="Close key editor"]')!.getBoundingClientRect();
        const head = document.querySelector(".keymap-editor-head")!.getBoundingClientRect();
        return [close.top - head.top, head.right - close.right];
      });
      return off.some((px) => Math.abs(px) > 1) ? [`× ${Math.round(off[0])} px below the editor's top, ${Math.round(off[1])} px left of its right edge`] : [];
    },
  },
  {
    // Each knob input's value reads as words, not as the code of the position it sends.
    name: "keymap-knob-values",
    route: "/keymap",
    ready: async (page) => {
      await page.locator('[data-testid="keymap-page"][data-load="ready"]').waitFor({ timeout: 30000 });
      await page.getByTestId("aux-knob").click();
      await page.getByRole("radiogroup", { name: "Knob input" }).waitFor();
    },
    faults: async (page) => {
      const found: string[] = [];
      const inputs = page.getByRole("radiogroup", { name: "Knob input" }).getByRole("radio");
      for (let i = 0; i < (await inputs.count()); i++) {
        await inputs.nth(i).click();
        const value = (await page.getByTestId("keymap-editor").getByLabel("Key combo").innerText()).trim();
        if (/^[a-z]+(-[a-z]+)+$/.test(value)) found.push(`${await inputs.nth(i).innerText()}: ${value}`);
      }
      await inputs.first().click();
      return found;
    },
  },
];

const withSimulatedKeyboard: FaultCase[] = [
  {
    name: "tallyglass-reset",
    route: "/overview",
    ready: async (page) => {
      await page.getByTestId("tally-card").getByRole("button", { name: "Reset" }).click({ timeout: 30000 });
    },
    faults: (page) => notFilled(page, '[data-testid="tally-reset-dialog"] .test-actions > button:last-child'),
  },
];

const withSarnetor: FaultCase[] = [
  {
    // The Font row is a segmented choice as every other choice of the pages: no platform radio
    // circles, its items apart and the chosen one in the selected look.
    name: "device-config-font",
    route: (ids) => `/device-live/${encodeURIComponent(ids.device)}`,
    ready: (page) => page.locator('[data-testid="device-config"] select').first().waitFor({ timeout: 60000 }),
    faults: async (page) => {
      const circles = await page.$$eval('[data-testid="device-config"] input[type="radio"]', (radios) => radios.map((r) => `a radio circle beside "${r.closest("label")?.textContent?.trim() ?? ""}"`));
      const choices = '[data-testid="device-config"] [role="radiogroup"] > [role="radio"]';
      if (circles.length > 0 || (await page.locator(choices).count()) !== 3) return [...circles, "no three Font choices"];
      return [...(await touching(page, choices)), ...(await notSelectedLook(page, `${choices}[aria-checked="true"]`))];
    },
  },
  {
    // The list's actions stand inside their rows, clear of the rows' edges and level with their words.
    name: "drafts-list-actions",
    route: (ids) => `/device-live/${encodeURIComponent(ids.device)}/drafts`,
    ready: (page) => page.locator('[data-testid="drafts-list"] tbody tr').first().waitFor({ timeout: 60000 }),
    faults: (page) => rowActionFaults(page, '[data-testid="drafts-list"] tbody tr', 4),
  },
  {
    // The search field, its sign, the view choices and the timeline's months, apart from one
    // another, and the timeline's "All" on the line of its months.
    name: "drafts-toolbar",
    route: (ids) => `/device-live/${encodeURIComponent(ids.device)}/drafts`,
    ready: (page) => page.getByTestId("drafts-timeline").waitFor({ timeout: 60000 }),
    faults: async (page) => [
      ...(await touching(page, ".drafts-toolbar button, .drafts-toolbar input, .drafts-toolbar label > span, .drafts-timeline button")),
      ...(await page.$$eval(".drafts-timeline button", (els) => {
        const tops = new Set(els.map((el) => Math.round(el.getBoundingClientRect().top)));
        return tops.size > 1 ? [`the timeline on ${tops.size} lines`] : [];
      })),
    ],
  },
  {
    // The reader of a draft that is one long word: its actions apart, and the page no wider than
    // the window.
    name: "reader-long-word",
    route: (ids) => `/device-live/${encodeURIComponent(ids.device)}/drafts/${encodeURIComponent(ids.longDraft!)}`,
    ready: (page) => page.getByTestId("draft-body").waitFor({ timeout: 60000 }),
    faults: async (page) => {
      const past = await widerThanWindow(page);
      return [...(past > 0 ? [`${past} px wider than the window`] : []), ...(await touching(page, ".draft-actions > button, .draft-actions > .hint"))];
    },
  },
  {
    // The folder and Wi-Fi switches of the drawing: each lever clear of its switch's words.
    name: "device-levers",
    route: (ids) => `/device-live/${encodeURIComponent(ids.device)}`,
    ready: (page) => page.locator("[data-lever]").first().waitFor({ timeout: 60000 }),
    faults: (page) =>
      page.$$eval("[data-selector-group]", (groups) =>
        groups.flatMap((g) => {
          const lever = g.querySelector("[data-lever]")!.getBoundingClientRect();
          return [...g.querySelectorAll("text")]
            .filter((t) => {
              const r = t.getBoundingClientRect();
              return Math.min(r.right, lever.right) - Math.max(r.left, lever.left) > 0 && Math.min(r.bottom, lever.bottom) - Math.max(r.top, lever.top) > 0;
            })
            .map((t) => `${g.getAttribute("data-selector-group")} lever through "${t.textContent}"`);
        }),
      ),
  },
  {
    // The settings cards: each label apart from its controls, the rows apart from one another,
    // the cards' contents off their edges and the cards off the Pairing card and one another.
    name: "device-settings",
    route: (ids) => `/device-live/${encodeURIComponent(ids.device)}`,
    ready: async (page) => {
      await page.locator('[data-testid="device-config"] select').first().waitFor({ timeout: 60000 });
      await page.locator('[data-testid="device-settings"] [role="switch"]').first().waitFor({ timeout: 60000 });
    },
    faults: async (page) => {
      // The suite's Sarnetor announces its USB drive and backlight: a card that is not there is a fault.
      const cards = ['[data-testid="device-usb-drive"]', '[data-testid="device-settings"]', '[data-testid="device-config"]'];
      const found: string[] = [];
      for (const card of cards) found.push(...((await page.locator(card).count()) === 0 ? [`no ${card}`] : await wordsTouchingControls(page, card)));
      return [...found, ...(await cramped(page, cards.join(", "), 12)), ...(await touching(page, ["#device-pairing-card", ...cards].join(", ")))];
    },
  },
  {
    // Every field of the settings shows what it is for: words of its own beside it, or a placeholder.
    name: "device-config-fields",
    route: (ids) => `/device-live/${encodeURIComponent(ids.device)}`,
    ready: (page) => page.locator('[data-testid="device-config"] select').first().waitFor({ timeout: 60000 }),
    faults: (page) =>
      page.$$eval('[data-testid="device-config"] input:is([type="text"], [type="search"], [type="number"])', (fields) =>
        fields
          .filter((f) => {
            const field = f as HTMLInputElement;
            const named =
              [...(field.labels ?? [])].some((l) => l.innerText.trim() !== "") ||
              (field.getAttribute("aria-labelledby") ?? "").split(/\s+/).some((id) => document.getElementById(id)?.innerText.trim());
            return field.placeholder.trim() === "" && !named;
          })
          .map((f) => `"${f.getAttribute("aria-label")}" shows no words of its own`),
      ),
  },
  {
    // Cards: apart from one another and from the month above them.
    name: "drafts-cards",
    route: (ids) => `/device-live/${encodeURIComponent(ids.device)}/drafts`,
    ready: async (page) => {
      await page.getByRole("radio", { name: "Cards" }).click({ timeout: 60000 });
      await page.locator('[data-testid="drafts-cards"] > article').first().waitFor({ timeout: 60000 });
    },
    faults: async (page) => [
      ...(await touching(page, '[data-testid="drafts-cards"] > header, [data-testid="drafts-cards"] > article')),
      ...(await clampedPreviewFaults(page, '[data-testid="drafts-cards"] .draft-preview')),
    ],
  },
  {
    // Tiles: the words off the tile's edge, a preview the tile cuts ending in an ellipsis, and no
    // separator left at the start of a line when the draft has no folder.
    name: "drafts-icons",
    route: (ids) => `/device-live/${encodeURIComponent(ids.device)}/drafts`,
    ready: async (page) => {
      await page.getByRole("radio", { name: "Icons" }).click({ timeout: 60000 });
      await page.locator('[data-testid="drafts-icons"] > article .draft-preview').first().waitFor({ timeout: 60000 });
    },
    faults: async (page) => [
      ...(await cramped(page, '[data-testid="drafts-icons"] > article', 12)),
      ...(await clampedPreviewFaults(page, '[data-testid="drafts-icons"] .draft-preview')),
      ...(await straySeparators(page, '[data-testid="drafts-icons"] .hint')),
    ],
  },
  {
    // The reader's footer: the word count and the device it is on read as two facts.
    name: "reader-footer",
    route: (ids) => `/device-live/${encodeURIComponent(ids.device)}/drafts/${encodeURIComponent(ids.longDraft!)}`,
    ready: (page) => page.getByTestId("draft-footer").waitFor({ timeout: 60000 }),
    faults: (page) =>
      page.getByTestId("draft-footer").evaluate((footer) => {
        const lines = (footer as HTMLElement).innerText.split("\n").filter((l) => l.trim() !== "");
        return lines.length < footer.children.length ? [`"${lines.join(" / ")}" runs ${footer.children.length} parts together`] : [];
      }),
  },
];

// A case in both themes at its sizes, each kept as a screenshot.
async function checkCase(page: Page, service: PlexoService, ids: DeviceIds, c: FaultCase): Promise<void> {
  for (const theme of themes)
    for (const size of c.sizes ?? sizes) {
      await rawCall(app.browser, app.server, service, "preferences.set", { theme });
      await eventually(`the ${theme} theme`, () => page.evaluate((t) => document.documentElement.getAttribute("data-theme") === t, theme));
      await page.setViewportSize(size);
      await go(page, "/home");
      await go(page, typeof c.route === "string" ? c.route : c.route(ids));
      await c.ready?.(page, ids);
      await keepScreenshot(page, `layout-${theme}-${size.width}x${size.height}-${c.name}`);
      expect.soft(await c.faults(page), `${theme} ${size.width}x${size.height}`).toEqual([]);
    }
}

const groups: { name: string; service: ServiceOptions; ids: (s: PlexoService) => Promise<DeviceIds>; cases: FaultCase[] }[] = [
  { name: "the developer keyboard", service: {}, ids: keyboardIds, cases: withKeyboard },
  { name: "the simulated keyboard", service: { keyboard: {} }, ids: keyboardIds, cases: withSimulatedKeyboard },
  { name: "the simulated Sarnetor", service: { drafting: { drafts: 3, announce: ["usb-drive-switch", "state-push", "backlight", "pairing"] } }, ids: sarnetorIds, cases: withSarnetor },
];

for (const group of groups.filter((g) => g.cases.length > 0))
  describe(`layout faults with ${group.name}`, () => {
    let service: PlexoService;
    let ids: DeviceIds;
    let page: Page;
    beforeAll(async () => {
      service = await PlexoService.start(group.service);
      ids = await group.ids(service);
      ({ page } = await app.open({ service, viewport: sizes[0] }));
      await page.waitForURL(/#\/(overview|home)$/, { timeout: 30000 });
    });
    afterAll(async () => {
      await page?.context().close();
      await service?.dispose();
    });

    for (const c of group.cases) it(`${c.name} in both themes at both sizes`, () => checkCase(page, service, ids, c));
  });

// In each box the selector matches, a tag that comes closer than 8 px to the control `beside`
// finds in the box (a card's options, a plan's action), named with the space left.
function tagGapFaults(page: Page, boxes: string, beside: string): Promise<string[]> {
  return page.$$eval(
    boxes,
    (all, beside) =>
      all.flatMap((box) => {
        const tag = box.querySelector(".account-tag");
        const control = box.querySelector<HTMLElement>(beside);
        if (!tag || !control) return [];
        const gap = control.getBoundingClientRect().left - tag.getBoundingClientRect().right;
        return gap < 8 ? [`"${tag.textContent}" ${gap.toFixed(1)} px from "${control.innerText.trim()}"`] : [];
      }),
    beside,
  );
}

// The signed-in pages' faults: the account's stand-in answers what they read.
const signedIn: FaultCase[] = [
  {
    // Every line's actions end at the list's right edge, a group's line as a work's.
    name: "published-work-actions",
    route: "/account/profile",
    ready: (page) => page.locator(".publication-row").first().waitFor({ timeout: 30000 }),
    faults: async (page) => {
      const ends = await page.$$eval(".publication-line", (lines) =>
        lines.map((l) => [l.querySelector(".publication-title")!.textContent, Math.round([...l.querySelectorAll("button")].at(-1)!.getBoundingClientRect().right)] as const),
      );
      return new Set(ends.map(([, right]) => right)).size === 1 ? [] : ends.map(([title, right]) => `"${title}" ends at ${right} px`);
    },
  },
  {
    // The "Default" tag keeps a space from the card's options beside it.
    name: "payment-default-tag",
    route: "/account/plus",
    ready: (page) => page.locator('[data-testid="payment-card"] .account-tag').first().waitFor({ timeout: 30000 }),
    faults: (page) => tagGapFaults(page, '[data-testid="payment-card"]', "[data-card-options]"),
  },
  {
    // A plan card's "Active" tag keeps a space from the card's action beside it, as the "Default" tag does.
    name: "plan-active-tag",
    route: "/account/plus",
    ready: (page) => page.locator('[data-testid="plan-card"] .account-tag').first().waitFor({ timeout: 30000 }),
    faults: (page) => tagGapFaults(page, '[data-testid="plan-card"] > header', ".account-tag + *"),
  },
  {
    // Every card's options (⋯) stand on the card's own line, an expired card's too, its warning below.
    name: "payment-card-options-line",
    route: "/account/plus",
    ready: (page) => page.locator('[data-testid="payment-card"] .tone-red').first().waitFor({ timeout: 30000 }),
    faults: (page) =>
      page.$$eval('[data-testid="payment-card"]', (cards) =>
        cards.flatMap((card) => {
          const brand = card.querySelector("strong")!.getBoundingClientRect();
          const options = card.querySelector("[data-card-options]")!.getBoundingClientRect();
          const middle = (options.top + options.bottom) / 2;
          return middle < brand.top || middle > brand.bottom ? [`the options of "${card.querySelector("strong")!.textContent}" ${Math.round(middle - brand.bottom)} px below its line`] : [];
        }),
      ),
  },
  {
    // The account's deletion link is a target of 24 px at least.
    name: "delete-account-target",
    route: "/account",
    ready: (page) => page.locator(".account-deletion > button").waitFor({ timeout: 30000 }),
    faults: async (page) => [
      ...(await tooSmall(page, ".account-deletion > button", 24)),
      ...(await page.$$eval(".account-deletion > button", (all) =>
        all.flatMap((b) => (b.getBoundingClientRect().width < 24 ? [`"${b.textContent}" ${b.getBoundingClientRect().width} px wide`] : [])),
      )),
    ],
  },
];

// A third card, expired: its warning stands under the card's line.
const expired = { id: "pm_old", default: false, card: { brand: "mastercard", last4: "4444", exp_month: 1, exp_year: new Date().getFullYear() - 1 } };

describe("layout faults signed in", () => {
  const signed = signedInService(app, "plexo-web-layout-");
  let page: Page;
  beforeAll(async () => {
    await scriptAccountPages(signed.stub, 40, { "/api/v2/billing/payment-methods": [...accountFixtures.methods, expired] });
    ({ page } = await app.open({ service: signed.service, viewport: sizes[0] }));
    await page.waitForURL(/#\/(overview|home)$/, { timeout: 30000 });
    await page.getByRole("button", { name: "Open account menu" }).waitFor({ timeout: 30000 });
  }, 240000);
  afterAll(async () => {
    await page?.context().close();
  });

  for (const c of signedIn) it(`${c.name} in both themes at both sizes`, () => checkCase(page, signed.service, { device: "" }, c));
});

// The macros page's banner after a failed test run: in the error tone of the notices, its
// Dismiss button kept off the search field below it.
describe("the macros page's failure banner", () => {
  let page: Page;
  beforeAll(async () => {
    // The service is asked to play the macro; the answer is a refusal, so the banner shows.
    ({ page } = await app.open({ viewport: sizes[0], beforeLoad: (p) => refuseMacroRuns(p) }));
    await page.waitForURL(/#\/overview$/, { timeout: 30000 });
  });
  afterAll(async () => {
    await page?.context().close();
  });

  it("is in the error tone and keeps its button off the search field, in both themes at both sizes", async () => {
    for (const theme of themes)
      for (const size of sizes) {
        await rawCall(app.browser, app.server, app.service, "preferences.set", { theme });
        await eventually(`the ${theme} theme`, () => page.evaluate((t) => document.documentElement.getAttribute("data-theme") === t, theme));
        await page.setViewportSize(size);
        await go(page, "/home");
        await testAMacro(page);
        const banner = page.getByTestId("macros-banner");
        await banner.waitFor({ timeout: 30000 });
        await keepScreenshot(page, `layout-${theme}-${size.width}x${size.height}-macros-banner`);
        // The banner's edge is the danger colour the error notices use.
        const tone = await banner.evaluate((el) => {
          const probe = document.createElement("span");
          probe.style.color = "var(--color-danger)";
          document.body.append(probe);
          const danger = getComputedStyle(probe).color;
          probe.remove();
          return getComputedStyle(el).borderTopColor === danger ? [] : [`banner edge ${getComputedStyle(el).borderTopColor}, not ${danger}`];
        });
        const faults = [...tone, ...(await touching(page, '[data-testid="macros-banner"] button, .macros-page input[type="search"]')), ...(await cramped(page, '[data-testid="macros-banner"]', 8))];
        expect.soft(faults, `${theme} ${size.width}x${size.height}`).toEqual([]);
        await banner.getByRole("button", { name: "Dismiss" }).click();
      }
  });
});
