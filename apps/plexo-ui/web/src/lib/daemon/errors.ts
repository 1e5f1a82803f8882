// The errors the local API client raises. Callers test `name`, so each class sets it.

export class TransportError extends Error {
  override name = "TransportError";
}

export class RpcError extends Error {
  override name = "RpcError";
  constructor(
    message: string,
    readonly code: number,
    readonly data: unknown,
    readonly trace: string,
  ) {
    super(message);
  }
}

export class CallTimeoutError extends Error {
  override name = "CallTimeoutError";
  constructor(
    readonly method: string,
    readonly trace: string,
  ) {
    super(`call ${method} timed out`);
  }
}

export class FirmwareUpdateInFlightError extends Error {
  override name = "FirmwareUpdateInFlightError";
  constructor() {
    super("A firmware update is in progress. Restarting the background service would interrupt it. Try again after the update finishes.");
  }
}

export const errorCodes = {
  ERROR_INCOMPATIBLE_CLIENT_VERSION: -32001,
  KEYMAP_VERSION_CONFLICT: -32002,
  DEBUG_PASSTHROUGH_DEV_MODE_OFF: -32003,
  ERROR_INSUFFICIENT_CAPABILITY: -32004,
  FIRMWARE_UPDATE_UNAVAILABLE: -32005,
  FIRMWARE_MANIFEST_VERIFY_FAILED: -32010,
  FIRMWARE_DEVICE_BUSY: -32011,
  FOCUS_ACTIVATION_BUSY: -32012,
  KEYMAP_DEVICE_BUSY: -32013,
  MACRO_RUN_BUSY: -32014,
  PARCELON_HTTP_NOT_SIGNED_IN: -32020,
  PARCELON_HTTP_UPSTREAM_FAILED: -32021,
  PARCELON_HTTP_CREDENTIAL_UNAVAILABLE: -32022,
  PARCELON_AUTH_BAD_CREDENTIALS: -32023,
  PARCELON_AUTH_REFUSED: -32024,
  PARCELON_AUTH_UNREACHABLE: -32025,
  PARCELON_AUTH_BAD_RESPONSE: -32026,
  PARCELON_AUTH_NOT_STORED: -32027,
  DRAFT_PUT_UNCONFIRMED: -32030,
  DRAFT_REFUSED: -32031,
  DEVICE_UNSUPPORTED: -32032,
  DRAFT_CHANGED: -32033,
} as const;

export type ErrorCodeName = keyof typeof errorCodes;

function codeOf(error: unknown): unknown {
  return typeof error === "object" && error !== null ? (error as { code?: unknown }).code : undefined;
}

// `{data}` when the error carries the named code (data only when it is an object), else undefined.
export function hasErrorCode(error: unknown, name: ErrorCodeName): { data: Record<string, unknown> | undefined } | undefined {
  if (codeOf(error) !== errorCodes[name]) return undefined;
  const data = (error as { data?: unknown }).data;
  return { data: typeof data === "object" && data !== null && !Array.isArray(data) ? (data as Record<string, unknown>) : undefined };
}

export function errorCodeName(error: unknown): ErrorCodeName | undefined {
  const code = codeOf(error);
  for (const [name, value] of Object.entries(errorCodes)) if (value === code) return name as ErrorCodeName;
  return undefined;
}

// The raw text of a failed call, for the log and a "Details" disclosure: the error's name, a
// colon, a blank and its message.
export function describeError(error: unknown): string {
  if (error instanceof Error) return `${error.name}: ${error.message}`;
  return String(error);
}

// What a page says of a failed call: the error's own message, without the class names a
// transport put in front of it ("RpcError: TransportError: socket closed" says "socket closed");
// empty when the error carries no text.
export function errorSentence(error: unknown): string {
  const message = error instanceof Error ? error.message : typeof error === "string" ? error : "";
  return message.replace(/^(?:[A-Za-z]*Error:\s*)+/, "").trim();
}
