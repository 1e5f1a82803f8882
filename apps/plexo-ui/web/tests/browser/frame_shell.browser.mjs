// The frame in Chromium against the real service: the boot screen, the device shell with the
// developer keyboard, and the banner once the service has stopped.
import assert from "node:assert/strict";
import { join } from "node:path";
import { baseAnswers, newPage, openBrowser, resultsDir, serveDist, startService } from "./frame_rig.mjs";

const [binary, dist] = process.argv.slice(2);
const shots = resultsDir("frame_shell");
const service = await startService(binary, `frame${process.pid}`);
const site = await serveDist(dist);
const browser = await openBrowser();
try {
  const answers = baseAnswers(service.discovery);
  const page = await newPage(browser, { answers, held: ["get_onboarding_complete"] });
  await page.goto(`${site.url}/`);

  // Held on the onboarding question: the boot screen.
  const boot = page.getByRole("status", { name: "Starting Plexo" });
  await boot.waitFor();
  assert.equal(await boot.getByText("Starting Plexo…").count(), 1);
  await page.screenshot({ path: join(shots, "1-boot.png") });

  await page.evaluate(() => window.__release("get_onboarding_complete"));
  // The developer keyboard is a Korrin: the boot lands on the overview.
  await page.waitForURL(/#\/overview$/, { timeout: 30000 });
  await page.getByRole("button", { name: "Go to device overview" }).waitFor();
  assert.equal(await page.getByRole("button", { name: "Go to device overview" }).innerText(), "Plexo");
  await page.getByRole("button", { name: "Sign in" }).waitFor();
  const rail = page.getByRole("navigation", { name: "Devices and pages" });
  const entry = rail.locator(".rail-entry").first();
  await entry.waitFor();
  const status = (await entry.locator(".rail-entry-status").innerText()).trim();
  assert.match(status, /^Active on (USB|BLE slot \d+|Bluetooth)$/, `status line: ${status}`);
  assert.ok((await entry.locator(".rail-entry-name").innerText()).trim().length > 0);
  await rail.getByRole("link", { name: "Add a device" }).waitFor();
  assert.equal(await page.locator("[data-banner]").count(), 0);
  await page.locator(".page-slot").waitFor();
  await page.screenshot({ path: join(shots, "2-device-shell.png") });
  // On Linux the menu-bar reading is a single null at start.
  const menuBar = await page.evaluate(() => window.__shellCalls.filter((c) => c.command === "set_menu_bar_wpm").map((c) => c.args));
  assert.deepEqual(menuBar, [{ wpm: null }]);

  // Landing correction: /home with a Korrin present goes to the overview.
  await page.evaluate(() => (location.hash = "#/home"));
  await page.waitForURL(/#\/overview$/);

  // An unknown page.
  await page.evaluate(() => (location.hash = "#/no/such/page"));
  await page.getByRole("heading", { name: "Page not found" }).waitFor();
  await page.getByRole("button", { name: "Go to Devices" }).click();
  await page.waitForURL(/#\/overview$/);

  // Deep links: malformed payloads are ignored and the page keeps running; a page link in any
  // case navigates; a sign-in callback goes to the real service, which knows no such grant.
  for (const payload of [null, 42, "scrivanta-plexo://typing-test", [{}], ["https://typing-test"], ["scrivanta-plexo:typing-test"], ["scrivanta-plexo://" + "x".repeat(200000)]])
    await page.evaluate((p) => window.__PLEXO__.__emit("deep-link://open", p), payload);
  await page.waitForURL(/#\/overview$/);
  const warnings = [];
  page.on("console", (m) => m.type() === "warning" && warnings.push(m.text()));
  await page.evaluate(() => window.__PLEXO__.__emit("deep-link://open", ["mailto:x", "scrivanta-plexo://Typing-Test/"]));
  await page.waitForURL(/#\/typing-test$/);
  await page.getByRole("button", { name: "← Back" }).waitFor();
  await page.evaluate(() => window.__PLEXO__.__emit("deep-link://open", ["scrivanta-plexo://auth/callback?code=c1&state=unknown"]));
  const { eventually } = await import("./frame_rig.mjs");
  await eventually("the sign-in completion's warning", () => warnings.some((w) => w.startsWith("[deep-link] sign-in redirect")));

  // Console capture: a huge argument reaches the shell's log bounded and redacted.
  await page.evaluate(() => {
    const huge = { list: new Array(500000).fill("ada@example.com"), text: "y".repeat(100000) };
    console.error("upload to https://api.parcelon.test/x?token=secret by ada@example.com", huge, "z".repeat(50000));
  });
  const logged = await eventually("the forwarded console error", () =>
    page.evaluate(() => window.__shellCalls.filter((c) => c.command === "ui_console_log").map((c) => c.args).find((a) => a.message.startsWith("upload"))),
  );
  assert.equal(logged.level, "error");
  assert.equal(logged.message, `upload to https://api.parcelon.test/x?<redacted> by <email> [object Object] (too large to log) ${"z".repeat(1000)}…`);

  await page.evaluate(() => (location.hash = "#/overview"));
  await page.waitForURL(/#\/overview$/);
  await service.stop();
  const banner = page.locator("[data-banner=disconnected]");
  await banner.waitFor({ timeout: 30000 });
  assert.equal(await banner.locator(".banner-title").innerText(), "Not connected to Plexo’s background service");
  await banner.getByRole("button", { name: "Start background service" }).waitFor();
  await rail.locator(".rail-entry-status").filter({ hasText: "Reconnecting…" }).waitFor();
  await page.screenshot({ path: join(shots, "3-disconnected.png") });

  // The start button runs the shell's repair and says what it is doing.
  await page.evaluate((a) => (window.__answers = { ...a, repair_daemon: { ok: false, message: "", action: null } }), answers);
  await banner.getByRole("button", { name: "Start background service" }).click();
  await banner.getByRole("button", { name: "Try again" }).waitFor();
  assert.equal(await banner.locator(".banner-detail").innerText(), "Couldn’t start the background service.");
  const calls = await page.evaluate(() => window.__shellCalls.map((c) => c.command));
  assert.ok(calls.includes("repair_daemon"));

  // A service that never answers: the boot ends after 15 s and lands on home with the banner.
  const lonely = await newPage(browser, { answers: { ...answers, daemon_ws_endpoint: null } });
  await lonely.clock.install({ time: new Date("2026-12-20T00:00:00Z") });
  await lonely.goto(`${site.url}/`);
  await lonely.getByRole("status", { name: "Starting Plexo" }).waitFor();
  await lonely.clock.fastForward(14000);
  assert.equal(await lonely.getByRole("status", { name: "Starting Plexo" }).count(), 1);
  await lonely.clock.fastForward(2000);
  await lonely.waitForURL(/#\/home$/, { timeout: 30000 });
  await lonely.locator("[data-banner=disconnected]").waitFor();
  await lonely.screenshot({ path: join(shots, "4-never-answers.png") });
  console.log("frame shell: all checks passed");
} finally {
  await browser.close();
  await site.close();
  await service.stop();
  service.cleanup();
}
