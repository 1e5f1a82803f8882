import { afterEach, describe, expect, it, vi } from "vitest";
import { ApiError, WebRedirectError } from "../../src/lib/account/errors";
import { messageOf } from "../../src/lib/account/messages";
import { CloudRouter } from "../../src/lib/account/routing";
import { memoryStore, SessionStore } from "../../src/lib/account/session";
import { cookieValue, installDefaultApiClient, routedApiClient, useApiClient, WebApiClient, type WebFetch, type WebFetchInit } from "../../src/lib/account/web_client";
import { fakeDirect } from "./account_fakes";

const BASE = "https://api.parcelon.test";

interface Sent {
  url: string;
  init: WebFetchInit;
}

// A transport answering from a table of paths; a path without an answer never settles.
function transport(answers: Record<string, { status: number; text?: string } | Error>) {
  const sent: Sent[] = [];
  const fetch: WebFetch = (url, init) => {
    sent.push({ url, init });
    const answer = answers[new URL(url).pathname];
    if (answer === undefined) return new Promise(() => undefined);
    if (answer instanceof Error) return Promise.reject(answer);
    return Promise.resolve({ status: answer.status, text: () => Promise.resolve(answer.text ?? "") });
  };
  return { fetch, sent };
}

async function failureOf(promise: Promise<unknown>): Promise<ApiError> {
  try {
    await promise;
  } catch (error) {
    expect(error).toBeInstanceOf(ApiError);
    return error as ApiError;
  }
  throw new Error("the request did not fail");
}

afterEach(() => {
  vi.useRealTimers();
});

describe("web client answers", () => {
  const cases: { name: string; status: number; text: string; result?: unknown; error?: { status: number; body: unknown; message: string } }[] = [
    { name: "JSON success", status: 200, text: '{"a":1}', result: { a: 1 } },
    { name: "201 with a body", status: 201, text: "[1,2]", result: [1, 2] },
    { name: "204 gives nothing", status: 204, text: "", result: undefined },
    { name: "empty 200 gives nothing", status: 200, text: "  ", result: undefined },
    { name: "failure with a JSON body", status: 409, text: '{"code":"conflict"}', error: { status: 409, body: { code: "conflict" }, message: "API error 409" } },
    { name: "failure without JSON", status: 500, text: "<html>", error: { status: 500, body: null, message: "API error 500" } },
    { name: "failure with an empty body", status: 404, text: "", error: { status: 404, body: null, message: "API error 404" } },
    { name: "a 3xx is not a success", status: 302, text: "", error: { status: 302, body: null, message: "API error 302" } },
    { name: "a success that is not JSON", status: 200, text: "not json", error: { status: 502, body: null, message: "API error 502" } },
  ];
  it.each(cases)("$name", async ({ status, text, result, error }) => {
    const { fetch } = transport({ "/x": { status, text } });
    const client = new WebApiClient(BASE, { fetch, cookies: null });
    if (error) {
      const failure = await failureOf(client.request("GET", "/x"));
      expect({ status: failure.status, body: failure.body, message: failure.message }).toEqual(error);
      expect(failure.origin).toBe("web");
    } else {
      expect(await client.request("GET", "/x")).toEqual(result);
    }
  });

  it("appends the defined query values, asks for JSON, includes credentials and sends objects as JSON", async () => {
    const { fetch, sent } = transport({ "/api/v2/things": { status: 200, text: "{}" } });
    const client = new WebApiClient(`${BASE}/`, { fetch, cookies: null });
    await client.request("PUT", "api/v2/things", {
      query: { a: "x y", n: 2, off: false, gone: undefined, none: null },
      body: { title: "Å" },
      headers: { "if-match": "7" },
    });
    const url = new URL(sent[0].url);
    expect(url.pathname).toBe("/api/v2/things");
    expect([...url.searchParams.entries()]).toEqual([
      ["a", "x y"],
      ["n", "2"],
      ["off", "false"],
    ]);
    expect(sent[0].init).toMatchObject({
      method: "PUT",
      credentials: "include",
      body: '{"title":"Å"}',
      headers: { accept: "application/json", "content-type": "application/json", "if-match": "7" },
    });
  });

  it("sends text and bytes as they are, without a JSON content type", async () => {
    const { fetch, sent } = transport({ "/u": { status: 204 } });
    const client = new WebApiClient(BASE, { fetch, cookies: null });
    const bytes = new Uint8Array([1, 2, 3]);
    await client.request("GET", "/u", { body: bytes });
    await client.request("GET", "/u", { body: "plain", headers: { "content-type": "text/plain" } });
    expect(sent[0].init.body).toBe(bytes);
    expect(sent[0].init.headers["content-type"]).toBeUndefined();
    expect(sent[1].init.body).toBe("plain");
    expect(sent[1].init.headers["content-type"]).toBe("text/plain");
  });
});

