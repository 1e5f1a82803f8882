// The frame in chromium against the real service: the boot screen, the device shell with the
// developer keyboard, deep links and console capture, and the banner once the service has stopped.
import type { Page } from "playwright-core";
import { describe, expect, it } from "vitest";
import { appSuite, eventually, FakeShell, keepScreenshot, type ShellHandler } from "../harness";

const app = appSuite();

// The service here is stopped on purpose: the shell's repair and restart are not offered, so the
// frame's own repair cannot bring it back behind the test's back.
const noRepair: Record<string, ShellHandler> = {
  repair_daemon: () => Promise.reject(new Error("Command repair_daemon not found")),
  restart_daemon: () => Promise.reject(new Error("Command restart_daemon not found")),
};

const openPage = (handlers: Record<string, ShellHandler>, beforeLoad: (page: Page) => unknown) =>
  app.open({ viewport: { width: 1280, height: 800 }, handlers: { ...noRepair, ...handlers }, beforeLoad });

// A command whose answer waits until the test releases it.
function heldUntilReleased(answer: unknown): { handler: ShellHandler; release: () => void } {
  let release = () => {};
  const released = new Promise<void>((resolve) => (release = resolve));
  return { handler: async () => (await released, answer), release };
}

describe("the frame on the real service", () => {
  let page: Page;
  let shell: FakeShell;
  const warnings: string[] = [];

  it("boots behind the boot screen and lands on the keyboard's overview", async () => {
    const onboarding = heldUntilReleased(true);
    ({ page, shell } = await openPage({ get_onboarding_complete: onboarding.handler }, (p) => p.on("console", (m) => m.type() === "warning" && warnings.push(m.text()))));

    // Held on the onboarding question: the boot screen.
    const boot = page.getByRole("status", { name: "Starting Plexo" });
    await boot.waitFor();
    expect(await boot.getByText("Starting Plexo…").count()).toBe(1);
    await keepScreenshot(page, "frame-1-boot");

    onboarding.release();
    // The developer keyboard is a Korrin: the boot lands on the overview.
    await page.waitForURL(/#\/overview$/, { timeout: 30000 });
    const wordmark = page.getByRole("button", { name: "Go to device overview" });
    await wordmark.waitFor();
    expect(await wordmark.innerText()).toBe("Plexo");
    await page.getByRole("button", { name: "Sign in" }).waitFor();
    const rail = page.getByRole("navigation", { name: "Devices and pages" });
    const entry = rail.locator(".rail-entry").first();
    await entry.waitFor();
    expect((await entry.locator(".rail-entry-status").innerText()).trim()).toMatch(/^Active on (USB|BLE slot \d+|Bluetooth)$/);
    expect((await entry.locator(".rail-entry-name").innerText()).trim().length).toBeGreaterThan(0);
    await rail.getByRole("link", { name: "Add a device" }).waitFor();
    expect(await page.locator("[data-banner]").count()).toBe(0);
    await page.getByTestId("overview").waitFor();
    await keepScreenshot(page, "frame-2-device-shell");
    // On Linux the menu-bar reading is a single null at start.
    expect(shell.callsOf("set_menu_bar_wpm").map((c) => c.args)).toEqual([{ wpm: null }]);
  });

  it("loads a section's page module when the pointer enters its rail link, and opens it without a second load", async () => {
    const pageModule = (url: string) => /\/assets\/ConnectionsPage-[^/]+\.js$/.test(new URL(url).pathname);
    const requested: string[] = [];
    const onRequest = (request: { url(): string }) => pageModule(request.url()) && requested.push(request.url());
    page.on("request", onRequest);
    try {
      const link = page.getByRole("navigation", { name: "Devices and pages" }).getByRole("link", { name: "Connections", exact: true });
      const loading = page.waitForRequest((request) => pageModule(request.url()));
      await link.hover();
      await loading;
      expect(page.url()).toMatch(/#\/overview$/);
      await link.click();
      await page.waitForURL(/#\/connections$/);
      await page.getByTestId("connections").waitFor();
      expect(requested).toHaveLength(1);
    } finally {
      page.off("request", onRequest);
    }
  });

  it("corrects the landing and shows the page not found", async () => {
    // /home with a Korrin present goes to the overview.
    await page.evaluate(() => (location.hash = "#/home"));
    await page.waitForURL(/#\/overview$/);
    await page.evaluate(() => (location.hash = "#/no/such/page"));
    await page.getByRole("heading", { name: "Page not found" }).waitFor();
    await page.getByRole("button", { name: "Go to Devices" }).click();
    await page.waitForURL(/#\/overview$/);
  });

  it("ignores malformed deep links and follows the recognised ones", async () => {
    const malformed = [null, 42, "scrivanta-plexo://typing-test", [{}], ["https://typing-test"], ["scrivanta-plexo:typing-test"], ["scrivanta-plexo://" + "x".repeat(200000)]];
    for (const payload of malformed) await shell.emit("deep-link://open", payload);
    await page.waitForURL(/#\/overview$/);
    // A page link in any case navigates.
    await shell.emit("deep-link://open", ["mailto:x", "scrivanta-plexo://Typing-Test/"]);
    await page.waitForURL(/#\/typing-test$/);
    await page.getByRole("button", { name: "← Back" }).waitFor();
    // A sign-in callback goes to the real service, which knows no such grant.
    await shell.emit("deep-link://open", ["scrivanta-plexo://auth/callback?code=c1&state=unknown"]);
    await eventually("the sign-in completion's warning", () => warnings.some((w) => w.startsWith("[deep-link] sign-in redirect")));
  });

  it("forwards a huge console argument bounded and redacted", async () => {
    await page.evaluate(() => {
      const huge = { list: new Array(500000).fill("ada@example.com"), text: "y".repeat(100000) };
      console.error("upload to https://api.parcelon.test/x?token=secret by ada@example.com", huge, "z".repeat(50000));
    });
    const logged = await eventually("the forwarded console error", () =>
      shell
        .callsOf("ui_console_log")
        .map((c) => c.args as { level: string; message: string })
        .find((a) => a.message.startsWith("upload")),
    );
    expect(logged.level).toBe("error");
    expect(logged.message).toBe(`upload to https://api.parcelon.test/x?<redacted> by <email> [object Object] (too large to log) ${"z".repeat(1000)}…`);
  });

  it("shows the disconnected banner once the service stops, and its repair", async () => {
    await page.evaluate(() => (location.hash = "#/overview"));
    await page.waitForURL(/#\/overview$/);
    await app.service.stop();
    const banner = page.locator("[data-banner=disconnected]");
    await banner.waitFor({ timeout: 30000 });
    expect(await banner.locator(".banner-title").innerText()).toBe("Not connected to Plexo’s background service");
    await banner.getByRole("button", { name: "Start background service" }).waitFor();
    const rail = page.getByRole("navigation", { name: "Devices and pages" });
    await rail.locator(".rail-entry-status").filter({ hasText: "Reconnecting…" }).waitFor();
    await keepScreenshot(page, "frame-3-disconnected");

    // The start button runs the shell's repair and says what it is doing.
    shell.handlers.repair_daemon = () => ({ ok: false, message: "", action: null });
    await banner.getByRole("button", { name: "Start background service" }).click();
    await banner.getByRole("button", { name: "Try again" }).waitFor();
    expect(await banner.locator(".banner-detail").innerText()).toBe("Couldn’t start the background service.");
    expect(shell.callsOf("repair_daemon").length).toBeGreaterThan(0);
  });

  it("ends the boot after 15 s when the service never answers", async () => {
    const { page: lonely } = await openPage({ daemon_ws_endpoint: () => null }, (p) => p.clock.install({ time: new Date("2026-12-20T00:00:00Z") }));
    await lonely.getByRole("status", { name: "Starting Plexo" }).waitFor();
    await lonely.clock.fastForward(14000);
    expect(await lonely.getByRole("status", { name: "Starting Plexo" }).count()).toBe(1);
    await lonely.clock.fastForward(2000);
    await lonely.waitForURL(/#\/home$/, { timeout: 30000 });
    await lonely.locator("[data-banner=disconnected]").waitFor();
    await keepScreenshot(lonely, "frame-4-never-answers");
  });
});
