// The sign-in page's texts: each form mode's heading and buttons, and what each failure of a
// sign-in, a reset-link request or an account creation tells the user.
import { isNamed } from "../../lib/account/errors";

export type FormMode = "signin" | "forgot" | "create";

export const MODE_TEXTS: Record<FormMode, { heading: string; blurb: string; button: string; busy: string }> = {
  signin: { heading: "Sign in to Parcelon", blurb: "Manage your profile, subscription, and device settings from Plexo.", button: "Sign in", busy: "Signing in…" },
  forgot: { heading: "Reset your password", blurb: "Enter your account email to receive a password-reset link.", button: "Email me a reset link", busy: "Sending…" },
  create: {
    heading: "Create your account",
    blurb: "Enter your email to create a Parcelon account. A password-setup link is sent by email. Profile and account pages load after sign-in.",
    button: "Create account",
    busy: "Creating…",
  },
};

const VERB: Record<FormMode, string> = { signin: "sign in", forgot: "request a reset link", create: "create the account" };

export const UNAVAILABLE = "Parcelon is unavailable right now. Please try again in a moment.";
export const TIMED_OUT = "Parcelon didn’t respond (request timed out). Check your connection and try again.";

export const REFUSAL_TEXTS: Record<string, string> = {
  account_created_not_signed_in: "Your account was created, but Plexo couldn’t sign in to it. Use the link in your email to set a password, then sign in with it.",
  register_unavailable: "Parcelon can’t create accounts from Plexo right now. Please try again later.",
  device_code_retired: "Plexo no longer signs in with a code. Sign in with your email and password, or use a passkey.",
};

const nonEmpty = (v: unknown): string | null => (typeof v === "string" && v !== "" ? v : null);

// What an error body says about itself, if anything.
export function bodyDetail(body: unknown): string | null {
  if (typeof body !== "object" || body === null) return null;
  const b = body as { message?: unknown; error?: unknown; non_field_errors?: unknown };
  const first = Array.isArray(b.non_field_errors) ? nonEmpty(b.non_field_errors[0]) : null;
  return nonEmpty(b.message) ?? nonEmpty(b.error) ?? first;
}

function generic(mode: FormMode, status: number, body: unknown): string {
  const detail = bodyDetail(body);
  return detail ? `Couldn’t ${VERB[mode]} (HTTP ${status}): ${detail}` : `Couldn’t ${VERB[mode]} (HTTP ${status}).`;
}

const field = (body: unknown, name: string): unknown => (typeof body === "object" && body !== null ? (body as Record<string, unknown>)[name] : undefined);

function apiErrorText(mode: FormMode, status: number, body: unknown): string {
  if (status >= 500) return UNAVAILABLE;
  switch (status) {
    case 400:
      if (mode === "signin") return "Incorrect email or password.";
      if (mode === "create" && field(body, "error") === "invalid_email") return "That email address doesn’t look valid.";
      return generic(mode, status, body);
    case 401:
      return mode === "signin" ? "Incorrect email or password." : generic(mode, status, body);
    case 403: {
      if (mode !== "signin") return generic(mode, status, body);
      if (field(body, "code") === "EMAIL_NOT_VERIFIED") return "This email address isn’t verified. A new verification link has been sent. Open it, then sign in again.";
      const detail = bodyDetail(body);
      return detail ? `Parcelon refused the sign-in: ${detail}` : "Parcelon refused the sign-in (HTTP 403).";
    }
    case 404:
      return mode === "forgot" ? "No Parcelon account uses that email address." : generic(mode, status, body);
    case 409:
      return mode === "create" ? "An account with this email already exists. Sign in instead." : generic(mode, status, body);
    case 429:
      if (mode === "signin") return "Too many sign-in attempts — please wait a minute and try again.";
      if (mode === "create") return "Too many accounts were created from this network. Please wait a while and try again.";
      return generic(mode, status, body);
    default:
      return generic(mode, status, body);
  }
}

// The text a failure of the mode's request shows; null when it shows nothing.
export function signInErrorText(mode: FormMode, error: unknown): string | null {
  if (isNamed(error, "SignInIncompleteError")) return (error as Error).message;
  if (isNamed(error, "CredentialRefusedError")) return mode === "create" ? (REFUSAL_TEXTS[(error as { reason: string }).reason] ?? null) : null;
  if (isNamed(error, "ApiError")) {
    const e = error as { status: number; body: unknown };
    return apiErrorText(mode, e.status, e.body);
  }
  const message = error instanceof Error ? error.message : typeof (error as { message?: unknown })?.message === "string" ? (error as { message: string }).message : String(error);
  if (isNamed(error, "AbortError") || /abort|timed? ?out/i.test(message)) return TIMED_OUT;
  return `Couldn’t reach Parcelon. ${message}`;
}
