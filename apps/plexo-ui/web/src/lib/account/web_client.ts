// The account pages' web API client: one JSON request function with a time limit, the CSRF token of
// the web site's cookie session, upload progress, and the endpoint functions the pages share. The
// front-end's default client goes through the session layer's routing, so requests made as the
// signed-in account still travel through the background service.
import { ApiError, WebRedirectError } from "./errors";
import type { CloudRouter } from "./routing";

export const DEFAULT_TIMEOUT_MS = 30000;
export const CSRF_PREFETCH_TIMEOUT_MS = 10000;
const UNSAFE = new Set(["POST", "PUT", "PATCH", "DELETE"]);

export type WebBody = string | Uint8Array | Blob | FormData;

export interface WebFetchInit {
  method: string;
  headers: Record<string, string>;
  body: WebBody | null;
  signal: AbortSignal;
  credentials: "include";
  // Told of the bytes sent so far, by transports that can observe the upload.
  onUploadProgress?: (loaded: number, total: number) => void;
}

export interface WebAnswer {
  status: number;
  text(): Promise<string>;
}

// The standard `fetch` fits this shape; `xhrFetch` is the one that reports upload progress.
export type WebFetch = (url: string, init: WebFetchInit) => Promise<WebAnswer>;

export interface WebRequestOptions {
  query?: Record<string, string | number | boolean | null | undefined>;
  timeoutMs?: number;
  signal?: AbortSignal;
  onUploadProgress?: (percent: number) => void;
  headers?: Record<string, string>;
  // Text, bytes, a blob or form data go as they are; anything else is sent as JSON.
  body?: unknown;
}

export interface WebApiClientOptions {
  fetch: WebFetch;
  // The transport used when a caller wants upload progress; the plain one otherwise.
  upload?: WebFetch;
  // The document's cookies, where the web site's cookie session keeps its CSRF token. Null when the
  // document's cookies are not the web API's, as inside the desktop shell.
  cookies?: (() => string) | null;
  // The web site, for the operations the application leaves to it.
  webSite?: string;
}

function isRawBody(body: unknown): body is WebBody {
  return typeof body === "string" || body instanceof Uint8Array || (typeof Blob !== "undefined" && body instanceof Blob) || (typeof FormData !== "undefined" && body instanceof FormData);
}

function hasHeader(headers: Record<string, string>, name: string): boolean {
  const lower = name.toLowerCase();
  return Object.keys(headers).some((n) => n.toLowerCase() === lower);
}

// The value of one cookie of a `document.cookie` text, URL-decoded; null when it is absent.
export function cookieValue(cookies: string, name: string): string | null {
  for (const part of cookies.split(";")) {
    const eq = part.indexOf("=");
    if (eq < 0 || part.slice(0, eq).trim() !== name) continue;
    const raw = part.slice(eq + 1).trim();
    try {
      return decodeURIComponent(raw);
    } catch {
      return raw;
    }
  }
  return null;
}

function percentOf(loaded: number, total: number): number {
  if (!(total > 0)) return 0;
  return Math.max(0, Math.min(99, Math.floor((loaded * 100) / total)));
}

export class WebApiClient {
  private prefetch: Promise<void> | null = null;
  private readonly base: string;

  constructor(
    base: string,
    private readonly o: WebApiClientOptions,
  ) {
    this.base = base.endsWith("/") ? base : `${base}/`;
  }

  url(path: string, query?: WebRequestOptions["query"]): string {
    const target = new URL(path.replace(/^\/+/, ""), this.base);
    for (const [name, value] of Object.entries(query ?? {})) {
      if (value !== undefined && value !== null) target.searchParams.append(name, String(value));
    }
    return target.toString();
  }

  private readCookies(): string {
    const source = this.o.cookies === undefined ? () => (typeof document !== "undefined" ? document.cookie : "") : this.o.cookies;
    if (!source) return "";
    try {
      return source() ?? "";
    } catch {
      return "";
    }
  }

