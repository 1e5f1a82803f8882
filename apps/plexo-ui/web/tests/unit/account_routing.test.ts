import { describe, expect, it } from "vitest";
import { CloudRouter, classify401, CloudAnswer } from "../../src/lib/account/routing";
import { memoryStore, SessionStore } from "../../src/lib/account/session";
import { createServiceBridge } from "../../src/lib/account/service_bridge";
import { FakeService, RpcFailure, fakeDirect, proxyAnswer, type DirectCall } from "./account_fakes";

const BASE = "https://api.parcelon.test";

function setup(service: FakeService, direct: (call: DirectCall) => { status: number; headers?: [string, string][]; body?: unknown } = () => ({ status: 500 })) {
  const storage = memoryStore();
  const session = new SessionStore(storage, () => undefined);
  session.installBridge(createServiceBridge(service));
  const d = fakeDirect(direct);
  const warnings: unknown[][] = [];
  const router = new CloudRouter({ apiBase: BASE, session, service, direct: d.direct, storage, warn: (...a) => warnings.push(a) });
  return { session, router, directCalls: d.calls, storage, warnings };
}

describe("request routing", () => {
  it("sends an authenticated request through the service with only the passed headers", async () => {
    const service = new FakeService().on("parcelon.http.request", () => proxyAnswer(200, { ok: 1 }));
    const { session, router } = setup(service);
    session.adopt();
    const answer = await router.route(`${BASE}/api/v2/account/profile?x=1&y=2`, {
      method: "patch",
      headers: { Accept: "application/json", "Content-Type": "application/json", Authorization: "Bearer leak", "X-Other": "1", "If-Match": '"3"' },
      body: '{"a":1}',
    });
    expect(answer.status).toBe(200);
    expect(service.calls[0]).toEqual({
      method: "parcelon.http.request",
      params: {
        method: "PATCH",
        path: "/api/v2/account/profile",
        query: "x=1&y=2",
        headers: [
          { name: "Accept", value: "application/json" },
          { name: "Content-Type", value: "application/json" },
          { name: "If-Match", value: '"3"' },
        ],
        body_base64: btoa('{"a":1}'),
      },
    });
  });

  it("encodes a large body in full and sends a null query and body when there are none", async () => {
    const service = new FakeService().on("parcelon.http.request", () => proxyAnswer(204));
    const { session, router } = setup(service);
    session.adopt();
    const big = new Uint8Array(100_000).map((_, i) => i % 251);
    await router.route(`${BASE}/api/v2/blob`, { method: "PUT", body: big });
    await router.route(`${BASE}/api/v2/blob`);
    const sent = atob(service.calls[0].params.body_base64 as string);
    expect(sent.length).toBe(big.length);
    expect([...sent].every((c, i) => c.charCodeAt(0) === big[i])).toBe(true);
    expect(service.calls[1].params).toMatchObject({ query: null, body_base64: null });
  });

  it("refuses to send an authenticated request to another origin", async () => {
    const service = new FakeService();
    const { session, router } = setup(service);
    session.adopt();
    await expect(router.route("https://evil.test/api/v2/x")).rejects.toThrow("refusing to send an authenticated Parcelon request to https://evil.test");
    expect(service.calls).toEqual([]);
  });

  it.each<[string, boolean, "authenticated" | "cookie" | "none", boolean, boolean]>([
    // name, signed in, mode, expect direct, expect CSRF header
    ["none goes direct without CSRF", true, "none", true, false],
    ["cookie goes direct with CSRF", true, "cookie", true, true],
    ["signed out goes direct with CSRF", false, "authenticated", true, true],
    ["signed in goes through the service", true, "authenticated", false, false],
  ])("%s", async (_n, signedIn, mode, expectDirect, expectCsrf) => {
    const service = new FakeService().on("parcelon.http.request", () => proxyAnswer(200, {}));
    const { session, router, directCalls, storage } = setup(service, () => ({ status: 200, body: {} }));
    storage.setItem("scrivanta.parcelon.csrftoken", "tok1");
    if (signedIn) session.adopt();
    await router.route(`${BASE}/api/v2/x`, { method: "POST", body: "{}", headers: { Authorization: "Bearer no" } }, mode);
    expect(directCalls.length).toBe(expectDirect ? 1 : 0);
    expect(service.calls.length).toBe(expectDirect ? 0 : 1);
    if (expectDirect) {
      expect(directCalls[0].headers.some(([n]) => n.toLowerCase() === "authorization")).toBe(false);
      expect(directCalls[0].headers.find(([n]) => n === "X-CSRFToken")?.[1]).toBe(expectCsrf ? "tok1" : undefined);
    }
  });

  it("keeps the CSRF token a direct answer sets, and only sends it on unsafe methods", async () => {
    const service = new FakeService();
    const { router, directCalls, storage } = setup(service, (call) =>
      call.url.endsWith("/login")
        ? {
            status: 200,
            headers: [
              ["Set-Cookie", "sessionid=s; Path=/"],
              ["set-cookie", "csrftoken=fresh42; Path=/"],
            ],
            body: {},
          }
        : { status: 200, body: {} },
    );
    await router.route(`${BASE}/login`, { method: "POST" }, "cookie");
    await router.route(`${BASE}/api/x`, { method: "GET" }, "cookie");
    await router.route(`${BASE}/api/x`, { method: "DELETE" }, "cookie");
    await router.route(`${BASE}/api/x`, { method: "PUT", headers: { "x-csrftoken": "mine" } }, "cookie");
    expect(storage.getItem("scrivanta.parcelon.csrftoken")).toBe("fresh42");
    expect(directCalls.map((c) => c.headers.filter(([n]) => n.toLowerCase() === "x-csrftoken").map(([, v]) => v))).toEqual([[], [], ["fresh42"], ["mine"]]);
  });

  it("answers the service's not-signed-in as a 401 and signs the front-end out", async () => {
    const service = new FakeService().on("parcelon.http.request", () => {
      throw new RpcFailure(-32020, "parcelon.http.request: not signed in");
    });
    const { session, router } = setup(service);
    session.adopt();
    let forced = 0;
    session.onForcedSignOut(() => forced++);
    const failure = await router.request("GET", "/api/v2/account/profile").catch((e) => e);
    expect(failure).toMatchObject({ name: "ApiError", status: 401, body: { error: "not_signed_in" } });
    expect(session.isSignedIn()).toBe(false);
    expect(forced).toBe(1);
  });

  it.each([
    ["with its message", new RpcFailure(-32021, "upstream: connection refused"), "upstream: connection refused"],
    ["without a message", new RpcFailure(-32022, ""), "the background service could not reach Parcelon"],
  ])("turns any other service failure into a transport error %s", async (_n, failure, text) => {
    const service = new FakeService().on("parcelon.http.request", () => {
      throw failure;
    });
    const { session, router } = setup(service);
    session.adopt();
    await expect(router.route(`${BASE}/api/v2/x`)).rejects.toMatchObject({ name: "TransportError", message: text });
    expect(session.isSignedIn()).toBe(true);
  });

  it("marks a needed password sign-in on a 403 and clears it on the next /api/v2/ success", async () => {
    const service = new FakeService().on(
      "parcelon.http.request",
      (p) => (p.path === "/api/v1/me" ? proxyAnswer(200, { id: "u1", email: "ada@example.com" }) : proxyAnswer(403, { error: "password_signin_required" })),
      (p) => (p.path === "/api/v1/me" ? proxyAnswer(200, { id: "u1", email: "ada@example.com" }) : proxyAnswer(403, { error: "password_signin_required" })),
      (p) => (p.path === "/api/v2/other" ? proxyAnswer(200, { fine: true }) : proxyAnswer(500)),
    );
    // No cookie session on the web site: the fallback gives nothing.
    const { session, router } = setup(service, () => ({ status: 401, body: { detail: "no session" } }));
    session.adopt();
    const refused = await router.request("GET", "/api/v2/stats").catch((e) => e);
    expect(refused).toMatchObject({ name: "ApiError", status: 403, body: { error: "password_signin_required" } });
    expect(session.needsPasswordSignIn()).toBe(true);
    await router.request("GET", "/api/v2/other");
    expect(session.needsPasswordSignIn()).toBe(false);
  });

  it("repeats a refused request on the cookie session of the same account", async () => {
    const service = new FakeService().on("parcelon.http.request", (p) =>
      p.path === "/api/v1/me" ? proxyAnswer(200, { id: "u1", email: "ADA@example.com" }) : proxyAnswer(403, { error: "password_signin_required" }),
    );
    const { session, router, directCalls, storage } = setup(service, (call) =>
      call.url.endsWith("/api/auth/get-session") ? { status: 200, body: { user: { id: "u1", email: "ada@example.com" } } } : { status: 200, body: { words: 12 } },
    );
    storage.setItem("scrivanta.parcelon.csrftoken", "c1");
    session.adopt();
    expect(await router.request("POST", "/api/v2/stats", { a: 1 })).toEqual({ words: 12 });
    expect(session.needsPasswordSignIn()).toBe(false);
    const repeat = directCalls.find((c) => c.url === `${BASE}/api/v2/stats`)!;
    expect(repeat.headers).toContainEqual(["X-CSRFToken", "c1"]);
    // Checked once per session.
    await router.request("POST", "/api/v2/stats", { a: 1 });
    expect(directCalls.filter((c) => c.url.endsWith("/api/auth/get-session")).length).toBe(1);
  });

  it("signs out a cookie session of another account instead of using it", async () => {
    const service = new FakeService().on("parcelon.http.request", (p) => (p.path === "/api/v1/me" ? proxyAnswer(200, { id: "u1" }) : proxyAnswer(401, { code: "surface" })));
    const { session, router, directCalls, warnings } = setup(service, (call) => (call.url.endsWith("/get-session") ? { status: 200, body: { user: { id: "u2" } } } : { status: 200, body: {} }));
    session.adopt();
    const failure = await router.request("GET", "/api/v2/stats").catch((e) => e);
    expect(failure).toMatchObject({ status: 401 });
    expect(session.needsPasswordSignIn()).toBe(true);
    expect(warnings).toEqual([["[account] the cookie session belongs to another account; signing it out"]]);
    expect(directCalls.map((c) => `${c.method} ${new URL(c.url).pathname}`)).toEqual(["GET /api/auth/get-session", "POST /api/auth/sign-out"]);
  });

  it.each<[string, string | undefined, number, "ended" | "rotated" | undefined, boolean, boolean]>([
    // name, path, status..., refresh, signed out afterwards, mark set
    ["invalid token after the credential ended signs out", "/api/v2/x", 401, "ended", true, false],
    ["invalid token while the credential stays keeps the session", "/api/v2/x", 401, undefined, false, false],
    ["surface refusal on /api/v2/ marks password sign-in", "/api/v2/x", 401, undefined, false, true],
    ["surface refusal elsewhere changes nothing", "/api/v1/x", 401, undefined, false, false],
  ])("401: %s", async (name, path, status, refresh, signedOut, marked) => {
    const invalid = name.startsWith("invalid");
    const service = new FakeService().on("parcelon.http.request", (p) =>
      p.path === "/api/v1/me"
        ? proxyAnswer(500)
        : proxyAnswer(status, invalid ? { detail: "x" } : { error: "nope" }, invalid ? [["WWW-Authenticate", 'Bearer realm="api", error="invalid_token"']] : [], refresh),
    );
    const { session, router } = setup(service, () => ({ status: 401 }));
    session.adopt();
    await expect(router.request("GET", path!)).rejects.toMatchObject({ status: 401 });
    expect(session.isSignedIn()).toBe(!signedOut);
    expect(session.needsPasswordSignIn()).toBe(marked);
  });

  it.each<[string, [string, string][], unknown, string]>([
    ["bearer challenge", [["WWW-Authenticate", 'Bearer error="invalid_token", error_description="expired"']], {}, "session-invalid"],
    ["other challenge error", [["www-authenticate", 'Bearer error="insufficient_scope"']], { error: "invalid_token" }, "surface-unavailable"],
    ["body error without header", [], { error: "invalid_token" }, "session-invalid"],
    ["body code without header", [], { code: "invalid_token" }, "session-invalid"],
    ["nothing", [], { error: "x" }, "surface-unavailable"],
  ])("classifies a 401 by %s", (_n, headers, body, kind) => {
    expect(classify401(new CloudAnswer(401, headers, new TextEncoder().encode(JSON.stringify(body))))).toBe(kind);
  });

  it("rotates the session when the service says the credential rotated", async () => {
    const service = new FakeService().on("parcelon.http.request", () => proxyAnswer(200, {}, [], "rotated"));
    const { session, router } = setup(service);
    session.adopt();
    const before = session.load()!;
    await router.request("GET", "/api/v1/me");
    expect(session.load()).toEqual({ epoch: before.epoch + 1, signIn: before.signIn });
  });

  it.each<[string, number, string, unknown]>([
    ["HTML error page", 502, "<html><body>Bad gateway</body></html>", { _errors: ["<html><body>Bad gateway</body></html>"] }],
    ["truncated JSON", 200, '{"a":', { _errors: ['{"a":'] }],
    ["long text", 200, "x".repeat(900), { _errors: ["x".repeat(500)] }],
  ])("a non-JSON answer (%s) fails with its first 500 characters", async (_n, status, text, body) => {
    const service = new FakeService().on("parcelon.http.request", () => proxyAnswer(status, text));
    const { session, router } = setup(service);
    session.adopt();
    await expect(router.request("GET", "/api/v1/x")).rejects.toMatchObject({ name: "ApiError", status, body });
  });

  it("gives null for an empty success and drops bodies of 204", async () => {
    const service = new FakeService().on("parcelon.http.request", () => ({ status: 204, headers: [], body_base64: btoa("garbage") }));
    const { session, router } = setup(service);
    session.adopt();
    expect(await router.request("DELETE", "/api/v2/x")).toBeNull();
  });

  // The shell's HTTP client answers a refusal or a failed transfer with its own text, which names
  // the address: the caller gets the account layer's transport text instead, the console the other.
  it.each<[string, string, string]>([
    ["a refusal of the shell's HTTP scope", `url not allowed on the configured scope: ${BASE}/api/auth/sign-in/email`, "Check your connection and try again."],
    ["a failed transfer", "Transfer: Couldn't connect to server", "Check your connection and try again."],
    ["a time-out", "error sending request: operation timed out", "Parcelon didn’t respond (request timed out)."],
  ])("a direct request without an answer (%s) fails with the transport text", async (_name, raw, shown) => {
    const storage = memoryStore();
    const session = new SessionStore(storage, () => undefined);
    const warnings: unknown[][] = [];
    const router = new CloudRouter({ apiBase: BASE, session, service: null, direct: () => Promise.reject(raw), storage, warn: (...a) => warnings.push(a) });
    const failure = await router.request("POST", "/api/auth/sign-in/email", { email: "ada@example.com" }, "none").catch((e: unknown) => e);
    expect(failure).toMatchObject({ name: "TransportError", message: shown });
    expect(warnings).toEqual([["[account] a direct request got no answer:", raw]]);
  });

  it("aborts the wait for a direct answer with the caller's signal", async () => {
    const storage = memoryStore();
    const router = new CloudRouter({ apiBase: BASE, session: new SessionStore(storage, () => undefined), service: null, direct: () => new Promise(() => undefined), storage });
    const controller = new AbortController();
    const pending = router.route(`${BASE}/api/auth/get-session`, { signal: controller.signal }, "cookie");
    controller.abort();
    await expect(pending).rejects.toMatchObject({ name: "AbortError" });
  });

  it("aborts the wait for the service with the caller's signal", async () => {
    const service = new FakeService().on("parcelon.http.request", () => new Promise(() => undefined));
    const { session, router } = setup(service);
    session.adopt();
    const controller = new AbortController();
    const pending = router.route(`${BASE}/api/v2/x`, { signal: controller.signal });
    controller.abort();
    await expect(pending).rejects.toThrow("Aborted");
  });
});
