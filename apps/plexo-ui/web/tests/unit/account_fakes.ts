// Stand-ins for the two roads of the account layer: the background service's methods and the
// webview's own HTTP client. Both record what they were asked.
import type { ServiceCaller } from "../../src/lib/account/service_bridge";
import type { DirectFetch } from "../../src/lib/account/routing";

export class RpcFailure extends Error {
  constructor(
    readonly code: number,
    message: string,
    readonly data?: unknown,
  ) {
    super(message);
  }
}

type Handler = (params: Record<string, unknown>) => unknown;

export class FakeService implements ServiceCaller {
  readonly calls: { method: string; params: Record<string, unknown> }[] = [];
  readonly handlers = new Map<string, Handler[]>();

  // Answers the next calls of `method` in turn; the last handler keeps answering.
  on(method: string, ...handlers: Handler[]): this {
    this.handlers.set(method, handlers);
    return this;
  }

  async call(method: string, params: Record<string, unknown> = {}): Promise<unknown> {
    this.calls.push({ method, params });
    const list = this.handlers.get(method);
    if (!list || list.length === 0) throw new RpcFailure(-32601, `no method ${method}`);
    const handler = list.length > 1 ? list.shift()! : list[0];
    return handler(params);
  }

  methods(): string[] {
    return this.calls.map((c) => c.method);
  }
}

export const enc = (value: unknown) => btoa(typeof value === "string" ? value : JSON.stringify(value));

export function proxyAnswer(status: number, body?: unknown, headers: [string, string][] = [], refresh?: string) {
  return {
    status,
    headers: [["content-type", "application/json"], ...headers].map(([name, value]) => ({ name, value })),
    body_base64: body === undefined ? null : enc(body),
    ...(refresh ? { refresh } : {}),
  };
}

export interface DirectCall {
  url: string;
  method: string;
  headers: [string, string][];
  body: string | null;
}

export function fakeDirect(answer: (call: DirectCall) => { status: number; headers?: [string, string][]; body?: unknown }) {
  const calls: DirectCall[] = [];
  const direct: DirectFetch = async (url, init) => {
    const call = { url, method: init.method, headers: init.headers, body: init.body ? new TextDecoder().decode(init.body) : null };
    calls.push(call);
    const a = answer(call);
    const text = a.body === undefined ? "" : typeof a.body === "string" ? a.body : JSON.stringify(a.body);
    return { status: a.status, headers: a.headers ?? [], body: new TextEncoder().encode(text) };
  };
  return { direct, calls };
}
