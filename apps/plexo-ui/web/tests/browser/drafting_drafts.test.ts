// The drafts page and the draft reader in chromium, over the real service. A scripted peer on the
// page's WebSocket adds a Sarnetor holding 250 drafts to the service's device list and plays that
// device's draft methods: it lists the drafts 100 at a time, holding each page until the test lets
// it go, reads bodies, pushes read-progress events, and refuses what the test scripts. Everything
// else the page asks goes to the service.
import type { Page, WebSocketRoute } from "playwright-core";
import { describe, expect, it } from "vitest";
import { appSuite, eventually, keepScreenshot, keepThemedScreenshots } from "../harness";

const app = appSuite();

const ID = "sarnetor:SN-77";
const PROGRESS = "drafts-progress-1";
const PAGE = 100;
const sarnetor = {
  device_id: ID,
  family: "sarnetor",
  display_name: "Desk Rezirivuza",
  firmware_version: "4.2",
  transport: "usb",
  reachability: "connected",
  capabilities: ["drafts"],
  capability_names: ["drafts", "drafts-mutate", "drafts-open"],
  mode: "writing",
  drafts_generation: 7,
  drafting_live: { locked: false, wire_unlocked: true, signed_in: true },
  account_match: "match",
  pairing: null,
};

interface Frame {
  id?: number;
  method?: string;
  params?: Record<string, unknown>;
}

interface SimDraft {
  slug: string;
  title: string;
  folder: string;
  body: string;
  body_updated_at: string;
  last_synced_at: string;
  sync_state: string;
}

// 250 drafts, all edited in November 2026, the newest first; one word lives only in one body.
function drafts(): SimDraft[] {
  return Array.from({ length: 250 }, (_, i) => {
    const n = i + 1;
    const minute = 250 - i;
    return {
      slug: `d-${n}`,
      title: `Draft ${n}`,
      folder: "",
      body: n === 137 ? "The quiet zephyr crossed the bay." : `Body of draft ${n}.`,
      body_updated_at: `2026-11-10T${String(Math.floor(minute / 60) + 8).padStart(2, "0")}:${String(minute % 60).padStart(2, "0")}:00Z`,
      last_synced_at: n === 2 ? "" : "2026-11-11T00:00:00Z",
      sync_state: n === 2 ? "unsynced" : "synced",
    };
  });
}

type Answer = { result: unknown } | { error: { code: number; message: string; data?: unknown } };

class DraftingPeer {
  readonly calls: Frame[] = [];
  readonly drafts = drafts();
  private ws: WebSocketRoute | null = null;
  // List pages held until released: each waits for the test to say how it ends.
  private held: { frame: Frame; release: (a: Answer | null) => void }[] = [];
  holdLists = true;
  holdGets = new Set<string>();
  private heldGets: { frame: Frame; slug: string }[] = [];
  refusals: Record<string, (params: Record<string, unknown>) => Answer | null> = {};

  async attach(page: Page): Promise<void> {
    await page.routeWebSocket(/^ws:\/\/127\.0\.0\.1/, (ws) => {
      this.ws = ws;
      const upstream = ws.connectToServer();
      const listIds = new Set<number>();
      ws.onMessage((message) => {
        const frame = JSON.parse(String(message)) as Frame;
        if (frame.method?.startsWith("device.drafts.") && frame.params?.device_id === ID) {
          this.calls.push(frame);
          this.answer(frame);
          return;
        }
        if (frame.method === "devices.list" && frame.id !== undefined) listIds.add(frame.id);
        upstream.send(message);
      });
      upstream.onMessage((message) => {
        const frame = JSON.parse(String(message)) as Frame & { result?: { devices?: unknown[] } };
        if (frame.id !== undefined && listIds.delete(frame.id) && Array.isArray(frame.result?.devices)) {
          frame.result.devices.push(sarnetor);
          return ws.send(JSON.stringify(frame));
        }
        ws.send(message);
      });
    });
  }

  private reply(frame: Frame, answer: Answer): void {
    this.ws?.send(JSON.stringify({ jsonrpc: "2.0", id: frame.id, ...answer }));
  }

  private listPage(offset: number): Answer {
    const entries = this.drafts.slice(offset, offset + PAGE).map(({ body: _body, ...entry }) => entry);
    const next = offset + PAGE < this.drafts.length ? offset + PAGE : null;
    return { result: { drafts: entries, next_offset: next, total: this.drafts.length } };
  }

