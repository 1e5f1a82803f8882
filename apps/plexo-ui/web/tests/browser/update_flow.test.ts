// The update flow in chromium under playwright's clock, with the real service answering whether
// someone is typing: prompts, the silent install after five idle minutes, the 15-minute gap and
// the recovery fuse. The clock jumps with fastForward, which fires each due timer once: the
// connection's keep-alive and call deadlines then stay ahead of the real answers instead of
// expiring inside the jump.
import type { Page } from "playwright-core";
import { describe, expect, it } from "vitest";
import { appSuite, eventually, FakeShell, keepScreenshot, PlexoService, rawCall, type ShellHandler } from "../harness";

const app = appSuite();
const MIN = 60_000;

// Whether every request the page has sent on its service connections has its answer. A clock jump
// fires each due timer once, a request's deadline too: jumping while a keep-alive is in flight
// would end a healthy connection whose answer simply had not come back yet. A connection that
// closes takes its unanswered requests with it: the page's client fails them itself.
async function trackAnswers(page: Page): Promise<() => boolean> {
  const open = new Set<Set<unknown>>();
  const idOf = (m: string | Buffer): { id?: unknown; method?: unknown } => {
    try {
      const frame = JSON.parse(typeof m === "string" ? m : m.toString("utf8")) as unknown;
      return frame && typeof frame === "object" && !Array.isArray(frame) ? frame : {};
    } catch {
      return {};
    }
  };
  await page.routeWebSocket(/.*/, (ws) => {
    const pending = new Set<unknown>();
    open.add(pending);
    const upstream = ws.connectToServer();
    // A close handler replaces the route's own passing on of the close, so each side passes it on.
    ws.onClose((code, reason) => {
      open.delete(pending);
      void upstream.close({ code, reason });
    });
    upstream.onClose((code, reason) => {
      open.delete(pending);
      void ws.close({ code, reason });
    });
    ws.onMessage((m) => {
      const frame = idOf(m);
      if (frame.id !== undefined && frame.id !== null && typeof frame.method === "string") pending.add(frame.id);
      upstream.send(m);
    });
    upstream.onMessage((m) => {
      const frame = idOf(m);
      if (frame.id !== undefined && frame.method === undefined) pending.delete(frame.id);
      ws.send(m);
    });
  });
  return () => [...open].every((pending) => pending.size === 0);
}

