// The preferences page in chromium against the real service: a theme card and the typing-speed
// switch change what another client then reads with preferences.get, and a shortcut captured
// from real key presses goes to the shell as the accelerator the page shows.
import type { Page } from "playwright-core";
import { describe, expect, it } from "vitest";
import { appSuite, FakeShell, keepScreenshot, rawCall, type ShellHandler } from "../harness";

const app = appSuite();

const preferences = async () => ((await rawCall(app.browser, app.server, app.service, "preferences.get", {})).result as { value: Record<string, unknown> }).value;

function row(accelerator: string) {
  return [{ id: "surface", label: "Open Scrivanta Plexo", accelerator, defaultAccelerator: "Ctrl+Alt+KeyP", registered: accelerator !== "", error: null, withheld: false }];
}

// Opens the app (the shell's commands from `handlers`) and goes to the preferences page.
async function openPreferences(handlers: Record<string, ShellHandler> = {}): Promise<{ page: Page; shell: FakeShell }> {
  const { page, shell } = await app.open({ viewport: { width: 1280, height: 1400 }, handlers });
  await page.waitForURL(/#\/(overview|home)$/, { timeout: 30000 });
  await page.evaluate(() => (location.hash = "#/preferences"));
  await page.getByTestId("preferences").waitFor({ timeout: 30000 });
  return { page, shell };
}

describe("preferences on the real service", () => {
  it("writes the theme and the floating dial through the service's preferences", async () => {
    const { page } = await openPreferences();

    const before = await preferences();
    expect(before.theme).not.toBe("dark");
    await page.getByTestId("theme-dark").click();
    await expect.poll(async () => (await preferences()).theme, { timeout: 30000 }).toBe("dark");
    expect(await page.evaluate(() => document.documentElement.getAttribute("data-theme"))).toBe("dark");
    expect(await page.getByTestId("theme-dark").getAttribute("aria-checked")).toBe("true");

    await page.getByTestId("theme-light").click();
    await expect.poll(async () => (await preferences()).theme, { timeout: 30000 }).toBe("light");

    // The developer keyboard makes a Korrin known, so the typing-speed section shows.
    const widget = page.getByTestId("typing-speed-widget");
    await widget.waitFor({ timeout: 30000 });
    expect(await widget.getAttribute("aria-checked")).toBe("false");
    await widget.click();
    await expect.poll(async () => ((await preferences()).typing_speed as { widget?: unknown }).widget, { timeout: 30000 }).toBe(true);
    // Only macOS hosts have the menu-bar reading.
    expect(await page.getByTestId("typing-speed-menu-bar").count()).toBe(0);
    // The shell of this test has no hotkey commands, as in a browser preview.
    await page.getByText("Not available in the browser preview.").waitFor();
    await keepScreenshot(page, "preferences-page");
  });

  it("captures real key presses: Shift+A ignored, F5 and Ctrl+Shift+K sent and shown", async () => {
    let bound = "Ctrl+Alt+KeyP";
    const { page, shell } = await openPreferences({
      hotkeys_get: () => row(bound),
      hotkeys_set: (args) => {
        bound = String(args.accelerator);
        return row(bound);
      },
      hotkeys_reset: () => row((bound = "Ctrl+Alt+KeyP")),
    });
    const cap = page.getByLabel("Open Scrivanta Plexo shortcut");
    expect(await cap.innerText()).toBe("Ctrl+Alt+P");

    await page.getByRole("button", { name: "Change" }).click();
    expect(await cap.innerText()).toBe("Press keys…");
    await page.keyboard.press("Shift+KeyA");
    await page.keyboard.press("F5");
    await expect.poll(() => cap.innerText(), { timeout: 30000 }).toBe("F5");

    await page.getByRole("button", { name: "Change" }).click();
    await page.keyboard.press("Control+Shift+KeyK");
    await expect.poll(() => cap.innerText(), { timeout: 30000 }).toBe("Ctrl+Shift+K");
    expect(shell.callsOf("hotkeys_set").map((c) => c.args)).toEqual([
      { actionId: "surface", accelerator: "F5" },
      { actionId: "surface", accelerator: "Ctrl+Shift+KeyK" },
    ]);

    await page.getByRole("button", { name: "Restore defaults" }).click();
    await expect.poll(() => cap.innerText(), { timeout: 30000 }).toBe("Ctrl+Alt+P");
  });
});
