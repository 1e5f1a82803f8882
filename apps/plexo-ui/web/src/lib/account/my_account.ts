// The rules of the My Account page: the form's checks and changed fields, the time-zone choices
// and the time left before a scheduled deletion.

export interface AccountForm {
  email: string;
  old_password: string;
  new_password: string;
  new_password_repeat: string;
  timezone: string;
  [key: string]: unknown;
}

export const CURRENT_PASSWORD_NEEDED = "Enter your current password to confirm email or password changes.";
export const MUST_MATCH = "New password and confirmation must match.";

export function validateAccountForm(v: AccountForm, savedEmail: string): Partial<Record<keyof AccountForm, string>> {
  const errors: Partial<Record<keyof AccountForm, string>> = {};
  const emailChanged = v.email.trim() !== savedEmail;
  if ((emailChanged || v.new_password !== "" || v.new_password_repeat !== "") && v.old_password === "") errors.old_password = CURRENT_PASSWORD_NEEDED;
  if (v.new_password_repeat !== "" && v.new_password === "") errors.new_password = "Required";
  if (v.new_password_repeat !== v.new_password) errors.new_password_repeat = MUST_MATCH;
  return errors;
}

// Only what changed: the email, the zone when it differs from the saved one, and the current
// password with a new one or with an email change.
export function changedFields(v: AccountForm, saved: { email: string; timezone: string }): Record<string, string> {
  const body: Record<string, string> = {};
  const email = v.email.trim();
  if (email !== saved.email) body.email = email;
  if (v.timezone !== saved.timezone) body.timezone = v.timezone;
  if (v.new_password !== "") {
    body.old_password = v.old_password;
    body.new_password = v.new_password;
  } else if (body.email !== undefined) body.old_password = v.old_password;
  return body;
}

export const BUILT_IN_ZONES = [
  "America/New_York",
  "America/Chicago",
  "America/Denver",
  "America/Los_Angeles",
  "America/Detroit",
  "Europe/London",
  "Europe/Berlin",
  "Asia/Tokyo",
  "Australia/Sydney",
  "UTC",
];

export function zoneOffset(zone: string, at: Date = new Date()): string {
  try {
    const part = new Intl.DateTimeFormat("en-US", { timeZone: zone, timeZoneName: "longOffset" }).formatToParts(at).find((p) => p.type === "timeZoneName")?.value ?? "GMT";
    return part === "GMT" ? "GMT+00:00" : part;
  } catch {
    return "GMT+00:00";
  }
}

export function zoneChoices(listed: string[] | null, saved: string, selected: string, at: Date = new Date()): { zone: string; label: string; search: string }[] {
  const zones = Array.from(new Set([...(listed ?? BUILT_IN_ZONES), saved, selected].filter((z) => z !== "")));
  return zones.map((zone) => {
    const offset = zoneOffset(zone, at);
    return { zone, label: `${zone} (${offset})`, search: `${zone} ${zone.split("/")[0]} ${offset}`.toLowerCase() };
  });
}

export function matchesZone(choice: { search: string }, filter: string): boolean {
  const f = filter.trim().toLowerCase();
  return f === "" || choice.search.includes(f);
}

// How long until a scheduled deletion, in the words of the reactivation dialog.
export function timeUntil(deleteAt: string | null, now: number): string {
  const at = deleteAt === null ? Number.NaN : Date.parse(deleteAt);
  if (!Number.isFinite(at)) return "some time";
  const ms = at - now;
  const hours = ms / 3600000;
  if (hours < 1) return "<1 hour";
  if (hours < 24) {
    const n = Math.round(hours);
    return n <= 1 ? "an hour" : `${n} hours`;
  }
  const days = Math.round(ms / 86400000);
  if (days < 30) return days <= 1 ? "a day" : `${days} days`;
  const months = Math.round(ms / (30 * 86400000));
  if (months < 12) return months <= 1 ? "a month" : `${months} months`;
  const years = Math.round(ms / (365 * 86400000));
  return years <= 1 ? "a year" : `${years} years`;
}

export function heartbeatText(headAgeMs: unknown): string {
  if (typeof headAgeMs !== "number" || !Number.isFinite(headAgeMs)) return "no server heartbeat yet";
  if (headAgeMs <= 1000) return "server heartbeat just now";
  return `server heartbeat ${Math.round(headAgeMs / 1000)}s ago`;
}

export function transportText(transport: unknown, availability: unknown): string {
  if (transport === "websocket") return "live socket";
  if (transport === "poll") return "polling fallback";
  return availability === "probing" ? "connecting…" : "not connected";
}
