// The device pages in chromium against the real service: the connections page with the
// developer keyboard's four slots, troubleshooting and the overview with a simulated Korrin (its
// drums, knob and switch matrix: the developer keyboard has none of them) and its custom backlight
// colour picked in the popover beside its button, the backlight test
// against the developer keyboard that has no key lights, and home and add-device on a computer
// that has seen no Korrin, declaring one through the real service.
import type { Locator, Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { accessibleNode, appSuite, eventually, expectOffWithReason, keepScreenshot, PlexoService, rawCall, ServiceSocket, setTheme, themes, windowSizes, type ScriptedReply } from "../harness";
import { faintFocusRings, selectedLooks } from "../harness/looks";
import { editorToDevice } from "../../src/lib/keymap/color_math";

// Each group of cases starts the service it needs.
const app = appSuite({ service: false });

const openAt = (service: PlexoService, hash: string) => app.open({ service, viewport: { width: 1280, height: 900 }, path: `/#${hash}` });

describe("connections with the developer keyboard", () => {
  let service: PlexoService;
  beforeAll(async () => {
    service = await PlexoService.start();
  });
  afterAll(async () => service?.dispose());

  // The developer keyboard has no timer: its timer card says so, rather than wait for a state
  // that never comes.
  it("shows the timer of the developer keyboard, which has none, as a keyboard without a timer", async () => {
    const { page } = await openAt(service, "/");
    await page.waitForURL(/#\/overview$/, { timeout: 30000 });
    const card = page.getByTestId("timer-card");
    const start = card.getByRole("button", { name: "Start", exact: true });
    const reason = () => start.evaluate((el) => document.getElementById(el.getAttribute("aria-describedby") ?? "")?.textContent ?? null);
    // The keyboard's answer, not the wait for it, however long the page waits.
    await eventually("the keyboard’s answer", async () => (await reason()) !== "Waiting for the timer’s state from the Korrin.", 10000);
    await page.waitForTimeout(2500);
    for (const [action, before] of [
      ["Start", "Shift+Tab"],
      ["Reset", null],
    ] as const) {
      await start.focus();
      if (before) await page.keyboard.press(before);
      await expectOffWithReason(page, card.getByRole("button", { name: action, exact: true }), "This keyboard has no timer.");
    }
    expect(await card.getByTestId("timer-mode").innerText()).toBe("—");
    await keepScreenshot(page, "device-overview-dev-keyboard-timer");
    await page.context().close();
  });

  it("shows the keyboard's four slots as the service lists them", async () => {
    // The boot lands on the keyboard's overview; the rail leads on to its connections.
    const { page } = await openAt(service, "/");
    await page.waitForURL(/#\/overview$/, { timeout: 30000 });
    await page.getByRole("navigation", { name: "Devices and pages" }).getByRole("link", { name: "Connections" }).click();
    await page.waitForURL(/#\/connections$/);
    const devices = (await rawCall(app.browser, app.server, service, "devices.list", {})).result as { devices: { device_id: string; family: string }[] };
    const keyboard = devices.devices.find((d) => d.family === "korrin")!;
    const answer = await rawCall(app.browser, app.server, service, "device.slots.list", { device_id: keyboard.device_id });
    const listed = answer.result as { slots: { slot_index: number; state: string; active: boolean }[] };
    const row = page.getByTestId("slot-row");
    await row.waitFor({ timeout: 30000 });
    expect(listed.slots.length).toBe(4);
    await eventually("four slot keycaps", async () => (await row.locator(".slot-button").count()) === 4);
    // Each slot's radio is named by its slot first, its keycap's characters left out.
    const slots = page.getByRole("radiogroup", { name: "Slots" });
    for (const s of listed.slots) {
      const button = page.getByTestId(`slot-${s.slot_index}`);
      const label = s.slot_index === 0 ? "USB" : `Bluetooth ${s.slot_index}`;
      expect(await button.locator(".slot-label").innerText()).toBe(label);
      expect(await slots.getByRole("radio", { name: new RegExp(`^${label} `) }).count(), `the radio of ${label}`).toBe(1);
    }
    expect(await slots.getByRole("radio", { name: /[~`!@#]/ }).count()).toBe(0);
    const card = page.getByTestId("slot-card");
    await card.waitFor();
    expect(await card.getAttribute("data-slot")).toBe(String(listed.slots.find((s) => s.state !== "empty" && s.state !== "pairing-in-progress")?.slot_index ?? 0));
    await keepScreenshot(page, "device-connections-four-slots");

    // An empty Bluetooth slot explains pairing; on Linux there is no Bluetooth settings button.
    const empty = listed.slots.find((s) => s.slot_index > 0 && s.state === "empty");
    if (empty) {
      await page.getByTestId(`slot-${empty.slot_index}`).click();
      await card.getByText(`This slot is empty — pair a host to make Function + ${empty.slot_index} switch to it.`).waitFor();
      expect(await card.getByRole("button", { name: "Open Bluetooth settings" }).count()).toBe(0);
    }
    // Attached over USB only: the whole-keyboard forget is absent.
    expect(await page.getByTestId("forget-keyboard").count()).toBe(0);
  });
});

describe("the overview with the developer keyboard, which has no Tallyglass", () => {
  let service: PlexoService;
  beforeAll(async () => {
    service = await PlexoService.start();
  });
  afterAll(async () => service?.dispose());

  it("keeps the count a button that is off with its reason, and its press opens nothing", async () => {
    const { page } = await openAt(service, "/");
    await page.waitForURL(/#\/overview$/, { timeout: 30000 });
    const count = page.getByTestId("tally-card").getByTestId("tally-count");
    await count.waitFor({ timeout: 30000 });
    expect(await count.evaluate((e) => e.tagName)).toBe("BUTTON");
    await expectOffWithReason(page, count, "The Tallyglass count button is disabled without a Tallyglass snapshot for this device.");
    await count.click({ force: true });
    await count.press("Enter");
    await page.waitForTimeout(300);
    expect(await page.getByTestId("tally-match-dialog").count()).toBe(0);
    await page.context().close();
  });

  // Its card's Start, Reset and Backlight are off and say why, as the timer's actions are, rather
  // than send what the keyboard cannot do.
  it("shows Start, Reset and Backlight off with their reason, and a press sends nothing", async () => {
    const { page } = await openAt(service, "/");
    await page.waitForURL(/#\/overview$/, { timeout: 30000 });
    const card = page.getByTestId("tally-card");
    await card.getByRole("button", { name: "Start", exact: true }).waitFor({ timeout: 30000 });
    for (const action of ["Start", "Reset", "Backlight"]) await expectOffWithReason(page, card.getByRole("button", { name: action, exact: true }), "This keyboard has no Tallyglass.");
    // A press sends nothing and says nothing failed.
    for (const action of ["Start", "Reset", "Backlight"]) await card.getByRole("button", { name: action, exact: true }).click({ force: true });
    await page.waitForTimeout(500);
    expect(await card.getByText("Couldn’t toggle the tallyglass").count()).toBe(0);
    expect(await page.getByRole("dialog").count()).toBe(0);
    await keepScreenshot(page, "device-overview-dev-keyboard-tallyglass");
    await page.context().close();
  });
});

describe("troubleshooting with a simulated keyboard", () => {
  let service: PlexoService;
  beforeAll(async () => {
    service = await PlexoService.start({ keyboard: { buttons: true, matrix: true } });
  });
  afterAll(async () => service?.dispose());

  it("reads the keyboard's health, and the knob test lights every input from the keyboard's stream", async () => {
    const { page } = await openAt(service, "/");
    await page.waitForURL(/#\/overview$/, { timeout: 60000 });
    await page.getByRole("navigation", { name: "Devices and pages" }).getByRole("link", { name: "Troubleshooting" }).click();
    await page.waitForURL(/#\/troubleshooting$/);
    const readouts = page.getByTestId("troubleshooting-readouts");
    await readouts.getByText("KBSIM00042").waitFor({ timeout: 30000 });
    expect(await readouts.innerText()).toContain("v1.4.2");
    const doctor = page.getByTestId("connection-doctor");
    await eventually("the doctor's verdict", async () => (await doctor.getAttribute("data-tone")) !== "pending");
    expect(await doctor.locator('[data-check="device"] .doctor-detail').innerText()).toBe("A Korrin is connected.");
    expect(await page.getByTestId("power-card").locator(".pill").innerText()).toBe("Charging");
    await page.getByTestId("connection-card").locator(".pill").filter({ hasText: "Wired" }).waitFor();
    await keepScreenshot(page, "device-troubleshooting");

    await page.getByTestId("test-card-knob").getByRole("button", { name: "Run test →" }).click();
    await page.waitForURL(/#\/troubleshooting\/knob$/);
    const knob = page.getByTestId("knob-test");
    await eventually("every knob input lit", async () => (await knob.locator('.knob-label[data-lit="true"]').count()) === 7);
    await keepScreenshot(page, "device-knob-test-complete");
    await page.getByRole("button", { name: "Reset" }).click();
    expect(await knob.locator('.knob-label[data-lit="true"]').count()).toBeLessThan(7);
  });

  it("registers the raw switch matrix part-way, stops, resumes and completes all 91 switches", async () => {
    const { page } = await openAt(service, "/");
    await page.waitForURL(/#\/overview$/, { timeout: 30000 });
    await page.getByRole("navigation", { name: "Devices and pages" }).getByRole("link", { name: "Troubleshooting" }).click();
    await page.getByTestId("test-card-keyswitch").getByRole("button", { name: "Run test →" }).click();
    await page.waitForURL(/#\/troubleshooting\/keyswitch$/);
    const test = page.getByTestId("keyswitch-test");
    const registered = async () => Number(await test.getByTestId("switch-count").locator("strong").innerText());
    await test.getByRole("button", { name: "Start test" }).click();
    // The service confirms the matrix stream, and switches register as the keyboard closes them.
    await test.locator(".pill").filter({ hasText: "Listening" }).waitFor({ timeout: 30000 });
    await eventually("a tenth of the switches registered", async () => (await registered()) >= 10);
    expect(await page.getByTestId("keyswitch-drawing").getAttribute("data-ghosted")).toBe("false");
    await keepScreenshot(page, "device-keyswitch-test-part-way");

    // Stopped, the count holds still and matches the drawing's registered keys and the chips.
    await test.getByRole("button", { name: "Stop test" }).click();
    const held = await registered();
    expect(held).toBeGreaterThanOrEqual(10);
    expect(held).toBeLessThan(91);
    expect(await page.getByTestId("keyswitch-drawing").locator("[data-held]").count()).toBe(held);
    expect(await test.getByTestId("switches-registered").count()).toBe(0);
    expect(await test.getByRole("progressbar").getAttribute("aria-valuenow")).toBe(String(Math.round((held / 91) * 100)));

    await test.getByRole("button", { name: "Resume test" }).click();
    expect(Number(await test.getByTestId("switches-registered").getByTestId("switch-list-count").innerText())).toBeGreaterThanOrEqual(held);
    const done = page.getByRole("dialog", { name: "Every switch registered" });
    await done.waitFor({ timeout: 60000 });
    expect(await done.innerText()).toContain("All 91 switches registered. The test is complete and typing is restored.");
    expect(await test.locator(".pill").innerText()).toBe("All registered");
    expect(await test.getByTestId("switch-count").innerText()).toBe("91 / 91 switches registered");
    await done.getByRole("button", { name: "Done" }).click();
    expect(await page.getByTestId("keyswitch-drawing").locator("[data-held]").count()).toBe(91);
  });
});

describe("the backlight test with the developer keyboard", () => {
  let service: PlexoService;
  beforeAll(async () => {
    service = await PlexoService.start();
  });
  afterAll(async () => service?.dispose());

  it("the backlight test says so when the keyboard refuses an LED command, and counts nothing lit", async () => {
    const { page } = await openAt(service, "/");
    await page.waitForURL(/#\/overview$/, { timeout: 30000 });
    await page.getByRole("navigation", { name: "Devices and pages" }).getByRole("link", { name: "Troubleshooting" }).click();
    await page.getByTestId("test-card-backlight").getByRole("button", { name: "Run test →" }).click();
    await page.waitForURL(/#\/troubleshooting\/backlight$/);
    const test = page.getByTestId("backlight-test");
    expect(await test.locator(".pill").innerText()).toBe("Live");
    // The developer keyboard has no key lights: the service answers the command with an error.
    await page.getByTestId("key-qwe-w").click();
    await test.getByRole("alert").filter({ hasText: "Couldn’t light that LED — the device didn’t accept the command." }).waitFor();
    expect(await test.getByTestId("lit-count").innerText()).toBe("0 / 88 LEDs on");
    await keepScreenshot(page, "device-backlight-test-refused");
  });
});

// The swatch of the current colour is pressed, for a screen reader too, and wears the one selected
// look around its colour; its focus ring is the one every swatch has, in both themes at both sizes.
describe("the backlight test's colour swatches", () => {
  let service: PlexoService;
  beforeAll(async () => {
    service = await PlexoService.start();
  });
  afterAll(async () => service?.dispose());

  it("marks the current colour's swatch as pressed, with the selected look and a clear focus ring", async () => {
    const { page } = await openAt(service, "/");
    await page.waitForURL(/#\/overview$/, { timeout: 30000 });
    await page.evaluate(() => (location.hash = "#/troubleshooting/backlight"));
    const test = page.getByTestId("backlight-test");
    await test.waitFor({ timeout: 30000 });
    const swatches = test.getByRole("button", { name: /^Use #/ });
    await swatches.nth(1).waitFor({ timeout: 30000 });
    const chosen = swatches.nth(1);
    await chosen.click();
    await expect.poll(() => chosen.getAttribute("aria-pressed")).toBe("true");
    expect(await test.locator('button[aria-pressed="true"]').count()).toBe(1);
    expect(await swatches.nth(0).getAttribute("aria-pressed")).toBe("false");
    // The focus ring of a focused swatch, read as the keyboard shows it.
    const ringOf = async (swatch: typeof chosen) => {
      await swatch.focus();
      await page.keyboard.press("Shift+Tab");
      await page.keyboard.press("Tab");
      return swatch.evaluate((b) => {
        const s = getComputedStyle(b);
        return b === document.activeElement ? `${s.outlineStyle} ${s.outlineWidth} ${s.outlineColor}` : "not focused";
      });
    };
    for (const theme of themes)
      for (const size of windowSizes) {
        const run = `${theme} ${size.width}x${size.height}`;
        await setTheme(app, service, page, theme);
        await page.setViewportSize(size);
        // As soon as the page is in the theme, and again after the focus has moved over the swatches.
        expect.soft([...new Set((await selectedLooks(page)).map((l) => l.look))], `${run}, the theme just set`).toHaveLength(1);
        expect.soft(await ringOf(chosen), run).toBe(await ringOf(swatches.nth(0)));
        const rings = await faintFocusRings(page, 3);
        expect.soft(rings.faults, run).toEqual([]);
        const looks = new Set((await selectedLooks(page)).map((l) => l.look));
        expect.soft([...looks], run).toHaveLength(1);
        await ringOf(chosen);
        await keepScreenshot(page, `device-backlight-swatch-current-${theme}-${size.width}x${size.height}`);
      }
    await setTheme(app, service, page, "light");
  });
});

describe("overview with a simulated keyboard", () => {
  let service: PlexoService;
  beforeAll(async () => {
    service = await PlexoService.start({ keyboard: {} });
  });
  afterAll(async () => service?.dispose());

  it("shows both drum cards as the service reads them, and starts the timer on the keyboard", async () => {
    const { page } = await openAt(service, "/");
    await page.waitForURL(/#\/overview$/, { timeout: 60000 });
    const devices = (await rawCall(app.browser, app.server, service, "devices.list", {})).result as { devices: { device_id: string; family: string; serial?: string }[] };
    const keyboard = devices.devices.find((d) => d.family === "korrin")!;
    const timerCard = page.getByTestId("timer-card");
    const tallyCard = page.getByTestId("tally-card");
    await eventually("the timer read", async () => (await timerCard.getByTestId("timer-mode").innerText()) !== "—");
    // The service reads the word count on its own while the keyboard pushes none, so the card
    // fills in without a click; Start or Stop then goes to the keyboard and its answer is shown.
    await eventually("the word count read", async () => (await tallyCard.getByTestId("tally-state").innerText()) !== "—");
    expect(await tallyCard.getByTestId("tally-count").isDisabled()).toBe(false);
    const tallyOn = (await tallyCard.getByTestId("tally-state").innerText()) === "On";
    await tallyCard.getByRole("button", { name: tallyOn ? "Stop" : "Start" }).click();
    await tallyCard
      .getByTestId("tally-state")
      .getByText(tallyOn ? "Paused" : "On")
      .waitFor();
    await tallyCard.getByRole("button", { name: tallyOn ? "Start" : "Stop" }).waitFor();
    const read = (await rawCall(app.browser, app.server, service, "device.timer", { device_id: keyboard.device_id })).result as { state: { running: boolean; mode: string } };
    const modes: Record<string, string> = { "pomodoro-work": "Interval · Work", "pomodoro-break": "Interval · Break", "count-up": "Counting up", "count-down": "Counting down" };
    expect(await timerCard.getByTestId("timer-mode").innerText()).toBe(read.state.running ? modes[read.state.mode] : `${modes[read.state.mode]} · paused`);
    expect(await page.getByTestId("overview-status").innerText()).toMatch(/^Active on USB/);
    await page.getByTestId("manage-connections").getByText("of 4 active").waitFor();
    await keepScreenshot(page, "device-overview-both-drums");

    // Start or stop goes to the keyboard, and the card follows its answer.
    const before = read.state.running;
    await timerCard.getByRole("button", { name: before ? "Stop" : "Start" }).click();
    await timerCard.getByRole("button", { name: before ? "Start" : "Stop" }).waitFor();
    const after = (await rawCall(app.browser, app.server, service, "device.timer", { device_id: keyboard.device_id })).result as { state: { running: boolean } };
    expect(after.state.running).toBe(!before);
    await page.getByTestId("manage-keymap").click();
    await page.waitForURL(/#\/keymap$/);
  });

  // The count as the page writes it and its message's grouping read back; a stray letter is
  // refused with the message, whichever engine keeps or drops it.
  it("takes a grouped count and refuses a stray letter", async () => {
    const { page } = await openAt(service, "/");
    await page.waitForURL(/#\/overview$/, { timeout: 60000 });
    const tallyCard = page.getByTestId("tally-card");
    await eventually("the word count read", async () => (await tallyCard.getByTestId("tally-state").innerText()) !== "—");
    const count = tallyCard.getByTestId("tally-count");
    const dialog = page.getByTestId("tally-match-dialog");
    const field = dialog.getByLabel("Words shown on the wheels");
    await count.click();
    await field.fill("");
    await field.pressSequentially("12a");
    await field.press("Enter");
    await dialog.getByText("Enter a whole number (0–99,999,999).").waitFor({ timeout: 10000 });
    expect(await field.inputValue()).toBe("12a");
    await field.fill("");
    await field.pressSequentially("1,234");
    await dialog.getByRole("button", { name: "Match", exact: true }).click();
    await dialog.waitFor({ state: "detached", timeout: 10000 });
    expect(await count.innerText()).toBe((1234).toLocaleString());
    await page.context().close();
  });
});

describe("the Match dialog with a simulated keyboard", () => {
  let service: PlexoService;
  beforeAll(async () => {
    service = await PlexoService.start({ keyboard: {} });
  });
  afterAll(async () => service?.dispose());

  // The overview in `locale` with the count read; its count button, the dialog and its field.
  const openMatch = async (locale: string) => {
    const { page } = await app.open({ service, viewport: { width: 1280, height: 900 }, path: "/#/", locale });
    await page.waitForURL(/#\/overview$/, { timeout: 60000 });
    const tallyCard = page.getByTestId("tally-card");
    await eventually("the word count read", async () => (await tallyCard.getByTestId("tally-state").innerText()) !== "—");
    const count = tallyCard.getByTestId("tally-count");
    const dialog = page.getByTestId("tally-match-dialog");
    return { page, count, dialog, field: dialog.getByLabel("Words shown on the wheels") };
  };
  const match = async (field: Locator, typed: string) => {
    await field.fill("");
    await field.pressSequentially(typed);
    await field.press("Enter");
  };
  const MESSAGE = "Enter a whole number (0–99,999,999).";

  // The count it opens with is selected, so that what is read off the wheels and typed replaces it;
  // the field is a spin button with its range, stepped by the keys within it, and a text refused is
  // announced and tied to the field.
  it("selects the count it opens with, steps it with the keys, and ties its message to the field", async () => {
    const { page, count, dialog, field } = await openMatch("en-US");
    // A count of several digits first, so that typing after it would not give the number typed.
    await count.click();
    await match(field, "12341");
    await dialog.waitFor({ state: "detached", timeout: 10000 });
    expect(await count.innerText()).toBe("12,341");
    await count.click();
    const opened = await field.evaluate((el: HTMLInputElement) => ({ focused: document.activeElement === el, value: el.value, from: el.selectionStart, to: el.selectionEnd }));
    expect(opened).toEqual({ focused: true, value: "12341", from: 0, to: 5 });
    await page.keyboard.type("1300");
    await page.keyboard.press("Enter");
    await dialog.waitFor({ state: "detached", timeout: 10000 });
    expect(await count.innerText()).toBe("1,300");

    await count.click();
    // The tree keeps a range's ends as single-precision floats.
    const node = await accessibleNode(field);
    expect([node.role, node.name, node.properties.valuemin, node.properties.valuemax, node.properties.valuetext, await field.getAttribute("aria-valuetext")]).toEqual([
      "spinbutton",
      "Words shown on the wheels",
      0,
      Math.fround(99999999),
      "1300",
      null,
    ]);
    const stepsTo = async (key: string) => (await page.keyboard.press(key), [await field.inputValue(), await field.getAttribute("aria-valuenow")]);
    expect([await stepsTo("ArrowUp"), await stepsTo("ArrowUp"), await stepsTo("ArrowDown"), await stepsTo("PageDown"), await stepsTo("PageUp")]).toEqual([
      ["1301", "1301"],
      ["1302", "1302"],
      ["1301", "1301"],
      ["1291", "1291"],
      ["1301", "1301"],
    ]);
    // Home and End move the caret only.
    expect([await stepsTo("End"), await stepsTo("ArrowUp"), await stepsTo("Home"), await stepsTo("ArrowDown")]).toEqual([
      ["1301", "1301"],
      ["1302", "1302"],
      ["1302", "1302"],
      ["1301", "1301"],
    ]);

    // A stray letter: refused with the message, announced and describing the field, which stands
    // for the count it had and steps from there.
    await match(field, "12a");
    const alert = dialog.getByRole("alert");
    await alert.getByText(MESSAGE).waitFor({ timeout: 10000 });
    expect([await field.inputValue(), await field.getAttribute("aria-invalid"), await field.getAttribute("aria-describedby")]).toEqual(["12a", "true", await alert.getAttribute("id")]);
    const refused = await accessibleNode(field);
    expect([refused.properties.invalid, refused.properties.valuetext, await field.getAttribute("aria-valuenow")]).toEqual(["true", "12a", "1300"]);
    expect(await stepsTo("ArrowUp")).toEqual(["1301", "1301"]);
    await dialog.getByRole("button", { name: "Cancel" }).click();
    expect(await count.innerText()).toBe("1,300");
    await page.context().close();
  });

  // The count as the page writes it in the locale reads back as itself; a text whose marks are
  // another locale's is refused, whatever it would mean there.
  it.each([
    ["de-DE", "1.234", ["1,5", "1,234", "1 234"]],
    ["fr-FR", "1\u00a0234", ["1,238", "1.234"]],
    ["fr-FR", "1\u202f235", []],
    ["fr-FR", "1 236", []],
    ["en-US", "1,237", ["1.5", "1 234"]],
  ])("in %s takes %j as the count and refuses %j", async (locale, typed, refused) => {
    const { page, count, dialog, field } = await openMatch(locale);
    for (const text of refused) {
      await count.click();
      await match(field, text);
      await dialog.getByText(MESSAGE).waitFor({ timeout: 10000 });
      expect(await field.inputValue()).toBe(text);
      await dialog.getByRole("button", { name: "Cancel" }).click();
      await dialog.waitFor({ state: "detached" });
    }
    await count.click();
    await match(field, typed);
    await dialog.waitFor({ state: "detached", timeout: 10000 });
    const n = Number(typed.replace(/\D/g, ""));
    expect(await count.innerText()).toBe(await page.evaluate((v) => v.toLocaleString(), n));
    expect(await page.evaluate(() => navigator.language)).toBe(locale);
    await page.context().close();
  });
});

// The Tallyglass card says the keyboard has none only once the service has answered that it holds
// no record for it: while the first answer is awaited the card waits, and a read that failed is
// said as a failure. The page's reads are held (and the records pushed to it kept back) until the
// case gives the service's answer.
describe("the overview's Tallyglass card with a simulated keyboard, its read held", () => {
  let service: PlexoService;
  beforeAll(async () => {
    service = await PlexoService.start({ keyboard: {} });
  });
  afterAll(async () => service?.dispose());

  const ABSENT = "This keyboard has no Tallyglass.";
  it.each<{ answer: string; reply: (params: unknown) => Promise<ScriptedReply>; reason: string | null; alerts: string[] }>([
    {
      answer: "the keyboard's record",
      reply: async (params) => ({ result: (await rawCall(app.browser, app.server, service, "tallyglass.get", params)).result }),
      reason: null,
      alerts: [],
    },
    { answer: "no record", reply: async () => ({ result: { snapshot: null } }), reason: ABSENT, alerts: [] },
    {
      answer: "a failure",
      reply: async () => ({ error: { code: -32603, message: "tallyglass.get: the keyboard did not answer" } }),
      reason: "The Tallyglass couldn’t be read. Open this page again to retry.",
      alerts: ["Couldn’t read this keyboard’s Tallyglass"],
    },
  ])("waits for the service's answer, then shows $answer as such", async ({ reply, reason, alerts }) => {
    let release = () => {};
    const released = new Promise<void>((r) => (release = r));
    let socket: ServiceSocket | undefined;
    const { page } = await app.open({
      service,
      viewport: { width: 1280, height: 900 },
      path: "/#/",
      beforeLoad: async (p) => {
        socket = await ServiceSocket.relay(
          p,
          (frame) => frame.method === "tallyglass.event",
          (request) => (request.method === "tallyglass.get" ? released.then(() => reply(request.params)) : undefined),
        );
      },
    });
    await page.waitForURL(/#\/overview$/, { timeout: 60000 });
    const card = page.getByTestId("tally-card");
    const start = card.getByRole("button", { name: /^(Start|Stop)$/ });
    await start.waitFor({ timeout: 30000 });
    await eventually("the read sent", async () => socket!.sentCount("tallyglass.get") > 0);
    const told = async () => [await start.evaluate((el) => document.getElementById(el.getAttribute("aria-describedby") ?? "")?.textContent ?? null), await card.getByRole("alert").allInnerTexts()];
    expect(await told()).toEqual(["Waiting for the Tallyglass’s state from the Korrin.", []]);
    release();
    await eventually("the answer shown", async () => (await told())[0] === reason);
    expect(await told()).toEqual([reason, alerts]);
    await page.context().close();
  });
});

// The timer's minutes and the idle timeouts are spin buttons with their range, standing for the
// keyboard's value; the keys step them within it. A stray letter is kept as typed, the field marked
// and described by the message, stands for the keyboard's value still, and nothing is sent.
describe("the overview's number fields with a simulated keyboard", () => {
  let service: PlexoService;
  let deviceId = "";
  beforeAll(async () => {
    service = await PlexoService.start({ keyboard: {} });
    const devices = (await rawCall(app.browser, app.server, service, "devices.list", {})).result as { devices: { device_id: string; family: string }[] };
    deviceId = devices.devices.find((d) => d.family === "korrin")!.device_id;
  });
  afterAll(async () => service?.dispose());

  const read = async (method: string) => (await rawCall(app.browser, app.server, service, method, { device_id: deviceId })).result as Record<string, Record<string, number>>;
  const timerRead = async () => (await read("device.timer")).state;
  const idleRead = async () => (await read("device.powerConfig.get")).config;
  const timerEditor = async (page: Page, mode: string) => {
    const card = page.getByTestId("timer-card");
    await eventually("the timer read", async () => (await card.getByTestId("timer-mode").innerText()) !== "—");
    await card.getByRole("button", { name: "Mode", exact: true }).click();
    const editor = card.getByTestId("timer-mode-editor");
    await editor.getByRole("radio", { name: mode, exact: true }).click();
    return editor;
  };
  it.each([
    { label: "Work (min)", mode: "Interval", min: 1, max: 999, stored: async () => (await timerRead()).work_minutes, sent: timerRead },
    { label: "Break (min)", mode: "Interval", min: 1, max: 999, stored: async () => (await timerRead()).break_minutes, sent: timerRead },
    { label: "Countdown (min)", mode: "Count down", min: 1, max: 999, stored: async () => (await timerRead()).countdown_minutes, sent: timerRead },
    { label: "Dim after (s)", mode: null, min: 0, max: 65535, stored: async () => (await idleRead()).dim_secs, sent: idleRead },
    { label: "Sleep after (s)", mode: null, min: 0, max: 65535, stored: async () => (await idleRead()).sleep_secs, sent: idleRead },
  ])("$label is a spin button with its range that the keys step, and keeps a stray letter without sending it", async ({ label, mode, min, max, stored, sent }) => {
    const { page } = await openAt(service, "/");
    await page.waitForURL(/#\/overview$/, { timeout: 60000 });
    const box = mode ? await timerEditor(page, mode) : page.getByTestId("idle-timeouts");
    const field = box.getByLabel(label, { exact: true });
    const value = await stored();
    await eventually("the stored value shown", async () => (await field.inputValue()) === String(value));
    const node = await accessibleNode(field);
    expect([node.role, node.name, node.properties.valuemin, node.properties.valuemax, await field.getAttribute("aria-valuenow")]).toEqual(["spinbutton", label, min, max, String(value)]);
    await field.focus();
    const stepsTo = async (key: string) => (await page.keyboard.press(key), [await field.inputValue(), await field.getAttribute("aria-valuenow")]);
    // Home and End move the caret only.
    expect([await stepsTo("ArrowUp"), await stepsTo("ArrowDown"), await stepsTo("End"), await stepsTo("ArrowUp"), await stepsTo("Home"), await stepsTo("ArrowDown")]).toEqual([
      [String(value + 1), String(value + 1)],
      [String(value), String(value)],
      [String(value), String(value)],
      [String(value + 1), String(value + 1)],
      [String(value + 1), String(value + 1)],
      [String(value), String(value)],
    ]);

    const before = await sent();
    await field.fill("");
    await field.pressSequentially("12x");
    await box.getByRole("button", { name: "Save", exact: true }).click();
    const alert = box.getByRole("alert");
    await alert.getByText(mode ? "Enter whole minutes (1–999)." : "Enter whole seconds (0–65535; 0 = never).").waitFor({ timeout: 10000 });
    expect([await field.inputValue(), await field.getAttribute("aria-invalid"), await field.getAttribute("aria-describedby"), await field.getAttribute("aria-valuenow")]).toEqual([
      "12x",
      "true",
      await alert.getAttribute("id"),
      String(value),
    ]);
    expect((await accessibleNode(field)).properties.valuetext).toBe("12x");
    // Up steps from the value it stands for.
    await field.focus();
    expect(await stepsTo("ArrowUp")).toEqual([String(value + 1), String(value + 1)]);
    expect(await sent()).toEqual(before);
    await page.context().close();
  });
});

describe("the drum colour editor with a simulated keyboard", () => {
  let service: PlexoService;
  beforeAll(async () => {
    service = await PlexoService.start({ keyboard: {} });
  });
  afterAll(async () => service?.dispose());

  // The overview, its timer's backlight dialog, and the editor of the count-down row in it.
  const openDrumEditor = async (size: { width: number; height: number }) => {
    const { page } = await app.open({ service, viewport: size, path: "/#/" });
    await page.waitForURL(/#\/overview$/, { timeout: 60000 });
    const timerCard = page.getByTestId("timer-card");
    await timerCard.waitFor({ timeout: 30000 });
    const opener = timerCard.getByRole("button", { name: "Backlight" });
    await opener.click();
    const dialog = page.getByTestId("timer-backlight-dialog");
    const row = dialog.getByTestId("drum-row-count-down");
    await row.waitFor({ timeout: 30000 });
    await row.click();
    const editor = page.getByRole("dialog", { name: "Drum color" });
    await editor.waitFor();
    return { page, opener, dialog, row, editor };
  };

  for (const size of [
    { width: 900, height: 600 },
    { width: 1600, height: 1000 },
  ])
    it(`places the editor beside its row inside the window at ${size.width}x${size.height}, shows a swatch's Forget on hover or focus, and Escape gives the focus back`, async () => {
      const { page, dialog, row, editor } = await openDrumEditor(size);
      expect(await row.getAttribute("aria-expanded")).toBe("true");
      await eventually("the editor placed", async () => (await editor.getAttribute("data-placement")) !== null);
      const place = async () => {
        const [anchor, box] = [(await row.boundingBox())!, (await editor.boundingBox())!];
        return { anchor, box, side: (await editor.getAttribute("data-placement"))! };
      };
      const { anchor, box, side } = await place();
      expect(box.width).toBe(312);
      // Beside the row (flipped to the other side where one has no room), and in the window.
      if (side.startsWith("right")) expect(box.x).toBeGreaterThanOrEqual(anchor.x + anchor.width);
      else if (side.startsWith("left")) expect(box.x + box.width).toBeLessThanOrEqual(anchor.x);
      else expect(side.startsWith("bottom") ? box.y >= anchor.y + anchor.height : box.y + box.height <= anchor.y).toBe(true);
      expect(box.x).toBeGreaterThanOrEqual(0);
      expect(box.x + box.width).toBeLessThanOrEqual(size.width);
      expect(box.y).toBeGreaterThanOrEqual(0);
      expect(box.y + box.height).toBeLessThanOrEqual(size.height);
      await keepScreenshot(page, `device-drum-color-editor-${size.width}`);

      // A saved swatch: its Forget mark is hidden until the swatch is pointed at or focused.
      await editor.getByRole("button", { name: "Save current color" }).click();
      const swatches = editor.locator(".rich-color-swatches .swatch");
      const savedCount = await swatches.count();
      const swatch = swatches.last();
      const forget = swatch.locator(".swatch-forget");
      const shown = () => forget.evaluate((el) => getComputedStyle(el).opacity);
      await page.mouse.move(0, 0);
      expect(await shown()).toBe("0");
      await swatch.hover();
      expect(await shown()).toBe("1");
      await page.mouse.move(0, 0);
      await swatch.getByRole("button", { name: /^Use / }).focus();
      await page.keyboard.press("Tab");
      expect(await forget.evaluate((el) => el === document.activeElement)).toBe(true);
      expect(await shown()).toBe("1");
      await page.keyboard.press("Enter");
      await eventually("the swatch forgotten", async () => (await swatches.count()) === savedCount - 1);

      // Escape cancels the edit, closes the editor and gives the focus back to its row; the
      // dialog around it stays open.
      await editor.getByRole("button", { name: "Cancel" }).focus();
      await page.keyboard.press("Escape");
      await editor.waitFor({ state: "detached" });
      await eventually("the focus back on the row", () => row.evaluate((el) => el === document.activeElement));
      expect(await dialog.isVisible()).toBe(true);
      await page.context().close();
    });

  it("with the focus elsewhere in the backlight dialog, keeps Tab inside the dialog, and Escape closes the editor first, then the dialog", async () => {
    const { page, opener, dialog, row, editor } = await openDrumEditor({ width: 1600, height: 1000 });
    const focusIn = (box: typeof dialog) => box.evaluate((el) => el.contains(document.activeElement));

    // The dialog's last control, outside the editor: Tab goes round the dialog's controls.
    const done = dialog.getByRole("button", { name: "Done" });
    await done.focus();
    await page.keyboard.press("Tab");
    expect(await focusIn(dialog)).toBe(true);
    await done.focus();
    expect(await focusIn(editor)).toBe(false);

    await page.keyboard.press("Escape");
    await editor.waitFor({ state: "detached" });
    expect(await row.getAttribute("aria-expanded")).toBe("false");
    expect(await dialog.isVisible()).toBe(true);

    await page.keyboard.press("Escape");
    await dialog.waitFor({ state: "detached" });
    await eventually("the focus back on the Backlight button", () => opener.evaluate((el) => el === document.activeElement));
    await page.context().close();
  });
});

// The page's backlight commands as sent, each with the service's answer once it came.
function recordBacklight(page: Page, sent: { params: { h: number; s: number; v: number }; answer?: { result?: unknown; error?: unknown } }[]): void {
  page.on("websocket", (ws) => {
    const asked = new Map<unknown, (typeof sent)[number]>();
    ws.on("framesent", (f) => {
      const frame = JSON.parse(String(f.payload)) as { id?: unknown; method?: unknown; params?: { h: number; s: number; v: number } };
      if (frame.method !== "device.led.setAll" || !frame.params) return;
      const entry = { params: frame.params };
      asked.set(frame.id, entry);
      sent.push(entry);
    });
    ws.on("framereceived", (f) => {
      const frame = JSON.parse(String(f.payload)) as { id?: unknown; result?: unknown; error?: unknown };
      const entry = asked.get(frame.id);
      if (entry) entry.answer = { result: frame.result, error: frame.error };
    });
  });
}

describe("the overview's custom backlight colour with a simulated keyboard", () => {
  let service: PlexoService;
  beforeAll(async () => {
    service = await PlexoService.start({ keyboard: {} });
  });
  afterAll(async () => service?.dispose());

  // A dialog opened while the picker is open dims it with the rest of the page: the picker lies
  // under the dialog's backdrop, the dialog over both.
  for (const size of windowSizes)
    it(`puts the open colour picker under the Match dialog's backdrop at ${size.width}x${size.height}`, async () => {
      const { page } = await app.open({ service, viewport: size, path: "/#/" });
      await page.waitForURL(/#\/overview$/, { timeout: 60000 });
      const section = page.getByTestId("backlight-section");
      const light = section.getByRole("switch", { name: "Keyboard backlight" });
      await eventually("the keyboard's backlight read", async () => !(await light.isDisabled()));
      if (!(await light.isChecked())) await light.check();
      await section.getByRole("button", { name: "Custom…" }).click();
      const popover = page.getByRole("dialog", { name: "Custom color" });
      await eventually("the popover placed", async () => (await popover.getAttribute("data-placement")) !== null);
      const count = page.getByTestId("tally-count");
      await eventually("the Tallyglass count on", async () => (await count.getAttribute("aria-disabled")) !== "true");
      await count.click();
      await page.getByTestId("tally-match-dialog").waitFor();
      // What the pointer finds at the picker's corners and middle, and at the dialog's middle.
      const layers = await page.evaluate(() => {
        const picker = document.querySelector('[data-testid="custom-color-popover"]')!;
        const dialog = document.querySelector('[data-testid="tally-match-dialog"]')!;
        const backdrop = dialog.closest(".modal-backdrop")!;
        const p = picker.getBoundingClientRect();
        const d = dialog.getBoundingClientRect();
        const top = (x: number, y: number) => {
          const at = document.elementFromPoint(x, y);
          return at === backdrop ? "backdrop" : dialog.contains(at) ? "dialog" : picker.contains(at) ? "picker" : (at?.className ?? "none");
        };
        const inPicker = [
          [p.left + 4, p.top + 4],
          [p.right - 4, p.bottom - 4],
          [(p.left + p.right) / 2, (p.top + p.bottom) / 2],
        ].map(([x, y]) => (x >= d.left && x <= d.right && y >= d.top && y <= d.bottom ? "dialog" : top(x, y)));
        return { picker: inPicker, dialog: top((d.left + d.right) / 2, (d.top + d.bottom) / 2) };
      });
      await keepScreenshot(page, `device-overview-match-over-custom-color-${size.width}x${size.height}`);
      expect(layers).toEqual({ picker: ["backdrop", "backdrop", "backdrop"].map((l, i) => (layers.picker[i] === "dialog" ? "dialog" : l)), dialog: "dialog" });
      expect(layers.picker).not.toContain("picker");
      await page.context().close();
    });

  it("opens the colour picker beside its button under the shell's policy, and the hue chosen with the keys goes to the keyboard", async () => {
    const sent: Parameters<typeof recordBacklight>[1] = [];
    const blocked: string[] = [];
    const { page } = await app.open({
      service,
      viewport: { width: 1280, height: 900 },
      path: "/#/",
      beforeLoad: (p) => {
        recordBacklight(p, sent);
        p.on("console", (m) => m.text().includes("Content Security Policy") && blocked.push(m.text()));
      },
    });
    await page.waitForURL(/#\/overview$/, { timeout: 60000 });
    const section = page.getByTestId("backlight-section");
    await section.waitFor({ timeout: 30000 });
    const light = section.getByRole("switch", { name: "Keyboard backlight" });
    await eventually("the keyboard's backlight read", async () => !(await light.isDisabled()));
    if (!(await light.isChecked())) await light.check();
    const custom = section.getByRole("button", { name: "Custom…" });
    await custom.click();
    const popover = page.getByRole("dialog", { name: "Custom color" });
    await popover.waitFor();
    expect(await custom.getAttribute("aria-expanded")).toBe("true");

    // 252 px wide, beside the button (to its right, or to its left where the right has no
    // room), and inside the window.
    await eventually("the popover placed", async () => (await popover.getAttribute("data-placement")) !== null);
    const [button, box] = [(await custom.boundingBox())!, (await popover.boundingBox())!];
    expect(box.width).toBe(252);
    const side = await popover.getAttribute("data-placement");
    if (side!.startsWith("right")) expect(box.x).toBeGreaterThanOrEqual(button.x + button.width);
    else expect(side!.startsWith("left") ? box.x + box.width <= button.x : box.y >= button.y + button.height).toBe(true);
    expect(box.x).toBeGreaterThanOrEqual(0);
    expect(box.x + box.width).toBeLessThanOrEqual(1280);
    expect(box.y).toBeGreaterThanOrEqual(0);

    // The picker's own styles apply under the content security policy: the square is drawn at
    // the field's width and its pointer is placed absolutely.
    const picker = await popover.evaluate((el) => {
      const square = el.querySelector(".react-colorful")!;
      const pointer = el.querySelector(".react-colorful__pointer")!;
      return { width: square.getBoundingClientRect().width, pointer: getComputedStyle(pointer).position };
    });
    expect(picker).toEqual({ width: 220, pointer: "absolute" });
    expect(blocked).toEqual([]);
    await keepScreenshot(page, "device-overview-custom-color");

    // The focus went into the picker; the hue slider under the square moves with the arrow keys,
    // in degrees, and the colour goes to the keyboard in its own units.
    const hue = popover.getByRole("slider", { name: "Hue" });
    await hue.focus();
    const before = Number(await hue.getAttribute("aria-valuenow"));
    const sentBefore = sent.length;
    await page.keyboard.press(before >= 342 ? "ArrowLeft" : "ArrowRight");
    const after = Number(await hue.getAttribute("aria-valuenow"));
    expect(Math.abs(after - before)).toBe(18);
    const last = await eventually("the colour sent and answered", () => {
      const mine = sent.slice(sentBefore).filter((e) => e.answer);
      return mine.length > 0 ? mine.at(-1) : undefined;
    });
    expect(last.answer!.error).toBeUndefined();
    expect(last.params.h).toBe(editorToDevice({ h: after, s: 0, v: 0 }).h);
    expect(await section.getByRole("alert").count()).toBe(0);

    // Saved once, the colour cannot be saved again: Save current color is off, in the keyboard's
    // reach, with its reason in place of its title, and a press adds no second swatch.
    const save = popover.getByRole("button", { name: "Save current color" });
    const saved = popover.locator(".rich-color-swatches .swatch");
    const count = await saved.count();
    await save.click();
    await eventually("the colour saved", async () => (await saved.count()) === count + 1);
    await expectOffWithReason(page, save, "This color is already saved.");
    await save.focus();
    await keepScreenshot(page, "device-overview-color-saved");
    await page.keyboard.press("Space");
    await page.keyboard.press("Enter");
    await page.waitForTimeout(300);
    expect(await saved.count()).toBe(count + 1);

    // Escape closes the picker and gives the focus back to its button.
    await hue.focus();
    await page.keyboard.press("Escape");
    await popover.waitFor({ state: "detached" });
    await eventually("the focus back on Custom…", () => custom.evaluate((el) => el === document.activeElement));
    await page.context().close();
  });
});

describe("home and add-device on a computer with no Korrin", () => {
  let service: PlexoService;
  beforeAll(async () => {
    service = await PlexoService.start({ fakeDevice: false });
  });
  afterAll(async () => service?.dispose());

  it("lands on home with the pre-order card, and declares a Korrin from add-device", async () => {
    const { page } = await openAt(service, "/");
    await page.waitForURL(/#\/home$/, { timeout: 30000 });
    const home = page.getByTestId("home");
    await home.getByRole("heading", { name: "Welcome to Plexo." }).waitFor();
    await page.getByTestId("korrin-preorder").waitFor();
    expect(await page.getByTestId("home-account").locator("h2").innerText()).toBe("Sign in to Parcelon");
    expect(await page.getByTestId("home-connect").innerText()).toContain("Plug it into this computer with a USB cable.");
    await keepScreenshot(page, "device-home-no-korrin");

    await page.getByTestId("home-connect").getByRole("button", { name: "Add a device →" }).click();
    await page.waitForURL(/#\/device\/add$/);
    const grid = page.getByTestId("add-device-grid");
    for (const code of ["ostrel", "scrivanta", "wendal"]) {
      const add = page.getByTestId(`add-device-${code}`).getByRole("button", { name: "Add →" });
      expect(await add.isDisabled()).toBe(true);
    }
    const korrin = grid.getByTestId("add-device-korrin");
    await korrin.getByRole("button", { name: "I have a Korrin →" }).waitFor();
    await keepScreenshot(page, "device-add-device");

    await korrin.getByRole("button", { name: "I have a Korrin →" }).click();
    await page.waitForURL(/#\/connections$/);
    await page.getByTestId("no-device-pair-prompt").waitFor();
    // The service's known-devices document now says a Korrin was seen: the card turns to pairing.
    await page.evaluate(() => (location.hash = "#/device/add"));
    await page.getByTestId("add-device-korrin").getByText("Keymap, macros, focus profiles and firmware, over USB or Bluetooth.").waitFor({ timeout: 30000 });
  });
});
