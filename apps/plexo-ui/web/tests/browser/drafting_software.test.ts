// The drafting device's firmware page in chromium. The page talks to the real service (the
// developer keyboard behind it), through a scripted peer on its WebSocket: the peer adds a
// Sarnetor to the service's device list and answers the device's offline-update methods itself,
// pushing the progress events a running update sends. The harness has no simulated drafting
// device, and the service built here has no release server, so no real update would get past
// its check.
import type { Page, WebSocketRoute } from "playwright-core";
import { describe, expect, it } from "vitest";
import { appSuite, eventually, keepScreenshot, rawCall } from "../harness";

const app = appSuite();

const ID = "sarnetor:SN-24";
const SUBSCRIPTION = "offline-sub-1";
const sarnetor = { device_id: ID, family: "sarnetor", display_name: "Desk Rezirivuza", firmware_version: "2.0", transport: "usb", reachability: "connected", capabilities: [] };

interface Frame {
  id?: number;
  method?: string;
  params?: Record<string, unknown>;
  result?: unknown;
}

// The scripted peer: every frame passes between the page and the service except the device's
// offline-update calls, which it answers, and the device list, to which it adds the Sarnetor.
class ScriptedPeer {
  readonly calls: Frame[] = [];
  private page: WebSocketRoute | null = null;
  answers: Record<string, (params: Record<string, unknown>) => unknown> = {
    "device.offlineUpdate.status": () => ({ supported: true, running: false, device_state: "idle", from_version: "2.0", active: null }),
    "device.offlineUpdate.check": () => ({ supported: true, upgrade_available: true, from_version: "2.0", to_version: "2.1", reason: null }),
    "device.offlineUpdate.subscribe": () => ({ subscription_id: SUBSCRIPTION }),
    "device.offlineUpdate.unsubscribe": () => ({ ok: true }),
    "device.offlineUpdate.start": () => ({ started: true }),
  };

  async attach(page: Page): Promise<void> {
    await page.routeWebSocket(/^ws:\/\/127\.0\.0\.1/, (ws) => {
      this.page = ws;
      const upstream = ws.connectToServer();
      const listIds = new Set<number>();
      ws.onMessage((message) => {
        const frame = JSON.parse(String(message)) as Frame;
        const answer = frame.method ? this.answers[frame.method] : undefined;
        if (frame.method?.startsWith("device.offlineUpdate.")) this.calls.push(frame);
        if (answer && frame.id !== undefined) return ws.send(JSON.stringify({ jsonrpc: "2.0", id: frame.id, result: answer(frame.params ?? {}) }));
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

  event(params: Record<string, unknown>): void {
    this.page?.send(JSON.stringify({ jsonrpc: "2.0", method: "device.offlineUpdate.event", subscription: SUBSCRIPTION, params: { device_id: ID, ...params } }));
  }

  callsOf(method: string): Frame[] {
    return this.calls.filter((c) => c.method === method);
  }
}

describe("drafting firmware page", () => {
  it("offers the update, starts it and shows the device receiving it", async () => {
    // The real service lists its own devices; the peer only adds to them.
    const listed = (await rawCall(app.browser, app.server, app.service, "devices.list", {})).result as { devices: { family: string }[] };
    expect(listed.devices.some((d) => d.family === "korrin")).toBe(true);

    const peer = new ScriptedPeer();
    const { context, page } = await app.open({ viewport: { width: 1280, height: 900 }, path: "/#/", beforeLoad: (p) => peer.attach(p) });
    await page.waitForURL(/#\/overview$/, { timeout: 30000 });
    // The rail lists the Sarnetor under the keyboard, with its firmware page among its links.
    const rail = page.getByRole("navigation", { name: "Devices and pages" });
    await rail.getByText("Desk Rezirivuza").click();
    await page.waitForURL(/#\/device-live\//);
    await rail.locator(`a[href="#/device-live/${encodeURIComponent(ID)}/firmware"]`).click();
    await page.waitForURL(/\/firmware$/);

    const card = page.getByTestId("software-card");
    const text = card.getByTestId("software-line");
    await text.getByText("Update available: 2.1. Install it from this computer — your Rezirivuza doesn’t need Wi-Fi.").waitFor({ timeout: 30000 });
    expect(await page.getByTestId("firmware-installed-version").innerText()).toBe("v2.0");
    expect(peer.callsOf("device.offlineUpdate.subscribe")[0]?.params).toEqual({ device_id: ID });
    expect(peer.callsOf("device.offlineUpdate.check")[0]?.params).toEqual({ device_id: ID });

    await card.getByRole("button", { name: "Update from this computer" }).click();
    await eventually("the start", async () => peer.callsOf("device.offlineUpdate.start").length === 1);
    expect(peer.callsOf("device.offlineUpdate.start")[0]?.params).toEqual({ device_id: ID });

    peer.event({ phase: "sending", bytes_done: 1234, bytes_total: 5000, from_version: "2.0", to_version: "2.1" });
    await text.getByText("Sending to your Rezirivuza… 24% — keep it plugged in.").waitFor({ timeout: 30000 });
    const bar = card.getByRole("progressbar", { name: "Update progress" });
    expect(await bar.getAttribute("aria-valuenow")).toBe("24");
    expect(await card.getByTestId("software-progress-fill").evaluate((e) => (e as HTMLElement).style.width)).toBe("24.68%");
    expect(await card.getByRole("button", { name: "Cancel" }).isEnabled()).toBe(true);
    await keepScreenshot(page, "drafting-software-sending");

    // The device takes it; the service then says it runs the new version.
    peer.answers["device.offlineUpdate.status"] = () => ({ supported: true, running: false, device_state: "idle", from_version: "2.1", active: null });
    peer.answers["device.offlineUpdate.check"] = () => ({ supported: true, upgrade_available: false, from_version: "2.1", to_version: null, reason: null });
    peer.event({ phase: "done", bytes_done: 5000, bytes_total: 5000, from_version: "2.0", to_version: "2.1" });
    await text.getByText("Updated to 2.1.").waitFor({ timeout: 30000 });
    expect(await card.getByRole("progressbar").count()).toBe(0);
    await context.close();
  });

  it("shows the real service's refusal of a device it does not hold, and Retry asks it again", async () => {
    // Here the peer leaves the offline-update methods to the service, which holds no such device.
    const refused = await rawCall(app.browser, app.server, app.service, "device.offlineUpdate.status", { device_id: ID });
    expect(refused.error).toBeDefined();

    const peer = new ScriptedPeer();
    peer.answers = {};
    const { context, page } = await app.open({ viewport: { width: 1280, height: 900 }, path: "/#/", beforeLoad: (p) => peer.attach(p) });
    await page.waitForURL(/#\/overview$/, { timeout: 30000 });
    await page.evaluate((hash) => (location.hash = hash), `#/device-live/${encodeURIComponent(ID)}/firmware`);
    const card = page.getByTestId("software-card");
    await card.getByText("Couldn’t ask your Rezirivuza about updates.").waitFor({ timeout: 30000 });
    const reads = peer.callsOf("device.offlineUpdate.status").length;
    await card.getByRole("button", { name: "Retry" }).click();
    await eventually("a second read", async () => peer.callsOf("device.offlineUpdate.status").length > reads);
    expect(peer.callsOf("device.offlineUpdate.start")).toEqual([]);
    await card.getByText("Couldn’t ask your Rezirivuza about updates.").waitFor();
    await context.close();
  });
});
