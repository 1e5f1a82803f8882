// A failed test run on the macros page: the page's socket passes everything to the service but
// the test run of a macro, which it answers as the service does when the keyboard's key actions
// are busy.
import type { Page } from "playwright-core";

export const busyRun = (deviceId: unknown) => `macros.run for ${String(deviceId)}: the keyboard's key actions are busy; nothing was played`;

// Set up before the page loads; each refused run's device is added to `runs`.
export async function refuseMacroRuns(page: Page, runs: unknown[] = []): Promise<void> {
  await page.routeWebSocket(/^ws:\/\/127\.0\.0\.1/, (ws) => {
    const upstream = ws.connectToServer();
    ws.onMessage((message) => {
      const frame = JSON.parse(String(message)) as { id?: number; method?: string; params?: { device_id?: unknown } };
      if (frame.method !== "macros.run") return upstream.send(message);
      runs.push(frame.params?.device_id);
      ws.send(JSON.stringify({ jsonrpc: "2.0", id: frame.id, error: { code: -32014, message: busyRun(frame.params?.device_id) } }));
    });
    upstream.onMessage((message) => ws.send(message));
  });
}

// Opens the macros page (adding the example macros where there are none yet) and tests the macro
// shown.
export async function testAMacro(page: Page): Promise<void> {
  await page.evaluate(() => (location.hash = "#/macros"));
  await page.waitForURL(/#\/macros$/);
  const examples = page.getByRole("button", { name: "Add example macros" });
  const test = page.getByRole("button", { name: "Test now" });
  await examples.or(test).first().waitFor({ timeout: 30000 });
  if (await examples.isVisible()) await examples.click();
  await test.click();
}
