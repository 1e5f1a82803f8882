// The service's sign-in methods as the account pages use them: the stored session's status, the
// sign-in offer, the browser sign-in's start and cancel, and the service's sign-in events.
// The service keeps the credential; none of these answers carries it.
import { authSchemas, callChecked, type Answer } from "../daemon/schemas";

export type AuthStatus = Answer<typeof authSchemas.authStatus>;
export type SignInMethods = Answer<typeof authSchemas.signInMethods>;
export type BrowserSignIn = Answer<typeof authSchemas.browserSignIn>;

export interface AuthEvent {
  state: string;
  message?: string;
  awaiting_approval?: boolean;
}

// What the client needs of the local API connection: a call under the method's own bound, and a
// follow of a topic that hands each notification's event to the handler.
export interface AuthTransport {
  call(method: string, params?: Record<string, unknown>): Promise<unknown>;
  follow(subscribeMethod: string, onValue: (value: unknown) => void, options?: { onError?: (error: unknown) => void }): () => void;
}

type Obj = Record<string, unknown>;
const obj = (v: unknown): Obj => (typeof v === "object" && v !== null && !Array.isArray(v) ? (v as Obj) : {});

// An event the page can act on; anything without a text `state` is dropped.
export function readAuthEvent(raw: unknown): AuthEvent | null {
  const r = obj(raw);
  if (typeof r.state !== "string") return null;
  const event: AuthEvent = { state: r.state };
  if (typeof r.message === "string") event.message = r.message;
  if (typeof r.awaiting_approval === "boolean") event.awaiting_approval = r.awaiting_approval;
  return event;
}

export interface AuthClient {
  status(): Promise<AuthStatus>;
  signInMethods(): Promise<SignInMethods>;
  startBrowserSignIn(redirect?: "auto" | "deep-link"): Promise<BrowserSignIn>;
  // Ends a pending browser sign-in; its failure is the caller's to ignore.
  cancelSignIn(state?: string): Promise<void>;
  subscribeAuthEvents(listener: (event: AuthEvent) => void): () => void;
}

export function createAuthClient(transport: AuthTransport): AuthClient {
  return {
    status: () => callChecked(transport, "parcelon.auth.status", {}, authSchemas.authStatus),
    signInMethods: () => callChecked(transport, "parcelon.auth.signIn.methods", {}, authSchemas.signInMethods),
    startBrowserSignIn: (redirect = "auto") => callChecked(transport, "parcelon.auth.signIn", { mode: "browser", redirect }, authSchemas.browserSignIn),
    cancelSignIn: async (state) => void (await transport.call("parcelon.auth.signIn.cancel", state === undefined ? {} : { state })),
    subscribeAuthEvents: (listener) =>
      transport.follow(
        "parcelon.auth.subscribe",
        (value) => {
          const event = readAuthEvent(value);
          if (event) listener(event);
        },
        { onError: () => undefined },
      ),
  };
}
