// Errors of the account layer. Callers test `name`, never `instanceof` across module copies.

// A web API answer that is not a success. `origin` tells the two kinds apart: the session layer's
// ("HTTP <status>") and the web client's, whose bodies the message mapping reads.
export class ApiError extends Error {
  override name = "ApiError";
  constructor(
    readonly status: number,
    readonly body: unknown,
    message?: string,
    readonly origin: "session" | "web" = "web",
  ) {
    super(message ?? (origin === "session" ? `HTTP ${status}` : `API error ${status}`));
  }
}

// What a request without an answer tells the user, whichever road it took.
export const NO_ANSWER_TEXT = "Check your connection and try again.";
export const NO_ANSWER_IN_TIME_TEXT = "Parcelon didn’t respond (request timed out).";

export function sessionApiError(status: number, body: unknown): ApiError {
  return new ApiError(status, body, undefined, "session");
}

export class SignInIncompleteError extends Error {
  override name = "SignInIncompleteError";
}

export class CredentialRefusedError extends Error {
  override name = "CredentialRefusedError";
  constructor(readonly reason: string) {
    super(`refused: ${reason}`);
  }
}

export class WebRedirectError extends Error {
  override name = "WebRedirectError";
  constructor(
    readonly url: string,
    readonly heading: string,
  ) {
    super(heading);
  }
}

export function isNamed(error: unknown, name: string): boolean {
  return typeof error === "object" && error !== null && (error as { name?: unknown }).name === name;
}