describe("web client limits and transport failures", () => {
  it("fails with status 0 after 30 seconds without an answer, and the transport is aborted", async () => {
    vi.useFakeTimers();
    const { fetch, sent } = transport({});
    const client = new WebApiClient(BASE, { fetch, cookies: null });
    const failure = failureOf(client.request("GET", "/slow"));
    await vi.advanceTimersByTimeAsync(29999);
    expect(sent[0].init.signal.aborted).toBe(false);
    await vi.advanceTimersByTimeAsync(1);
    const error = await failure;
    expect([error.status, error.body, error.message]).toEqual([0, null, "request timed out after 30000ms"]);
    expect(sent[0].init.signal.aborted).toBe(true);
  });

  it("uses a given limit", async () => {
    vi.useFakeTimers();
    const client = new WebApiClient(BASE, { fetch: transport({}).fetch, cookies: null });
    const failure = failureOf(client.request("GET", "/slow", { timeoutMs: 1500 }));
    await vi.advanceTimersByTimeAsync(1500);
    expect((await failure).message).toBe("request timed out after 1500ms");
  });

  it("joins the caller's abort signal, before and during the request", async () => {
    const { fetch, sent } = transport({});
    const client = new WebApiClient(BASE, { fetch, cookies: null });
    const early = new AbortController();
    early.abort();
    expect((await failureOf(client.request("GET", "/a", { signal: early.signal }))).message).toBe("request aborted");
    const late = new AbortController();
    const failure = failureOf(client.request("GET", "/a", { signal: late.signal }));
    await Promise.resolve();
    late.abort();
    const error = await failure;
    expect([error.status, error.message]).toEqual([0, "request aborted"]);
    expect(sent.at(-1)!.init.signal.aborted).toBe(true);
  });

  it('turns a transport\'s failure into status 0 and "transport failure", which is what the user reads', async () => {
    const client = new WebApiClient(BASE, { fetch: transport({ "/down": new TypeError("Failed to fetch") }).fetch, cookies: null });
    const error = await failureOf(client.request("GET", "/down"));
    expect([error.status, error.body, error.message]).toEqual([0, null, "transport failure"]);
    expect(messageOf(error)).toBe("transport failure");
  });

  it("gives the web client's bodies to the user messages", async () => {
    const client = new WebApiClient(BASE, { fetch: transport({ "/x": { status: 409, text: '{"code":"slug_taken"}' } }).fetch, cookies: null });
    expect(messageOf(await failureOf(client.request("POST", "/x")))).toBe("That web address is already in use.");
  });

  it("answers null on 404 for optional resources and keeps other failures", async () => {
    const { fetch } = transport({ "/missing": { status: 404 }, "/broken": { status: 500 }, "/here": { status: 200, text: "1" } });
    const client = new WebApiClient(BASE, { fetch, cookies: null });
    expect(await client.optional(client.request("GET", "/missing"))).toBeNull();
    expect(await client.optional(client.request("GET", "/here"))).toBe(1);
    expect((await failureOf(client.optional(client.request("GET", "/broken")))).status).toBe(500);
  });
});

