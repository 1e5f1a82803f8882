// The built front-end in chromium against the real service: it boots, reaches the service through
// the endpoint the shell gives, and keeps its calls and subscriptions across a service restart.
import { createHash } from "node:crypto";
import { readFileSync, readdirSync } from "node:fs";
import path from "node:path";
import type { Page } from "playwright-core";
import { describe, expect, it } from "vitest";
import { appSuite, eventually, FakeShell, keepScreenshot, requirePath, type ShellHandler } from "../harness";

const app = appSuite();

// The page runs on playwright's clock, and keeps its page errors and console errors.
async function openWatched(at = "/", handlers: Record<string, ShellHandler> = {}): Promise<{ page: Page; shell: FakeShell; problems: string[] }> {
  const problems: string[] = [];
  const watch = async (page: Page) => {
    page.on("pageerror", (e) => problems.push(`pageerror: ${e.message}`));
    page.on("console", (m) => {
      if (m.type() === "error") problems.push(`console: ${m.text()}`);
    });
    await page.clock.install();
  };
  const { page, shell } = await app.open({ path: at, handlers, beforeLoad: watch });
  return { page, shell, problems };
}

// A second, plain client of the service inside a browser page, speaking JSON-RPC itself.
async function rawCall(page: Page, method: string, params: unknown): Promise<unknown> {
  const endpoint = app.service.endpoint();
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
    const { page, shell, problems } = await openWatched();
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
      .map(
        (f) =>
          `sha256-${createHash("sha256")
            .update(readFileSync(path.join(dist, "assets", f)))
            .digest("base64")}`,
      )
      .sort();
    expect(app.server.policy).toContain(`script-src 'self' ${hashes.map((h) => `'${h}'`).join(" ")};`);
    const document = readFileSync(path.join(dist, "index.html"), "utf8");
    // Before the first render only the entry, the UI library and the global sheet load.
    const loaded = [...document.matchAll(/<(?:script|link)[^>]*(?:src|href)="([^"]+)"/g)].map((m) => m[1].replace(/-[A-Za-z0-9_-]{8}\./, "-<hash>."));
    expect(loaded.sort()).toEqual(["/assets/index-<hash>.css", "/assets/index-<hash>.js", "/assets/react-<hash>.js"]);
    // The server renderer is nowhere in the start scripts (the share card draws with the client's).
    for (const script of document.matchAll(/<(?:script|link)[^>]*(?:src|href)="\/assets\/([^"]+\.js)"/g))
      expect(readFileSync(path.join(dist, "assets", script[1]), "utf8")).not.toMatch(/renderToStaticMarkup|renderToReadableStream/);
    expect(document).toContain('<div id="root"></div>');
    expect(document).toContain('<meta name="theme-color" content="#373945" />');
    expect(document).toContain("<title>Scrivanta Plexo</title>");
    for (const p of ["/widget/typing-speed", "/assets/x.js", "/nothing/here"]) {
      const answer = await fetch(app.server.origin + p);
      expect(answer.headers.get("content-security-policy")).toBe(app.server.policy);
      expect(await answer.text()).toBe(document);
    }
    const { page, problems } = await openWatched("/widget/typing-speed");
    await expect.poll(() => page.locator("main").getAttribute("data-root")).toBe("widget");
    await expect.poll(() => status(page).textContent(), { timeout: 30000 }).toMatch(/^connected/);
    expect(problems).toEqual([]);
    await page.close();
  });

  it("keeps its calls and its subscriptions across a restart of the service", async () => {
    // The repair the page asks for while the service is away changes nothing here: the test
    // itself starts the service again.
    const { page, shell } = await openWatched("/", {
      repair_daemon: () => ({ ok: false, message: "held by the test", action: null }),
    });
    await expect.poll(() => status(page).textContent(), { timeout: 30000 }).toMatch(/^connected/);
    const other = await app.browser.newPage();
    await other.goto(app.server.origin + "/nothing");
    await rawCall(other, "system.toast.show", { title: "before", body: "the restart" });
    await expect.poll(() => page.getByTestId("toast").textContent(), { timeout: 30000 }).toBe("before — the restart");

    const endpointCalls = shell.callsOf("daemon_ws_endpoint").length;
    await app.service.stop();
    await page.clock.fastForward(3000);
    await expect.poll(() => page.getByTestId("daemon").getAttribute("data-freshness"), { timeout: 30000 }).toBe("unavailable");
    expect(await status(page).textContent()).toMatch(/^disconnected: /);
    // Five seconds after the loss the page asks the shell to repair the service.
    await page.clock.fastForward(3000);
    await expect.poll(() => shell.callsOf("repair_daemon").length, { timeout: 30000 }).toBe(1);
    expect(shell.callsOf("repair_daemon")[0].args).toEqual({ firmwareUpdateInFlight: false });
    await keepScreenshot(page, "connection-service-stopped");

    await app.service.restart();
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
