// The account layer's direct requests against the loopback HTTPS cloud stub.
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { AccountClient } from "../../src/lib/account/account_client";
import { CloudRouter } from "../../src/lib/account/routing";
import { memoryStore, SessionStore } from "../../src/lib/account/session";
import { createServiceBridge, mapAuthFailure } from "../../src/lib/account/service_bridge";
import { FakeService } from "./account_fakes";
import { directClient, startCloudStub, type CloudStub } from "./account_cloud_stub";

let stub: CloudStub;
beforeAll(async () => {
  stub = await startCloudStub();
}, 30000);
afterAll(() => stub?.stop());

function rig(service: FakeService) {
  const storage = memoryStore();
  const session = new SessionStore(storage, () => undefined);
  session.installBridge(createServiceBridge(service), mapAuthFailure);
  const { direct, cookies } = directClient(stub.ca);
  const router = new CloudRouter({ apiBase: stub.base, session, service, direct, storage, warn: () => undefined });
  return { session, router, client: new AccountClient(router, session), cookies, storage };
}

function browserSignIn(state: string) {
  return () => ({
    authorization_url: `${stub.base}/api/v1/auth/authorize?client_id=plexo&redirect_uri=${encodeURIComponent("scrivanta-plexo://auth/callback")}&state=${state}&code_challenge=abc&code_challenge_method=S256&response_type=code`,
    expires_in: 600,
  });
}

describe("password sign-in over the web site's cookie session", () => {
  it("approves the service's grant with the CSRF token the web site set", async () => {
    let redirect = "";
    const service = new FakeService().on("parcelon.auth.signIn", browserSignIn("st-ok")).on("parcelon.auth.signIn.complete", (p) => ((redirect = String(p.redirect_url)), { ok: true }));
    const { session, client, storage } = rig(service);
    await client.signInWithPassword("ada@example.com", "correct horse");
    expect(session.isSignedIn()).toBe(true);
    expect(redirect).toMatch(/^scrivanta-plexo:\/\/auth\/callback\?code=[^&]+&state=st-ok$/);
    const journal = await stub.journal();
    const approve = journal.filter((e) => e.path === "/api/v1/auth/authorize/approve").at(-1)!;
    const sent = Object.fromEntries(approve.headers.map(([k, v]) => [k.toLowerCase(), v]));
    expect(sent["x-csrftoken"]).toBe(storage.getItem("scrivanta.parcelon.csrftoken"));
    expect(sent.authorization).toBeUndefined();
    // Mode none carries no CSRF header.
    const signIn = journal.filter((e) => e.path === "/api/auth/sign-in/email").at(-1)!;
    expect(signIn.headers.some(([k]) => k.toLowerCase() === "x-csrftoken")).toBe(false);
  });

  it("refuses to finish when the cookie session belongs to another account and cancels the grant", async () => {
    await stub.control("script", { method: "GET", path: "/api/auth/get-session", answers: [{ status: 200, json: { user: { id: "u9", email: "eve@example.com" } } }] });
    const service = new FakeService().on("parcelon.auth.signIn", browserSignIn("st-other")).on("parcelon.auth.signIn.cancel", () => ({ ok: true }));
    const { session, client } = rig(service);
    await expect(client.signInWithPassword("ada@example.com", "correct horse")).rejects.toMatchObject({
      name: "SignInIncompleteError",
      message: "Another sign-in changed accounts while this one was finishing. Try again.",
    });
    expect(service.calls.find((c) => c.method === "parcelon.auth.signIn.cancel")?.params).toEqual({ state: "st-other" });
    expect(session.isSignedIn()).toBe(false);
  });

  it("a refused approval becomes the sign-in's own text with the status", async () => {
    await stub.control("script", { method: "POST", path: "/api/v1/auth/authorize/approve", answers: [{ status: 409, json: { detail: "grant replaced" } }] });
    const service = new FakeService().on("parcelon.auth.signIn", browserSignIn("st-409")).on("parcelon.auth.signIn.cancel", () => null);
    const { client } = rig(service);
    await expect(client.signInWithPassword("ada@example.com", "correct horse")).rejects.toThrow("Parcelon signed you in but didn’t let Plexo finish (HTTP 409). Try again.");
  });

  it("wrong passwords fail before anything reaches the service", async () => {
    const service = new FakeService();
    const { client } = rig(service);
    await expect(client.signInWithPassword("ada@example.com", "wrong")).rejects.toMatchObject({ name: "ApiError", status: 401, body: { password: ["Incorrect e-mail or password."] } });
    expect(service.calls).toEqual([]);
  });

  it("sign-out ends the web site's cookie session and forgets the CSRF token", async () => {
    const service = new FakeService()
      .on("parcelon.auth.signIn", browserSignIn("st-out"))
      .on("parcelon.auth.signIn.complete", () => ({ ok: true }))
      .on("parcelon.auth.signOut", () => null);
    const { session, client, cookies, storage } = rig(service);
    await client.signInWithPassword("ada@example.com", "correct horse");
    expect(cookies.has("sessionid")).toBe(true);
    await client.signOut();
    expect(cookies.has("sessionid")).toBe(false);
    expect(storage.getItem("scrivanta.parcelon.csrftoken")).toBeNull();
    expect(session.isSignedIn()).toBe(false);
    expect(service.methods()).toContain("parcelon.auth.signOut");
  });
});

describe("answers that are not JSON", () => {
  it.each<[string, number, string, string]>([
    ["an HTML error page", 502, "<html><h1>Bad gateway</h1></html>", "<html><h1>Bad gateway</h1></html>"],
    ["a cut-off success", 200, '{"methods": ["a"', '{"methods": ["a"'],
    ["a long text", 503, "e".repeat(2000), "e".repeat(500)],
  ])("%s fails with its first 500 characters", async (_n, status, body, kept) => {
    await stub.control("script", { method: "GET", path: "/api/v1/system/capabilities", answers: [{ status, body }] });
    const { client } = rig(new FakeService());
    await expect(client.getSystemCapabilities()).rejects.toMatchObject({ name: "ApiError", status, body: { _errors: [kept] } });
  });

  it("reads the capabilities when they are JSON", async () => {
    const { client } = rig(new FakeService());
    const caps = await client.getSystemCapabilities();
    expect(caps.supportsAll(["user_settings.get", "user_settings.patch"])).toBe(true);
    expect(caps.supportsAll(["notifications.ws"])).toBe(false);
  });
});
