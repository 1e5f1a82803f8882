// The timer and Tallyglass drum tests in chromium against the real service: the developer
// keyboard's motor answers jogs, its timer drum's encoder follows them and re-homes to zero, its
// drum lights take the commands, and its button stream lights the drum buttons.
import type { Browser, Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { FakeShell, PlexoService, eventually, keepScreenshot, launchChromium, rawCall, serveFrontEnd, type FrontEndServer } from "../harness";

let server: FrontEndServer;
let browser: Browser;
let service: PlexoService;

beforeAll(async () => {
  [server, browser, service] = await Promise.all([serveFrontEnd(), launchChromium(), PlexoService.start()]);
});
afterAll(async () => {
  await browser?.close();
  await server?.close();
  await service?.dispose();
});

async function openTest(card: "timer" | "tallyglass"): Promise<Page> {
  const context = await browser.newContext({ viewport: { width: 1280, height: 1100 } });
  const page = await context.newPage();
  await FakeShell.attach(page, { service });
  await page.goto(`${server.origin}/#/`);
  await page.waitForURL(/#\/overview$/, { timeout: 30000 });
  await page.getByRole("navigation", { name: "Devices and pages" }).getByRole("link", { name: "Troubleshooting" }).click();
  await page.getByTestId(`test-card-${card}`).getByRole("button", { name: "Run test →" }).click();
  await page.waitForURL(new RegExp(`#/troubleshooting/${card}$`));
  return page;
}

async function keyboardId(): Promise<string> {
  const devices = (await rawCall(browser, server, service, "devices.list", {})).result as { devices: { device_id: string; family: string }[] };
  return devices.devices.find((d) => d.family === "korrin")!.device_id;
}

const tile = (page: Page, label: string) => page.getByTestId(`sensor-${label}`).locator("dd");

describe("drum tests with the developer keyboard", () => {
  it("the timer test reads the motor, jogs and re-homes the drum, lights it and sees both buttons", async () => {
    const id = await keyboardId();
    const page = await openTest("timer");
    const motor = page.getByTestId("drum-motor");
    await motor.getByRole("heading", { name: "Sensor readout live", exact: true }).waitFor({ timeout: 30000 });
    const health = (await rawCall(browser, server, service, "device.drumMotor.health", { device_id: id })).result as { timer_displaying: number };
    expect(health.timer_displaying).toBeGreaterThan(0);
    await eventually("the time tile", async () => /^\d\d:\d\d$/.test(await tile(page, "Time").innerText()));
    expect(await tile(page, "Tick · PB14").innerText()).toBe("Settled");
    await eventually("the encoder at zero", async () => (await tile(page, "Drum-3 encoder").innerText()) === "sector 0 · 0°");

    // A jog moves the drum on the keyboard, and the encoder poll sees where it went.
    await motor.getByRole("button", { name: "+1", exact: true }).click();
    await motor.getByTestId("jog-status").getByText("Jogged +1").waitFor();
    await motor.getByRole("button", { name: "+10", exact: true }).click();
    await motor.getByTestId("jog-status").getByText("Jogged +10").waitFor();
    await motor.getByRole("button", { name: "−1", exact: true }).click();
    await motor.getByTestId("jog-status").getByText("Jogged -1").waitFor();
    expect(((await rawCall(browser, server, service, "device.drumMotor.encoder", { device_id: id })).result as { sector: number }).sector).toBe(0);
    await motor.getByRole("button", { name: "+1", exact: true }).click();
    await motor.getByTestId("jog-status").getByText("Jogged +1").waitFor();
    await eventually("the encoder one sector on", async () => (await tile(page, "Drum-3 encoder").innerText()) === "sector 1 · 36°");

    // The re-home is the keyboard's; the developer keyboard never reports its motor busy, so the
    // calibration ends a few seconds after the keyboard took it.
    await motor.getByRole("button", { name: "Calibrate home position" }).click();
    await motor.getByTestId("calibration-status").getByText("Homed ✓ · drum back at the configured time").waitFor({ timeout: 30000 });
    await eventually("the encoder back at zero", async () => (await tile(page, "Drum-3 encoder").innerText()) === "sector 0 · 0°");

    const backlight = page.getByTestId("drum-backlight");
    await backlight.getByRole("button", { name: "Light backlight" }).click();
    await backlight.locator(".pill").getByText("Lit").waitFor();
    expect(Number(await page.getByTestId("drum-window").getAttribute("opacity"))).toBeGreaterThan(0.3);
    expect(await backlight.getByRole("alert").count()).toBe(0);

    // The keyboard's button stream presses timer start/stop and reset in turn.
    const buttons = page.getByTestId("drum-buttons");
    await eventually("both timer buttons detected", async () => (await buttons.locator('[data-detected="true"]').count()) === 2);
    expect(await buttons.locator(".button-tile").count()).toBe(2);
    await keepScreenshot(page, "device-timer-test");

    await backlight.getByRole("button", { name: "Off" }).click();
    await backlight.locator(".pill").getByText("Ready").waitFor();
    // Leaving puts the count-down colour the keyboard keeps back on the drum.
    const colours = (await rawCall(browser, server, service, "device.drumColors.get", { device_id: id })).result as Record<string, unknown>;
    await page.getByRole("button", { name: "← Back to Troubleshooting" }).click();
    await page.waitForURL(/#\/troubleshooting$/);
    const after = (await rawCall(browser, server, service, "device.drumColors.get", { device_id: id })).result as Record<string, unknown>;
    expect(after.countdown).toEqual(colours.countdown);
  });

  it("the Tallyglass test jogs its drum without any sensor reading and sees its button", async () => {
    const page = await openTest("tallyglass");
    const motor = page.getByTestId("drum-motor");
    await motor.getByRole("heading", { name: "Sensor readout", exact: true }).waitFor({ timeout: 30000 });
    for (const label of ["Count", "Tick · PB13", "Reference"]) expect(await tile(page, label).innerText()).toBe("—");
    expect(await motor.innerText()).toContain("Mechanical — no homing");
    await motor.getByRole("button", { name: "−10", exact: true }).click();
    await motor.getByTestId("jog-status").getByText("Jogged -10").waitFor();
    const buttons = page.getByTestId("drum-buttons");
    await buttons.locator('[data-testid="button-tallyglass-toggle"][data-detected="true"]').waitFor({ timeout: 30000 });
    await page.getByTestId("drum-backlight").getByRole("button", { name: "Light backlight" }).click();
    await page.getByTestId("drum-backlight").locator(".pill").getByText("Lit").waitFor();
    await keepScreenshot(page, "device-tallyglass-test");
  });
});
