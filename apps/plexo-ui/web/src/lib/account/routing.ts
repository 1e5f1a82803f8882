// Where each cloud request goes. Requests made as the signed-in account go through the background
// service, which adds the credential; requests of the web site's own cookie session, and every
// request without a session or without the service, go directly from the webview.
import { hasErrorCode, TransportError } from "../daemon/errors";
import { checkAnswer, parcelonHttpSchemas } from "../daemon/schemas";
import { NO_ANSWER_IN_TIME_TEXT, NO_ANSWER_TEXT, sessionApiError } from "./errors";
import type { ServiceCaller } from "./service_bridge";
import type { KeyValueStore, SessionStore } from "./session";

export type RequestMode = "authenticated" | "cookie" | "none";

export interface CloudInit {
  method?: string;
  headers?: Record<string, string>;
  body?: Uint8Array | string | null;
  signal?: AbortSignal;
}

// One answer, whichever road it took. `flagged` holds the body the routing already read when it
// answers a refusal on the page's behalf.
export class CloudAnswer {
  constructor(
    readonly status: number,
    readonly headers: [string, string][],
    readonly body: Uint8Array | null,
    readonly flagged?: { body: unknown },
  ) {}
  get ok(): boolean {
    return this.status >= 200 && this.status < 300;
  }
  header(name: string): string | null {
    const lower = name.toLowerCase();
    const found = this.headers.find(([n]) => n.toLowerCase() === lower);
    return found ? found[1] : null;
  }
  headerValues(name: string): string[] {
    const lower = name.toLowerCase();
    return this.headers.filter(([n]) => n.toLowerCase() === lower).map(([, v]) => v);
  }
  text(): string {
    return this.body ? new TextDecoder().decode(this.body) : "";
  }
}

// The webview framework's HTTP client: no redirects followed, 15 s to connect.
export type DirectFetch = (
  url: string,
  init: { method: string; headers: [string, string][]; body: Uint8Array | null; signal?: AbortSignal; connectTimeoutMs: number },
) => Promise<{ status: number; headers: [string, string][]; body: Uint8Array }>;

export const CSRF_KEY = "scrivanta.parcelon.csrftoken";
const PROXIED_HEADERS = ["accept", "accept-language", "content-type", "if-match", "if-none-match"];
const UNSAFE = new Set(["POST", "PUT", "PATCH", "DELETE"]);
const NO_BODY = new Set([101, 204, 205, 304]);

export function toBase64(bytes: Uint8Array): string {
  let text = "";
  for (let i = 0; i < bytes.length; i += 32768) text += String.fromCharCode(...bytes.subarray(i, i + 32768));
  return btoa(text);
}

export function fromBase64(text: string): Uint8Array {
  const raw = atob(text);
  const out = new Uint8Array(raw.length);
  for (let i = 0; i < raw.length; i++) out[i] = raw.charCodeAt(i);
  return out;
}

function bytesOf(body: Uint8Array | string | null | undefined): Uint8Array | null {
  if (body === null || body === undefined) return null;
  return typeof body === "string" ? new TextEncoder().encode(body) : body;
}

function parseJson(answer: CloudAnswer): unknown {
  try {
    return JSON.parse(answer.text());
  } catch {
    return undefined;
  }
}

function bodyCode(body: unknown, key: "error" | "code"): unknown {
  return typeof body === "object" && body !== null ? (body as Record<string, unknown>)[key] : undefined;
}

// "session-invalid" when the credential itself was refused, else "surface-unavailable".
export function classify401(answer: CloudAnswer): "session-invalid" | "surface-unavailable" {
  const challenge = answer.header("www-authenticate");
  if (challenge !== null) {
    return /^\s*bearer\b[\s\S]*\berror\s*=\s*"?invalid_token"?/i.test(challenge) ? "session-invalid" : "surface-unavailable";
  }
  const body = parseJson(answer);
  return bodyCode(body, "error") === "invalid_token" || bodyCode(body, "code") === "invalid_token" ? "session-invalid" : "surface-unavailable";
}

function asksForPassword(answer: CloudAnswer): { body: unknown } | null {
  if (answer.status !== 403) return null;
  const body = parseJson(answer);
  return bodyCode(body, "error") === "password_signin_required" ? { body } : null;
}

function aborted(): Error {
  const error = new Error("Aborted");
  error.name = "AbortError";
  return error;
}

function abortable<T>(promise: Promise<T>, signal?: AbortSignal): Promise<T> {
  if (!signal) return promise;
  if (signal.aborted) return Promise.reject(aborted());
  return new Promise<T>((resolve, reject) => {
    const onAbort = () => reject(aborted());
    signal.addEventListener("abort", onAbort, { once: true });
    promise.then(
      (v) => {
        signal.removeEventListener("abort", onAbort);
        resolve(v);
      },
      (e) => {
        signal.removeEventListener("abort", onAbort);
        reject(e);
      },
    );
  });
}

