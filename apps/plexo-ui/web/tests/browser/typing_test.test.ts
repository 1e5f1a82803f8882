// The typing test in chromium against the real service under the page's fake clock: a test typed
// on the computer keyboard finishes with its scorecard and pace chart, its result lands in the
// service's preferences, and Share on Linux writes the card into Downloads and reveals it.
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import type { Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { postingTexts } from "../../src/lib/typing/test_texts";
import { appSuite, eventually, expectNoteInReach, keepScreenshot, rawCall } from "../harness";

const app = appSuite();
let downloads: string;

beforeAll(() => {
  downloads = mkdtempSync(path.join(tmpdir(), "plexo-downloads-"));
});
afterAll(() => {
  rmSync(downloads, { recursive: true, force: true });
});

const typingTest = async () =>
  (((await rawCall(app.browser, app.server, app.service, "preferences.get", {})).result as { value: Record<string, unknown> }).value.typing_test ?? {}) as {
    history?: Record<string, unknown>[];
  };

describe("typing test on the real service", () => {
  it("finishes a 30 s test under the clock, keeps the result and saves the card to Downloads", async () => {
    await rawCall(app.browser, app.server, app.service, "preferences.set", { typing_test: { duration_s: 30, chime: false } });
    const { page, shell } = await app.open({
      viewport: { width: 1280, height: 1600 },
      handlers: {
        // The shell writes the decoded card into the user's downloads folder and answers its path.
        write_share_image: ({ stem, pngBase64, destination }) => {
          const file = path.join(destination === "downloads" ? downloads : tmpdir(), `${String(stem)}.png`);
          writeFileSync(file, Buffer.from(String(pngBase64), "base64"));
          return file;
        },
      },
      operations: { "opener:reveal_item_in_dir": () => null },
    });
    await page.waitForURL(/#\/(overview|home)$/, { timeout: 30000 });
    await page.clock.install();
    await page.evaluate(() => (location.hash = "#/typing-test"));
    await page.getByTestId("typing-test").waitFor({ timeout: 30000 });
    await expect.poll(() => page.getByTestId("typing-test-duration-30").getAttribute("aria-checked"), { timeout: 30000 }).toBe("true");

    // The passage's own words, typed in bursts with the clock moved on between them.
    const passage = (await page.getByTestId("typing-test-passage").textContent()) ?? "";
    expect(passage.length).toBeGreaterThan(100);
    const words = await page.getByTestId("typing-test-passage").locator(":scope > div > span").allTextContents();
    const field = page.getByLabel("Typing test input");
    await field.focus();
    let at = 0;
    for (let burst = 0; burst < 5; burst++) {
      for (const w of words.slice(at, at + 5)) await page.keyboard.type(`${w} `);
      at += 5;
      await page.clock.runFor(2500);
    }
    expect(await page.getByTestId("typing-test").getAttribute("data-screen")).toBe("running");
    // A paste changes nothing.
    await page.evaluate(() => {
      const data = new DataTransfer();
      data.setData("text/plain", "pasted words here");
      document.querySelector('textarea[aria-label="Typing test input"]')!.dispatchEvent(new ClipboardEvent("paste", { clipboardData: data, bubbles: true, cancelable: true }));
    });
    expect(await page.getByTestId("typing-test-status").textContent()).toContain(`WORDS25 / `);
    // While it runs the other lengths are off: Tab reaches the group on the chosen length and the
    // arrow keys the others, each saying why, and a press changes nothing.
    const locked = "Change the length before you start";
    await expectNoteInReach(page, page.getByTestId("typing-test-duration-30"), locked);
    await page.getByTestId("typing-test-duration-30").focus();
    await page.keyboard.press("ArrowRight");
    const longer = page.getByTestId("typing-test-duration-60");
    const seen = () => longer.evaluate((el) => [el === document.activeElement, el.getAttribute("aria-disabled"), document.getElementById(el.getAttribute("aria-describedby") ?? "")?.textContent]);
    expect(await seen()).toEqual([true, "true", locked]);
    await keepScreenshot(page, "typing-test-length-off");
    await page.keyboard.press("Space");
    await page.keyboard.press("Enter");
    expect(await page.getByTestId("typing-test-duration").getByRole("radio", { checked: true }).getAttribute("data-testid")).toBe("typing-test-duration-30");
    await field.focus();
    await page.clock.runFor(30000);
    await page.getByTestId("typing-test-scorecard").waitFor({ timeout: 30000 });
    expect(await page.getByTestId("typing-test").getAttribute("data-screen")).toBe("finished");
    await page.getByTestId("typing-test-pace-peak").waitFor();
    expect(await page.getByTestId("typing-test-scorecard").textContent()).toContain("WORDS25");
    expect(await page.getByTestId("typing-test-subline").textContent()).toMatch(/^Finished\. Thirty seconds, /);

    // The result reaches the service's preferences as whole numbers.
    await expect.poll(async () => (await typingTest()).history?.length ?? 0, { timeout: 30000 }).toBeGreaterThan(0);
    const stored = (await typingTest()).history![0];
    expect(stored).toMatchObject({ duration_s: 30, words: 25, misses: 0 });
    for (const v of Object.values(stored)) expect(Number.isInteger(v)).toBe(true);
    await expect.poll(() => page.getByTestId("typing-test-scorecard").textContent()).toMatch(/first result at this length|New best|matches your best|under your best/);
    await keepScreenshot(page, "typing-test-finished");
    // No account can take the post: Post to profile is off, in the keyboard's reach, saying why.
    const post = page.getByTestId("typing-test-save");
    expect(await post.textContent()).toBe("Post to profile");
    expect(await expectNoteInReach(page, post, new RegExp(`^(${[postingTexts.unavailable, postingTexts.signedOut].map((t) => t.replace(/[.()]/g, "\\$&")).join("|")})$`))).toBe("true");
    await post.focus();
    await keepScreenshot(page, "typing-test-post-reason");

    await page.getByTestId("typing-test-share").click();
    await expect.poll(() => page.getByTestId("typing-test-share").textContent(), { timeout: 30000 }).toBe("Saved to Downloads");
    const card = readFileSync(path.join(downloads, "typing-test.png"));
    expect(card.subarray(1, 4).toString("latin1")).toBe("PNG");
    // 2400 × 1260 pixels: the card drawn at twice its size.
    expect(card.readUInt32BE(16)).toBe(2400);
    expect(card.readUInt32BE(20)).toBe(1260);
    expect(shell.callsOf("opener:reveal_item_in_dir").map((c) => c.args)).toEqual([{ path: path.join(downloads, "typing-test.png") }]);
    await page.context().close();
  });
  it("counts a test typed while the developer keyboard presses as typed on the Korrin, and the copied share text says so", async () => {
    await rawCall(app.browser, app.server, app.service, "preferences.set", { typing_test: { duration_s: 30, chime: false } });
    // The developer keyboard's key presses as they reach the page.
    let presses = 0;
    const countPresses = (page: Page) =>
      page.on("websocket", (ws) =>
        ws.on("framereceived", (f) => {
          if (String(f.payload).includes('"device.keyPresses.event"')) presses += 1;
        }),
      );
    const { page, shell } = await app.open({
      viewport: { width: 1280, height: 1600 },
      // No card file can be written, so sharing copies the share text instead.
      handlers: { write_share_image: () => Promise.reject(new Error("no downloads folder")) },
      operations: { "clipboard:write_text": () => null },
      beforeLoad: countPresses,
    });
    await page.waitForURL(/#\/(overview|home)$/, { timeout: 30000 });
    await page.clock.install();
    await page.evaluate(() => (location.hash = "#/typing-test"));
    await page.getByTestId("typing-test").waitFor({ timeout: 30000 });
    await expect.poll(() => page.getByTestId("typing-test-duration-30").getAttribute("aria-checked"), { timeout: 30000 }).toBe("true");

    // Twelve keystrokes on the computer's keyboard start the test; while it runs, the keyboard's
    // presses pass the twelve with room to spare, then the rest of the half minute passes.
    const passage = ((await page.getByTestId("typing-test-passage").textContent()) ?? "").slice(0, 12);
    await page.getByLabel("Typing test input").focus();
    await page.keyboard.type(passage);
    expect(await page.getByTestId("typing-test").getAttribute("data-screen")).toBe("running");
    const afterTyping = presses;
    await eventually("the keyboard's presses during the test", () => presses >= afterTyping + 24);
    await page.clock.runFor(31000);
    await page.getByTestId("typing-test-scorecard").waitFor({ timeout: 30000 });

    await page.getByTestId("typing-test-share").click();
    await expect.poll(() => shell.callsOf("clipboard:write_text").length, { timeout: 30000 }).toBe(1);
    expect(String(shell.callsOf("clipboard:write_text")[0].args.text)).toMatch(/^I just typed \d+ wpm on my Korrin — thirty seconds typing test/);
    await page.context().close();
  });
});
