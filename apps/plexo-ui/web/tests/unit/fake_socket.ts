// A stand-in for the service's WebSocket: each socket opens on the next turn, answers requests
// through the test's responder and can push frames or drop the connection.
export type Responder = (frame: { id: number; method: string; params?: unknown }, socket: FakeSocket) => unknown;

export class FakeService {
  sockets: FakeSocket[] = [];
  urls: string[] = [];
  refuse = false;
  handshake: Record<string, unknown> = {
    daemon_version: "1.0.1",
    channel: "stable",
    build_id: "abc1234",
    supported_client_range: { min: "1.0.0", max: "1.9.9" },
  };
  responder: Responder = () => ({});
  received: { method: string; params?: unknown; hasParams: boolean }[] = [];

  get Impl() {
    // eslint-disable-next-line @typescript-eslint/no-this-alias
    const service = this;
    return class extends FakeSocket {
      constructor(url: string) {
        super(service, url);
      }
    };
  }
  get last(): FakeSocket {
    return this.sockets[this.sockets.length - 1];
  }
}

export class FakeSocket {
  readyState = 0;
  onopen: ((ev: unknown) => void) | null = null;
  onmessage: ((ev: { data: unknown }) => void) | null = null;
  onerror: ((ev: unknown) => void) | null = null;
  onclose: ((ev: unknown) => void) | null = null;
  constructor(
    readonly service: FakeService,
    readonly url: string,
  ) {
    if (service.refuse) throw new Error(`refused ${url}`);
    service.sockets.push(this);
    service.urls.push(url);
    queueMicrotask(() => {
      if (this.readyState !== 0) return;
      this.readyState = 1;
      this.onopen?.({});
    });
  }
  send(data: string) {
    const frame = JSON.parse(data);
    this.service.received.push({ method: frame.method, params: frame.params, hasParams: "params" in frame });
    if (frame.method === "system.handshake") return this.reply(frame.id, this.service.handshake);
    const answer = this.service.responder(frame, this);
    if (answer !== undefined) this.reply(frame.id, answer);
  }
  reply(id: number, result: unknown) {
    queueMicrotask(() => this.push({ jsonrpc: "2.0", id, result }));
  }
  push(frame: unknown) {
    if (this.readyState !== 1) return;
    this.onmessage?.({ data: typeof frame === "string" ? frame : JSON.stringify(frame) });
  }
  close() {
    if (this.readyState === 3) return;
    this.readyState = 3;
    queueMicrotask(() => this.onclose?.({}));
  }
}