// A direct request that got no answer fails with the account layer's transport texts, never with
// the HTTP client's own: a refusal of the shell's HTTP client names the address and its scope,
// which the user can do nothing with. The client's text goes to the console only.

function directFailure(error: unknown, warn: (...args: unknown[]) => void): Error {
  if (error instanceof Error && error.name === "AbortError") return error;
  const text = error instanceof Error ? error.message : String(error);
  warn("[account] a direct request got no answer:", text);
  return new TransportError(/abort|timed? ?out/i.test(text) ? NO_ANSWER_IN_TIME_TEXT : NO_ANSWER_TEXT);
}

export interface RouterOptions {
  apiBase: string;
  session: SessionStore;
  service: ServiceCaller | null;
  direct: DirectFetch;
  storage: KeyValueStore;
  warn?: (...args: unknown[]) => void;
}

export class CloudRouter {
  private csrf: string | null | undefined = undefined;
  private readonly origin: string;
  private cookieCheck: { epoch: number; result: Promise<boolean> } | null = null;

  constructor(private readonly o: RouterOptions) {
    this.origin = new URL(o.apiBase).origin;
  }

  url(path: string): string {
    return new URL(path, this.o.apiBase).toString();
  }

  csrfToken(): string | null {
    if (this.csrf === undefined) this.csrf = this.o.storage.getItem(CSRF_KEY);
    return this.csrf;
  }

  forgetCsrf(): void {
    this.csrf = null;
    this.o.storage.removeItem(CSRF_KEY);
  }

  async route(url: string, init: CloudInit = {}, mode: RequestMode = "authenticated"): Promise<CloudAnswer> {
    if (mode === "none") return this.direct(url, init, false);
    if (mode === "cookie" || !this.o.session.isSignedIn() || !this.o.service) return this.direct(url, init, true);
    return this.proxied(url, init);
  }

  async direct(url: string, init: CloudInit, withCsrf: boolean): Promise<CloudAnswer> {
    const method = (init.method ?? "GET").toUpperCase();
    const headers: [string, string][] = Object.entries(init.headers ?? {}).filter(([name]) => name.toLowerCase() !== "authorization");
    if (withCsrf && UNSAFE.has(method) && !headers.some(([n]) => n.toLowerCase() === "x-csrftoken")) {
      const token = this.csrfToken();
      if (token) headers.push(["X-CSRFToken", token]);
    }
    let answer: Awaited<ReturnType<DirectFetch>>;
    try {
      answer = await abortable(this.o.direct(url, { method, headers, body: bytesOf(init.body), signal: init.signal, connectTimeoutMs: 15000 }), init.signal);
    } catch (error) {
      throw directFailure(error, this.o.warn ?? console.warn);
    }
    for (const [name, value] of answer.headers) {
      if (name.toLowerCase() !== "set-cookie") continue;
      const match = /(?:^|[;,\s])csrftoken=([^;,\s]*)/.exec(value);
      if (match && match[1]) {
        this.csrf = match[1];
        this.o.storage.setItem(CSRF_KEY, match[1]);
      }
    }
    return new CloudAnswer(answer.status, answer.headers, answer.body);
  }

  private async proxied(url: string, init: CloudInit): Promise<CloudAnswer> {
    const target = new URL(url, this.o.apiBase);
    if (target.origin !== this.origin) throw new Error(`refusing to send an authenticated Parcelon request to ${target.origin}`);
    const headers = Object.entries(init.headers ?? {})
      .filter(([name]) => PROXIED_HEADERS.includes(name.toLowerCase()))
      .map(([name, value]) => ({ name, value }));
    const body = bytesOf(init.body);
    const query = target.search.replace(/^\?/, "");
    const params = {
      method: (init.method ?? "GET").toUpperCase(),
      path: target.pathname,
      query: query === "" ? null : query,
      headers,
      body_base64: body ? toBase64(body) : null,
    };
    const epochAtSend = this.o.session.load()?.epoch;
    let unchecked: unknown;
    try {
      unchecked = await abortable(this.o.service!.call("parcelon.http.request", params, { signal: init.signal }), init.signal);
    } catch (error) {
      if (error instanceof Error && error.name === "AbortError") throw error;
      if (hasErrorCode(error, "PARCELON_HTTP_NOT_SIGNED_IN")) {
        this.o.session.forceSignOut();
        const flaggedBody = { error: "not_signed_in" };
        return new CloudAnswer(401, [["content-type", "application/json"]], new TextEncoder().encode(JSON.stringify(flaggedBody)), {
          body: flaggedBody,
        });
      }
      const message = error instanceof Error ? error.message : typeof (error as { message?: unknown })?.message === "string" ? (error as { message: string }).message : "";
      throw new TransportError(message || "the background service could not reach Parcelon");
    }
    const raw = checkAnswer(parcelonHttpSchemas.httpRequestAnswer, "parcelon.http.request", unchecked);
    const status = raw.status;
    const answerHeaders: [string, string][] = raw.headers.map((h) => [h.name, h.value]);
    let bytes: Uint8Array | null = null;
    if (!NO_BODY.has(status) && typeof raw.body_base64 === "string") {
      try {
        bytes = fromBase64(raw.body_base64);
      } catch {
        bytes = null;
      }
    }
    const answer = new CloudAnswer(status, answerHeaders, bytes);
    const refresh = raw.refresh;
    if (refresh === "rotated" && this.o.session.load()?.epoch === epochAtSend) this.o.session.rotated();
    const v2 = target.pathname.startsWith("/api/v2/");

    const password = asksForPassword(answer);
    if (password && v2) {
      const retried = await this.cookieFallback(url, init);
      if (retried) return retried;
      this.o.session.markPasswordSignInNeeded();
      return new CloudAnswer(403, answer.headers, answer.body, password);
    }
    if (status === 401) {
      const kind = classify401(answer);
      if (kind === "surface-unavailable" && v2) {
        const retried = await this.cookieFallback(url, init);
        if (retried) return retried;
        this.o.session.markPasswordSignInNeeded();
      } else if (kind === "session-invalid" && (refresh === "ended" || refresh === "rotated")) {
        this.o.session.forceSignOut();
      }
      return new CloudAnswer(401, answer.headers, answer.body, { body: parseJson(answer) ?? null });
    }
    if (v2 && answer.ok) this.o.session.clearPasswordMark();
    return answer;
  }

