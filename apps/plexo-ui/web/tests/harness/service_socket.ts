// The page's sockets to the service, seen from the test: every request the page sends and every
// notification that reaches it, in order. `watch` only looks; `relay` puts the test between the
// page and the real service, so a case can keep back frames the service sends (a key's release).
import type { Page, WebSocket, WebSocketRoute } from "playwright-core";

export interface SocketMessage {
  method: string;
  params: unknown;
}

type Frame = { method?: unknown; params?: unknown; id?: unknown };

const parsed = (payload: string | Buffer): Frame | null => {
  try {
    const frame = JSON.parse(String(payload)) as unknown;
    return typeof frame === "object" && frame !== null ? frame : null;
  } catch {
    return null;
  }
};

export interface SocketMark {
  requests: number;
  notifications: number;
}

// What a scripted request gets back: a result, a JSON-RPC error, or nothing to let it through.
export type ScriptedReply = { result: unknown } | { error: { code: number; message: string; data?: unknown } };
export type ScriptedAnswer = (request: SocketMessage) => ScriptedReply | Promise<ScriptedReply> | undefined;

export class ServiceSocket {
  readonly requests: SocketMessage[] = [];
  readonly notifications: SocketMessage[] = [];
  private readonly routes: WebSocketRoute[] = [];

  private constructor() {}

  // Records the page's traffic as chromium sees it, without touching it.
  static watch(page: Page): ServiceSocket {
    const socket = new ServiceSocket();
    page.on("websocket", (ws: WebSocket) => {
      ws.on("framesent", ({ payload }) => socket.sent(payload));
      ws.on("framereceived", ({ payload }) => socket.received(payload));
    });
    return socket;
  }

  // Carries every socket the page opens to the service it asked for; a frame from the service
  // that `keepBack` picks never reaches the page (it is not recorded either). A request that
  // `answer` answers never reaches the service: the test plays the peer for methods the service
  // does not serve, and `push` sends the page a notification of such a method.
  static async relay(page: Page, keepBack: (frame: SocketMessage) => boolean, answer?: ScriptedAnswer): Promise<ServiceSocket> {
    const socket = new ServiceSocket();
    await page.routeWebSocket(
      () => true,
      (route: WebSocketRoute) => {
        const service = route.connectToServer();
        socket.routes.push(route);
        route.onMessage((message) => {
          socket.sent(message);
          const frame = parsed(message);
          if (answer && frame && typeof frame.method === "string" && frame.id !== undefined) {
            const reply = answer({ method: frame.method, params: frame.params });
            if (reply) {
              void Promise.resolve(reply).then((r) => {
                const body = "error" in r ? { error: r.error } : { result: r.result };
                route.send(JSON.stringify({ jsonrpc: "2.0", id: frame.id, ...body }));
              });
              return;
            }
          }
          service.send(message);
        });
        service.onMessage((message) => {
          const frame = parsed(message);
          if (frame && typeof frame.method === "string" && keepBack({ method: frame.method, params: frame.params })) return;
          socket.received(message);
          route.send(message);
        });
      },
    );
    return socket;
  }

  // The service's part played by the test alone for some methods: `answer` answers those, every
  // other request goes on to the real service.
  static script(page: Page, answer: ScriptedAnswer): Promise<ServiceSocket> {
    return ServiceSocket.relay(page, () => false, answer);
  }

  // Sends a notification to every socket the page has open, as the service would.
  push(method: string, params: unknown): void {
    const text = JSON.stringify({ jsonrpc: "2.0", method, params });
    for (const route of this.routes) {
      this.received(text);
      route.send(text);
    }
  }

  private sent(payload: string | Buffer): void {
    const frame = parsed(payload);
    if (frame && typeof frame.method === "string") this.requests.push({ method: frame.method, params: frame.params });
  }

  private received(payload: string | Buffer): void {
    const frame = parsed(payload);
    if (frame && typeof frame.method === "string" && frame.id === undefined) this.notifications.push({ method: frame.method, params: frame.params });
  }

  // Where the record stands now, for counting what comes after.
  mark(): SocketMark {
    return { requests: this.requests.length, notifications: this.notifications.length };
  }

  // How many requests of a method the page has sent (since the mark).
  sentCount(method: string, since?: SocketMark): number {
    return this.requests.slice(since?.requests ?? 0).filter((r) => r.method === method).length;
  }

  // The subscribe and unsubscribe requests the page has sent (since the mark).
  subscriptionRequests(since?: SocketMark): string[] {
    return this.requests
      .slice(since?.requests ?? 0)
      .map((r) => r.method)
      .filter((m) => m.endsWith(".subscribe") || m.endsWith(".unsubscribe"));
  }

  // How many notifications of a method have reached the page (since the mark).
  receivedCount(method: string, since?: SocketMark): number {
    return this.notifications.slice(since?.notifications ?? 0).filter((n) => n.method === method).length;
  }
}
