// Inside the shell the service's `theme` preference decides the page's theme: a page follows what
// an independent client of the real service sets, keeps it in local storage and the cookie, wins
// over the page's own stored choice once connected, follows in the widget window too, and reads
// the document again after the service comes back.
import { readFileSync, writeFileSync } from "node:fs";
import path from "node:path";
import type { BrowserContext, Page } from "playwright-core";
import { describe, expect, it } from "vitest";
import { appSuite, eventually, rawCall, type ShellHandler } from "../harness";

const app = appSuite({ service: { fakeDevice: false } });

interface PageTheme {
  attribute: string | null;
  stored: string | null;
  cookie: string | null;
}

function pageTheme(page: Page): Promise<PageTheme> {
  return page.evaluate(() => ({
    attribute: document.documentElement.getAttribute("data-theme"),
    stored: localStorage.getItem("plexo:theme"),
    cookie:
      document.cookie
        .split(";")
        .map((p) => p.trim())
        .find((p) => p.startsWith("parcelon-theme="))
        ?.slice("parcelon-theme=".length) ?? null,
  }));
}

// Waits until the page shows `want` (data-theme, local storage and cookie); fails with what it
// showed last.
async function themeBecomes(page: Page, want: PageTheme): Promise<void> {
  let last: PageTheme | undefined;
  try {
    await eventually(`the page's theme ${JSON.stringify(want)}`, async () => {
      last = await pageTheme(page);
      return JSON.stringify(last) === JSON.stringify(want);
    });
  } catch (error) {
    throw new Error(`${String(error)}; the page showed ${JSON.stringify(last)}`, { cause: error });
  }
}

async function setTheme(theme: unknown): Promise<{ result?: unknown; error?: unknown }> {
  return rawCall(app.browser, app.server, app.service, "preferences.set", { theme });
}

function themeOf(answer: { result?: unknown }): unknown {
  return (answer.result as { value?: { theme?: unknown } } | undefined)?.value?.theme;
}

const shown = (choice: "light" | "dark" | "system"): PageTheme => ({
  attribute: choice === "system" ? null : choice,
  stored: choice,
  cookie: choice,
});

describe("the page's theme follows the service's preferences", () => {
  let context: BrowserContext;
  let page: Page;

  it("takes the service's theme over its own stored choice once connected", async () => {
    expect(themeOf(await setTheme("dark"))).toBe("dark");
    // The service's address is held back until the page has shown its own choice.
    let release = () => {};
    const released = new Promise<void>((resolve) => (release = resolve));
    const held: ShellHandler = async () => (await released, app.service.endpoint());
    // The page's own choice from an earlier visit, in the cookie the theme provider keeps.
    const earlierChoice = (p: Page) => p.context().addCookies([{ name: "parcelon-theme", value: "light", url: app.server.origin }]);
    ({ context, page } = await app.open({ handlers: { daemon_ws_endpoint: held }, beforeLoad: earlierChoice }));
    expect((await pageTheme(page)).attribute).toBe("light");
    release();
    await themeBecomes(page, shown("dark"));
  });

  it("follows every change another client makes, and ignores a refused one", async () => {
    expect(themeOf(await setTheme("light"))).toBe("light");
    await themeBecomes(page, shown("light"));
    expect(themeOf(await setTheme("system"))).toBe("system");
    await themeBecomes(page, shown("system"));
    expect(themeOf(await setTheme("dark"))).toBe("dark");
    await themeBecomes(page, shown("dark"));

    // A theme the service does not know is refused there and changes nothing here.
    const refused = await setTheme("sepia");
    expect(refused.error).toBeTruthy();
    expect(refused.result).toBeUndefined();
    expect(await pageTheme(page)).toEqual(shown("dark"));
    // A later change still arrives.
    expect(themeOf(await setTheme("light"))).toBe("light");
    await themeBecomes(page, shown("light"));
  });

  it("follows in the widget window as in the main one", async () => {
    const { page: widget } = await app.open({ context, path: "/widget/typing-speed" });
    await widget.locator("main[data-root=widget]").waitFor();
    await themeBecomes(widget, shown("light"));
    expect(themeOf(await setTheme("dark"))).toBe("dark");
    await themeBecomes(widget, shown("dark"));
    await themeBecomes(page, shown("dark"));
    expect(themeOf(await setTheme("light"))).toBe("light");
    await themeBecomes(widget, shown("light"));
    await widget.close();
  });

  it("reads the document again when the service comes back", async () => {
    await app.service.stop();
    // Changed while the service is away: no event of the change itself reaches the page; the next
    // connection brings the stored document.
    const file = path.join(app.service.root, "xdg/config/scrivantaplexo/preferences.json");
    const stored = JSON.parse(readFileSync(file, "utf8")) as Record<string, unknown>;
    expect(stored.theme).toBe("light");
    writeFileSync(file, JSON.stringify({ ...stored, theme: "dark" }, null, 2));
    await app.service.restart();
    await themeBecomes(page, shown("dark"));
    await context.close();
  });
});
