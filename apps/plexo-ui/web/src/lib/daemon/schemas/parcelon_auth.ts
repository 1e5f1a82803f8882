// Answers of the service's account sign-in methods. None of them carries the credential.
import * as v from "valibot";

// parcelon.auth.status.
export const authStatus = v.looseObject({
  signed_in: v.boolean(),
  // The service signed the user out after an update.
  sign_in_again: v.optional(v.boolean(), false),
  // "keychain", or "until-restart" when no desktop keyring holds the session.
  session_kept: v.optional(v.string(), "keychain"),
});

// parcelon.auth.signIn.methods.
export const signInMethods = v.looseObject({
  browser: v.boolean(),
  probe_failed: v.optional(v.boolean(), false),
});

// parcelon.auth.signIn in browser mode.
export const browserSignIn = v.looseObject({
  authorization_url: v.pipe(v.string(), v.nonEmpty()),
  expires_in: v.nullish(v.number(), null),
});

// parcelon.auth.signIn.complete: false when the redirect matched no pending sign-in.
export const signInComplete = v.looseObject({ ok: v.boolean() });

// Each parcelon.auth.event: the sign-in's new state, with the message of a refusal.
export const authEvent = v.looseObject({ state: v.string(), message: v.nullish(v.string()) });
