// The update flow in Chromium under playwright's clock, with the real service answering whether
// someone is typing: prompts, the silent install after five idle minutes, the 15-minute gap.
// The clock jumps with fastForward, which fires each due timer once: the connection's keep-alive
// and call deadlines then stay ahead of the real answers instead of expiring inside the jump.
import assert from "node:assert/strict";
import { join } from "node:path";
import { baseAnswers, eventually, newPage, openBrowser, resultsDir, serveDist, startService } from "./frame_rig.mjs";

const [binary, dist] = process.argv.slice(2);
const shots = resultsDir("update_flow");
const service = await startService(binary, `upd${process.pid}`);
const site = await serveDist(dist);
const browser = await openBrowser();
const MIN = 60_000;

async function open(extra) {
  const page = await newPage(browser, { answers: { ...baseAnswers(service.discovery), ...extra } });
  await page.clock.install({ time: new Date("2026-12-20T00:00:00Z") });
  await page.goto(`${site.url}/`);
  await page.waitForURL(/#\/overview$/, { timeout: 30000 });
  return page;
}

const count = (page, command) => page.evaluate((c) => window.__shellCalls.filter((x) => x.command === c).length, command);

try {
  // Prompt mode: an offer toast once, whatever the focus changes.
  {
    const page = await open({ check_app_update: { kind: "available", version: "2.1.0", notes: "## Fixes\n- Faster pairing", critical: false } });
    const toast = page.getByText("Update available: Scrivanta Plexo 2.1.0 — Fixes Faster pairing");
    await toast.waitFor();
    await page.getByRole("button", { name: "Install & restart" }).waitFor();
    await page.screenshot({ path: join(shots, "1-prompt.png") });
    assert.equal(await count(page, "check_app_update"), 1);
    await page.clock.fastForward(10 * MIN);
    await page.evaluate(() => window.dispatchEvent(new Event("focus")));
    assert.equal(await count(page, "check_app_update"), 1, "no check within 15 minutes");
    await page.clock.fastForward(6 * MIN);
    await page.evaluate(() => window.dispatchEvent(new Event("focus")));
    await eventually("the second check", async () => (await count(page, "check_app_update")) === 2);
    await page.clock.fastForward(6 * 60 * MIN);
    await eventually("the six-hourly check", async () => (await count(page, "check_app_update")) === 3);
    assert.equal(await page.getByText(/^Update available:/).count(), 1, "one offer per version");
    await page.close();
  }

  // Critical: a warning toast even with the notice off.
  {
    const page = await open({
      check_app_update: { kind: "available", version: "2.2.0", notes: null, critical: true },
      get_update_settings: { notify_before_install: false },
    });
    await page.getByText("Critical update: Scrivanta Plexo 2.2.0").waitFor();
    assert.equal(await page.getByRole("alert").filter({ hasText: "Critical update" }).count(), 1);
    await page.close();
  }

  // Silent mode: nothing until five minutes without input, and then the real service's answer
  // that nobody types.
  {
    const page = await open({
      check_app_update: { kind: "available", version: "2.3.0", notes: "Quiet fixes", critical: false },
      get_update_settings: { notify_before_install: false },
      install_app_update: null,
    });
    await page.clock.fastForward(4 * MIN);
    await page.mouse.move(200, 200);
    await page.mouse.move(220, 240);
    await page.clock.fastForward(4 * MIN);
    assert.equal(await count(page, "install_app_update"), 0, "input restarted the idle wait");
    await page.clock.fastForward(1 * MIN + 1000);
    await eventually("the silent install", async () => (await count(page, "install_app_update")) === 1);
    await page.getByText("Scrivanta Plexo 2.3.0 — Quiet fixes — installed").waitFor();
    await page.getByRole("button", { name: "Restart now" }).waitFor();
    assert.equal(await count(page, "op:process:restart"), 0, "nothing relaunches by itself");
    await page.screenshot({ path: join(shots, "2-installed.png") });
    const installArgs = await page.evaluate(() => window.__shellCalls.find((c) => c.command === "install_app_update").args);
    assert.deepEqual(installArgs, { firmwareUpdateInFlight: false });
    await page.getByRole("button", { name: "Restart now" }).click();
    await eventually("the relaunch", async () => (await count(page, "op:process:restart")) === 1);
    await page.close();
  }

  // Recovery fuse: a fresh update whose service stays away rolls back after 180 s.
  {
    const page = await open({ app_update_recovery_state: { attempted: false }, rollback_app_update: null });
    await service.stop();
    await page.locator("[data-banner=disconnected]").waitFor({ timeout: 30000 });
    await page.clock.fastForward(179 * 1000);
    assert.equal(await count(page, "rollback_app_update"), 0);
    await page.clock.fastForward(2000);
    await eventually("the rollback", async () => (await count(page, "rollback_app_update")) === 1);
    await eventually("the relaunch after rollback", async () => (await count(page, "op:process:restart")) === 1);
    await page.close();
  }
  console.log("update flow: all checks passed");
} finally {
  await browser.close();
  await site.close();
  await service.stop();
  service.cleanup();
}
