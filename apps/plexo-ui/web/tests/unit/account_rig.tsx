// The account layer over a fake service, for page tests: signed in or out, the profile, and
// the account's proxied requests answered by path.
import { AccountClient } from "../../src/lib/account/account_client";
import { FamiliesStore, FeatureFlagsStore } from "../../src/lib/account/account_state";
import { CloudRouter } from "../../src/lib/account/routing";
import { memoryStore, SessionStore } from "../../src/lib/account/session";
import { createServiceBridge, mapAuthFailure } from "../../src/lib/account/service_bridge";
import { fakeDirect, FakeService, proxyAnswer } from "./account_fakes";

export type Proxied = (request: { method: string; path: string; body: unknown }) => unknown;

// Direct calls (the capabilities among them) fail unless `direct` answers them.
export function accountRig(signedIn: boolean, proxied: Proxied, direct: Parameters<typeof fakeDirect>[0] = () => ({ status: 500 })) {
  const service = new FakeService().on("parcelon.auth.status", () => ({ signed_in: signedIn }));
  const requests: { method: string; path: string; body: unknown }[] = [];
  service.on("parcelon.http.request", async (p) => {
    const body = typeof p.body_base64 === "string" ? JSON.parse(atob(p.body_base64)) : null;
    const request = { method: p.method as string, path: p.path as string, body };
    if (request.path !== "/api/v2/account/profile") requests.push(request);
    if (request.path === "/api/v2/account/profile") return proxyAnswer(200, { email: "ada@example.com", pen_name: "Ada", timezone: "UTC" });
    return proxied(request);
  });
  const storage = memoryStore();
  const session = new SessionStore(storage, () => undefined);
  session.installBridge(createServiceBridge(service), mapAuthFailure);
  const router = new CloudRouter({ apiBase: "https://api.parcelon.test", session, service, direct: fakeDirect(direct).direct, storage });
  const client = new AccountClient(router, session);
  const layer = {
    session,
    client,
    families: new FamiliesStore(session, () => client.getDeviceFamilies()),
    flags: new FeatureFlagsStore(session, () => client.getSystemCapabilities().then((c) => ({ features: c.features }))),
  };
  // The account layers of a rendered stack (see app_stack.tsx).
  const account = { layer, provider: { session, client, serviceSignOut: null } };
  return { service, requests, account, session };
}

export { proxyAnswer };
