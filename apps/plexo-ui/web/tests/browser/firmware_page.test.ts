// The firmware page in chromium against the real service and its developer keyboard. The harness
// points the service's update origin at a closed loopback port, so the check answers with the
// service's own failure, the same on every machine; the channel, the pre-flight answer and the
// running-install question are the real service's.
import type { Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { appSuite, eventually, expectOffWithReason, keepScreenshot, PlexoService, rawCall, serveStub, ServiceSocket, type HttpStub, type ScriptedAnswer, type SocketMessage } from "../harness";

const app = appSuite();

// The firmware page, reached from the rail. With `answer`, the test plays the service's part for
// the methods it answers (the real service answers the rest), through the socket `scripted` gets.
async function openFirmware(on: PlexoService = app.service, answer?: ScriptedAnswer, scripted?: (socket: ServiceSocket) => void): Promise<Page> {
  const beforeLoad = answer ? async (p: Page) => scripted?.(await ServiceSocket.script(p, answer)) : undefined;
  const { page } = await app.open({ service: on, viewport: { width: 1280, height: 1000 }, path: "/#/", beforeLoad });
  await page.waitForURL(/#\/overview$/, { timeout: 30000 });
  await page.getByRole("navigation", { name: "Devices and pages" }).getByRole("link", { name: "Firmware" }).click();
  await page.waitForURL(/#\/firmware$/);
  return page;
}

describe("firmware page with the developer keyboard", () => {
  it("checks, reads the channel and switches it through the real firmware methods", async () => {
    const devices = (await rawCall(app.browser, app.server, app.service, "devices.list", {})).result as { devices: { device_id: string; family: string; firmware_version?: string }[] };
    const keyboard = devices.devices.find((d) => d.family === "korrin")!;
    const id = keyboard.device_id;

    // What the service answers without a reachable update origin, and its pre-flight and
    // running-install answers for the keyboard.
    const check = await rawCall(app.browser, app.server, app.service, "firmware.checkForUpdate", { device_id: id });
    const preflight = (await rawCall(app.browser, app.server, app.service, "firmware.preflightStatus", { device_id: id })).result as { checks: { name: string }[] };
    expect(preflight.checks.map((c) => c.name)).toEqual(expect.arrayContaining(["usb_connected", "battery_over_50", "exclusive_lock", "free_space"]));
    expect((await rawCall(app.browser, app.server, app.service, "firmware.activeInstall", { device_id: id })).result).toEqual({ event: null });

    const page = await openFirmware();
    await expect(page.getByTestId("primary-version").innerText()).resolves.toBe(keyboard.firmware_version ? `primary v${keyboard.firmware_version.replace(/^v/, "")}` : "primary —");
    if (check.error) {
      const card = page.getByTestId("firmware-error");
      await card.waitFor({ timeout: 60000 });
      await card.getByText("Plexo couldn’t reach the update service. Firmware is unchanged. Try again in a moment.").waitFor();
      const message = (check.error as { message: string }).message;
      expect(message).toContain("GET http://127.0.0.1:9/korrin/release/manifest.json: ");
      // The raw error waits behind the card's disclosure.
      expect(await card.getByText(message, { exact: false }).isVisible()).toBe(false);
      await card.getByText("Details", { exact: true }).click();
      await card.getByText(message, { exact: false }).waitFor();
      await keepScreenshot(page, "firmware-check-unreachable");
    } else {
      // An origin that answers: the card follows what it said.
      const result = check.result as { update_available: boolean; nothing_published_on?: string };
      const testId = result.nothing_published_on ? "firmware-nothing-published" : result.update_available ? "firmware-available" : "firmware-up-to-date";
      await page.getByTestId(testId).waitFor({ timeout: 60000 });
    }

    // The channel the service keeps for the keyboard, then a switch to beta that the service
    // stores and that re-checks.
    const channel = (await rawCall(app.browser, app.server, app.service, "firmware.channel.get", { device_id: id })).result as { channel: string };
    const card = page.getByTestId("channel-card");
    await eventually("the channel", async () => (await page.getByTestId("channel-label").innerText()) === (channel.channel === "beta" ? "Beta" : channel.channel === "alpha" ? "Alpha" : "Release"));
    const target = channel.channel === "beta" ? "release" : "beta";
    await card.locator(`input[value="${target}"]`).click();
    await eventually(
      "the stored channel",
      async () => ((await rawCall(app.browser, app.server, app.service, "firmware.channel.get", { device_id: id })).result as { channel: string }).channel === target,
    );
    await eventually("the new label", async () => (await page.getByTestId("channel-label").innerText()) === (target === "beta" ? "Beta" : "Release"));
    expect(await card.locator(`input[value="${target}"]`).isChecked()).toBe(true);
    expect(await card.getByRole("alert").count()).toBe(0);
    await page
      .locator('[data-testid="firmware-error"], [data-testid="firmware-available"], [data-testid="firmware-nothing-published"], [data-testid="firmware-up-to-date"]')
      .first()
      .waitFor({ timeout: 60000 });
    await keepScreenshot(page, "firmware-channel-switched");
  });
});

describe("firmware page while the keyboard's channel is being read", () => {
  // The page's question for the channel waits until the test lets the service answer it: until
  // then the channel choices are off, in the keyboard's reach, saying why, and a press of one
  // switches nothing.
  it("keeps the channel choices off with their reason until the channel is read, then takes them", async () => {
    let release = () => {};
    const read = new Promise<void>((resolve) => (release = resolve));
    let socket: ServiceSocket | undefined;
    const sent = (): SocketMessage[] => socket?.requests ?? [];
    const page = await openFirmware(
      app.service,
      (request) =>
        request.method === "firmware.channel.get" ? read.then(async () => ({ result: (await rawCall(app.browser, app.server, app.service, request.method, request.params)).result })) : undefined,
      (s) => (socket = s),
    );
    const card = page.getByTestId("channel-card");
    const first = card.locator('input[value="release"]');
    await first.waitFor({ timeout: 30000 });
    await expect.poll(() => sent().some((m) => m.method === "firmware.channel.get"), { timeout: 30000 }).toBe(true);
    await expectOffWithReason(page, first, "Wait for the channel to be read.");
    await first.focus();
    await keepScreenshot(page, "firmware-channel-reading");
    await page.keyboard.press("Space");
    await page.keyboard.press("ArrowDown");
    await page.waitForTimeout(300);
    expect(await card.locator("input:checked").count()).toBe(0);
    expect(sent().filter((m) => m.method === "firmware.channel.set")).toEqual([]);
    release();
    await expect.poll(() => card.locator("input:checked").count(), { timeout: 30000 }).toBe(1);
    expect(await card.locator('input[aria-disabled="true"]').count()).toBe(0);
    await page.context().close();
  });
});

describe("firmware page with an update whose pre-flight check fails", () => {
  // The service's update check and pre-flight answer are played by the test (a newer release, a
  // battery below half); the rest is the real service's. Install is off, in the keyboard's reach,
  // the line beside it its reason, and a press starts nothing.
  it("keeps Install off with the line beside it as its reason, and a press starts nothing", async () => {
    let socket: ServiceSocket | undefined;
    const page = await openFirmware(
      app.service,
      (request) =>
        request.method === "firmware.checkForUpdate"
          ? { result: { update_available: true, manifest: { latest_version: "v99.0.0", channel: "release", release_notes: "A newer release." } } }
          : request.method === "firmware.preflightStatus"
            ? {
                result: {
                  all_ok: false,
                  checks: [
                    { name: "usb_connected", status: { kind: "ok" } },
                    { name: "battery_over_50", status: { kind: "failed", reason: "battery at 31%" } },
                  ],
                },
              }
            : undefined,
      (s) => (socket = s),
    );
    const card = page.getByTestId("firmware-available");
    await card.waitFor({ timeout: 30000 });
    await card.locator("[data-check]").first().waitFor({ timeout: 30000 });
    const install = card.getByRole("button", { name: "Install now" });
    await expectOffWithReason(page, install, "Resolve the pre-flight checks above before installing.", { hover: false });
    await keepScreenshot(page, "firmware-install-off");
    const asked = socket!.requests.filter((r) => r.method === "firmware.preflightStatus").length;
    await page.keyboard.press("Space");
    await page.keyboard.press("Enter");
    await page.waitForTimeout(300);
    expect(socket!.requests.filter((r) => r.method === "firmware.preflightStatus").length).toBe(asked);
    expect(await page.getByRole("alertdialog").count()).toBe(0);
    expect(await install.innerText()).toBe("Install now");
    await page.context().close();
  });
});

describe("firmware page with an update origin that has published nothing on beta", () => {
  let origin: HttpStub;
  let own: PlexoService;
  beforeAll(async () => {
    // The origin knows no manifest at all: every path, the beta channel's included, is a 404.
    origin = await serveStub((_req, res) => {
      res.writeHead(404, { "content-type": "text/plain" });
      res.end("not found");
    });
    own = await PlexoService.start({ env: { SCRIVANTA_FIRMWARE_SERVER_BASE: origin.origin } });
  });
  afterAll(async () => {
    await own?.dispose();
    await origin?.close();
  });

  it("says that nothing is published on the keyboard's channel and that Korrin keeps its firmware", async () => {
    const devices = (await rawCall(app.browser, app.server, own, "devices.list", {})).result as { devices: { device_id: string; family: string }[] };
    const id = devices.devices.find((d) => d.family === "korrin")!.device_id;
    // What the origin is asked from here on (a retry's origin still holds the failed attempt's).
    const asked = origin.requests.length;
    expect((await rawCall(app.browser, app.server, own, "firmware.channel.set", { device_id: id, channel: "beta" })).error).toBeUndefined();

    const page = await openFirmware(own);
    await eventually("the channel", async () => (await page.getByTestId("channel-label").innerText()) === "Beta");
    const card = page.getByTestId("firmware-nothing-published");
    await card.waitFor({ timeout: 60000 });
    await card.getByText("No firmware has been published on the beta channel yet. Korrin keeps the firmware it has.").waitFor();
    expect(origin.requests.slice(asked)).toContain("GET /korrin/beta/manifest.json");
    expect(await page.getByTestId("firmware-error").count()).toBe(0);
    await keepScreenshot(page, "firmware-nothing-published-beta");
  });
});
