// Tray and hotkey actions pushed by the shell reach the real service; with no keyboard attached
// the timer cannot start, and the page says so in a desktop notification.
import type { Page } from "playwright-core";
import { describe, expect, it } from "vitest";
import { appSuite, type OpenedApp } from "../harness";

const app = appSuite({ service: { fakeDevice: false } });

async function openWithNotifications(permission: "granted" | "denied"): Promise<OpenedApp> {
  // The page's notifications are recorded instead of shown.
  const recordNotifications = (page: Page) =>
    page.addInitScript((answer) => {
      const shown: { title: string; body?: string }[] = [];
      class RecordedNotification {
        static permission = answer;
        static requestPermission = async () => answer;
        constructor(title: string, options?: { body?: string }) {
          shown.push({ title, body: options?.body });
        }
      }
      Object.assign(window, { Notification: RecordedNotification, __shownNotifications: shown });
    }, permission);
  const opened = await app.open({ beforeLoad: recordNotifications });
  await expect.poll(() => opened.page.getByTestId("daemon-status").textContent(), { timeout: 30000 }).toMatch(/^connected/);
  return opened;
}

const shown = (page: Page) => page.evaluate(() => (window as unknown as { __shownNotifications: unknown[] }).__shownNotifications);

describe("shell actions against the real service", () => {
  it.each([
    ["tray://action", "timer.start", { title: "Timer", body: "Couldn’t start the timer. Check that the Korrin is connected." }],
    ["hotkeys://action", "tallyglass.toggle", { title: "Tallyglass", body: "Couldn’t start/stop the tallyglass. Check that the Korrin is connected." }],
  ])("%s %s without a keyboard tells the failure", async (event, action, notification) => {
    const { context, page, shell } = await openWithNotifications("granted");
    await shell.emit(event, action);
    await expect.poll(() => shown(page), { timeout: 30000 }).toEqual([notification]);
    await context.close();
  });

  it("shows nothing when notifications are refused, and ignores unknown actions", async () => {
    const { context, page, shell } = await openWithNotifications("denied");
    const warnings: string[] = [];
    page.on("console", (m) => m.type() === "warning" && warnings.push(m.text()));
    await shell.emit("tray://action", "device.forget");
    await shell.emit("tray://action", "timer.reset");
    await expect.poll(() => warnings.some((w) => w.startsWith("[tray] action timer.reset failed")), { timeout: 30000 }).toBe(true);
    expect(warnings).toContain("[tray] ignoring unknown action: device.forget");
    expect(await shown(page)).toEqual([]);
    await context.close();
  });
});
