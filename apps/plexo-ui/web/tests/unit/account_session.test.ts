import { describe, expect, it } from "vitest";
import { LOCAL_SESSION_KEY, memoryStore, NOT_ACCEPTED_TEXT, SessionStore } from "../../src/lib/account/session";
import { BROWSER_INCOMPLETE_TEXT, createServiceBridge, mapAuthFailure } from "../../src/lib/account/service_bridge";
import { SignInIncompleteError } from "../../src/lib/account/errors";
import { FakeService, RpcFailure } from "./account_fakes";

const approve = (redirect = "scrivanta-plexo://auth/callback?code=c&state=s1") => ({ kind: "approved-grant" as const, approve: async () => redirect });

describe("session store", () => {
  it("counts sessions: epoch rises on every new session and rotation, signIn only on sign-ins", async () => {
    const store = new SessionStore(memoryStore());
    const seen: unknown[] = [];
    store.subscribe((s) => seen.push(s));
    await store.establish(approve());
    store.rotated();
    store.rotated();
    store.clearLocal();
    store.rotated(); // nothing to rotate
    store.adopt();
    expect(seen).toEqual([{ epoch: 1, signIn: 1 }, { epoch: 2, signIn: 1 }, { epoch: 3, signIn: 1 }, null, { epoch: 4, signIn: 2 }]);
  });

  it("keeps a local flag without the service and reads it in the bootstrap", async () => {
    const storage = memoryStore();
    const first = new SessionStore(storage);
    await first.establish({ kind: "create-account", email: "a@b.c" });
    expect(storage.getItem(LOCAL_SESSION_KEY)).toBe("1");
    const second = new SessionStore(storage);
    expect(await second.bootstrap()).toBe(true);
    expect(second.isSignedIn()).toBe(true);
    second.clearLocal();
    expect(storage.getItem(LOCAL_SESSION_KEY)).toBeNull();
  });

  it("shares a bootstrap in flight and asks again after a new bridge", async () => {
    let answers = 0;
    let release: (v: boolean) => void = () => undefined;
    const store = new SessionStore(memoryStore());
    store.installBridge({
      load: () => {
        answers++;
        return new Promise<boolean>((r) => (release = r));
      },
      establish: async () => undefined,
      clear: async () => undefined,
    });
    const a = store.bootstrap();
    const b = store.bootstrap();
    expect(a).toBe(b);
    store.installBridge({ load: async () => false, establish: async () => undefined, clear: async () => undefined });
    release(true);
    await a;
    // The dropped answer started no session; the new bridge is asked.
    expect(store.isSignedIn()).toBe(false);
    expect(await store.bootstrap()).toBe(false);
    expect(answers).toBe(1);
  });

  it("a failed bootstrap question changes nothing", async () => {
    const store = new SessionStore(memoryStore());
    store.adopt();
    store.installBridge({ load: async () => Promise.reject(new Error("down")), establish: async () => undefined, clear: async () => undefined });
    await store.bootstrap();
    expect(store.isSignedIn()).toBe(true);
  });

  it("ties the password-sign-in mark to the epoch it was set in", () => {
    const store = new SessionStore(memoryStore());
    store.adopt();
    store.markPasswordSignInNeeded();
    expect(store.needsPasswordSignIn()).toBe(true);
    store.rotated();
    expect(store.needsPasswordSignIn()).toBe(false);
  });
});

