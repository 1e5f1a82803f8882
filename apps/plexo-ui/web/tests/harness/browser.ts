// Debian's chromium driven by playwright-core (no browser download), headless, one per worker.
import { mkdirSync } from "node:fs";
import path from "node:path";
import { chromium, type Browser, type Page } from "playwright-core";
import { paths, requirePath } from "./paths";

export async function launchChromium(): Promise<Browser> {
  return chromium.launch({
    executablePath: requirePath("chromium"),
    headless: true,
    args: ["--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage"],
  });
}

// Keeps a screenshot with the test results.
export async function keepScreenshot(page: Page, name: string): Promise<string> {
  mkdirSync(paths.results, { recursive: true });
  const file = path.join(paths.results, `${name}.png`);
  await page.screenshot({ path: file, fullPage: true });
  return file;
}