describe("the cookie session's CSRF token", () => {
  it("reads one cookie, URL-decoded", () => {
    expect(cookieValue("a=1; csrftoken=x%2By%3D; b=2", "csrftoken")).toBe("x+y=");
    expect(cookieValue("xcsrftoken=no; csrftoken=yes", "csrftoken")).toBe("yes");
    expect(cookieValue("a=1", "csrftoken")).toBeNull();
    expect(cookieValue("csrftoken=%E0%A4%A", "csrftoken")).toBe("%E0%A4%A");
  });

  const cases: { method: string; cookies: string; headers?: Record<string, string>; token: string | undefined; prefetch: boolean }[] = [
    { method: "GET", cookies: "csrftoken=t1", token: undefined, prefetch: false },
    { method: "POST", cookies: "csrftoken=t%201", token: "t 1", prefetch: false },
    { method: "put", cookies: "csrftoken=t1", token: "t1", prefetch: false },
    { method: "PATCH", cookies: "csrftoken=t1", token: "t1", prefetch: false },
    { method: "DELETE", cookies: "csrftoken=t1", token: "t1", prefetch: false },
    { method: "POST", cookies: "csrftoken=t1", headers: { "X-CSRFToken": "given" }, token: "given", prefetch: false },
    { method: "POST", cookies: "", token: undefined, prefetch: false },
    { method: "POST", cookies: "other=1", token: undefined, prefetch: true },
  ];
  it.each(cases)("$method with cookies '$cookies'", async ({ method, cookies, headers, token, prefetch }) => {
    const { fetch, sent } = transport({ "/x": { status: 204 }, "/api/v2/account/profile": { status: 200, text: "{}" } });
    const client = new WebApiClient(BASE, { fetch, cookies: () => cookies });
    await client.request(method, "/x", { headers });
    const last = sent.at(-1)!;
    expect(last.init.headers["X-CSRFToken"]).toBe(token);
    expect(sent.some((s) => new URL(s.url).pathname === "/api/v2/account/profile")).toBe(prefetch);
  });

  it("fetches the profile once for every request waiting for the token, then sends the token the web site set", async () => {
    let cookies = "other=1";
    const sent: string[] = [];
    let release!: () => void;
    const fetch: WebFetch = (url) => {
      const path = new URL(url).pathname;
      sent.push(path);
      if (path === "/api/v2/account/profile")
        return new Promise((resolve) => {
          release = () => {
            cookies = "other=1; csrftoken=fresh";
            resolve({ status: 200, text: () => Promise.resolve("{}") });
          };
        });
      return Promise.resolve({ status: 204, text: () => Promise.resolve("") });
    };
    const seen: string[] = [];
    const wrapped: WebFetch = (url, init) => {
      if (new URL(url).pathname !== "/api/v2/account/profile") seen.push(init.headers["X-CSRFToken"]);
      return fetch(url, init);
    };
    const counted = new WebApiClient(BASE, { fetch: wrapped, cookies: () => cookies });
    const both = Promise.all([counted.request("POST", "/a"), counted.request("DELETE", "/b")]);
    await vi.waitFor(() => expect(sent).toEqual(["/api/v2/account/profile"]));
    release();
    await both;
    expect(sent).toEqual(["/api/v2/account/profile", "/a", "/b"]);
    expect(seen).toEqual(["fresh", "fresh"]);
  });

  it("abandons the pre-fetch after 10 seconds and sends the request without a token", async () => {
    vi.useFakeTimers();
    const { fetch, sent } = transport({ "/x": { status: 204 } });
    const client = new WebApiClient(BASE, { fetch, cookies: () => "other=1" });
    const done = client.request("POST", "/x");
    await vi.advanceTimersByTimeAsync(9999);
    expect(sent.map((s) => new URL(s.url).pathname)).toEqual(["/api/v2/account/profile"]);
    await vi.advanceTimersByTimeAsync(1);
    await done;
    expect(sent[0].init.signal.aborted).toBe(true);
    expect(sent.map((s) => new URL(s.url).pathname)).toEqual(["/api/v2/account/profile", "/x"]);
    expect(sent[1].init.headers["X-CSRFToken"]).toBeUndefined();
  });
});

