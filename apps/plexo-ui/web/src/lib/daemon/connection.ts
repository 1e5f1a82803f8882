// One connection per web document to the service's loopback WebSocket: the handshake, the version
// range test and self-heal restarts, keep-alive, reconnects with back-off, and calls with one
// deadline that covers both the wait for the connection and the wait for the answer.
import { effectiveBoundMs } from "./commands";
import { CallTimeoutError, RpcError, TransportError } from "./errors";
import { versionInRange } from "./version";

export type ConnectionStatus =
  | { kind: "connected"; daemon_version: string; channel: string | null; transport: "ws"; build_id: string | null }
  | { kind: "disconnected"; reason: string }
  | {
      kind: "incompatible-version";
      client_version: string;
      supported_min: string;
      supported_max: string;
      daemon_version: string;
    };

export const statusReasons = {
  starting: "starting",
  daemonNotRunning: "daemon not running",
  updateRestart: "Finishing update — restarting the background service…",
  connectionLost: "connection lost",
} as const;

export interface Endpoint {
  url: string;
  token: string | null;
}

// The part of the browser's WebSocket the connection uses.
export interface SocketLike {
  readonly readyState: number;
  send(data: string): void;
  close(): void;
  onopen: ((ev: unknown) => void) | null;
  onmessage: ((ev: { data: unknown }) => void) | null;
  onerror: ((ev: unknown) => void) | null;
  onclose: ((ev: unknown) => void) | null;
}
export type SocketFactory = new (url: string) => SocketLike;

const OPEN = 1;

export interface DaemonConnectionOptions {
  resolveEndpoint: () => Promise<Endpoint | null> | Endpoint | null;
  uiVersion?: string;
  buildId?: string | null;
  callTimeoutMs?: number;
  minBackoffMs?: number;
  maxBackoffMs?: number;
  coldStartIntervalMs?: number;
  random?: () => number;
  restartDaemon?: () => Promise<unknown>;
  onStatus?: (status: ConnectionStatus) => void;
  WebSocketImpl?: SocketFactory;
}

export interface CallOptions {
  timeoutMs?: number;
  signal?: AbortSignal;
}

export interface CallFailure {
  method: string;
  trace: string;
  code: number | "timeout";
  atMs: number;
}

export const keepAliveIntervalMs = 20000;
export const keepAliveBoundMs = 5000;
export const selfHealLimit = 3;
const recentFailureLimit = 20;

