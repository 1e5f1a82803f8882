// @vitest-environment jsdom
import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { AccountClient } from "../../src/lib/account/account_client";
import { AccountProvider, useAccount } from "../../src/lib/account/AccountProvider";
import { CloudRouter } from "../../src/lib/account/routing";
import { memoryStore, SessionStore } from "../../src/lib/account/session";
import { createServiceBridge, mapAuthFailure } from "../../src/lib/account/service_bridge";
import { RpcError } from "../../src/lib/daemon/errors";
import { fakeDirect, FakeService, proxyAnswer } from "./account_fakes";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

function Probe() {
  const account = useAccount();
  return (
    <div>
      <span data-testid="status">{account.status}</span>
      <span data-testid="pen">{account.profile?.penName ?? ""}</span>
      <button type="button" onClick={account.requestSignOut}>
        open sign-out
      </button>
    </div>
  );
}

let root: Root;
let host: HTMLDivElement;

beforeEach(() => {
  host = document.createElement("div");
  document.body.appendChild(host);
  root = createRoot(host);
});
afterEach(() => {
  act(() => root.unmount());
  host.remove();
});

async function settle() {
  for (let i = 0; i < 10; i++) await act(async () => await Promise.resolve());
}

function text(testId: string) {
  return host.querySelector(`[data-testid=${testId}]`)!.textContent;
}

function dialog(): HTMLElement | null {
  return document.querySelector("[role=dialog]");
}

function button(label: string): HTMLButtonElement {
  const found = Array.from(document.querySelectorAll("button")).find((b) => b.textContent === label);
  if (!found) throw new Error(`no button ${label}`);
  return found;
}

// The service's sign-in events as a test drives them.
function authEvents() {
  const listeners = new Set<(state: string) => void>();
  return {
    onAuthEvent: (listener: (state: string) => void) => {
      listeners.add(listener);
      return () => void listeners.delete(listener);
    },
    emit: (state: string) => listeners.forEach((l) => l(state)),
  };
}

// An answer the test hands out when it chooses.
function deferred<T>() {
  let resolve: (value: T) => void = () => undefined;
  const promise = new Promise<T>((r) => (resolve = r));
  return { promise, resolve };
}

function mount(service: FakeService, onAuthEvent?: (listener: (state: string) => void) => () => void) {
  const storage = memoryStore();
  const session = new SessionStore(storage, () => undefined);
  session.installBridge(createServiceBridge(service), mapAuthFailure);
  const direct = fakeDirect(() => ({ status: 200, body: {} }));
  const router = new CloudRouter({ apiBase: "https://api.parcelon.test", session, service, direct: direct.direct, storage });
  const client = new AccountClient(router, session);
  act(() =>
    root.render(
      <AccountProvider session={session} client={client} serviceSignOut={() => service.call("parcelon.auth.signOut", {}).then(() => undefined)} onAuthEvent={onAuthEvent}>
        <Probe />
      </AccountProvider>,
    ),
  );
  return { session, direct };
}

const signedIn = () =>
  new FakeService()
    .on("parcelon.auth.status", () => ({ signed_in: true }))
    .on("parcelon.http.request", (p) =>
      p.path === "/api/v2/account/profile"
        ? proxyAnswer(200, { email: "ada@example.com", pen_name: "Ada", timezone: "Europe/London" })
        : p.path === "/api/v2/billing/subscription"
          ? proxyAnswer(404, { code: "not_found" })
          : proxyAnswer(500),
    );