describe("upload progress", () => {
  it("reports whole percentages below 100 while the upload goes, then 100 at the end", async () => {
    const upload: WebFetch = async (_url, init) => {
      for (const loaded of [0, 1, 333, 334, 999, 1000]) init.onUploadProgress?.(loaded, 1000);
      return { status: 201, text: () => Promise.resolve('{"id":1}') };
    };
    const plain = transport({}).fetch;
    const client = new WebApiClient(BASE, { fetch: plain, upload, cookies: null });
    const seen: number[] = [];
    expect(await client.request("POST", "/files", { body: new Uint8Array(1000), onUploadProgress: (p) => seen.push(p) })).toEqual({ id: 1 });
    expect(seen).toEqual([0, 33, 99, 100]);
  });

  it("reports 100 once the answer is in, even a refusal, and not when the transport fails", async () => {
    const refused: WebFetch = async (_url, init) => {
      init.onUploadProgress?.(50, 100);
      return { status: 413, text: () => Promise.resolve('{"code":"payload_too_large"}') };
    };
    const broken: WebFetch = async (_url, init) => {
      init.onUploadProgress?.(50, 100);
      throw new Error("connection reset");
    };
    const cases: { upload: WebFetch; status: number; seen: number[] }[] = [
      { upload: refused, status: 413, seen: [50, 100] },
      { upload: broken, status: 0, seen: [50] },
    ];
    for (const { upload, status, seen: expected } of cases) {
      const client = new WebApiClient(BASE, { fetch: upload, upload, cookies: null });
      const seen: number[] = [];
      const error = await failureOf(client.request("POST", "/files", { body: "x", onUploadProgress: (p) => seen.push(p) }));
      expect(error.status).toBe(status);
      expect(seen).toEqual(expected);
    }
  });
});

describe("the default client and the session layer", () => {
  it("routes through the session layer: signed out, directly with the stored token; the answer read as JSON", async () => {
    const storage = memoryStore();
    storage.setItem("scrivanta.parcelon.csrftoken", "stored");
    const session = new SessionStore(storage, () => undefined);
    const d = fakeDirect(() => ({ status: 200, body: { families: ["scrivanta"] } }));
    const router = new CloudRouter({ apiBase: BASE, session, service: null, direct: d.direct, storage });
    const client = routedApiClient(router, { cookies: null });
    expect(await client.getDeviceFamilies()).toEqual({ families: ["scrivanta"] });
    await client.request("POST", "/api/v2/things", { body: { a: 1 } });
    expect(d.calls.map((c) => [c.method, new URL(c.url).pathname])).toEqual([
      ["GET", "/api/v2/users/me/device-families"],
      ["POST", "/api/v2/things"],
    ]);
    expect(d.calls[1].headers).toContainEqual(["X-CSRFToken", "stored"]);
  });

  it("gives the client passed, else the installed one", () => {
    const storage = memoryStore();
    const router = new CloudRouter({ apiBase: BASE, session: new SessionStore(storage, () => undefined), service: null, direct: fakeDirect(() => ({ status: 204 })).direct, storage });
    const installed = routedApiClient(router);
    const own = new WebApiClient(BASE, { fetch: transport({}).fetch });
    installDefaultApiClient(installed);
    expect(useApiClient()).toBe(installed);
    expect(useApiClient(own)).toBe(own);
  });

  it("leaves connecting a cloud storage service to the web site", async () => {
    const client = new WebApiClient(BASE, { fetch: transport({}).fetch, webSite: "https://parcelon.test" });
    const error = await client.connectCloudService("Dropbox").catch((e: unknown) => e);
    expect(error).toBeInstanceOf(WebRedirectError);
    expect([(error as WebRedirectError).url, (error as WebRedirectError).heading]).toEqual(["https://parcelon.test/device/sync", "Connect Dropbox"]);
    expect(messageOf(error)).toBe("");
  });
});
