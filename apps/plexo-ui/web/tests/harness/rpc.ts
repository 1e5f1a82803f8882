// One JSON-RPC call of a plain client of the service, from a page of its own: the handshake, then
// the call, over the service's real WebSocket.
import type { Browser } from "playwright-core";
import type { PlexoService } from "./service";
import type { FrontEndServer } from "./static_server";
import { eventually } from "./wait";

export async function rawCall(browser: Browser, server: FrontEndServer, service: PlexoService, method: string, params: unknown): Promise<{ result?: unknown; error?: unknown }> {
  const endpoint = service.endpoint();
  if (!endpoint) throw new Error("the service is not up");
  const page = await browser.newPage();
  try {
    await page.goto(server.origin + "/nothing");
    return await page.evaluate(
      ({ url, method, params }) =>
        new Promise<{ result?: unknown; error?: unknown }>((resolve, reject) => {
          const ws = new WebSocket(url);
          let id = 0;
          const send = (m: string, p: unknown) => ws.send(JSON.stringify({ jsonrpc: "2.0", id: ++id, method: m, params: p }));
          ws.onopen = () => send("system.handshake", { client_version: "1.0.1", client_kind: "plexo-ui", build_id: null });
          ws.onmessage = (ev) => {
            const frame = JSON.parse(String(ev.data));
            if (frame.id === 1) return send(method, params);
            if (frame.id === 2) {
              ws.close();
              resolve({ result: frame.result, error: frame.error });
            }
          };
          ws.onerror = () => reject(new Error("socket error"));
        }),
      { url: `${endpoint.url}${endpoint.token ? `?token=${encodeURIComponent(endpoint.token)}` : ""}`, method, params },
    );
  } finally {
    await page.close();
  }
}

// The id of the first device of a family in the service's list, once the service lists one (a
// simulated device takes a moment to come up below the service).
export async function listedDevice(browser: Browser, server: FrontEndServer, service: PlexoService, family: string, deadlineMs = 60000): Promise<string> {
  return eventually(
    `the ${family} in the service's list`,
    async () =>
      ((await rawCall(browser, server, service, "devices.list", {})).result as { devices: { device_id: string; family: string }[] } | undefined)?.devices.find((d) => d.family === family)?.device_id ??
      null,
    deadlineMs,
  );
}
