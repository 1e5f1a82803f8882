// The frame's host-account sync in chromium against the real service, signed in on the loopback
// stand-in of the cloud web API: the frame hands the signed-in account's e-mail to the service's
// host.account.set on its connection, and the service takes it.
import type { Page, WebSocket } from "playwright-core";
import { describe, expect, it } from "vitest";
import { eventually } from "../harness";
import { cloudAccountSuite } from "../harness/cloud_stub";

const cloud = cloudAccountSuite("plexo-web-host-account-");
const app = cloud.app;

const profile = { email: "ada@example.com", pen_name: "Ada Quill", timezone: "Europe/Rome", pending_email: null, delete_at: null };

interface Exchange {
  method: string;
  params: unknown;
  answer?: { result?: unknown; error?: { code: number; message: string } };
}

// The page's requests to the service, each with the answer it got.
function recordExchanges(page: Page): Exchange[] {
  const exchanges: Exchange[] = [];
  page.on("websocket", (ws: WebSocket) => {
    const byId = new Map<unknown, Exchange>();
    const read = (payload: string | Buffer) => {
      try {
        return JSON.parse(String(payload)) as { id?: unknown; method?: unknown; params?: unknown; result?: unknown; error?: { code: number; message: string } };
      } catch {
        return null;
      }
    };
    ws.on("framesent", ({ payload }) => {
      const frame = read(payload);
      if (!frame || typeof frame.method !== "string" || frame.id === undefined) return;
      const exchange = { method: frame.method, params: frame.params };
      exchanges.push(exchange);
      byId.set(frame.id, exchange);
    });
    ws.on("framereceived", ({ payload }) => {
      const frame = read(payload);
      const exchange = frame && frame.id !== undefined ? byId.get(frame.id) : undefined;
      if (exchange && frame) exchange.answer = { result: frame.result, error: frame.error };
    });
  });
  return exchanges;
}

describe("the host-account sync", () => {
  it("gives the service the signed-in e-mail, which the service takes", async () => {
    await cloud.stub.script("GET", "/api/v2/account/profile", Array(6).fill({ status: 200, json: profile }));
    let exchanges: Exchange[] = [];
    const console: string[] = [];
    const { page } = await app.open({
      beforeLoad: (p) => {
        exchanges = recordExchanges(p);
        p.on("console", (m) => console.push(`${m.type()}: ${m.text()}`));
      },
    });
    try {
      await page.getByRole("button", { name: "Open account menu" }).waitFor({ timeout: 30000 });
      const sets = () => exchanges.filter((e) => e.method === "host.account.set");
      const withEmail = () => sets().find((e) => (e.params as { email?: unknown }).email === profile.email);
      await eventually("host.account.set with the account's e-mail, answered", () => withEmail()?.answer !== undefined);
      expect(withEmail()!.answer).toEqual({ result: {}, error: undefined });
      // Before the profile arrives the frame may tell the service there is none; nothing else.
      for (const e of sets()) expect([null, profile.email]).toContain((e.params as { email?: unknown }).email);
      expect(exchanges.filter((e) => e.method === "devices.hostAccountSet")).toEqual([]);
      expect(exchanges.filter((e) => e.answer?.error?.code === -32601).map((e) => e.method)).toEqual([]);
      expect(console.filter((line) => line.includes("-32601"))).toEqual([]);
    } finally {
      await page.context().close();
    }
  });
});
