// The developer console's 3D views in chromium (WebGL through its software rasteriser) against the
// real service, in an internal build with developer mode on: the 3D library loads only with the
// console, the keycap and the connections row draw and follow their controls, and the animator
// reads a hand-made textured glTF box and a keyframe bundle through its file choosers.
import { readFileSync } from "node:fs";
import type { Locator, Page } from "playwright-core";
import { beforeAll, describe, expect, it } from "vitest";
import { appSuite, keepScreenshot, rawCall } from "../harness";

const app = appSuite();
const fixture = (name: string) => readFileSync(new URL(`./fixtures/${name}`, import.meta.url));

beforeAll(async () => {
  const answer = await rawCall(app.browser, app.server, app.service, "system.developerMode.set", { enabled: true });
  if (answer.error) throw new Error(`developer mode: ${JSON.stringify(answer.error)}`);
});

// What a view's canvas shows: how many pixels are drawn at all, and a digest of the picture.
async function canvasPicture(view: Locator): Promise<{ drawn: number; digest: number }> {
  return view.locator("canvas").evaluate((canvas: HTMLCanvasElement) => {
    const copy = document.createElement("canvas");
    copy.width = canvas.width;
    copy.height = canvas.height;
    const g = copy.getContext("2d")!;
    g.drawImage(canvas, 0, 0);
    const data = g.getImageData(0, 0, copy.width, copy.height).data;
    let drawn = 0;
    let digest = 0;
    for (let i = 0; i < data.length; i += 4) {
      if (data[i + 3] > 0) drawn++;
      digest = (digest * 31 + data[i] + 7 * data[i + 1] + 13 * data[i + 2]) | 0;
    }
    return { drawn, digest };
  });
}