  // Repeats a refused request on the web site's cookie session, when that session belongs to the
  // signed-in account. Nothing when it does not, or when the repeat is refused in turn.
  private async cookieFallback(url: string, init: CloudInit): Promise<CloudAnswer | null> {
    if (!(await this.cookieSessionMatches())) return null;
    let answer: CloudAnswer;
    try {
      answer = await this.direct(url, init, true);
    } catch {
      return null;
    }
    if (answer.status === 401 || asksForPassword(answer)) return null;
    if (answer.ok) this.o.session.clearPasswordMark();
    return answer;
  }

  private cookieSessionMatches(): Promise<boolean> {
    const epoch = this.o.session.load()?.epoch ?? -1;
    if (this.cookieCheck && this.cookieCheck.epoch === epoch) return this.cookieCheck.result;
    const result = (async () => {
      try {
        const [web, me] = await Promise.all([this.direct(this.url("/api/auth/get-session"), {}, true), this.proxiedPlain(this.url("/api/v1/me"))]);
        if (!web.ok || !me.ok) return false;
        const webUser = (parseJson(web) as { user?: Record<string, unknown> } | undefined)?.user ?? {};
        const meUser = (parseJson(me) ?? {}) as Record<string, unknown>;
        const same =
          webUser.id !== undefined && webUser.id !== null && meUser.id !== undefined && meUser.id !== null
            ? String(webUser.id) === String(meUser.id)
            : typeof webUser.email === "string" && typeof meUser.email === "string" && webUser.email.trim().toLowerCase() === meUser.email.trim().toLowerCase();
        if (!same) {
          (this.o.warn ?? console.warn)("[account] the cookie session belongs to another account; signing it out");
          await this.direct(this.url("/api/auth/sign-out"), { method: "POST", body: "{}", headers: { "content-type": "application/json" } }, true).catch(() => undefined);
        }
        return same;
      } catch {
        return false;
      }
    })();
    this.cookieCheck = { epoch, result };
    return result;
  }

  // /api/v1/me through the service, without the refusal handling (it is not a /api/v2/ path).
  private async proxiedPlain(url: string): Promise<CloudAnswer> {
    try {
      return await this.proxied(url, { headers: { accept: "application/json" } });
    } catch {
      return new CloudAnswer(0, [], null);
    }
  }

  // The JSON request function of the account layer.
  async request<T = unknown>(method: string, path: string, body?: unknown, mode: RequestMode = "authenticated"): Promise<T> {
    const controller = new AbortController();
    const timer = setTimeout(() => controller.abort(), 20000);
    let answer: CloudAnswer;
    try {
      answer = await this.route(
        this.url(path),
        {
          method,
          headers: { accept: "application/json", "content-type": "application/json" },
          body: body === undefined ? null : JSON.stringify(body),
          signal: controller.signal,
        },
        mode,
      );
    } finally {
      clearTimeout(timer);
    }
    if (answer.flagged) throw sessionApiError(answer.status, answer.flagged.body);
    const text = answer.text();
    let parsed: unknown = null;
    if (text.trim() !== "") {
      try {
        parsed = JSON.parse(text);
      } catch {
        throw sessionApiError(answer.status || 502, { _errors: [text.slice(0, 500)] });
      }
    }
    if (!answer.ok) throw sessionApiError(answer.status, parsed);
    return parsed as T;
  }
}
