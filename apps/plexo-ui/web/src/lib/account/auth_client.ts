// The service's sign-in methods as the account pages use them: the stored session's status, the
// sign-in offer, the browser sign-in's start and cancel, and the service's sign-in events.
// The service keeps the credential; none of these answers carries it.

export interface AuthStatus {
  signed_in: boolean;
  // The service signed the user out after an update.
  sign_in_again: boolean;
  // "keychain", or "until-restart" when no desktop keyring holds the session.
  session_kept: string;
}

export interface SignInMethods {
  browser: boolean;
  probe_failed: boolean;
}

export interface BrowserSignIn {
  authorization_url: string;
  expires_in: number | null;
}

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

export class MalformedAnswerError extends Error {
  override name = "MalformedAnswerError";
}

export function readAuthStatus(raw: unknown): AuthStatus {
  const r = obj(raw);
  return { signed_in: r.signed_in === true, sign_in_again: r.sign_in_again === true, session_kept: typeof r.session_kept === "string" ? r.session_kept : "keychain" };
}

export function readSignInMethods(raw: unknown): SignInMethods {
  const r = obj(raw);
  return { browser: r.browser === true, probe_failed: r.probe_failed === true };
}

export function readBrowserSignIn(raw: unknown): BrowserSignIn {
  const r = obj(raw);
  if (typeof r.authorization_url !== "string" || r.authorization_url === "") throw new MalformedAnswerError("the service's answer has no authorization_url");
  return { authorization_url: r.authorization_url, expires_in: typeof r.expires_in === "number" ? r.expires_in : null };
}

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
    status: async () => readAuthStatus(await transport.call("parcelon.auth.status", {})),
    signInMethods: async () => readSignInMethods(await transport.call("parcelon.auth.signIn.methods", {})),
    startBrowserSignIn: async (redirect = "auto") => readBrowserSignIn(await transport.call("parcelon.auth.signIn", { mode: "browser", redirect })),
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