  private answer(frame: Frame): void {
    const params = frame.params ?? {};
    const scripted = this.refusals[frame.method ?? ""]?.(params);
    if (scripted) return this.reply(frame, scripted);
    switch (frame.method) {
      case "device.drafts.list": {
        const offset = Number(params.offset ?? 0);
        if (!this.holdLists) return this.reply(frame, this.listPage(offset));
        this.held.push({ frame, release: (a) => this.reply(frame, a ?? this.listPage(offset)) });
        return;
      }
      case "device.drafts.get": {
        const slug = String(params.slug);
        if (this.holdGets.has(slug)) {
          this.heldGets.push({ frame, slug });
          return;
        }
        return this.reply(frame, this.getAnswer(slug));
      }
      case "device.drafts.progress.subscribe":
        return this.reply(frame, { result: { subscription_id: PROGRESS } });
      case "device.drafts.progress.unsubscribe":
        return this.reply(frame, { result: { ok: true } });
      case "device.drafts.archive":
      case "device.drafts.shred":
      case "device.drafts.open":
        return this.reply(frame, { result: { ok: true } });
      default:
        return this.reply(frame, { error: { code: -32601, message: `no method ${frame.method}` } });
    }
  }

  private getAnswer(slug: string): Answer {
    const d = this.drafts.find((x) => x.slug === slug);
    if (!d) return { error: { code: -32031, message: "refused", data: { refusal: "not_found" } } };
    return { result: { draft: { slug: d.slug, title: d.title, folder: d.folder, body: d.body, revision: 1 } } };
  }

  // Lets the held list pages go, answered as the device would or with an error; the offset of the
  // newest. (A page the frame re-created while one was held asks again; both get the answer.)
  async releaseList(answer: Answer | null = null): Promise<number> {
    await eventually("a held list page", async () => this.held.length > 0);
    const held = this.held.splice(0);
    for (const h of held) h.release(answer);
    return Number(held[held.length - 1].frame.params?.offset ?? 0);
  }

  releaseGet(slug: string, body: string): void {
    this.holdGets.delete(slug);
    for (const g of this.heldGets.filter((h) => h.slug === slug)) {
      const d = this.drafts.find((x) => x.slug === slug)!;
      this.reply(g.frame, { result: { draft: { slug, title: d.title, folder: d.folder, body, revision: 1 } } });
    }
    this.heldGets = this.heldGets.filter((h) => h.slug !== slug);
  }

  async heldGet(slug: string): Promise<void> {
    await eventually(`a held read of ${slug}`, async () => this.heldGets.some((g) => g.slug === slug));
  }

  progress(params: Record<string, unknown>): void {
    this.ws?.send(JSON.stringify({ jsonrpc: "2.0", method: "device.drafts.progress.event", subscription: PROGRESS, params: { device_id: ID, ...params } }));
  }

  callsOf(method: string): Frame[] {
    return this.calls.filter((c) => c.method === method);
  }
}

