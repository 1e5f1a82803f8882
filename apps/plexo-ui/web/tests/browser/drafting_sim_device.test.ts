// The drafts page and the reader in chromium against the real service with a simulated Sarnetor
// plugged in below libusb: 250 drafts, five to a device page (what one of its answer frames
// holds), which the service gathers into its own pages. Nothing stands between the page and the
// service; a listener on the WebSocket only notes which list offsets the page asked for.
import type { Page } from "playwright-core";
import { describe, expect, it } from "vitest";
import { appSuite, eventually, keepScreenshot, rawCall } from "../harness";

const app = appSuite({ service: { drafting: { drafts: 250, pageEntries: 5 } } });

interface Listed {
  device_id: string;
  family: string;
  display_name?: string;
}

async function sarnetorId(): Promise<string> {
  const give_up = Date.now() + 60000;
  for (;;) {
    const listed = (await rawCall(app.browser, app.server, app.service, "devices.list", {})).result as { devices: Listed[] } | undefined;
    const found = listed?.devices.find((d) => d.family === "sarnetor");
    if (found) return found.device_id;
    if (Date.now() > give_up) throw new Error(`no Sarnetor in the service's list: ${app.service.errText()}`);
    await new Promise((r) => setTimeout(r, 250));
  }
}

async function openPage(hash: string, offsets: unknown[] = []): Promise<Page> {
  const noteOffsets = (page: Page) =>
    page.routeWebSocket(/^ws:\/\/127\.0\.0\.1/, (ws) => {
      const upstream = ws.connectToServer();
      ws.onMessage((message) => {
        const frame = JSON.parse(String(message)) as { method?: string; params?: { offset?: unknown } };
        if (frame.method === "device.drafts.list") offsets.push(frame.params?.offset);
        upstream.send(message);
      });
      upstream.onMessage((message) => ws.send(message));
    });
  const { page } = await app.open({ viewport: { width: 1280, height: 900 }, path: "/#/", beforeLoad: noteOffsets });
  await page.waitForURL(/#\/overview$/, { timeout: 30000 });
  await page.evaluate((h) => (location.hash = h), hash);
  return page;
}

describe("drafts on a simulated Sarnetor", () => {
  it("lists all 250 drafts the device holds, newest first", async () => {
    const id = await sarnetorId();
    const offsets: unknown[] = [];
    const page = await openPage(`#/device-live/${encodeURIComponent(id)}/drafts`, offsets);
    await page.getByTestId("drafts-footer").getByText("250 drafts in November 2026 · Sorted by Edited — click a column to sort").waitFor({ timeout: 60000 });
    expect(await page.locator("tbody tr").count()).toBe(250);
    expect(await page.locator("tbody tr").first().getAttribute("data-slug")).toBe("d-1");
    expect(offsets[0]).toBe(0);
    await keepScreenshot(page, "drafts-sim-device-list");
    await page.context().close();
  });

  it("finds a draft by a phrase only its body holds, and reads it in the reader", async () => {
    const id = await sarnetorId();
    const page = await openPage(`#/device-live/${encodeURIComponent(id)}/drafts`);
    await page.getByTestId("drafts-list").waitFor({ timeout: 60000 });
    await page.getByRole("searchbox", { name: "Search drafts" }).fill("body of draft 37.");
    const row = page.locator('tbody tr[data-slug="d-37"]');
    // The bodies come from the device one at a time, newest first, until this one has been read.
    await eventually("only the draft holding the phrase", async () => (await page.locator("tbody tr").count()) === 1 && (await row.count()) === 1, 120000);

    await row.getByRole("button", { name: "Draft 37", exact: true }).click();
    await page.waitForURL(/\/drafts\/d-37$/);
    const body = page.getByTestId("draft-body");
    await body.waitFor({ timeout: 60000 });
    expect(await body.innerText()).toBe(`Body of draft 37. ${"w".repeat(600)}`);
    // The footer's two parts are laid out apart; their words are read as one text.
    expect(await page.getByTestId("draft-footer").textContent()).toBe("5 words · a few seconds to read On Sarnetor");
    await page.context().close();
  });
});
