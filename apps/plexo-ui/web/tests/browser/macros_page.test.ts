// The macros page in chromium against the real service and its developer keyboard. The page's
// socket passes everything to the service but the test run of a macro, which it answers as the
// service does when the keyboard's key actions are busy.
import type { Page } from "playwright-core";
import { describe, expect, it } from "vitest";
import { appSuite, busyRun as busy, keepThemedScreenshots, refuseMacroRuns, testAMacro } from "../harness";

const app = appSuite();

describe("the macros page on the real service", () => {
  it("says why a test run failed and keeps the raw error behind Details and in the log", async () => {
    const logged: string[] = [];
    const runs: unknown[] = [];
    const refuseRuns = async (p: Page) => {
      p.on("console", (m) => logged.push(m.text()));
      await refuseMacroRuns(p, runs);
    };
    const { page } = await app.open({ viewport: { width: 1280, height: 900 }, beforeLoad: refuseRuns });
    await page.waitForURL(/#\/overview$/, { timeout: 30000 });
    await testAMacro(page);

    const banner = page.getByTestId("macros-banner");
    await banner.waitFor({ timeout: 30000 });
    expect(runs).toHaveLength(1);
    const deviceId = runs[0];
    // The sentence stands in the banner; the class name only behind Details.
    const outside = await banner.evaluate((e) =>
      [...e.childNodes]
        .filter((n) => !(n instanceof HTMLDetailsElement))
        .map((n) => n.textContent)
        .join(" "),
    );
    expect(outside).toContain(busy(deviceId));
    expect(outside).not.toMatch(/\w*Error\b/);
    await banner.getByText("Details", { exact: true }).click();
    expect(await banner.locator("details").innerText()).toContain(`RpcError: ${busy(deviceId)}`);
    expect(logged.filter((l) => l === `[macros] macros.run failed: RpcError: ${busy(deviceId)}`)).toHaveLength(1);
    await keepThemedScreenshots(app, app.service, page, "macros-test-failed");
    await page.context().close();
  });
});
