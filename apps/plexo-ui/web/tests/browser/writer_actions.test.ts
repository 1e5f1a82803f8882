// The writer-actions page in chromium against the real service: an application added on the page
// and an action switched off there are what another client then reads from the catalog.
import { describe, expect, it } from "vitest";
import { appSuite, catalogFolder, keepScreenshot, rawCall } from "../harness";

// A catalog of the default mapping and one application that ships its own shortcuts.
const catalog = catalogFolder({
  _default: '[meta]\nname = "Default"\n\n[actions]\n"writer.undo" = "ctrl+z"\n"writer.find" = "ctrl+f"\n',
  gedit: '[meta]\nname = "Text Editor"\ngroup = "writing"\nplatforms = ["linux"]\n\n[actions]\n"writer.find" = "ctrl+shift+f"\n',
});
const app = appSuite({ service: { env: { SCRIVANTA_CATALOG_DIR: catalog } } });

interface Entry {
  bundle_id: string;
  actions: Record<string, { modifiers: string[]; key: string }>;
  unbound: string[];
  overridden: Record<string, boolean>;
}

describe("writer actions on the real service", () => {
  it("adds an app by its identifier and switches one of its actions off", async () => {
    const action = "writer.undo";

    const { page } = await app.open({ viewport: { width: 1280, height: 1000 } });
    await page.waitForURL(/#\/(overview|home)$/, { timeout: 30000 });
    await page.evaluate(() => (location.hash = "#/writer-actions"));
    await page.getByTestId("writer-actions-panel").waitFor({ timeout: 30000 });

    await page.getByRole("tab", { name: "By app" }).click();
    await page.getByRole("button", { name: "+ Add app" }).click();
    const dialog = page.getByRole("dialog", { name: "Add an app" });
    await dialog.getByRole("textbox", { name: "App identifier" }).fill("typora");
    await dialog.getByRole("textbox", { name: "App identifier" }).press("Enter");
    await dialog.waitFor({ state: "detached" });
    const detail = page.getByTestId("writer-app-detail");
    // The new app is selected once the catalog's answer comes back: wait for it, not the dialog.
    await expect.poll(() => detail.locator("h2").innerText(), { timeout: 30000 }).toBe("typora");

    const row = page.getByTestId(`mapping-typora-${action}`);
    await row.getByRole("button", { name: "Off", exact: true }).click();
    await expect.poll(() => row.getByTestId("mapping-keys").innerText(), { timeout: 30000 }).toBe("Off — does nothing here");
    await keepScreenshot(page, "writer-actions-app-off");

    const read = await rawCall(app.browser, app.server, app.service, "catalog.getApp", { bundle_id: "typora" });
    const entry = (read.result as { entry: Entry }).entry;
    expect(entry.bundle_id).toBe("typora");
    expect(entry.unbound).toContain(action);
    expect(entry.overridden[action]).toBe(true);

    await page.getByRole("option", { name: /Text Editor/ }).click();
    expect(await detail.innerText()).toContain("Plexo has shortcuts for this app. Edit any below.");
    expect(await page.getByTestId("mapping-gedit-writer.find").getByTestId("mapping-keys").innerText()).toBe("Ctrl+Shift+F");
    await detail.getByRole("button", { name: "Remove app" }).click();
    await expect.poll(() => detail.locator("h2").innerText(), { timeout: 30000 }).toBe("Default — all apps");
    const catalog = (await rawCall(app.browser, app.server, app.service, "catalog.list", {})).result as { apps: (Entry & { hidden: boolean })[] };
    expect(catalog.apps.find((e) => e.bundle_id === "gedit")?.hidden).toBe(true);
  });
});
