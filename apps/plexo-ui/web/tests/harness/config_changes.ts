// The device configuration changes a page sends through the service, seen on the page's own
// WebSocket: each one noted, and, while `held` is set, their answers kept back until `release`
// passes them on, so that the device is still saving meanwhile.
import type { Page } from "playwright-core";

type Frame = { id?: unknown; method?: string; params?: { slug?: string; field?: string; value?: string } };

export class ConfigChanges {
  sent: { field: string; value: string }[] = [];
  // The call whose answers are held: a device configuration change, or another saving call; and
  // the events that call makes the service send, held with them (a slow device sends both late).
  constructor(
    readonly method = "device.config.set",
    readonly events: string[] = [],
  ) {}
  held = false;
  private ids = new Set<unknown>();
  private kept: (() => void)[] = [];
  release(): void {
    this.held = false;
    for (const pass of this.kept.splice(0)) pass();
  }
  watch(frame: Frame): void {
    if (frame.method !== this.method) return;
    this.ids.add(frame.id);
    this.sent.push({ field: frame.params?.field ?? "", value: frame.params?.value ?? "" });
  }
  // Whether an answer from the service goes on now; a held one is passed later.
  passes(frame: { id?: unknown; method?: string }, pass: () => void): boolean {
    if (!this.held || !(this.ids.has(frame.id) || this.events.includes(frame.method ?? ""))) return true;
    this.kept.push(pass);
    return false;
  }
}

// Relays the page's WebSocket to the service through `changes`, before the page loads; `sent`
// sees every frame the page sends, and `answer` may rewrite what the service sends back.
export function relayConfigChanges(page: Page, changes: ConfigChanges, { sent, answer }: { sent?: (frame: Frame) => void; answer?: (message: string) => string } = {}): Promise<void> {
  return page.routeWebSocket(/^ws:\/\/127\.0\.0\.1/, (ws) => {
    const upstream = ws.connectToServer();
    ws.onMessage((message) => {
      const frame = JSON.parse(String(message)) as Frame;
      sent?.(frame);
      changes.watch(frame);
      upstream.send(message);
    });
    upstream.onMessage((message) => {
      const shown = answer ? answer(String(message)) : message;
      if (changes.passes(JSON.parse(String(message)) as { id?: unknown; method?: string }, () => ws.send(shown))) ws.send(shown);
    });
  });
}