// The app, landed on its start page and then taken to the console; the scripts loaded before
// the console opened and all of them.
async function openConsole(): Promise<{ page: Page; scriptsBefore: string[]; scripts: string[]; problems: string[] }> {
  const scripts: string[] = [];
  const problems: string[] = [];
  const { page } = await app.open({
    viewport: { width: 1280, height: 1400 },
    handlers: { internal_build: () => true },
    beforeLoad: (p) => {
      p.on("request", (r) => {
        if (r.resourceType() === "script") scripts.push(new URL(r.url()).pathname);
      });
      p.on("pageerror", (e) => problems.push(`pageerror: ${e.message}`));
      // The model loader reports a texture it could not load here.
      p.on("console", (m) => {
        if (m.type() === "error") problems.push(`console: ${m.text()}`);
      });
    },
  });
  await page.waitForURL(/#\/overview$/, { timeout: 30000 });
  const scriptsBefore = [...scripts];
  await page.evaluate(() => (location.hash = "#/developer"));
  return { page, scriptsBefore, scripts, problems };
}

const threeChunks = (scripts: string[]) => scripts.filter((s) => /\/assets\/three-/.test(s));

describe("the developer console's 3D views", () => {
  it("is closed in any other build: its address sends the page to the start", async () => {
    const { page } = await app.open({ viewport: { width: 1280, height: 900 } });
    await page.waitForURL(/#\/overview$/, { timeout: 30000 });
    await page.evaluate(() => (location.hash = "#/developer"));
    await page.waitForURL(/#\/overview$/, { timeout: 30000 });
    expect(await page.getByTestId("developer-page").count()).toBe(0);
    await keepScreenshot(page, "developer-3d-closed-build");
    await page.close();
  });

  it("loads the 3D library with the console only, draws the keycap and follows its controls", async () => {
    const { page, scriptsBefore, scripts, problems } = await openConsole();
    expect(threeChunks(scriptsBefore)).toEqual([]);
    const keycap = page.getByTestId("keycap-view");
    await keycap.locator("canvas").waitFor({ timeout: 30000 });
    expect(threeChunks(scripts).length).toBeGreaterThan(0);
    expect(await page.getByTestId("view-unavailable").count()).toBe(0);

    await expect.poll(async () => (await canvasPicture(keycap)).drawn, { timeout: 15000 }).toBeGreaterThan(1000);
    const activeLook = await canvasPicture(keycap);
    await keepScreenshot(page, "developer-3d-keycap-active");

    const demo = page.getByTestId("keycap-demo");
    await demo.getByRole("button", { name: "Press", exact: true }).click();
    await demo.getByRole("button", { name: "Release", exact: true }).waitFor();
    await demo.getByRole("button", { name: "Active", exact: true }).click();
    await demo.getByRole("button", { name: "Inactive", exact: true }).waitFor();
    // White body now, still sunk by the press.
    await expect.poll(async () => (await canvasPicture(keycap)).digest, { timeout: 15000 }).not.toBe(activeLook.digest);
    const pressedLook = await canvasPicture(keycap);
    await demo.getByRole("radio", { name: "2", exact: true }).click();
    expect(await demo.getByLabel("Legend", { exact: true }).inputValue()).toBe("2");
    await expect.poll(async () => (await canvasPicture(keycap)).digest, { timeout: 15000 }).not.toBe(pressedLook.digest);
    await keepScreenshot(page, "developer-3d-keycap-pressed-inactive");
    expect(problems).toEqual([]);
    await page.close();
  });

  it("selects a host slot from its card and from its keycap in the row", async () => {
    const { page, problems } = await openConsole();
    const row = page.getByTestId("connections-view");
    await row.locator("canvas").waitFor({ timeout: 30000 });
    await expect.poll(async () => (await canvasPicture(row)).drawn, { timeout: 15000 }).toBeGreaterThan(1000);
    const demo = page.getByTestId("connections-demo");
    const editing = () => demo.locator("strong").allTextContents();
    expect(await editing()).toEqual(["USB", "BLE 1 · editing", "BLE 2", "BLE 3"]);

    await page.getByTestId("slot-card-2").click();
    expect(await editing()).toEqual(["USB", "BLE 1", "BLE 2 · editing", "BLE 3"]);

    // The rightmost keycap (x = 3) sits about four fifths of the way across the view.
    const box = (await row.locator("canvas").boundingBox())!;
    await row.locator("canvas").click({ position: { x: box.width * 0.79, y: box.height * 0.5 } });
    await expect.poll(editing, { timeout: 5000 }).toEqual(["USB", "BLE 1", "BLE 2", "BLE 3 · editing"]);
    await keepScreenshot(page, "developer-3d-connections");
    expect(problems).toEqual([]);
    await page.close();
  });

  it("refuses a bundle of another version, then plays a keyframe bundle over a glTF box", async () => {
    const { page, problems } = await openConsole();
    const animator = page.getByTestId("keyboard-animator");
    await animator.waitFor({ timeout: 30000 });
    expect(await animator.getByRole("status").textContent()).toMatch(/^Load a glTF first\./);
    const keyframesFile = page.getByTestId("animator-keyframes-file");
    const modelFile = page.getByTestId("animator-model-file");

    await keyframesFile.setInputFiles({ name: "v2.json", mimeType: "application/json", buffer: Buffer.from('{"version":2,"keyframes":[]}') });
    await expect.poll(() => animator.getByRole("alert").textContent()).toBe("Unsupported keyframe bundle version: 2 (expected 1)");

    await keyframesFile.setInputFiles({ name: "keyframes.json", mimeType: "application/json", buffer: fixture("keyframes.json") });
    await animator.getByRole("button", { name: "Keyframes · keyframes.json · 2 keyframes" }).waitFor();
    expect(await animator.getByRole("alert").count()).toBe(0);
    const play = animator.getByRole("button", { name: /^▶ Play/ });
    expect(await play.textContent()).toBe("▶ Play (0.60s)");
    expect(await play.isDisabled()).toBe(true);

    // Its buffer and its texture both embedded as data: addresses, which the page may not fetch.
    await modelFile.setInputFiles({ name: "box-textured.gltf", mimeType: "model/gltf+json", buffer: fixture("box-textured.gltf") });
    await animator.getByRole("button", { name: "Model · box-textured.gltf" }).waitFor({ timeout: 15000 });
    expect(await animator.getByRole("status").count()).toBe(0);
    const view = page.getByTestId("animator-view");
    await expect.poll(async () => (await canvasPicture(view)).drawn, { timeout: 15000 }).toBeGreaterThan(1000);
    const firstPose = await canvasPicture(view);
    await keepScreenshot(page, "developer-3d-animator-first-keyframe");

    expect(await play.isDisabled()).toBe(false);
    await play.click();
    // The play ends on the last keyframe: another camera, the case dimmed, the cap lifted.
    await expect.poll(async () => (await canvasPicture(view)).digest, { timeout: 15000 }).not.toBe(firstPose.digest);
    await keepScreenshot(page, "developer-3d-animator-played");
    expect(problems).toEqual([]);
    await page.close();
  });
});
