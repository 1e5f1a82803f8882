// What the frame's browser suites start for themselves: the real scrivanta-plexod in a private
// home with the developer keyboard, the built front-end on a loopback HTTP server with the SPA
// fallback, and Debian's Chromium with a stand-in for the shell's page API.
import { spawn } from "node:child_process";
import { mkdtempSync, mkdirSync, readFileSync, existsSync, rmSync } from "node:fs";
import { createServer } from "node:http";
import { tmpdir } from "node:os";
import { join, extname, resolve, normalize } from "node:path";
import { chromium } from "playwright-core";

export async function eventually(what, test, limitMs = 30000) {
  const until = Date.now() + limitMs;
  for (;;) {
    const value = await test();
    if (value) return value;
    if (Date.now() > until) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

export async function startService(binary, instance) {
  const root = mkdtempSync(join(tmpdir(), "plexo-frame-"));
  const xdg = (n) => join(root, "xdg", n);
  for (const n of ["config", "data", "cache", "state", "runtime"]) mkdirSync(xdg(n), { recursive: true, mode: 0o700 });
  mkdirSync(join(root, "home"), { recursive: true });
  const env = {
    PATH: process.env.PATH,
    HOME: join(root, "home"),
    XDG_CONFIG_HOME: xdg("config"),
    XDG_DATA_HOME: xdg("data"),
    XDG_CACHE_HOME: xdg("cache"),
    XDG_STATE_HOME: xdg("state"),
    XDG_RUNTIME_DIR: xdg("runtime"),
    SCRIVANTA_PLEXO_INSTANCE: instance,
    SCRIVANTA_FAKE_DEVICE: "1",
  };
  const child = spawn(binary, [], { env, stdio: ["ignore", "ignore", "pipe"] });
  let err = "";
  child.stderr.on("data", (d) => (err = (err + d).slice(-20000)));
  const discovery = join(xdg("data"), "scrivantaplexo", `ipc-discovery-${instance}.json`);
  await eventually("the service's discovery file", () => {
    if (child.exitCode !== null) throw new Error(`the service ended: ${err}`);
    try {
      return JSON.parse(readFileSync(discovery, "utf8"));
    } catch {
      return null;
    }
  });
  const found = JSON.parse(readFileSync(discovery, "utf8"));
  return {
    child,
    discovery: found,
    stderr: () => err,
    async stop() {
      if (child.exitCode !== null) return;
      const ended = new Promise((r) => child.once("exit", r));
      child.kill("SIGTERM");
      await ended;
    },
    cleanup() {
      rmSync(root, { recursive: true, force: true });
    },
  };
}

const TYPES = { ".html": "text/html", ".js": "text/javascript", ".css": "text/css", ".woff2": "font/woff2", ".svg": "image/svg+xml", ".png": "image/png" };

export async function serveDist(dist) {
  const top = resolve(dist);
  const server = createServer((req, res) => {
    const path = decodeURIComponent(new URL(req.url, "http://x").pathname);
    let file = normalize(join(top, path));
    if (!file.startsWith(top) || !existsSync(file) || path === "/" || !extname(file)) file = join(top, "index.html");
    res.writeHead(200, { "content-type": TYPES[extname(file)] ?? "application/octet-stream" });
    res.end(readFileSync(file));
  });
  await new Promise((r) => server.listen(0, "127.0.0.1", r));
  return { url: `http://127.0.0.1:${server.address().port}`, close: () => new Promise((r) => server.close(r)) };
}

// The stand-in for the shell's page API. `answers` maps commands to JSON answers; a command
// named in `held` waits until the test calls window.__release(name). Calls are recorded.
function fakeShell(config) {
  const listeners = new Map();
  let next = 1;
  const held = new Map();
  window.__shellCalls = [];
  window.__release = (name) => {
    for (const r of held.get(name) ?? []) r();
    held.delete(name);
    (config.held ?? []).splice((config.held ?? []).indexOf(name), 1);
  };
  const answer = async (command, args) => {
    window.__shellCalls.push({ command, args });
    if ((config.held ?? []).includes(command)) await new Promise((r) => held.set(command, [...(held.get(command) ?? []), r]));
    const table = window.__answers ?? config.answers;
    if (!(command in table)) throw `Command ${command} not found`;
    const a = table[command];
    if (a && typeof a === "object" && "__reject" in a) throw a.__reject;
    return a;
  };
  window.__PLEXO__ = {
    invoke: (command, args = {}) => answer(command, args),
    operation: (name, args = {}) => answer(`op:${name}`, args),
    listen(event, handler) {
      listeners.set(next, { event, handler });
      return next++;
    },
    unlisten(id) {
      listeners.delete(id);
    },
    __emit(event, payload) {
      for (const l of Array.from(listeners.values())) if (l.event === event) l.handler(payload);
    },
  };
}

export function baseAnswers(discovery) {
  return {
    daemon_ws_endpoint: { url: discovery.ws_url ?? discovery.url, token: discovery.token ?? null },
    get_onboarding_complete: true,
    host_os: "linux",
    internal_build: false,
    daemon_startup_failure: null,
    app_update_recovery_state: null,
    confirm_app_update_healthy: null,
    check_app_update: { kind: "current" },
    get_update_settings: { notify_before_install: true },
    ui_console_log: null,
    set_menu_bar_wpm: null,
    report_ui_error: null,
    "op:deep-link:get_current": null,
    "op:process:restart": null,
  };
}

export async function openBrowser() {
  return chromium.launch({ executablePath: "/usr/bin/chromium", args: ["--no-sandbox", "--disable-gpu"] });
}

export async function newPage(browser, config) {
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
  const page = await context.newPage();
  page.on("pageerror", (e) => console.error("page error:", e.message));
  await page.addInitScript(fakeShell, config);
  return page;
}

export function resultsDir(name) {
  const dir = join(process.env.PLEXO_TEST_RESULTS ?? join(process.cwd(), "test-results"), name);
  mkdirSync(dir, { recursive: true });
  return dir;
}
