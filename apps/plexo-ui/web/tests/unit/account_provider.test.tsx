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

function mount(service: FakeService) {
  const storage = memoryStore();
  const session = new SessionStore(storage, () => undefined);
  session.installBridge(createServiceBridge(service), mapAuthFailure);
  const direct = fakeDirect(() => ({ status: 200, body: {} }));
  const router = new CloudRouter({ apiBase: "https://api.parcelon.test", session, service, direct: direct.direct, storage });
  const client = new AccountClient(router, session);
  act(() =>
    root.render(
      <AccountProvider session={session} client={client} serviceSignOut={() => service.call("parcelon.auth.signOut", {}).then(() => undefined)}>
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

  it("turns signed out when the service says the account is not signed in", async () => {
    const service = signedIn();
    const { session } = mount(service);
    await settle();
    service.on("parcelon.http.request", () => {
      throw new RpcError("parcelon.http.request: not signed in", -32020, null, "t");
    });
    const client = new AccountClient(
      new CloudRouter({ apiBase: "https://api.parcelon.test", session, service, direct: fakeDirect(() => ({ status: 500 })).direct, storage: memoryStore() }),
      session,
    );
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
    act(() => dialog()!.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", bubbles: true })));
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
