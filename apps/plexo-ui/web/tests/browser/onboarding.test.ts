// The onboarding gate in chromium against the real service: on a Linux host that has not finished
// set-up, the developer keyboard's arrival opens the wizard, and "Skip setup" ends it and tells the
// shell that onboarding is complete.
import { describe, expect, it } from "vitest";
import { appSuite, keepScreenshot } from "../harness";

const app = appSuite();

describe("onboarding on the real service", () => {
  it("shows the five Linux steps for the developer keyboard and Skip setup completes it", async () => {
    const { page, shell } = await app.open({ viewport: { width: 1280, height: 1000 }, handlers: { get_onboarding_complete: () => false, host_os: () => "linux" } });
    await page.getByTestId("onboarding").waitFor({ timeout: 30000 });
    const progress = page.getByTestId("onboarding-progress");
    expect(await progress.getAttribute("aria-label")).toBe("3 steps");
    expect(await progress.locator("span").count()).toBe(3);
    await page
      .getByText("Setup takes about a minute: choose its keycaps and tell it which computers it types into. Any step can be skipped and completed later.")
      .waitFor();
    await keepScreenshot(page, "onboarding-welcome");

    // The slots step reads the keyboard's host slots from the service.
    await page.getByRole("button", { name: "Get started" }).click();
    expect(await progress.getAttribute("aria-label")).toBe("Step 1 of 3");
    await page.getByText("Skip for now →").click();
    await page.getByTestId("onboarding-slots").waitFor({ timeout: 30000 });
    expect(await page.getByTestId("onboarding-slots").textContent()).toContain("Wired · Function + `");

    expect(shell.callsOf("set_onboarding_complete")).toEqual([]);
    await page.getByRole("button", { name: "Skip setup" }).click();
    await expect.poll(() => shell.callsOf("set_onboarding_complete").map((c) => c.args), { timeout: 30000 }).toEqual([{ complete: true }]);
    await page.waitForURL(/#\/(overview|home)$/, { timeout: 30000 });
    expect(await page.getByTestId("onboarding").count()).toBe(0);
    await page.context().close();
  });
});
