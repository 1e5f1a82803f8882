// The built front-end in chromium against the real service: it boots, reaches the service through
// the endpoint the shell gives, and keeps its calls and subscriptions across a service restart.
import { createHash } from "node:crypto";
import { readFileSync, readdirSync } from "node:fs";
import path from "node:path";
import type { Browser, Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { FakeShell, PlexoService, eventually, keepScreenshot, launchChromium, requirePath, serveFrontEnd, type FrontEndServer } from "../harness";

let service: PlexoService;
let server: FrontEndServer;
let browser: Browser;

beforeAll(async () => {
  [service, server, browser] = await Promise.all([PlexoService.start(), serveFrontEnd(), launchChromium()]);
});
afterAll(async () => {
  await browser?.close();
  await server?.close();
  await service?.dispose();
});

async function openApp(pathname = "/"): Promise<{ page: Page; shell: FakeShell; problems: string[] }> {
  const page = await browser.newPage();
  const problems: string[] = [];
  page.on("pageerror", (e) => problems.push(`pageerror: ${e.message}`));
  page.on("console", (m) => {
    if (m.type() === "error") problems.push(`console: ${m.text()}`);
  });
  const shell = await FakeShell.attach(page, { service });
  await page.clock.install();
  await page.goto(server.origin + pathname);
  return { page, shell, problems };
}

// A second, plain client of the service inside a browser page, speaking JSON-RPC itself.
async function rawCall(page: Page, method: string, params: unknown): Promise<unknown> {
  const endpoint = service.endpoint();
  if (!endpoint) throw new Error("the service is not up");
  return page.evaluate(
    ({ url, method, params }) =>
      new Promise((resolve, reject) => {
        const ws = new WebSocket(url);
        let id = 0;
        const send = (m: string, p: unknown) => ws.send(JSON.stringify({ jsonrpc: "2.0", id: ++id, method: m, params: p }));
        ws.onopen = () => send("system.handshake", { client_version: "1.0.1", client_kind: "plexo-ui", build_id: null });
        ws.onmessage = (ev) => {
          const frame = JSON.parse(String(ev.data));
          if (frame.id === 1) return send(method, params);
          if (frame.id === 2) {
            ws.close();
            if (frame.error) reject(new Error(JSON.stringify(frame.error)));
            else resolve(frame.result);
          }
        };
        ws.onerror = () => reject(new Error("socket error"));
      }),
    { url: `${endpoint.url}${endpoint.token ? `?token=${encodeURIComponent(endpoint.token)}` : ""}`, method, params },
  );
}

const status = (page: Page) => page.getByTestId("daemon-status");

describe("front-end against the real service", () => {
  it("connects through the shell's endpoint with the service's build id and lists the developer keyboard", async () => {
    const { page, shell, problems } = await openApp();
    await expect.poll(() => status(page).textContent(), { timeout: 30000 }).toMatch(/^connected to 1\.0\.1/);
    const buildId = await page.locator("main").getAttribute("data-build-id");
    expect(buildId).toMatch(/^[0-9a-f]{7}$/);
    expect(await status(page).textContent()).toBe(`connected to 1.0.1 (build ${buildId})`);
    await expect.poll(() => page.getByTestId("devices").locator("li").allTextContents(), { timeout: 30000 }).toContain("Korrin (dev)");
    expect(shell.callsOf("daemon_ws_endpoint").length).toBeGreaterThanOrEqual(1);
    await keepScreenshot(page, "connection-connected");
    expect(problems).toEqual([]);
    await page.close();
  });

  it("is served like the shell serves it: the document for every other path, under the policy with the build's hashes", async () => {
    const dist = requirePath("dist");
    const scripts = readdirSync(path.join(dist, "assets")).filter((f) => f.endsWith(".js"));
    const hashes = scripts
      .map((f) => `sha256-${createHash("sha256").update(readFileSync(path.join(dist, "assets", f))).digest("base64")}`)
      .sort();
    expect(server.policy).toContain(`script-src 'self' ${hashes.map((h) => `'${h}'`).join(" ")};`);
    const document = readFileSync(path.join(dist, "index.html"), "utf8");
    for (const p of ["/widget/typing-speed", "/assets/x.js", "/nothing/here"]) {
      const answer = await fetch(server.origin + p);
      expect(answer.headers.get("content-security-policy")).toBe(server.policy);
      expect(await answer.text()).toBe(document);
    }
    const { page, problems } = await openApp("/widget/typing-speed");
    await expect.poll(() => page.locator("main").getAttribute("data-root")).toBe("widget");
    await expect.poll(() => status(page).textContent(), { timeout: 30000 }).toMatch(/^connected/);
    expect(problems).toEqual([]);
    await page.close();
  });

  it("keeps its calls and its subscriptions across a restart of the service", async () => {
    const { page, shell } = await openApp();
    await expect.poll(() => status(page).textContent(), { timeout: 30000 }).toMatch(/^connected/);
    const other = await browser.newPage();
    await other.goto(server.origin + "/nothing");
    await rawCall(other, "system.toast.show", { title: "before", body: "the restart" });
    await expect.poll(() => page.getByTestId("toast").textContent(), { timeout: 30000 }).toBe("before — the restart");

    const endpointCalls = shell.callsOf("daemon_ws_endpoint").length;
    await service.stop();
    await page.clock.fastForward(3000);
    await expect.poll(() => page.getByTestId("daemon").getAttribute("data-freshness"), { timeout: 30000 }).toBe("unavailable");
    expect(await status(page).textContent()).toMatch(/^disconnected: /);
    await keepScreenshot(page, "connection-service-stopped");

    await service.restart();
    // The page finds the new address and token through the shell again.
    await eventually("a reconnect", async () => {
      await page.clock.fastForward(1000);
      return /^connected/.test((await status(page).textContent()) ?? "");
    });
    expect(shell.callsOf("daemon_ws_endpoint").length).toBeGreaterThan(endpointCalls);
    await expect.poll(() => page.getByTestId("devices").locator("li").allTextContents(), { timeout: 30000 }).toContain("Korrin (dev)");
    // The toast subscription was made again on the new connection.
    await rawCall(other, "system.toast.show", { title: "after", body: "the restart" });
    await expect.poll(() => page.getByTestId("toast").textContent(), { timeout: 30000 }).toBe("after — the restart");
    await keepScreenshot(page, "connection-after-restart");
    await other.close();
    await page.close();
  });
});
