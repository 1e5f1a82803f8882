// The developer console of an internal build in chromium against the real service: developer mode
// switched on by the page through the service, the writing-apps editor saving and resetting an
// override in the service's catalog, the rollback panel showing the service's snapshots for the
// developer keyboard, and the Debug tab's frame stream showing a request's frames.
import { beforeAll, describe, expect, it } from "vitest";
import { appSuite, catalogFolder, eventually, keepScreenshot, rawCall } from "../harness";

// The default mapping and one writing application with a shortcut of its own.
const catalog = catalogFolder({
  _default: '[meta]\nname = "Default"\n\n[actions]\n"writer.undo" = "ctrl+z"\n"writer.redo" = "ctrl+shift+z"\n',
  ghostwriter: '[meta]\nname = "Ghostwriter"\ngroup = "writing"\nplatforms = ["linux"]\n\n[actions]\n"writer.redo" = "ctrl+y"\n',
});
const app = appSuite({ service: { env: { SCRIVANTA_CATALOG_DIR: catalog } } });

const call = async (method: string, params: unknown) => {
  const answer = await rawCall(app.browser, app.server, app.service, method, params);
  if (answer.error) throw new Error(`${method}: ${JSON.stringify(answer.error)}`);
  return answer.result;
};

interface Entry {
  actions: Record<string, { modifiers: string[]; key: string }>;
  overridden: Record<string, boolean>;
}
const ghostwriter = async () => ((await call("catalog.getApp", { bundle_id: "ghostwriter" })) as { entry: Entry }).entry;

let keyboard = "";
beforeAll(async () => {
  await eventually("the developer keyboard in the device list", async () => {
    const listed = (await call("devices.list", {})) as { devices: { device_id: string; family: string }[] };
    keyboard = listed.devices.find((d) => d.family === "korrin")?.device_id ?? "";
    return keyboard !== "";
  });
});