// Hides the value of a token= query parameter in texts built from errors.
export function redactToken(text: string): string {
  return text.replace(/(token=)[^&\s"']*/g, "$1<redacted>");
}

function errorText(error: unknown): string {
  if (error instanceof Error) return error.message;
  if (typeof error === "string") return error;
  try {
    return JSON.stringify(error) ?? String(error);
  } catch {
    return String(error);
  }
}

export function newTrace(random: () => number = Math.random): string {
  const bytes = new Uint8Array(16);
  const crypto = (globalThis as { crypto?: { getRandomValues?: (a: Uint8Array) => Uint8Array } }).crypto;
  if (crypto?.getRandomValues) crypto.getRandomValues(bytes);
  else for (let i = 0; i < 16; i++) bytes[i] = Math.floor(random() * 256) & 0xff;
  if (bytes.every((b) => b === 0)) bytes[15] = 1;
  return Array.from(bytes, (b) => b.toString(16).padStart(2, "0")).join("");
}

interface Deferred {
  promise: Promise<void>;
  resolve(): void;
  reject(error: Error): void;
  settled: "pending" | "ready" | "failed";
}

function deferred(): Deferred {
  let resolve!: () => void;
  let reject!: (e: Error) => void;
  const promise = new Promise<void>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  promise.catch(() => {});
  const d: Deferred = {
    promise,
    settled: "pending",
    resolve() {
      if (d.settled !== "pending") return;
      d.settled = "ready";
      resolve();
    },
    reject(error) {
      if (d.settled !== "pending") return;
      d.settled = "failed";
      reject(error);
    },
  };
  return d;
}

interface Pending {
  resolve(value: unknown): void;
  reject(error: unknown): void;
  timer: ReturnType<typeof setTimeout>;
  method: string;
  trace: string;
  cleanup(): void;
}

interface HandshakeAnswer {
  daemon_version?: unknown;
  channel?: unknown;
  build_id?: unknown;
  supported_client_range?: { min?: unknown; max?: unknown };
}

export class DaemonConnection {
  readonly uiVersion: string;
  readonly buildId: string | null;
  readonly recentCallFailures: CallFailure[] = [];
  private readonly opts: Required<Omit<DaemonConnectionOptions, "restartDaemon" | "onStatus" | "WebSocketImpl" | "buildId" | "uiVersion">> &
    Pick<DaemonConnectionOptions, "restartDaemon" | "onStatus" | "WebSocketImpl">;
  private socket: SocketLike | null = null;
  private nextId = 1;
  private readonly pending = new Map<number, Pending>();
  private readonly handlers = new Map<string, Set<(params: unknown, subscription?: string) => void>>();
  private readonly reconnectListeners = new Set<() => void>();
  private readonly statusListeners = new Set<(status: ConnectionStatus) => void>();
  private ready: Deferred = deferred();
  private generation = 0;
  private backoff: number;
  private reconnectTimer: ReturnType<typeof setTimeout> | null = null;
  private keepAliveTimer: ReturnType<typeof setInterval> | null = null;
  private closed = false;
  private incompatible = false;
  private everConnected = false;
  private selfHealAttempts = 0;
  private current: ConnectionStatus = { kind: "disconnected", reason: statusReasons.starting };

  constructor(options: DaemonConnectionOptions) {
    this.uiVersion = options.uiVersion ?? "1.0.1";
    this.buildId = options.buildId ?? null;
    this.opts = {
      resolveEndpoint: options.resolveEndpoint,
      callTimeoutMs: options.callTimeoutMs ?? 10000,
      minBackoffMs: options.minBackoffMs ?? 500,
      maxBackoffMs: options.maxBackoffMs ?? 15000,
      coldStartIntervalMs: options.coldStartIntervalMs ?? 500,
      random: options.random ?? Math.random,
      restartDaemon: options.restartDaemon,
      onStatus: options.onStatus,
      WebSocketImpl: options.WebSocketImpl,
    };
    this.backoff = this.opts.minBackoffMs;
  }

  get status(): ConnectionStatus {
    return this.current;
  }

  // Calls the listener at once with the current status, then on every change.
  subscribeStatus(listener: (status: ConnectionStatus) => void): () => void {
    this.statusListeners.add(listener);
    listener(this.current);
    return () => this.statusListeners.delete(listener);
  }

  start(): void {
    this.closed = false;
    this.incompatible = false;
    this.selfHealAttempts = 0;
    this.everConnected = false;
    this.resetReady("client started");
    void this.connect();
  }

  retry(): void {
    if (this.closed) return;
    this.incompatible = false;
    this.selfHealAttempts = 0;
    this.cancelReconnect();
    const old = this.socket;
    this.socket = null;
    this.stopKeepAlive();
    this.failAll("client retried");
    void this.connect();
    old?.close();
  }

  close(): void {
    this.closed = true;
    this.generation++;
    this.cancelReconnect();
    this.stopKeepAlive();
    this.failAll("client closed");
    const old = this.socket;
    this.socket = null;
    old?.close();
  }

  onReconnect(listener: () => void): () => void {
    this.reconnectListeners.add(listener);
    return () => this.reconnectListeners.delete(listener);
  }

  onNotification(method: string, callback: (params: unknown, subscription?: string) => void): () => void {
    let set = this.handlers.get(method);
    if (!set) this.handlers.set(method, (set = new Set()));
    // A second registration of the same function is a registration of its own.
    const entry = (params: unknown, subscription?: string) => callback(params, subscription);
    set.add(entry);
    return () => {
      const s = this.handlers.get(method);
      if (!s) return;
      s.delete(entry);
      if (s.size === 0) this.handlers.delete(method);
    };
  }

  async call<T = unknown>(method: string, params?: unknown, options: CallOptions = {}): Promise<T> {
    const bound = effectiveBoundMs(method, options.timeoutMs, this.opts.callTimeoutMs);
    const deadline = Date.now() + bound;
    if (options.signal?.aborted) throw new Error("aborted");
    await this.waitReady(deadline, options.signal);
    return (await this.request(method, params, Math.max(0, deadline - Date.now()), options.signal)) as T;
  }

  private async waitReady(deadline: number, signal?: AbortSignal): Promise<void> {
    for (;;) {
      const d = this.ready;
      if (d.settled === "ready") return;
      const remaining = deadline - Date.now();
      if (remaining <= 0) throw new TransportError("daemon not connected");
      let timer: ReturnType<typeof setTimeout> | undefined;
      let onAbort: (() => void) | undefined;
      const outcome = await new Promise<"ok" | "reset" | "timeout" | "aborted">((resolve) => {
        d.promise.then(
          () => resolve("ok"),
          () => resolve("reset"),
        );
        timer = setTimeout(() => resolve("timeout"), remaining);
        if (signal) {
          onAbort = () => resolve("aborted");
          signal.addEventListener("abort", onAbort, { once: true });
        }
      });
      clearTimeout(timer);
      if (signal && onAbort) signal.removeEventListener("abort", onAbort);
      if (outcome === "ok") return;
      if (outcome === "aborted") throw new Error("aborted");
      if (outcome === "timeout" || this.ready === d) throw new TransportError("daemon not connected");
      if (this.closed) throw new TransportError("client closed");
    }
  }

  // Sends one request on the open socket, bounded by `boundMs`.
  private request(method: string, params: unknown, boundMs: number, signal?: AbortSignal): Promise<unknown> {
    const socket = this.socket;
    if (!socket || socket.readyState !== OPEN) return Promise.reject(new TransportError("daemon not connected"));
    if (signal?.aborted) return Promise.reject(new Error("aborted"));
    const id = this.nextId++;
    const trace = newTrace(this.opts.random);
    const frame: Record<string, unknown> = { jsonrpc: "2.0", id, method };
    if (params !== undefined) frame.params = params;
    frame.trace = trace;
    return new Promise((resolve, reject) => {
      const onAbort = () => {
        const entry = this.pending.get(id);
        if (!entry) return;
        this.pending.delete(id);
        entry.cleanup();
        reject(new Error("aborted"));
      };
      const timer = setTimeout(() => {
        const entry = this.pending.get(id);
        if (!entry) return;
        this.pending.delete(id);
        entry.cleanup();
        const error = new CallTimeoutError(method, trace);
        this.recordFailure(method, trace, "timeout", error.message);
        reject(error);
      }, boundMs);
      const cleanup = () => {
        clearTimeout(timer);
        signal?.removeEventListener("abort", onAbort);
      };
      this.pending.set(id, { resolve, reject, timer, method, trace, cleanup });
      signal?.addEventListener("abort", onAbort, { once: true });
      try {
        socket.send(JSON.stringify(frame));
      } catch (error) {
        this.pending.delete(id);
        cleanup();
        reject(error);
      }
    });
  }

  private recordFailure(method: string, trace: string, code: number | "timeout", detail: string): void {
    console.warn(`[ipc] ${method} failed (trace ${trace}): ${detail}`);
    this.recentCallFailures.push({ method, trace, code, atMs: Date.now() });
    if (this.recentCallFailures.length > recentFailureLimit) this.recentCallFailures.splice(0, this.recentCallFailures.length - recentFailureLimit);
  }

  private handleFrame(data: unknown): void {
    if (typeof data !== "string") return;
    let frame: unknown;
    try {
      frame = JSON.parse(data);
    } catch {
      return;
    }
    if (typeof frame !== "object" || frame === null || Array.isArray(frame)) return;
    const f = frame as Record<string, unknown>;
    if (f.id !== undefined && f.id !== null) {
      if (typeof f.id !== "number") return;
      const entry = this.pending.get(f.id);
      if (!entry) return;
      this.pending.delete(f.id);
      entry.cleanup();
      if (f.error) {
        const e = f.error as { message?: unknown; code?: unknown; data?: unknown };
        const code = typeof e.code === "number" ? e.code : 0;
        const message = typeof e.message === "string" ? e.message : errorText(f.error);
        this.recordFailure(entry.method, entry.trace, code, `${code} ${message}`);
        entry.reject(new RpcError(message, code, e.data, entry.trace));
      } else {
        entry.resolve(f.result);
      }
      return;
    }
    if (typeof f.method !== "string") return;
    const set = this.handlers.get(f.method);
    if (!set) return;
    const subscription = typeof f.subscription === "string" ? f.subscription : undefined;
    for (const callback of Array.from(set)) {
      try {
        callback(f.params, subscription);
      } catch (error) {
        console.warn(`ws notification handler for "${f.method}" threw`, error);
      }
    }
  }

  private setStatus(status: ConnectionStatus): void {
    this.current = status;
    this.opts.onStatus?.(status);
    for (const listener of Array.from(this.statusListeners)) {
      try {
        listener(status);
      } catch (error) {
        console.warn("connection status listener threw", error);
      }
    }
  }

  private resetReady(reason: string): void {
    const old = this.ready;
    this.ready = deferred();
    old.reject(new TransportError(reason));
  }

  private failAll(reason: string): void {
    for (const [id, entry] of Array.from(this.pending)) {
      this.pending.delete(id);
      entry.cleanup();
      entry.reject(new TransportError(reason));
    }
    this.resetReady(reason);
  }

  private cancelReconnect(): void {
    if (this.reconnectTimer !== null) clearTimeout(this.reconnectTimer);
    this.reconnectTimer = null;
  }

  private stopKeepAlive(): void {
    if (this.keepAliveTimer !== null) clearInterval(this.keepAliveTimer);
    this.keepAliveTimer = null;
  }

  private scheduleReconnect(): void {
    if (this.closed) return;
    this.cancelReconnect();
    let delay: number;
    if (!this.everConnected) {
      delay = this.opts.coldStartIntervalMs * (1 + 0.3 * this.opts.random());
    } else {
      delay = this.backoff * (1 + 0.3 * this.opts.random());
      this.backoff = Math.min(this.backoff * 2, this.opts.maxBackoffMs);
    }
    this.reconnectTimer = setTimeout(() => {
      this.reconnectTimer = null;
      void this.connect();
    }, delay);
  }

  private closeSocket(gen: number): void {
    if (gen !== this.generation) return;
    this.socket?.close();
  }

  private async connect(): Promise<void> {
    if (this.closed) return;
    const gen = ++this.generation;
    let endpoint: Endpoint | null;
    try {
      endpoint = (await this.opts.resolveEndpoint()) ?? null;
    } catch {
      endpoint = null;
    }
    if (this.closed || gen !== this.generation) return;
    if (!endpoint || typeof endpoint.url !== "string") {
      this.setStatus({ kind: "disconnected", reason: statusReasons.daemonNotRunning });
      this.scheduleReconnect();
      return;
    }
    let url = endpoint.url;
    if (endpoint.token) url += (url.includes("?") ? "&" : "?") + "token=" + encodeURIComponent(endpoint.token);
    let socket: SocketLike;
    try {
      const Impl = this.opts.WebSocketImpl ?? (globalThis as unknown as { WebSocket: SocketFactory }).WebSocket;
      socket = new Impl(url);
    } catch (error) {
      this.setStatus({ kind: "disconnected", reason: redactToken(`ws connect failed: ${errorText(error)}`) });
      this.scheduleReconnect();
      return;
    }
    this.socket = socket;
    socket.onopen = () => {
      if (gen !== this.generation) return;
      void this.handshake(gen);
    };
    socket.onmessage = (ev) => {
      if (gen !== this.generation) return;
      this.handleFrame(ev.data);
    };
    socket.onerror = () => {};
    socket.onclose = () => {
      if (gen !== this.generation) return;
      if (this.socket === socket) this.socket = null;
      this.stopKeepAlive();
      this.failAll(statusReasons.connectionLost);
      if (this.incompatible) return;
      this.setStatus({ kind: "disconnected", reason: statusReasons.connectionLost });
      this.scheduleReconnect();
    };
  }

  private markIncompatible(gen: number, answer: HandshakeAnswer, min: string, max: string): void {
    this.incompatible = true;
    this.setStatus({
      kind: "incompatible-version",
      client_version: this.uiVersion,
      supported_min: min,
      supported_max: max,
      daemon_version: String(answer.daemon_version ?? ""),
    });
    this.closeSocket(gen);
  }

  private async handshake(gen: number): Promise<void> {
    let answer: HandshakeAnswer;
    try {
      answer = (await this.request("system.handshake", { client_version: this.uiVersion, client_kind: "plexo-ui", build_id: this.buildId }, this.opts.callTimeoutMs)) ?? {};
    } catch (error) {
      if (gen !== this.generation) return;
      this.setStatus({ kind: "disconnected", reason: redactToken(`handshake failed: ${errorText(error)}`) });
      this.closeSocket(gen);
      return;
    }
    if (gen !== this.generation) return;
    const range = answer.supported_client_range ?? {};
    const min = String(range.min ?? "");
    const max = String(range.max ?? "");
    const test = versionInRange(this.uiVersion, min, max);
    if (!test.ok) console.warn(test.error);
    const compatible = test.ok && test.inRange;
    const differs = answer.daemon_version !== this.uiVersion;
    if (differs && this.opts.restartDaemon && this.selfHealAttempts < selfHealLimit) {
      this.selfHealAttempts++;
      this.setStatus({ kind: "disconnected", reason: statusReasons.updateRestart });
      try {
        await this.opts.restartDaemon();
        this.closeSocket(gen);
      } catch (error) {
        console.warn(`[daemon] self-heal restart failed: ${redactToken(errorText(error))}`);
        if (gen !== this.generation) return;
        if (this.selfHealAttempts < selfHealLimit) this.closeSocket(gen);
        else this.markIncompatible(gen, answer, min, max);
      }
      return;
    }
    if (compatible) {
      this.everConnected = true;
      this.backoff = this.opts.minBackoffMs;
      if (!differs) this.selfHealAttempts = 0;
      this.ready.resolve();
      this.setStatus({
        kind: "connected",
        daemon_version: String(answer.daemon_version ?? ""),
        channel: typeof answer.channel === "string" ? answer.channel : null,
        transport: "ws",
        build_id: typeof answer.build_id === "string" ? answer.build_id : null,
      });
      for (const listener of Array.from(this.reconnectListeners)) {
        try {
          listener();
        } catch (error) {
          console.warn("reconnect listener threw", error);
        }
      }
      this.startKeepAlive(gen);
      return;
    }
    this.markIncompatible(gen, answer, min, max);
  }

  private startKeepAlive(gen: number): void {
    this.stopKeepAlive();
    this.keepAliveTimer = setInterval(() => {
      if (gen !== this.generation) return;
      this.request("system.version", {}, keepAliveBoundMs).catch(() => this.closeSocket(gen));
    }, keepAliveIntervalMs);
  }
}