  // The cookie session's CSRF token. When the document has cookies but not this one, one read of
  // the profile (shared by every request waiting for it) makes the web site set it.
  private async csrfToken(): Promise<string | null> {
    const cookies = this.readCookies();
    const token = cookieValue(cookies, "csrftoken");
    if (token !== null || cookies.trim() === "") return token;
    if (!this.prefetch) {
      const prefetch = this.fetchForToken();
      this.prefetch = prefetch;
      void prefetch.finally(() => {
        if (this.prefetch === prefetch) this.prefetch = null;
      });
    }
    await this.prefetch;
    return cookieValue(this.readCookies(), "csrftoken");
  }

  private async fetchForToken(): Promise<void> {
    const controller = new AbortController();
    let timer: ReturnType<typeof setTimeout> | undefined;
    const abandoned = new Promise<void>((resolve) => {
      timer = setTimeout(() => {
        controller.abort();
        resolve();
      }, CSRF_PREFETCH_TIMEOUT_MS);
    });
    const fetched = this.o
      .fetch(this.url("/api/v2/account/profile"), {
        method: "GET",
        headers: { accept: "application/json" },
        body: null,
        signal: controller.signal,
        credentials: "include",
      })
      .then(
        () => undefined,
        () => undefined,
      );
    try {
      await Promise.race([fetched, abandoned]);
    } finally {
      clearTimeout(timer);
    }
  }

  async request<T = unknown>(method: string, path: string, options: WebRequestOptions = {}): Promise<T | undefined> {
    const verb = method.toUpperCase();
    const timeoutMs = options.timeoutMs ?? DEFAULT_TIMEOUT_MS;
    const headers: Record<string, string> = { accept: "application/json", ...(options.headers ?? {}) };
    let body: WebBody | null = null;
    if (options.body !== undefined) {
      if (isRawBody(options.body)) body = options.body;
      else {
        body = JSON.stringify(options.body);
        if (!hasHeader(headers, "content-type")) headers["content-type"] = "application/json";
      }
    }

    const controller = new AbortController();
    let timedOut = false;
    const timer = setTimeout(() => {
      timedOut = true;
      controller.abort();
    }, timeoutMs);
    const onCallerAbort = () => controller.abort();
    if (options.signal?.aborted) controller.abort();
    else options.signal?.addEventListener("abort", onCallerAbort, { once: true });
    const failure = (): ApiError => new ApiError(0, null, timedOut ? `request timed out after ${timeoutMs}ms` : controller.signal.aborted ? "request aborted" : "transport failure");

    let status: number;
    let text: string;
    try {
      if (UNSAFE.has(verb) && !hasHeader(headers, "x-csrftoken")) {
        const token = await this.whileLive(this.csrfToken(), controller.signal);
        if (token) headers["X-CSRFToken"] = token;
      }
      if (controller.signal.aborted) throw failure();
      const progress = options.onUploadProgress;
      const transport = progress && this.o.upload ? this.o.upload : this.o.fetch;
      let last = -1;
      const init: WebFetchInit = { method: verb, headers, body, signal: controller.signal, credentials: "include" };
      if (progress) {
        init.onUploadProgress = (loaded, total) => {
          const percent = percentOf(loaded, total);
          if (percent === last) return;
          last = percent;
          progress(percent);
        };
      }
      const answer = await this.whileLive(transport(this.url(path, options.query), init), controller.signal);
      status = answer.status;
      text = await this.whileLive(answer.text(), controller.signal);
      progress?.(100);
    } catch (error) {
      if (error instanceof ApiError) throw error;
      throw failure();
    } finally {
      clearTimeout(timer);
      options.signal?.removeEventListener("abort", onCallerAbort);
    }

    let parsed: unknown = null;
    let readable = true;
    if (text.trim() !== "") {
      try {
        parsed = JSON.parse(text);
      } catch {
        readable = false;
      }
    }
    if (status < 200 || status > 299) throw new ApiError(status, readable ? parsed : null);
    if (status === 204 || text.trim() === "") return undefined;
    // A success whose text is not JSON is a fault of the answer, not a result.
    if (!readable) throw new ApiError(502, null);
    return parsed as T;
  }

