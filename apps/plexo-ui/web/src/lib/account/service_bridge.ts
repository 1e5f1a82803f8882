// The session store's road to the background service, which keeps the account's credential.
import { errorCodeName, TransportError } from "../daemon/errors";
import { authSchemas, callChecked } from "../daemon/schemas";
import { ApiError, CredentialRefusedError, NO_ANSWER_IN_TIME_TEXT, NO_ANSWER_TEXT, SignInIncompleteError } from "./errors";
import type { Grant, SessionBridge } from "./session";

// The one thing the account layer needs of the local API client: a call that rejects with an
// error carrying the service's numeric `code` and its `data`.
export interface ServiceCaller {
  call(method: string, params?: Record<string, unknown>, options?: { signal?: AbortSignal }): Promise<unknown>;
}

function errorData(error: unknown): Record<string, unknown> {
  const data = typeof error === "object" && error !== null ? (error as { data?: unknown }).data : undefined;
  return typeof data === "object" && data !== null && !Array.isArray(data) ? (data as Record<string, unknown>) : {};
}

function firstOf(value: unknown): unknown {
  return Array.isArray(value) ? value.find((v) => typeof v === "string") : value;
}

// The service's sign-in refusals, as the errors pages know how to show.
export function mapAuthFailure(error: unknown): Error | undefined {
  const data = errorData(error);
  const status = typeof data.status === "number" ? data.status : undefined;
  switch (errorCodeName(error)) {
    case "PARCELON_AUTH_BAD_CREDENTIALS":
      return new ApiError(status ?? 400, null);
    case "PARCELON_AUTH_REFUSED": {
      if (typeof data.reason === "string" && data.reason !== "") return new CredentialRefusedError(data.reason);
      const fields = typeof data.fields === "object" && data.fields !== null ? (data.fields as Record<string, unknown>) : {};
      const body: Record<string, unknown> = {};
      for (const [key, value] of Object.entries(fields)) body[key] = ["error", "code", "message", "detail"].includes(key) ? firstOf(value) : value;
      return new ApiError(status ?? 502, body);
    }
    case "PARCELON_AUTH_BAD_RESPONSE":
      return new ApiError(502, { _errors: ["sign-in response missing token"] });
    case "PARCELON_AUTH_UNREACHABLE":
      return data.timed_out === true ? new Error(NO_ANSWER_IN_TIME_TEXT) : new TransportError(NO_ANSWER_TEXT);
    case "PARCELON_AUTH_NOT_STORED":
      return data.superseded === true ? new Error("Another sign-in or sign-out replaced this one. Try again.") : undefined;
    default:
      return undefined;
  }
}

export const BROWSER_INCOMPLETE_TEXT = "Parcelon signed you in, but Plexo couldn’t finish. Another sign-in may have replaced this one. Try again.";

export function createServiceBridge(service: ServiceCaller): SessionBridge {
  return {
    async load() {
      return (await callChecked(service, "parcelon.auth.status", {}, authSchemas.authStatus)).signed_in;
    },
    async establish(grant: Grant) {
      if (grant.kind === "create-account") {
        await service.call("parcelon.auth.createAccount", { email: grant.email });
        return;
      }
      const started = await callChecked(service, "parcelon.auth.signIn", { mode: "browser", redirect: "deep-link" }, authSchemas.browserSignIn);
      const authorizationUrl = started.authorization_url;
      let state: string | null;
      try {
        state = new URL(authorizationUrl).searchParams.get("state");
      } catch {
        state = null;
      }
      let redirectUrl: string;
      try {
        redirectUrl = await grant.approve(authorizationUrl);
      } catch (error) {
        service.call("parcelon.auth.signIn.cancel", state === null ? {} : { state }).catch(() => undefined);
        throw error;
      }
      const done = await callChecked(service, "parcelon.auth.signIn.complete", { redirect_url: redirectUrl }, authSchemas.signInComplete);
      if (!done.ok) throw new SignInIncompleteError(BROWSER_INCOMPLETE_TEXT);
    },
    async clear() {
      await service.call("parcelon.auth.signOut", {});
    },
  };
}
