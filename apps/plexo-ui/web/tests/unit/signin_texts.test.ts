import { describe, expect, it } from "vitest";
import { ApiError, CredentialRefusedError, SignInIncompleteError } from "../../src/lib/account/errors";
import { signInErrorText, TIMED_OUT, UNAVAILABLE, type FormMode } from "../../src/pages/account/signin_texts";

const api = (status: number, body: unknown = {}) => new ApiError(status, body);
const timeout = Object.assign(new Error("signal"), { name: "AbortError" });

describe("sign-in error texts", () => {
  it.each<[string, unknown, string | null, string | null, string | null]>([
    ["incomplete", new SignInIncompleteError("Finish in the browser."), "Finish in the browser.", "Finish in the browser.", "Finish in the browser."],
    [
      "refused, created",
      new CredentialRefusedError("account_created_not_signed_in"),
      null,
      null,
      "Your account was created, but Plexo couldn’t sign in to it. Use the link in your email to set a password, then sign in with it.",
    ],
    ["refused, unavailable", new CredentialRefusedError("register_unavailable"), null, null, "Parcelon can’t create accounts from Plexo right now. Please try again later."],
    ["refused, code retired", new CredentialRefusedError("device_code_retired"), null, null, "Plexo no longer signs in with a code. Sign in with your email and password, or use a passkey."],
    ["refused, unknown reason", new CredentialRefusedError("other"), null, null, null],
    ["400", api(400, { message: "bad" }), "Incorrect email or password.", "Couldn’t request a reset link (HTTP 400): bad", "Couldn’t create the account (HTTP 400): bad"],
    ["400 invalid_email", api(400, { error: "invalid_email" }), "Incorrect email or password.", "Couldn’t request a reset link (HTTP 400): invalid_email", "That email address doesn’t look valid."],
    ["401", api(401), "Incorrect email or password.", "Couldn’t request a reset link (HTTP 401).", "Couldn’t create the account (HTTP 401)."],
    [
      "403 not verified",
      api(403, { code: "EMAIL_NOT_VERIFIED", message: "x" }),
      "This email address isn’t verified. A new verification link has been sent. Open it, then sign in again.",
      "Couldn’t request a reset link (HTTP 403): x",
      "Couldn’t create the account (HTTP 403): x",
    ],
    [
      "403 with a detail",
      api(403, { message: "", error: "", non_field_errors: ["Account locked"] }),
      "Parcelon refused the sign-in: Account locked",
      "Couldn’t request a reset link (HTTP 403): Account locked",
      "Couldn’t create the account (HTTP 403): Account locked",
    ],
    ["403 bare", api(403, "not json"), "Parcelon refused the sign-in (HTTP 403).", "Couldn’t request a reset link (HTTP 403).", "Couldn’t create the account (HTTP 403)."],
    ["404", api(404), "Couldn’t sign in (HTTP 404).", "No Parcelon account uses that email address.", "Couldn’t create the account (HTTP 404)."],
    ["409", api(409, { error: "exists" }), "Couldn’t sign in (HTTP 409): exists", "Couldn’t request a reset link (HTTP 409): exists", "An account with this email already exists. Sign in instead."],
    [
      "429",
      api(429),
      "Too many sign-in attempts — please wait a minute and try again.",
      "Couldn’t request a reset link (HTTP 429).",
      "Too many accounts were created from this network. Please wait a while and try again.",
    ],
    ["500", api(500, { message: "boom" }), UNAVAILABLE, UNAVAILABLE, UNAVAILABLE],
    ["503", api(503), UNAVAILABLE, UNAVAILABLE, UNAVAILABLE],
    ["418", api(418), "Couldn’t sign in (HTTP 418).", "Couldn’t request a reset link (HTTP 418).", "Couldn’t create the account (HTTP 418)."],
    ["an abort", timeout, TIMED_OUT, TIMED_OUT, TIMED_OUT],
    ["timed out", new Error("request Timed Out"), TIMED_OUT, TIMED_OUT, TIMED_OUT],
    ["timeout", new Error("connect timeout"), TIMED_OUT, TIMED_OUT, TIMED_OUT],
    ["time out", new Error("time out"), TIMED_OUT, TIMED_OUT, TIMED_OUT],
    ["other", new Error("getaddrinfo failed"), "Couldn’t reach Parcelon. getaddrinfo failed", "Couldn’t reach Parcelon. getaddrinfo failed", "Couldn’t reach Parcelon. getaddrinfo failed"],
  ])("%s", (_case, error, signin, forgot, create) => {
    const expected: Record<FormMode, string | null> = { signin, forgot, create };
    for (const mode of ["signin", "forgot", "create"] as const) expect([mode, signInErrorText(mode, error)]).toEqual([mode, expected[mode]]);
  });
});