  // Settles with the promise, or rejects as soon as the request is aborted (the limit or the
  // caller), so a transport that ignores the signal cannot hold the caller past the limit.
  private whileLive<T>(promise: Promise<T>, signal: AbortSignal): Promise<T> {
    if (signal.aborted) return Promise.reject(new Error("aborted"));
    return new Promise<T>((resolve, reject) => {
      const onAbort = () => reject(new Error("aborted"));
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

  // For endpoints whose resource may not exist: null on 404.
  async optional<T>(promise: Promise<T>): Promise<T | null> {
    try {
      return await promise;
    } catch (error) {
      if (error instanceof ApiError && error.status === 404) return null;
      throw error;
    }
  }

  getDeviceFamilies(): Promise<{ families?: unknown } | undefined> {
    return this.request<{ families?: unknown }>("GET", "/api/v2/users/me/device-families");
  }

  // Connecting a cloud storage service is done on the web site.
  connectCloudService(service: string): Promise<never> {
    const site = this.o.webSite ?? this.base;
    return Promise.reject(new WebRedirectError(new URL("/device/sync", site).toString(), `Connect ${service}`));
  }
}

// A transport over XMLHttpRequest, which can observe the upload as it goes.
export const xhrFetch: WebFetch = (url, init) =>
  new Promise<WebAnswer>((resolve, reject) => {
    const xhr = new XMLHttpRequest();
    xhr.open(init.method, url);
    xhr.withCredentials = init.credentials === "include";
    for (const [name, value] of Object.entries(init.headers)) xhr.setRequestHeader(name, value);
    if (init.onUploadProgress) {
      const report = init.onUploadProgress;
      xhr.upload.addEventListener("progress", (event) => {
        if (event.lengthComputable) report(event.loaded, event.total);
      });
    }
    const onAbort = () => xhr.abort();
    init.signal.addEventListener("abort", onAbort, { once: true });
    xhr.onload = () => {
      init.signal.removeEventListener("abort", onAbort);
      const body = xhr.responseText;
      resolve({ status: xhr.status, text: () => Promise.resolve(body) });
    };
    const fail = () => {
      init.signal.removeEventListener("abort", onAbort);
      reject(new Error("transport failure"));
    };
    xhr.onerror = fail;
    xhr.onabort = fail;
    xhr.ontimeout = fail;
    xhr.send(init.body instanceof Uint8Array ? init.body.slice().buffer : init.body);
  });

// A transport through the session layer's routing: signed-in requests go through the background
// service, the others directly. The body leaves in one message, so no progress is seen before the
// end.
export function routedFetch(router: CloudRouter): WebFetch {
  return async (url, init) => {
    let bytes: Uint8Array | null = null;
    const headers = { ...init.headers };
    if (typeof init.body === "string") bytes = new TextEncoder().encode(init.body);
    else if (init.body instanceof Uint8Array) bytes = init.body;
    else if (init.body !== null) {
      // Blobs and form data are encoded as a browser would send them, their content type kept.
      const encoded = new Request(url, { method: "POST", body: init.body });
      bytes = new Uint8Array(await encoded.arrayBuffer());
      const type = encoded.headers.get("content-type");
      if (type && !hasHeader(headers, "content-type")) headers["content-type"] = type;
    }
    const answer = await router.route(url, { method: init.method, headers, body: bytes, signal: init.signal });
    return { status: answer.status, text: () => Promise.resolve(answer.text()) };
  };
}

export function routedApiClient(router: CloudRouter, options: Omit<WebApiClientOptions, "fetch" | "upload"> = {}): WebApiClient {
  const fetch = routedFetch(router);
  return new WebApiClient(router.url("/"), { ...options, fetch, upload: fetch });
}

let defaultClient: WebApiClient | null = null;

// The document's default client, set once the session layer is built.
export function installDefaultApiClient(client: WebApiClient): void {
  defaultClient = client;
}

// The default client, or null in a document that installed none.
export function installedApiClient(): WebApiClient | null {
  return defaultClient;
}

export function useApiClient(client?: WebApiClient): WebApiClient {
  if (client) return client;
  if (!defaultClient) throw new Error("useApiClient: no web API client has been installed");
  return defaultClient;
}