describe("the service's sign-in", () => {
  it.each<[string, RpcFailure, Record<string, unknown>]>([
    ["bad credentials", new RpcFailure(-32023, "x", { status: 401 }), { name: "ApiError", status: 401, body: null }],
    ["bad credentials without status", new RpcFailure(-32023, "x"), { name: "ApiError", status: 400 }],
    ["refused with reason", new RpcFailure(-32024, "x", { reason: "device_code_retired" }), { name: "CredentialRefusedError", message: "refused: device_code_retired", reason: "device_code_retired" }],
    [
      "refused with fields",
      new RpcFailure(-32024, "x", { status: 409, fields: { code: ["email_taken", "x"], email: ["Taken."] } }),
      { name: "ApiError", status: 409, body: { code: "email_taken", email: ["Taken."] } },
    ],
    ["refused without status", new RpcFailure(-32024, "x", {}), { name: "ApiError", status: 502 }],
    ["bad response", new RpcFailure(-32026, "x"), { name: "ApiError", status: 502, body: { _errors: ["sign-in response missing token"] } }],
    ["unreachable, timed out", new RpcFailure(-32025, "x", { timed_out: true }), { message: "Parcelon didn’t respond (request timed out)." }],
    ["unreachable", new RpcFailure(-32025, "x"), { name: "TransportError", message: "Check your connection and try again." }],
    ["superseded", new RpcFailure(-32027, "x", { superseded: true }), { message: "Another sign-in or sign-out replaced this one. Try again." }],
  ])("maps %s", async (_n, failure, expected) => {
    const service = new FakeService().on("parcelon.auth.createAccount", () => {
      throw failure;
    });
    const store = new SessionStore(memoryStore(), () => undefined);
    store.installBridge(createServiceBridge(service), mapAuthFailure);
    await expect(store.establish({ kind: "create-account", email: "a@b.c" })).rejects.toMatchObject(expected);
    expect(store.isSignedIn()).toBe(false);
  });

  it("replaces an unknown failure with the generic text and warns", async () => {
    const warned: unknown[][] = [];
    const service = new FakeService().on("parcelon.auth.createAccount", () => {
      throw new RpcFailure(-32603, "internal");
    });
    const store = new SessionStore(memoryStore(), (...a) => warned.push(a));
    store.installBridge(createServiceBridge(service), mapAuthFailure);
    await expect(store.establish({ kind: "create-account", email: "a@b.c" })).rejects.toThrow(NOT_ACCEPTED_TEXT);
    expect(warned[0][0]).toBe("[account] couldn’t save sign-in through the background service:");
  });

  it("runs the browser sign-in: start, approve, complete", async () => {
    const service = new FakeService()
      .on("parcelon.auth.signIn", () => ({ authorization_url: "https://api.parcelon.test/api/v1/auth/authorize?state=st9&x=1", expires_in: 600 }))
      .on("parcelon.auth.signIn.complete", () => ({ ok: true }));
    const store = new SessionStore(memoryStore());
    store.installBridge(createServiceBridge(service), mapAuthFailure);
    let asked = "";
    await store.establish({ kind: "approved-grant", approve: async (url) => ((asked = url), "scrivanta-plexo://auth/callback?code=1&state=st9") });
    expect(asked).toBe("https://api.parcelon.test/api/v1/auth/authorize?state=st9&x=1");
    expect(service.calls).toEqual([
      { method: "parcelon.auth.signIn", params: { mode: "browser", redirect: "deep-link" } },
      { method: "parcelon.auth.signIn.complete", params: { redirect_url: "scrivanta-plexo://auth/callback?code=1&state=st9" } },
    ]);
    expect(store.isSignedIn()).toBe(true);
  });

  it("cancels the pending sign-in when approving fails, and reports a completion that matched nothing", async () => {
    const service = new FakeService()
      .on("parcelon.auth.signIn", () => ({ authorization_url: "https://api.parcelon.test/a?state=st1" }))
      .on("parcelon.auth.signIn.cancel", () => {
        throw new RpcFailure(-32000, "ignored");
      })
      .on("parcelon.auth.signIn.complete", () => ({ ok: false }));
    const store = new SessionStore(memoryStore());
    store.installBridge(createServiceBridge(service), mapAuthFailure);
    const incomplete = new SignInIncompleteError("Another sign-in changed accounts while this one was finishing. Try again.");
    await expect(store.establish({ kind: "approved-grant", approve: async () => Promise.reject(incomplete) })).rejects.toBe(incomplete);
    expect(service.calls[1]).toEqual({ method: "parcelon.auth.signIn.cancel", params: { state: "st1" } });
    await expect(store.establish(approve())).rejects.toThrow(BROWSER_INCOMPLETE_TEXT);
    expect(store.isSignedIn()).toBe(false);
  });
});