async function open(handlers: Record<string, ShellHandler>, at: { service?: PlexoService; hash?: string } = {}): Promise<{ page: Page; shell: FakeShell; answered: () => boolean }> {
  let answered: () => boolean = () => false;
  const watch = async (page: Page) => {
    answered = await trackAnswers(page);
    await page.clock.install({ time: new Date("2026-12-20T00:00:00Z") });
  };
  const { page, shell } = await app.open({
    viewport: { width: 1280, height: 800 },
    path: `/${at.hash ?? ""}`,
    beforeLoad: watch,
    service: at.service ?? app.service,
    // The service is stopped on purpose below: no repair brings it back behind the test's back.
    handlers: {
      repair_daemon: () => Promise.reject(new Error("Command repair_daemon not found")),
      restart_daemon: () => Promise.reject(new Error("Command restart_daemon not found")),
      ...handlers,
    },
    operations: { "process:restart": () => null, "deep-link:get_current": () => null },
  });
  await page.waitForURL(at.hash ? new RegExp(`${at.hash}$`) : /#\/overview$/, { timeout: 30000 });
  return { page, shell, answered };
}

const count = (shell: FakeShell, name: string) => shell.callsOf(name).length;

describe("the application update flow", () => {
  it("offers an update once per version, checking at most every 15 minutes and every 6 hours", async () => {
    const { page, shell, answered } = await open({
      check_app_update: () => ({ kind: "available", version: "2.1.0", notes: "## Fixes\n- Faster pairing", critical: false }),
    });
    await page.getByText("Update available: Scrivanta Plexo 2.1.0 — Fixes Faster pairing").waitFor();
    await page.getByRole("button", { name: "Install & restart" }).waitFor();
    await keepScreenshot(page, "update-1-prompt");
    expect(count(shell, "check_app_update")).toBe(1);
    await eventually("the answers in flight", answered);
    await page.clock.fastForward(10 * MIN);
    await page.evaluate(() => window.dispatchEvent(new Event("focus")));
    expect(count(shell, "check_app_update")).toBe(1);
    await eventually("the answers in flight", answered);
    await page.clock.fastForward(6 * MIN);
    await page.evaluate(() => window.dispatchEvent(new Event("focus")));
    await eventually("the second check", () => count(shell, "check_app_update") === 2);
    await eventually("the answers in flight", answered);
    await page.clock.fastForward(6 * 60 * MIN);
    await eventually("the six-hourly check", () => count(shell, "check_app_update") === 3);
    expect(await page.getByText(/^Update available:/).count()).toBe(1);
    await page.close();
  });

  it("warns of a critical update even with the notice off", async () => {
    const { page } = await open({
      check_app_update: () => ({ kind: "available", version: "2.2.0", notes: null, critical: true }),
      get_update_settings: () => ({ notify_before_install: false }),
    });
    await page.getByText("Critical update: Scrivanta Plexo 2.2.0").waitFor();
    expect(await page.getByRole("alert").filter({ hasText: "Critical update" }).count()).toBe(1);
    await page.close();
  });

  it("installs silently only after five minutes without input and nobody typing", async () => {
    // The overview follows the keyboard's key presses, and the developer keyboard types whenever
    // someone follows them: nobody types only on a service of its own without that keyboard.
    const quiet = await PlexoService.start({ fakeDevice: false });
    try {
      await silentInstall(quiet);
    } finally {
      await quiet.dispose();
    }
  });

  async function silentInstall(quiet: PlexoService) {
    const { page, shell, answered } = await open(
      {
        check_app_update: () => ({ kind: "available", version: "2.3.0", notes: "Quiet fixes", critical: false }),
        get_update_settings: () => ({ notify_before_install: false }),
        install_app_update: () => null,
      },
      { service: quiet, hash: "#/home" },
    );
    const typing = await rawCall(app.browser, app.server, quiet, "system.inputActivity.get", {});
    expect((typing.result as { activelyTyping?: boolean }).activelyTyping).toBe(false);
    await eventually("the answers in flight", answered);
    await page.clock.fastForward(4 * MIN);
    await page.mouse.move(200, 200);
    await page.mouse.move(220, 240);
    await eventually("the answers in flight", answered);
    await page.clock.fastForward(4 * MIN);
    expect(count(shell, "install_app_update")).toBe(0);
    await eventually("the answers in flight", answered);
    await page.clock.fastForward(1 * MIN + 1000);
    await eventually("the silent install", () => count(shell, "install_app_update") === 1);
    await page.getByText("Scrivanta Plexo 2.3.0 — Quiet fixes — installed").waitFor();
    await page.getByRole("button", { name: "Restart now" }).waitFor();
    expect(count(shell, "process:restart")).toBe(0);
    await keepScreenshot(page, "update-2-installed");
    expect(shell.callsOf("install_app_update")[0].args).toEqual({ firmwareUpdateInFlight: false });
    await page.getByRole("button", { name: "Restart now" }).click();
    await eventually("the relaunch", () => count(shell, "process:restart") === 1);
    await page.close();
  }

  it("rolls a fresh update back when the service stays away for 180 s", async () => {
    const { page, shell } = await open({ app_update_recovery_state: () => ({ attempted: false }), rollback_app_update: () => null });
    await app.service.stop();
    await page.locator("[data-banner=disconnected]").waitFor({ timeout: 30000 });
    await page.clock.fastForward(179 * 1000);
    expect(count(shell, "rollback_app_update")).toBe(0);
    await page.clock.fastForward(2000);
    await eventually("the rollback", () => count(shell, "rollback_app_update") === 1);
    await eventually("the relaunch after rollback", () => count(shell, "process:restart") === 1);
    // One fuse for the document: the connection provider's.
    expect(count(shell, "rollback_app_update")).toBe(1);
    await page.getByText("Restoring the last known-good version").waitFor();
    await page.close();
  });
});
