// The debug page in chromium against the real service in developer mode with the developer
// keyboard: the endpoint list from the service's registry, one invocation with its answer and
// stored recipe, the frame stream showing that invocation's frames through the filters, and those
// frames exported through the save dialog.
import { mkdtempSync, readFileSync, rmSync, statSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { appSuite, eventually, keepScreenshot, rawCall } from "../harness";

const app = appSuite();

const call = async (method: string, params: unknown) => {
  const answer = await rawCall(app.browser, app.server, app.service, method, params);
  if (answer.error) throw new Error(`${method}: ${JSON.stringify(answer.error)}`);
  return answer.result;
};

let exportDir = "";
beforeAll(async () => {
  exportDir = mkdtempSync(join(tmpdir(), "debug-export-"));
  await eventually("the developer keyboard in the device list", async () => {
    const listed = (await call("devices.list", {})) as { devices: { family: string }[] };
    return listed.devices.some((d) => d.family === "korrin");
  });
  await call("system.developerMode.set", { enabled: true });
});
afterAll(() => rmSync(exportDir, { recursive: true, force: true }));

describe("the debug page with developer mode on", () => {
  it("lists the endpoints, invokes one, keeps its recipe and shows its frames", async () => {
    const { page } = await app.open({ viewport: { width: 1280, height: 1400 } });
    await page.waitForURL(/#\/overview$/, { timeout: 30000 });
    await page.evaluate(() => (location.hash = "#/debug"));
    await page.getByRole("heading", { name: "Debug", exact: true }).waitFor({ timeout: 30000 });

    const builder = page.getByTestId("debug-builder");
    const endpoint = builder.getByLabel("Endpoint");
    await expect.poll(() => endpoint.locator("option").count(), { timeout: 30000 }).toBeGreaterThan(1);
    const names = await endpoint.locator("option").allInnerTexts();
    expect(names).toContain(names.find((n) => /^primary · Version \(id \d+\)$/.test(n)));
    expect(await builder.getByLabel("Device").locator("option").first().innerText()).toMatch(/\(korrin:/);

    await endpoint.selectOption("primary/Version");
    await builder.getByRole("button", { name: "Send" }).click();
    const outcome = page.getByTestId("debug-outcome");
    await outcome.waitFor({ timeout: 30000 });
    expect(await outcome.innerText()).toMatch(/\d+ ms round trip/);
    expect(await outcome.innerText()).toContain("major");
    const recipes = page.getByTestId("debug-recipes");
    expect(await recipes.getByRole("heading").innerText()).toBe("Recipes — Version");
    expect(await recipes.getByTestId("debug-recipe").count()).toBe(1);
    const stored = await page.evaluate(() => localStorage.getItem("scrivanta-plexo.debug.command-recipes.v1"));
    expect(JSON.parse(stored!)).toMatchObject([{ mcu: "primary", endpoint: "Version", payload_json: "{}" }]);

    const stream = page.getByTestId("debug-frames");
    await stream.getByLabel("Endpoint contains:").fill("Version");
    await expect.poll(() => stream.getByTestId("debug-frame").count(), { timeout: 30000 }).toBe(2);
    await stream.getByLabel("Direction").selectOption("in");
    await expect.poll(() => stream.getByTestId("debug-frame").count(), { timeout: 30000 }).toBe(1);
    expect(await stream.getByTestId("debug-frame").innerText()).toMatch(/^\d\d:\d\d:\d\d\.\d{3} ← primary Version/);
    expect(await stream.getByTestId("debug-frame-count").innerText()).toMatch(/^1 of \d+ frames$/);
    await keepScreenshot(page, "debug-page");
    await page.context().close();
  });

  it("an export written through the save dialog", async () => {
    const target = join(exportDir, "frames.ndjson");
    const { page, shell } = await app.open({ viewport: { width: 1280, height: 1400 }, dialogs: { save: target } });
    await page.waitForURL(/#\/overview$/, { timeout: 30000 });
    await page.evaluate(() => (location.hash = "#/debug"));
    const builder = page.getByTestId("debug-builder");
    const endpoint = builder.getByLabel("Endpoint");
    await expect.poll(() => endpoint.locator("option").count(), { timeout: 30000 }).toBeGreaterThan(1);
    await endpoint.selectOption("primary/Version");
    await builder.getByRole("button", { name: "Send" }).click();
    await page.getByTestId("debug-outcome").waitFor({ timeout: 30000 });

    const stream = page.getByTestId("debug-frames");
    await stream.getByLabel("Endpoint contains:").fill("Version");
    await expect.poll(() => stream.getByTestId("debug-frame").count(), { timeout: 30000 }).toBe(2);
    await stream.getByRole("button", { name: "Export visible as .ndjson" }).click();
    await expect.poll(() => shell.callsOf("write_debug_frames_ndjson").length, { timeout: 30000 }).toBe(1);

    const [dialog] = shell.callsOf("dialog:save");
    expect(dialog.args).toMatchObject({ filters: [{ name: "NDJSON", extensions: ["ndjson"] }] });
    expect(String(dialog.args.defaultPath)).toMatch(/^scrivanta-debug-frames-\d{4}-\d\d-\d\dT\d\d-\d\d-\d\d\.ndjson$/);
    const text = readFileSync(target, "utf8");
    expect(statSync(target).mode & 0o777).toBe(0o600);
    expect(text.endsWith("\n")).toBe(true);
    const lines = text
      .slice(0, -1)
      .split("\n")
      .map((line) => JSON.parse(line) as { direction: string; address: string; endpoint: string });
    expect(lines.map((f) => [f.direction, f.address, f.endpoint])).toEqual([
      ["out", "primary", "Version"],
      ["in", "primary", "Version"],
    ]);
    expect(await stream.getByRole("alert").count()).toBe(0);
    await page.context().close();
  });
});