async function openPage(peer: DraftingPeer, hash: string, beforeLoad?: (page: Page) => unknown): Promise<Page> {
  const { page } = await app.open({
    viewport: { width: 1280, height: 900 },
    path: "/#/",
    beforeLoad: async (p) => {
      await beforeLoad?.(p);
      await peer.attach(p);
    },
  });
  await page.waitForURL(/#\/overview$/, { timeout: 30000 });
  await page.evaluate((h) => (location.hash = h), hash);
  return page;
}

const draftsHash = `#/device-live/${encodeURIComponent(ID)}/drafts`;

describe("drafts page", () => {
  it("loads 250 drafts 100 at a time and resumes at the page that failed", async () => {
    const peer = new DraftingPeer();
    const page = await openPage(peer, draftsHash);
    await page.getByRole("heading", { name: "Drafts" }).waitFor({ timeout: 30000 });
    await page.getByText("Everything on Desk Rezirivuza, newest first.").waitFor();
    await page.getByTestId("drafts-loading").waitFor();

    expect(await peer.releaseList()).toBe(0);
    const loading = page.getByTestId("drafts-list-loading");
    await loading.getByText("Loading drafts… 100 of 250", { exact: true }).waitFor({ timeout: 30000 });
    expect(await peer.releaseList()).toBe(100);
    await loading.getByText("Loading drafts… 200 of 250", { exact: true }).waitFor({ timeout: 30000 });
    expect(await page.locator("tbody tr").count()).toBe(200);

    // The third page fails: what arrived stays, with the line saying so.
    expect(await peer.releaseList({ error: { code: -32000, message: "the device stopped answering" } })).toBe(200);
    const incomplete = page.getByTestId("drafts-list-incomplete");
    await incomplete.getByText("Only 200 of 250 drafts arrived.").waitFor({ timeout: 30000 });
    await incomplete.getByRole("button", { name: "Retry" }).click();
    expect(await peer.releaseList()).toBe(200);
    await page.getByTestId("drafts-footer").getByText("250 drafts in November 2026 · Sorted by Edited — click a column to sort").waitFor({ timeout: 30000 });
    expect(await page.locator("tbody tr").count()).toBe(250);
    expect(peer.callsOf("device.drafts.list").map((c) => c.params?.offset)).toEqual([0, 100, 200, 200]);
    expect(await page.locator("tbody tr").first().getAttribute("data-slug")).toBe("d-1");
    await page.context().close();
  });

  it("shows the three views and finds a word that is only inside a body", async () => {
    const peer = new DraftingPeer();
    peer.holdLists = false;
    const page = await openPage(peer, draftsHash);
    await page.getByTestId("drafts-list").waitFor({ timeout: 30000 });
    await keepScreenshot(page, "drafts-list-view");

    await page.getByRole("radio", { name: "Icons", exact: true }).click();
    const tile = page.getByTestId("drafts-icons").locator('article[data-slug="d-1"]');
    await tile.getByText("Body of draft 1.").waitFor({ timeout: 30000 });
    expect(await tile.evaluate((e) => [(e as HTMLElement).offsetWidth, (e as HTMLElement).offsetHeight])).toEqual([196, 254]);
    await keepScreenshot(page, "drafts-icons-view");

    await page.getByRole("radio", { name: "Cards", exact: true }).click();
    const cards = page.getByTestId("drafts-cards");
    await cards.getByText("November 2026").waitFor();
    await cards.getByText("250 Drafts").waitFor();
    await keepScreenshot(page, "drafts-cards-view");

    await page.getByRole("radio", { name: "List", exact: true }).click();
    await page.getByRole("searchbox", { name: "Search drafts" }).fill("zephyr");
    const row = page.locator('tbody tr[data-slug="d-137"]');
    await row.waitFor({ timeout: 60000 });
    await eventually("only the matching draft", async () => (await page.locator("tbody tr").count()) === 1);
    expect(await page.getByTestId("drafts-footer").innerText()).toContain("1 draft matching the search");
    await page.context().close();
  });

  it("shreds two drafts once the word is typed, and names the one that never synced", async () => {
    const peer = new DraftingPeer();
    peer.holdLists = false;
    const page = await openPage(peer, draftsHash);
    await page.getByTestId("drafts-list").waitFor({ timeout: 30000 });
    await page.getByRole("checkbox", { name: "Select Draft 2", exact: true }).check();
    await page.getByRole("checkbox", { name: "Select Draft 3", exact: true }).check();
    await page.getByTestId("drafts-selection").getByText("2 selected").waitFor();
    await page.getByRole("button", { name: "Shred…" }).click();

    const dialog = page.getByTestId("shred-confirm");
    await dialog.getByRole("heading", { name: "Shred 2 drafts?" }).waitFor();
    expect(await dialog.getByTestId("shred-never-synced").innerText()).toBe("1 of these drafts has never synced — there is no cloud copy.");
    const confirm = dialog.getByRole("button", { name: "Shred 2 drafts" });
    expect(await confirm.isEnabled()).toBe(false);
    await dialog.getByRole("textbox", { name: "Confirmation word" }).fill("shred");
    expect(await confirm.isEnabled()).toBe(true);
    await confirm.click();
    await page.getByText("2 shreds accepted. The device deletes the files once it’s online and synced, and not while a draft is open on it.").waitFor({ timeout: 30000 });
    expect(peer.callsOf("device.drafts.shred").map((c) => c.params?.slug)).toEqual(["d-2", "d-3"]);
    expect(await page.getByTestId("drafts-selection").count()).toBe(0);
    await page.context().close();
  });

  it("shows the device's sentence when the draft is open on it", async () => {
    const peer = new DraftingPeer();
    peer.holdLists = false;
    peer.refusals["device.drafts.open"] = () => ({ error: { code: -32031, message: "refused", data: { refusal: "open_in_editor" } } });
    const page = await openPage(peer, draftsHash);
    await page.getByTestId("drafts-list").waitFor({ timeout: 30000 });
    await page.getByRole("checkbox", { name: "Select Draft 5", exact: true }).check();
    await page.getByRole("button", { name: "Open on Sarnetor" }).click();
    await page.getByText("That draft is open on your Sarnetor. Close it there, then try again.").waitFor({ timeout: 30000 });
    expect(peer.callsOf("device.drafts.open").map((c) => c.params?.slug)).toEqual(["d-5"]);
    await page.context().close();
  });
});

describe("draft reader", () => {
  it("fills a long draft in as it streams, then shows the whole body", async () => {
    const peer = new DraftingPeer();
    peer.holdLists = false;
    peer.holdGets.add("d-9");
    const page = await openPage(peer, draftsHash);
    await page.getByTestId("drafts-list").waitFor({ timeout: 30000 });
    await page.getByRole("button", { name: "Draft 9", exact: true }).click();
    await page.waitForURL(/\/drafts\/d-9$/);
    await peer.heldGet("d-9");
    await eventually("the progress subscription", async () => peer.callsOf("device.drafts.progress.subscribe").length > 0);

    const first = "It was a long night. ".repeat(100);
    peer.progress({ slug: "d-9", title: "Draft 9", folder: "", text: first, bytes_received: first.length, bytes_total: 120000, chunk_index: 1, chunk_count: 60 });
    const ink = page.getByTestId("draft-ink");
    await ink.getByText("It was a long night.", { exact: false }).first().waitFor({ timeout: 30000 });
    await page.getByTestId("ink-counter").getByText("Filling in… chunk 1 of 60").waitFor();
    expect(await ink.locator("[data-placeholder-line]").count()).toBe(60);
    expect(await ink.getByTestId("ink-more").innerText()).toMatch(/^… and [\d,]+ more lines$/);
    expect(await ink.getByTestId("ink-caret").count()).toBe(1);
    await keepScreenshot(page, "draft-reader-ink");

    // A skipped stretch breaks the stream: nothing more is appended, and the streamed text gives
    // way to the wait for the whole body.
    peer.progress({ slug: "d-9", text: "LOST", bytes_received: first.length + 5000, bytes_total: 120000, chunk_index: 3, chunk_count: 60 });
    await page.getByTestId("draft-loading").waitFor({ timeout: 30000 });
    expect(await page.getByTestId("draft-reader").innerText()).not.toContain("LOST");

    peer.releaseGet("d-9", "The whole story, at last.");
    await page.getByTestId("draft-body").getByText("The whole story, at last.").waitFor({ timeout: 30000 });
    // The footer's two parts are laid out apart; their words are read as one text.
    expect(await page.getByTestId("draft-footer").textContent()).toBe("5 words · a few seconds to read On Desk Rezirivuza");
    expect(await page.getByTestId("draft-ink").count()).toBe(0);
    await page.getByRole("button", { name: "‹ Back" }).click();
    await page.waitForURL(/\/drafts$/);
    await page.context().close();
  });

  it("shows the device's refusal of the read with Retry", async () => {
    const peer = new DraftingPeer();
    peer.holdLists = false;
    peer.refusals["device.drafts.get"] = () => ({ error: { code: -32031, message: "refused", data: { refusal: "unreadable" } } });
    const page = await openPage(peer, `${draftsHash}/d-4`);
    const banner = page.getByTestId("draft-read-error");
    await banner.getByText("The Sarnetor can’t read this draft. Open it on the Sarnetor.").waitFor({ timeout: 30000 });
    expect(await banner.getByRole("button", { name: "Retry" }).isVisible()).toBe(true);
    await page.context().close();
  });
});

// A failure the device gives no sentence for: the page says the error's message, the raw error
// (its class and message) waits behind "Details", and the log has it.
describe("a failed call on the drafting pages", () => {
  it.each([
    ["the drafts list", draftsHash, "device.drafts.list", "drafts-alert"],
    ["the draft reader", `${draftsHash}/d-4`, "device.drafts.get", "draft-read-error"],
  ])("%s says the device's message and keeps the raw error behind Details", async (name, hash, method, testId) => {
    const peer = new DraftingPeer();
    peer.holdLists = false;
    peer.refusals[method] = () => ({ error: { code: -32000, message: "the device stopped answering" } });
    const logged: string[] = [];
    const page = await openPage(peer, hash, (p) => p.on("console", (m) => logged.push(m.text())));
    const alert = page.getByTestId(testId);
    await alert.getByText("the device stopped answering", { exact: true }).waitFor({ timeout: 30000 });
    expect(
      await alert.evaluate((e) =>
        [...e.childNodes]
          .filter((n) => !(n instanceof HTMLDetailsElement))
          .map((n) => n.textContent)
          .join(" "),
      ),
    ).not.toMatch(/\w*Error\b/);
    await alert.getByText("Details", { exact: true }).click();
    expect(await alert.locator("details").innerText()).toContain("RpcError: the device stopped answering");
    expect(logged.filter((l) => l.includes(`${method} failed: RpcError: the device stopped answering`))).toHaveLength(1);
    await keepThemedScreenshots(app, app.service, page, `${name.replaceAll(" ", "-")}-failed`);
    await page.context().close();
  });
});
