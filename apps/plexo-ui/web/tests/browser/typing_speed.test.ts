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

  it("loads only the widget's own modules in the widget window, transparent and without the main window's boot line", async () => {
    const scripts = new Map<string, string>();
    const { page } = await app.open({
      viewport: { width: 268, height: 244 },
      path: "/widget/typing-speed",
      beforeLoad: async (p) => {
        p.on("response", (r) => {
          if (r.url().endsWith(".js")) void r.text().then((t) => scripts.set(new URL(r.url()).pathname, t));
        });
        // Whatever the document renders before the widget's card, from its first element on.
        await p.addInitScript(() => {
          const seen: string[] = [];
          (window as unknown as { __seen: string[] }).__seen = seen;
          new MutationObserver(() => {
            const root = document.getElementById("root");
            if (!root?.firstChild || !document.body) return;
            if (root.textContent) seen.push(root.textContent.slice(0, 40));
            seen.push(`background ${getComputedStyle(document.body).backgroundColor}`);
          }).observe(document, { childList: true, subtree: true });
        });
      },
    });
    await page.getByTestId("dash-gauge-mini").waitFor({ timeout: 30000 });
    await expect.poll(() => page.locator("main").getAttribute("data-root")).toBe("widget");
    const seen = await page.evaluate(() => (window as unknown as { __seen: string[] }).__seen);
    expect(seen.filter((s) => s.includes("Starting Plexo"))).toEqual([]);
    expect(seen.filter((s) => s.startsWith("background ") && s !== "background rgba(0, 0, 0, 0)")).toEqual([]);
    // The widget's scripts carry none of the main window's frame: no top bar, rail, route table
    // or onboarding gate.
    await expect.poll(() => scripts.size, { timeout: 30000 }).toBeGreaterThan(1);
    const names = [...scripts.keys()].map((p) => p.replace(/^\/assets\//, "").replace(/-[A-Za-z0-9_-]{8}\.js$/, ""));
    expect(names).not.toContain("appMain");
    expect(names).not.toContain("common");
    for (const text of ["Go to device overview", "Devices and pages", "Plexo has no page at this address.", "Starting setup…"])
      expect([...scripts].filter(([, body]) => body.includes(text)).map(([name]) => name)).toEqual([]);
    const bytes = [...scripts.values()].reduce((n, t) => n + t.length, 0);
    console.log(`widget window scripts: ${names.sort().join(", ")} (${bytes} bytes)`);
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
