// What the page tells a screen reader through its polite progress region ("Sending…", "Saving…").
import type { Page } from "playwright-core";

// Notes every text the region tells from the moment this is called.
export async function watchProgress(page: Page): Promise<void> {
  await page.evaluate(() => {
    const told: string[] = [];
    (window as unknown as { told: string[] }).told = told;
    const region = document.getElementById("progress-status")!;
    new MutationObserver(() => {
      if (region.textContent) told.push(region.textContent);
    }).observe(region, { childList: true, characterData: true, subtree: true });
  });
}

// The texts told since `watchProgress`, in order.
export const progressTold = (page: Page): Promise<string[]> => page.evaluate(() => (window as unknown as { told: string[] }).told);
