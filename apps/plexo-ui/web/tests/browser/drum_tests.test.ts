// The timer and Tallyglass drum tests in chromium against the real service and a simulated Korrin
// below it: the keyboard's motor answers jogs, its timer drum's encoder follows them and re-homes
// to zero, its drum lights take the commands, and its button stream lights the drum buttons.
import type { Page } from "playwright-core";
import { describe, expect, it } from "vitest";
import { appSuite, eventually, keepScreenshot, rawCall } from "../harness";

const app = appSuite({ service: { keyboard: { buttons: true } } });

// The page's jog calls as it sent them, each with the service's answer once it came, and what
// happened to the page's connections meanwhile.
interface Jog {
  ticks: unknown;
  answer?: { result?: unknown; error?: unknown };
}
interface JogLog {
  jogs: Jog[];
  sockets: string[];
}

function recordJogs(page: Page, log: JogLog): void {
  page.on("websocket", (ws) => {
    const asked = new Map<unknown, Jog>();
    log.sockets.push(`opened ${log.jogs.length}`);
    ws.on("close", () => log.sockets.push(`closed after ${log.jogs.length} jogs`));
    ws.on("framesent", (f) => {
      const frame = JSON.parse(String(f.payload)) as { id?: unknown; method?: unknown; params?: { ticks?: unknown } };
      if (frame.method !== "device.drumMotor.jog") return;
      const jog: Jog = { ticks: frame.params?.ticks };
      asked.set(frame.id, jog);
      log.jogs.push(jog);
    });
    ws.on("framereceived", (f) => {
      const frame = JSON.parse(String(f.payload)) as { id?: unknown; result?: unknown; error?: unknown };
      const jog = asked.get(frame.id);
      if (jog) jog.answer = { result: frame.result, error: frame.error };
    });
  });
}

const logs = new WeakMap<Page, JogLog>();

async function openTest(card: "timer" | "tallyglass"): Promise<Page> {
  const log: JogLog = { jogs: [], sockets: [] };
  const { page } = await app.open({ viewport: { width: 1280, height: 1100 }, path: "/#/", beforeLoad: (p) => recordJogs(p, log) });
  logs.set(page, log);
  await page.waitForURL(/#\/overview$/, { timeout: 60000 });
  await page.getByRole("navigation", { name: "Devices and pages" }).getByRole("link", { name: "Troubleshooting" }).click();
  await page.getByTestId(`test-card-${card}`).getByRole("button", { name: "Run test →" }).click();
  await page.waitForURL(new RegExp(`#/troubleshooting/${card}$`));
  return page;
}

async function keyboardId(): Promise<string> {
  const devices = (await rawCall(app.browser, app.server, app.service, "devices.list", {})).result as { devices: { device_id: string; family: string }[] };
  return devices.devices.find((d) => d.family === "korrin")!.device_id;
}

const tile = (page: Page, label: string) => page.getByTestId(`sensor-${label}`).locator("dd");

// Presses a jog button and waits for the service's answer to that jog, then for the status the
// page shows for it; a jog the service refused, or one whose answer never came, fails with what
// the page's connection saw.
async function jog(page: Page, label: string, shown: string): Promise<void> {
  const log = logs.get(page)!;
  const motor = page.getByTestId("drum-motor");
  const before = log.jogs.length;
  await motor.getByRole("button", { name: label, exact: true }).click();
  const answered = await eventually(`the answer to jog ${label}`, () => log.jogs[before]?.answer).catch((e: Error) => {
    throw new Error(`${e.message}; the page's connections: ${log.sockets.join(", ")}; the service's log ends: ${app.service.errText()}`);
  });
  expect(answered.error, `jog ${label} was refused`).toBeUndefined();
  await motor.getByTestId("jog-status").getByText(shown, { exact: true }).waitFor();
}

describe("drum tests with a simulated keyboard", () => {
  it("the timer test reads the motor, jogs and re-homes the drum, lights it and sees both buttons", async () => {
    const id = await keyboardId();
    const page = await openTest("timer");
    const motor = page.getByTestId("drum-motor");
    await motor.getByRole("heading", { name: "Sensor readout live", exact: true }).waitFor({ timeout: 30000 });
    const health = (await rawCall(app.browser, app.server, app.service, "device.drumMotor.health", { device_id: id })).result as { timer_displaying: number };
    expect(health.timer_displaying).toBeGreaterThan(0);
    await eventually("the time tile", async () => /^\d\d:\d\d$/.test(await tile(page, "Time").innerText()));
    expect(await tile(page, "Tick · PB14").innerText()).toBe("Settled");
    await eventually("the encoder at zero", async () => (await tile(page, "Drum-3 encoder").innerText()) === "sector 0 · 0°");

    // A jog moves the drum on the keyboard, and the encoder poll sees where it went.
    await jog(page, "+1", "Jogged +1");
    await jog(page, "+10", "Jogged +10");
    await jog(page, "−1", "Jogged -1");
    expect(((await rawCall(app.browser, app.server, app.service, "device.drumMotor.encoder", { device_id: id })).result as { sector: number }).sector).toBe(0);
    await jog(page, "+1", "Jogged +1");
    await eventually("the encoder one sector on", async () => (await tile(page, "Drum-3 encoder").innerText()) === "sector 1 · 36°");

    // The re-home is the keyboard's; the simulated keyboard never reports its motor busy, so the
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
    const colours = (await rawCall(app.browser, app.server, app.service, "device.drumColors.get", { device_id: id })).result as Record<string, unknown>;
    await page.getByRole("button", { name: "← Back to Troubleshooting" }).click();
    await page.waitForURL(/#\/troubleshooting$/);
    const after = (await rawCall(app.browser, app.server, app.service, "device.drumColors.get", { device_id: id })).result as Record<string, unknown>;
    expect(after.countdown).toEqual(colours.countdown);
  });

  it("the Tallyglass test jogs its drum without any sensor reading and sees its button", async () => {
    const page = await openTest("tallyglass");
    const motor = page.getByTestId("drum-motor");
    await motor.getByRole("heading", { name: "Sensor readout", exact: true }).waitFor({ timeout: 30000 });
    for (const label of ["Count", "Tick · PB13", "Reference"]) expect(await tile(page, label).innerText()).toBe("—");
    expect(await motor.innerText()).toContain("Mechanical — no homing");
    await jog(page, "−10", "Jogged -10");
    const buttons = page.getByTestId("drum-buttons");
    await buttons.locator('[data-testid="button-tallyglass-toggle"][data-detected="true"]').waitFor({ timeout: 30000 });
    await page.getByTestId("drum-backlight").getByRole("button", { name: "Light backlight" }).click();
    await page.getByTestId("drum-backlight").locator(".pill").getByText("Lit").waitFor();
    await keepScreenshot(page, "device-tallyglass-test");
  });
});
