// The closed bench pages of this build in chromium against the real service: /power and /factory
// show their notices and send no power or factory method, and /developer goes to "/", which lands
// on the keyboard's overview.
import type { Page } from "playwright-core";
import { describe, expect, it } from "vitest";
import { appSuite, keepScreenshot, type FakeShell } from "../harness";

const app = appSuite();

// Opens the front-end, waits for the boot's landing, and records every method sent to the service
// and every route the front-end itself moves to.
async function booted(): Promise<{ page: Page; shell: FakeShell; methods: string[] }> {
  const methods: string[] = [];
  const recordMethods = (page: Page) =>
    page.on("websocket", (ws) =>
      ws.on("framesent", (frame) => {
        try {
          const message = JSON.parse(String(frame.payload)) as { method?: unknown };
          if (typeof message.method === "string") methods.push(message.method);
        } catch {
          // Not a request.
        }
      }),
    );
  const { page, shell } = await app.open({ viewport: { width: 1280, height: 800 }, beforeLoad: recordMethods });
  await page.waitForURL(/#\/overview$/, { timeout: 30000 });
  await page.evaluate(() => {
    const w = window as unknown as { routesSeen: string[] };
    w.routesSeen = [];
    const seen = () => w.routesSeen.push(location.hash);
    for (const name of ["pushState", "replaceState"] as const) {
      const original = history[name].bind(history);
      history[name] = (...args: Parameters<History["pushState"]>) => (original(...args), seen());
    }
  });
  return { page, shell, methods };
}

describe("the bench pages this build keeps closed", () => {
  it("shows the bench power notice and sends no power method", async () => {
    const { page, shell, methods } = await booted();
    await page.evaluate(() => (location.hash = "#/power"));
    const notice = page.getByTestId("power-closed");
    await notice.waitFor({ timeout: 30000 });
    expect((await notice.innerText()).startsWith("This is not a Bench Power build.")).toBe(true);
    expect(await page.getByRole("heading", { name: "Bench Power Test" }).count()).toBe(1);
    expect(await page.getByTestId("power-page").getByRole("button").allInnerTexts()).toEqual(["Back"]);
    await keepScreenshot(page, "bench-power-closed");
    expect(shell.callsOf("bench_power_enabled").length).toBeGreaterThan(0);
    expect(methods.filter((m) => m.startsWith("power."))).toEqual([]);
    await page.getByRole("button", { name: "Back" }).click();
    await page.waitForURL(/#\/overview$/, { timeout: 30000 });
    await page.context().close();
  });

  it("shows the factory notice and sends no factory method", async () => {
    const { page, shell, methods } = await booted();
    await page.evaluate(() => (location.hash = "#/factory"));
    const notice = page.getByTestId("factory-closed");
    await notice.waitFor({ timeout: 30000 });
    expect((await notice.innerText()).startsWith("This is not a factory build.")).toBe(true);
    expect(await page.getByRole("heading", { name: "Factory Mode" }).count()).toBe(1);
    expect(await page.getByTestId("factory-page").getByRole("button").allInnerTexts()).toEqual(["Exit"]);
    await keepScreenshot(page, "factory-closed");
    expect(shell.callsOf("factory_mode_enabled").length).toBeGreaterThan(0);
    expect(methods.filter((m) => m.startsWith("factory."))).toEqual([]);
    await page.context().close();
  });

  it("sends /developer to / and lands on the overview", async () => {
    const { page } = await booted();
    await page.evaluate(() => (location.hash = "#/developer"));
    await expect.poll(() => page.evaluate(() => (window as unknown as { routesSeen: string[] }).routesSeen), { timeout: 30000 }).toEqual(["#/", "#/overview"]);
    await page.getByTestId("overview").waitFor({ timeout: 30000 });
    await keepScreenshot(page, "developer-landed");
    await page.context().close();
  });
});
