// The typing-speed page and the widget window in chromium against the real service, while the
// developer keyboard types on its key-press stream (one press every 230 ms, about 52 wpm).
import { describe, expect, it } from "vitest";
import { appSuite, keepScreenshot, rawCall } from "../harness";

const app = appSuite();

const typingSpeed = async () =>
  (((await rawCall(app.browser, app.server, app.service, "preferences.get", {})).result as { value: Record<string, unknown> }).value.typing_speed ?? {}) as { widget?: unknown };

describe("typing speed on the real service", () => {
  it("shows the developer keyboard's typing on the full dial, then in the rail", async () => {
    const { page } = await app.open({ viewport: { width: 1280, height: 1100 } });
    await page.waitForURL(/#\/(overview|home)$/, { timeout: 30000 });
    await page.evaluate(() => (location.hash = "#/typing-speed"));
    await page.getByTestId("typing-speed").waitFor({ timeout: 30000 });

    // Five presses make a word: the session line counts them and the reading leaves zero.
    await expect.poll(() => page.getByTestId("typing-speed-stats").textContent(), { timeout: 30000 }).toMatch(/^now · (peak \d+ · )?(average \d+ · )?[1-9][\d,]* words? this session$/);
    await expect.poll(async () => Number((await page.getByTestId("typing-speed-wpm").textContent())?.replace(" wpm", "")), { timeout: 30000 }).toBeGreaterThan(20);
    expect(await page.getByTestId("typing-speed-subtitle").textContent()).toMatch(/ · session started \d+:\d\d ago/);
    expect(await page.getByTestId("typing-speed-device").textContent()).toMatch(/^Active · USB/);
    expect(await page.getByTestId("dash-gauge-full").getAttribute("aria-label")).toMatch(/^\d+ words per minute$/);
    const angle = Number(await page.getByTestId("dash-gauge-needle").getAttribute("data-angle"));
    expect(angle).toBeGreaterThan(-73.2);
    await keepScreenshot(page, "typing-speed-page");
    // The rail's card stands on the keyboard's own pages and carries the same session.
    await page.evaluate(() => (location.hash = "#/overview"));
    await expect.poll(() => page.getByTestId("rail-typing-speed-reading").textContent(), { timeout: 30000 }).toMatch(/^\d+ wpm$/);
    await page.getByTestId("rail-typing-speed-live").waitFor({ timeout: 30000 });
    await page.context().close();
  });

  it("runs the widget's mini dial in a window of its size without scrollbars, follows the setting, and its close button puts it away at once", async () => {
    await rawCall(app.browser, app.server, app.service, "preferences.set", { typing_speed: { widget: true } });
    // The widget window's inner size.
    const { page } = await app.open({ viewport: { width: 268, height: 244 }, path: "/widget/typing-speed?outline" });
    await page.getByTestId("dash-gauge-mini").waitFor({ timeout: 30000 });
    await expect.poll(() => page.getByTestId("typing-speed-widget-status").textContent(), { timeout: 30000 }).toBe("Live");
    await expect.poll(async () => Number(await page.getByTestId("typing-speed-widget-wpm").textContent()), { timeout: 30000 }).toBeGreaterThan(20);
    await keepScreenshot(page, "typing-speed-widget");
    // Nothing scrolls, and the whole card with its rounded edge lies inside the window.
    const fit = await page.evaluate(() => {
      const root = document.scrollingElement!;
      const card = document.querySelector('[data-testid="typing-speed-widget-card"]')!.getBoundingClientRect();
      return { scrolls: root.scrollHeight > root.clientHeight || root.scrollWidth > root.clientWidth, card: [card.left, card.top, card.right, card.bottom].map(Math.round) };
    });
    expect(fit).toEqual({ scrolls: false, card: [0, 0, 268, expect.any(Number)] });
    expect(fit.card[3]).toBeLessThanOrEqual(244);

    // Switched off (as the tray's entry does), the widget follows no keyboard.
    await rawCall(app.browser, app.server, app.service, "preferences.set", { typing_speed: { widget: false } });
    await expect.poll(() => page.getByTestId("typing-speed-widget-status").textContent(), { timeout: 30000 }).toBe("No Korrin");
    expect(await page.getByTestId("typing-speed-widget-wpm").textContent()).toBe("—");
    await rawCall(app.browser, app.server, app.service, "preferences.set", { typing_speed: { widget: true } });
    await expect.poll(() => page.getByTestId("typing-speed-widget-status").textContent(), { timeout: 30000 }).toBe("Live");

    // With the service gone, the close button still asks for the window to close at once (the
    // shell answers that request by hiding the window; here the request is only counted).
    await page.evaluate(() => {
      const w = window as unknown as { __closeRequests: number };
      w.__closeRequests = 0;
      window.close = () => void (w.__closeRequests += 1);
    });
    await app.service.stop();
    await expect.poll(() => page.getByTestId("typing-speed-widget-status").textContent(), { timeout: 30000 }).not.toBe("Live");
    await page.getByTestId("typing-speed-widget-close").click();
    expect(await page.evaluate(() => (window as unknown as { __closeRequests: number }).__closeRequests)).toBe(1);
    // The setting is written once the service answers again.
    await app.service.restart();
    await expect.poll(async () => (await typingSpeed()).widget, { timeout: 30000 }).toBe(false);
    await page.context().close();
  });
});
