// User-facing texts of cloud failures. Every failure text a page shows for a web API error comes
// from these tables, so the wording stays the same from page to page.
import { ApiError, isNamed } from "./errors";

type Entry = string | ((subject: string | undefined) => string);

const common: Record<string, Entry> = {
  csrf_failed: "Your session was reset. Refresh the page and try again.",
  unauthorized: "You're signed out. Sign in again.",
  forbidden: "You don't have permission to do that.",
  not_found: (s) => (s ? `We couldn't find that ${s}.` : "We couldn't find that."),
  gone: (s) => (s ? `That ${s} is no longer available.` : "That's no longer available."),
  slug_taken: "That web address is already in use.",
  wrong_code: "That code didn't match. Check the text message and try again.",
  code_expired: "That code has expired. Send a new one and try again.",
  invalid_title: "That title isn't valid.",
  invalid_body: "That didn't go through. Try again.",
  rate_limited: "Too many requests. Slow down and try again.",
  validation_failed: "Check the details you entered and try again.",
  shred_locked: "This draft is past its shred deadline.",
  conflict: (s) => (s ? `Someone else changed this ${s}. Refresh to see their edits.` : "Someone else changed this. Refresh to see their edits."),
  payload_too_large: (s) => (s ? `That ${s} is too large to save.` : "That's too large to save."),
  already_moving: "This draft is already being moved to a device.",
  no_device_to_move_to: "You don't have a device that can receive this draft.",
  document_not_device_compatible: "This draft can't be sent to a Scrivanta device. Copy its text into a new draft, then move that one.",
  device_not_move_capable: "That device can't receive moved drafts.",
  device_not_found: "That device isn't on your account anymore.",
  already_in_folder: "The draft is already in that folder.",
  unrenderable: (s) => `${s ? `This ${s} can't` : "That can't"} be rendered in that format. Try another format, or contact support if it keeps happening.`,
  renderer_unavailable: "Rendering is busy right now. Try again in a moment.",
  render_timeout: "Rendering took too long. Try again in a moment.",
  render_failed: "Rendering failed. Try again in a moment.",
  not_implemented: "That isn't available right now.",
};

const bySubject: Record<string, Record<string, Entry>> = {
  draft: { gone: "That draft has been shredded." },
};

const CODE = /^[a-z0-9_]+$/;

function firstText(value: unknown): string | undefined {
  if (typeof value === "string" && value !== "") return value;
  if (Array.isArray(value)) for (const v of value) if (typeof v === "string" && v !== "") return v;
  return undefined;
}

function lookup(code: string, subject: string | undefined, codes: Record<string, string> | undefined): string | undefined {
  const entry = codes?.[code] ?? (subject ? bySubject[subject]?.[code] : undefined) ?? common[code];
  if (entry === undefined) return undefined;
  return typeof entry === "string" ? entry : entry(subject);
}

export interface MessageOptions {
  subject?: string;
  codes?: Record<string, string>;
}

export function messageOf(error: unknown, fallback = "Something went wrong.", options: MessageOptions = {}): string {
  if (isNamed(error, "WebRedirectError")) return "";
  if (error instanceof ApiError && error.origin === "web" && typeof error.body === "object" && error.body !== null) {
    const body = error.body as Record<string, unknown>;
    const listed = firstText(body._errors);
    if (listed) return listed;
    const said = firstText(body.message) ?? firstText(body.detail);
    if (said) return said;
    const code = firstText(body.code) ?? firstText(body.error);
    if (code) {
      if (!CODE.test(code)) return code;
      return lookup(code, options.subject, options.codes) ?? fallback;
    }
    return error.message || fallback;
  }
  if (error instanceof Error) return error.message || fallback;
  if (typeof error === "string" && error !== "") return error;
  return fallback;
}

export interface ToastRequest {
  title: string;
  status: "error";
  duration: number;
  closable: boolean;
}

export function toastError(enqueue: (toast: ToastRequest) => void, error: unknown, fallback?: string, options: MessageOptions & { closable?: boolean } = {}): void {
  if (isNamed(error, "WebRedirectError")) return;
  enqueue({ title: messageOf(error, fallback, options), status: "error", duration: 6000, closable: options.closable ?? false });
}

// Field name (nested as "<outer>.<inner>") to its texts, from an ApiError's body.
export function fieldErrors(error: unknown): Record<string, string[]> | undefined {
  if (!(error instanceof ApiError) || typeof error.body !== "object" || error.body === null) return undefined;
  const out: Record<string, string[]> = {};
  const walk = (value: unknown, prefix: string, depth: number) => {
    if (depth > 8 || typeof value !== "object" || value === null || Array.isArray(value)) return;
    for (const [key, inner] of Object.entries(value as Record<string, unknown>)) {
      if (key === "_errors" && prefix === "") continue;
      const name = prefix ? `${prefix}.${key}` : key;
      if (Array.isArray(inner)) {
        const texts = inner.filter((t): t is string => typeof t === "string");
        if (texts.length) out[name] = texts;
      } else if (typeof inner === "string") out[name] = [inner];
      else walk(inner, name, depth + 1);
    }
  };
  walk(error.body, "", 0);
  return Object.keys(out).length ? out : undefined;
}
