// One page of the app as the desktop shell would show it: a fresh browser context at the asked
// size, the fake shell around the page, then the front-end at the asked address. A suite gets its
// front-end server, chromium and (unless it starts its own) the real service from `appSuite`.
import type { Browser, BrowserContext, Page } from "playwright-core";
import { afterAll, afterEach, beforeAll, beforeEach } from "vitest";
import { launchChromium } from "./browser";
import { PlexoService, type ServiceOptions } from "./service";
import { FakeShell, type FakeShellOptions } from "./shell";
import { serveFrontEnd, type FrontEndServer } from "./static_server";

export interface OpenAppOptions extends FakeShellOptions {
  viewport?: { width: number; height: number };
  // The locale the browser context reports and formats in ("de-DE"); the browser's own unless given.
  locale?: string;
  // A context the page shares (its cookies and storage) instead of a new one.
  context?: BrowserContext;
  // Where the page opens, after the server's origin ("/", "/#/overview"); null leaves the page
  // blank, for a test that loads it itself.
  path?: string | null;
  // Runs once the shell is attached and before the page loads (listeners, the page clock).
  beforeLoad?: (page: Page, shell: FakeShell) => unknown;
}

export interface OpenedApp {
  context: BrowserContext;
  page: Page;
  shell: FakeShell;
}

export async function openApp(browser: Browser, server: FrontEndServer, options: OpenAppOptions = {}): Promise<OpenedApp> {
  const { viewport, locale, path = "/", beforeLoad, context: shared, ...shellOptions } = options;
  const context = shared ?? (await browser.newContext({ ...(viewport ? { viewport } : {}), ...(locale ? { locale } : {}) }));
  const page = await context.newPage();
  const shell = await FakeShell.attach(page, shellOptions);
  await beforeLoad?.(page, shell);
  if (path !== null) await page.goto(server.origin + path);
  return { context, page, shell };
}

export interface AppSuiteOptions {
  // The suite's own service (its options, or a function giving them when the suite starts);
  // false when the suite starts the services it needs itself.
  service?: ServiceOptions | (() => ServiceOptions) | false;
}

export interface AppSuite {
  readonly server: FrontEndServer;
  readonly browser: Browser;
  // The suite's service (absent with `service: false`).
  readonly service: PlexoService;
  // A page on the suite's service unless the options name another.
  open(options?: OpenAppOptions): Promise<OpenedApp>;
}

// Starts the front-end server, chromium and the service before the suite's tests and stops them
// after them.
export function appSuite(options: AppSuiteOptions = {}): AppSuite {
  let server: FrontEndServer | undefined;
  let browser: Browser | undefined;
  let service: PlexoService | undefined;
  beforeAll(async () => {
    const serviceOptions = typeof options.service === "function" ? options.service() : options.service;
    [server, browser, service] = await Promise.all([serveFrontEnd(), launchChromium(), serviceOptions === false ? Promise.resolve(undefined) : PlexoService.start(serviceOptions ?? {})]);
  });
  afterAll(async () => {
    await browser?.close();
    await server?.close();
    await service?.dispose();
  });
  // The pages a failed attempt opened are closed before it is run again, so that they send nothing
  // more to the service or a stand-in meanwhile; those the suite opened before the test stay.
  let kept: BrowserContext[] = [];
  beforeEach(() => {
    kept = browser?.contexts() ?? [];
  });
  afterEach(async ({ task }) => {
    if (task.result?.state !== "fail") return;
    for (const context of browser?.contexts() ?? []) if (!kept.includes(context)) await context.close();
  });
  const started = <T>(value: T | undefined, what: string): T => {
    if (value === undefined) throw new Error(`the suite's ${what} is not started`);
    return value;
  };
  return {
    get server() {
      return started(server, "front-end server");
    },
    get browser() {
      return started(browser, "browser");
    },
    get service() {
      return started(service, "service");
    },
    open: (opts = {}) => openApp(started(browser, "browser"), started(server, "front-end server"), { service, ...opts }),
  };
}