describe("the developer console of an internal build", () => {
  it("turns developer mode on, edits the catalog, shows the snapshots and streams frames", async () => {
    expect(await call("system.developerMode.get", {})).toMatchObject({ enabled: false });
    const { page } = await app.open({ viewport: { width: 1280, height: 1600 }, handlers: { internal_build: () => true } });
    await page.waitForURL(/#\/(overview|home)$/, { timeout: 30000 });
    await page.evaluate(() => (location.hash = "#/developer"));
    const console_ = page.getByTestId("developer-page");
    await console_.waitFor({ timeout: 30000 });

    // Opening the console in an internal build switches the service's mode on.
    await expect.poll(async () => ((await call("system.developerMode.get", {})) as { enabled: boolean }).enabled, { timeout: 30000 }).toBe(true);
    expect(await page.getByRole("checkbox", { name: "Enable Developer Mode" }).isChecked()).toBe(true);
    expect(await console_.locator("header > h1").innerText()).toMatch(/^Scrivanta Plexo\s*Developer Mode$/);
    expect(await page.getByTestId("developer-tagline").getAttribute("title")).toBe("Developer Mode is on");

    // The rollback panel shows what the service keeps for the keyboard.
    const snapshots = ((await call("device.rollback.list", { device_id: keyboard })) as { snapshots: unknown[] }).snapshots;
    const rollback = page.getByTestId("developer-rollback");
    if (snapshots.length === 0) await rollback.getByText("No snapshots yet. Snapshots are saved automatically before firmware updates.").waitFor({ timeout: 30000 });
    else await expect.poll(() => rollback.getByTestId("rollback-snapshot").count(), { timeout: 30000 }).toBe(snapshots.length);

    // An override saved from the writing-apps panel is in the service's catalog, and reset again.
    const apps = page.getByTestId("developer-writing-apps");
    await apps.getByText("Resolving keystrokes for linux.").waitFor({ timeout: 30000 });
    await apps
      .getByRole("list", { name: "Supported apps" })
      .getByRole("button", { name: /Ghostwriter/ })
      .click();
    const redo = apps.getByTestId("writing-app-action").filter({ hasText: "writer.redo" });
    expect((await redo.locator("td").allInnerTexts()).slice(0, 3)).toEqual(["writer.redo", "Ctrl+Y", "Shipped"]);
    await redo.getByRole("button", { name: "Edit" }).click();
    await redo.getByRole("textbox", { name: "Override keystroke" }).fill("Cmd++");
    await redo.getByRole("button", { name: "Save" }).click();
    expect(await redo.getByRole("alert").innerText()).toContain('stray or doubled "+" in "Cmd++"');
    await redo.getByRole("textbox", { name: "Override keystroke" }).fill("alt+shift+y");
    await redo.getByRole("button", { name: "Save" }).click();
    await expect.poll(() => redo.locator("td").nth(2).innerText(), { timeout: 30000 }).toBe("Your override");
    expect(await redo.locator("td").nth(1).innerText()).toBe("Alt+Shift+Y");
    let entry = await ghostwriter();
    expect(entry.actions["writer.redo"]).toEqual({ modifiers: ["alt", "shift"], key: "Y" });
    expect(entry.overridden["writer.redo"]).toBe(true);
    await keepScreenshot(page, "developer-console");

    await redo.getByRole("button", { name: "Reset" }).click();
    await expect.poll(() => redo.locator("td").nth(2).innerText(), { timeout: 30000 }).toBe("Shipped");
    entry = await ghostwriter();
    expect(entry.actions["writer.redo"]).toEqual({ modifiers: ["ctrl"], key: "Y" });
    expect(entry.overridden["writer.redo"] ?? false).toBe(false);

    // The Debug tab holds the debug page's frame stream, which shows a request's frames.
    await page.getByRole("tablist", { name: "Sections" }).getByRole("tab", { name: "Debug" }).click();
    const stream = page.getByTestId("debug-frames");
    await stream.getByRole("heading", { name: "Debug — live frame stream" }).waitFor({ timeout: 30000 });
    await stream.getByLabel("Endpoint contains:").fill("Version");
    await eventually("the request's frames in the stream", async () => {
      await call("debug.endpoints.invoke", { device_id: keyboard, mcu: "primary", endpoint: "Version", payload_json: {} });
      return (await stream.getByTestId("debug-frame").count()) >= 2;
    });
    expect(await stream.getByTestId("debug-frame").first().innerText()).toMatch(/^\d\d:\d\d:\d\d\.\d{3} [→←] primary Version/);
    await keepScreenshot(page, "developer-console-debug");
    await page.context().close();
  });

  it("moves among the key editor's tabs with the arrow keys, the panel following the selected tab", async () => {
    const { page } = await app.open({ viewport: { width: 1280, height: 1600 }, handlers: { internal_build: () => true } });
    await page.waitForURL(/#\/(overview|home)$/, { timeout: 30000 });
    await page.evaluate(() => (location.hash = "#/developer"));
    await page.getByTestId("developer-page").waitFor({ timeout: 30000 });
    const key = page.getByRole("button", { name: /^Edit \S/ }).first();
    await key.waitFor({ timeout: 30000 });
    await key.click();
    const list = page.getByRole("tablist", { name: "What the key does" });
    await list.waitFor();
    const tabs = list.getByRole("tab");
    const names = await tabs.allInnerTexts();
    expect(names.slice(0, 2)).toEqual(["Keycode", "Macro"]);
    const state = () =>
      page.evaluate(() => {
        const tabs = Array.from(document.querySelectorAll('[role="tablist"][aria-label="What the key does"] [role="tab"]'));
        const panel = document.querySelector('[role="tabpanel"]');
        return {
          selected: tabs.map((t) => t.getAttribute("aria-selected")),
          stops: tabs.map((t) => (t as HTMLElement).tabIndex),
          focused: (document.activeElement as HTMLElement | null)?.textContent ?? null,
          panel: panel ? (document.getElementById(panel.getAttribute("aria-labelledby") ?? "")?.textContent ?? null) : null,
        };
      });
    const at = (i: number) => ({ selected: names.map((_, j) => String(j === i)), stops: names.map((_, j) => (j === i ? 0 : -1)), focused: names[i], panel: names[i] });
    await tabs.first().focus();
    expect(await state()).toMatchObject({ ...at(0), focused: "Keycode" });
    await page.keyboard.press("ArrowRight");
    expect(await state()).toEqual(at(1));
    await list.page().getByRole("heading", { name: "Macro sequence" }).waitFor();
    await page.keyboard.press("End");
    expect(await state()).toEqual(at(names.length - 1));
    await page.keyboard.press("Home");
    expect(await state()).toEqual(at(0));
    await page.keyboard.press("ArrowLeft");
    expect(await state()).toEqual(at(names.length - 1));
    // Escape still closes the editor.
    await page.keyboard.press("Escape");
    await list.waitFor({ state: "detached" });
    await page.context().close();
  });

  it("waits for the shell's word on the build before it lets the console open or sends it away", async () => {
    let answer!: () => void;
    const answered = new Promise<void>((resolve) => (answer = resolve));
    const { page } = await app.open({ handlers: { internal_build: () => answered.then(() => true) } });
    await page.waitForURL(/#\/(overview|home)$/, { timeout: 30000 });
    await page.evaluate(() => (location.hash = "#/developer"));
    await page.waitForTimeout(1000);
    expect(new URL(page.url()).hash).toBe("#/developer");
    expect(await page.getByTestId("developer-page").count()).toBe(0);
    answer();
    await page.getByTestId("developer-page").waitFor({ timeout: 30000 });
    expect(new URL(page.url()).hash).toBe("#/developer");
    await page.context().close();
  });
});