describe("account provider", () => {
  it("signs in from the bootstrap and loads the profile", async () => {
    mount(signedIn());
    await settle();
    expect(text("status")).toBe("signed-in");
    expect(text("pen")).toBe("Ada");
  });

  // The service announces "signed_in" to a new subscriber while the page's own bootstrap is still
  // asking; the event's fresh bootstrap and the first one may answer in either order, and the cloud
  // may answer the profile before the later bootstrap does or only after it.
  it.each([
    { firstAnswersFirst: true, profileHeld: false },
    { firstAnswersFirst: false, profileHeld: false },
    { firstAnswersFirst: true, profileHeld: true },
    { firstAnswersFirst: false, profileHeld: true },
  ])(
    "loads the profile once when the sign-in event comes during the bootstrap (first bootstrap answers first: $firstAnswersFirst, profile held: $profileHeld)",
    async ({ firstAnswersFirst, profileHeld }) => {
      const service = signedIn();
      const answerProfile = service.handlers.get("parcelon.http.request")![0];
      const cloud = deferred<void>();
      if (profileHeld) service.on("parcelon.http.request", (p) => cloud.promise.then(() => answerProfile(p)));
      else cloud.resolve();
      const first = deferred<unknown>();
      const second = deferred<unknown>();
      service.on(
        "parcelon.auth.status",
        () => first.promise,
        () => second.promise,
      );
      const events = authEvents();
      mount(service, events.onAuthEvent);
      await settle();
      act(() => events.emit("signed_in"));
      await settle();
      expect(service.methods().filter((m) => m === "parcelon.auth.status")).toHaveLength(2);
      const [early, late] = firstAnswersFirst ? [first, second] : [second, first];
      await act(async () => early.resolve({ signed_in: true }));
      await settle();
      await act(async () => late.resolve({ signed_in: true }));
      await settle();
      await act(async () => cloud.resolve());
      await settle();
      expect(text("status")).toBe("signed-in");
      expect(text("pen")).toBe("Ada");
      const profileAsks = service.calls.filter((c) => c.method === "parcelon.http.request" && c.params.path === "/api/v2/account/profile");
      expect(profileAsks).toHaveLength(1);
    },
  );

  it("a load for a newer sign-in runs after the one in flight and shows the newer account", async () => {
    const service = signedIn();
    const held = deferred<unknown>();
    const ada = proxyAnswer(200, { email: "ada@example.com", pen_name: "Ada", timezone: "Europe/London" });
    const bea = proxyAnswer(200, { email: "bea@example.com", pen_name: "Bea", timezone: "Europe/Paris" });
    let profiles = 0;
    service.on("parcelon.http.request", (p) => {
      if (p.path === "/api/v2/billing/subscription") return proxyAnswer(404, { code: "not_found" });
      if (p.path !== "/api/v2/account/profile") return proxyAnswer(500);
      return ++profiles === 1 ? held.promise : bea;
    });
    const events = authEvents();
    const { session } = mount(service, events.onAuthEvent);
    await settle();
    expect(profiles).toBe(1);
    // Signed out and in again behind the page while the first load waits for its answer.
    act(() => session.forceSignOut());
    await settle();
    act(() => events.emit("signed_in"));
    await settle();
    expect(profiles).toBe(1);
    await act(async () => held.resolve(ada));
    await settle();
    expect(profiles).toBe(2);
    expect(text("status")).toBe("signed-in");
    expect(text("pen")).toBe("Bea");
  });

  it("turns signed out when the service says the account is not signed in", async () => {
    const service = signedIn();
    const { session } = mount(service);
    await settle();
    service.on("parcelon.http.request", () => {
      throw new RpcError("parcelon.http.request: not signed in", -32020, null, "t");
    });
    const client = new AccountClient(new CloudRouter({ apiBase: "https://api.parcelon.test", session, service, direct: fakeDirect(() => ({ status: 500 })).direct, storage: memoryStore() }), session);
    await act(async () => {
      await expect(client.getProfile()).rejects.toMatchObject({ status: 401, body: { error: "not_signed_in" } });
    });
    await settle();
    expect(text("status")).toBe("signed-out");
    expect(text("pen")).toBe("");
  });

  it("a failed sign-out leaves the front-end signed out and offers Try again", async () => {
    const service = signedIn();
    let refuse = true;
    service.on("parcelon.auth.signOut", () => {
      if (refuse) throw new RpcError("keyring locked", -32022, null, "t");
      return null;
    });
    const { direct } = mount(service);
    await settle();
    act(() => button("open sign-out").click());
    expect(dialog()!.getAttribute("aria-label")).toBe("Sign out of Parcelon");
    await act(async () => button("Sign out").click());
    await settle();
    expect(text("status")).toBe("signed-out");
    expect(dialog()!.getAttribute("aria-label")).toBe("Sign-out not finished");
    expect(dialog()!.textContent).toContain("Sign-out not finished");
    expect(direct.calls.map((c) => `${c.method} ${new URL(c.url).pathname}`)).toContain("POST /api/auth/sign-out");
    refuse = false;
    await act(async () => button("Try again").click());
    await settle();
    expect(dialog()).toBeNull();
    expect(service.methods().filter((m) => m === "parcelon.auth.signOut")).toHaveLength(2);
  });

  it("Escape cancels the confirmation and nothing is signed out", async () => {
    const service = signedIn();
    mount(service);
    await settle();
    act(() => button("open sign-out").click());
    act(() => void dialog()!.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", bubbles: true })));
    expect(dialog()).toBeNull();
    expect(text("status")).toBe("signed-in");
    expect(service.methods()).not.toContain("parcelon.auth.signOut");
  });

  it("useAccount outside the provider says so", () => {
    const errors: unknown[] = [];
    const onError = (e: ErrorEvent) => {
      errors.push(e.error);
      e.preventDefault();
    };
    window.addEventListener("error", onError);
    const original = console.error;
    console.error = () => undefined;
    try {
      expect(() => act(() => root.render(<Probe />))).toThrow("useAccount must be used within <AccountProvider>");
    } finally {
      console.error = original;
      window.removeEventListener("error", onError);
    }
  });
});
