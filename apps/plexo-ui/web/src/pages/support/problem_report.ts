// The merged log view and the problem report: both sources' lines as one list, the report text
// under its size budget, the submission body and what the report service's answer means.

export const LEVELS = ["trace", "debug", "info", "warn", "error"] as const;
export type Level = (typeof LEVELS)[number];

export interface LogEntry {
  source: "service" | "app";
  timestampMs: number | null;
  level: Level;
  target: string;
  message: string;
  raw: string;
}

export const REPORT_BUDGET_BYTES = 262144;
export const REPORT_WINDOW_MS = 24 * 60 * 60 * 1000;
export const REPORT_RESERVE_BYTES = 512;
export const VIEWER_SERVICE_LINES = 500;
export const REPORT_WARNING_LINES = 2000;
export const REPORT_RECENT_LINES = 500;

const text = (v: unknown): string => (typeof v === "string" ? v : "");
const levelOf = (v: unknown): Level => ((LEVELS as readonly string[]).includes(v as string) ? (v as Level) : "info");
export const levelRank = (level: Level): number => LEVELS.indexOf(level);

export function serviceEntry(line: Record<string, unknown>): LogEntry {
  const parsed = typeof line.timestamp === "string" ? Date.parse(line.timestamp) : NaN;
  return {
    source: "service",
    timestampMs: Number.isFinite(parsed) ? parsed : null,
    level: levelOf(line.level),
    target: text(line.target),
    message: text(line.message),
    raw: text(line.raw),
  };
}

export function appEntry(line: Record<string, unknown>): LogEntry {
  const ms = typeof line.timestamp_ms === "number" && Number.isFinite(line.timestamp_ms) ? line.timestamp_ms : null;
  return { source: "app", timestampMs: ms, level: levelOf(line.level), target: text(line.target), message: text(line.message), raw: text(line.message) };
}

const records = (v: unknown): Record<string, unknown>[] => (Array.isArray(v) ? v.filter((x): x is Record<string, unknown> => typeof x === "object" && x !== null) : []);

// Both sources merged in time order; a line without a time counts as the epoch.
export function mergeEntries(serviceLines: unknown, appLines: unknown): LogEntry[] {
  const all = [...records(serviceLines).map(serviceEntry), ...records(appLines).map(appEntry)];
  return all
    .map((entry, index) => ({ entry, index }))
    .sort((a, b) => (a.entry.timestampMs ?? 0) - (b.entry.timestampMs ?? 0) || a.index - b.index)
    .map((x) => x.entry);
}

export interface ViewerFilter {
  minLevel: Level;
  source: "all" | "service" | "app";
  search: string;
}

export function filterEntries(entries: LogEntry[], f: ViewerFilter): LogEntry[] {
  const needle = f.search.toLowerCase();
  return entries.filter(
    (e) =>
      levelRank(e.level) >= levelRank(f.minLevel) && (f.source === "all" || e.source === f.source) && (needle === "" || [e.message, e.target, e.raw].some((t) => t.toLowerCase().includes(needle))),
  );
}

const two = (n: number) => String(n).padStart(2, "0");
export function localClock(ms: number | null): string {
  if (ms === null) return "—";
  const d = new Date(ms);
  return `${two(d.getHours())}:${two(d.getMinutes())}:${two(d.getSeconds())}`;
}

export interface ReportDevice {
  family: string;
  display_name: string;
  serial?: string | null;
  firmware_version?: string | null;
  transport?: string | null;
  battery?: { percent?: number | null } | null;
}

export interface FailedCall {
  method: string;
  code: number | string | null;
  trace: string | null;
  atMs: number;
}

export interface ReportSnapshot {
  appVersion: string;
  daemonVersion: string | null;
  channel: string | null;
  hostOs: string | null;
  devices: ReportDevice[];
  entries: LogEntry[];
  logsTruncated: boolean;
  warningsTruncated: boolean;
  failedCalls: FailedCall[];
  generatedAt: number;
}

const utf8 = new TextEncoder();
const bytes = (s: string) => utf8.encode(s).length;
const iso = (ms: number) => new Date(ms).toISOString();

function deviceLine(d: ReportDevice): string {
  const percent = d.battery && typeof d.battery.percent === "number" ? `${d.battery.percent}%` : "n/a";
  return `- ${d.family} "${d.display_name}" serial=${d.serial || "unset"} firmware=${d.firmware_version || "unknown"} transport=${d.transport || "unknown"} battery=${percent}`;
}

function entryLine(e: LogEntry): string {
  return `${e.timestampMs === null ? "—" : iso(e.timestampMs)} [${e.source}] ${e.level.toUpperCase()} ${e.target}: ${e.message}`;
}

// The report text: the head and tail whole, then as many log lines as the budget leaves room
// for, warnings and errors first and the newest first within each group, shown in time order.
export function reportText(s: ReportSnapshot): string {
  const since = s.generatedAt - REPORT_WINDOW_MS;
  const inWindow = (ms: number | null) => ms !== null && ms >= since;
  const entries = s.entries.filter((e) => inWindow(e.timestampMs));
  const calls = s.failedCalls.filter((c) => inWindow(c.atMs));

  const head = [
    "── Scrivanta Plexo problem report ──",
    `Generated: ${iso(s.generatedAt)}`,
    "Assembled locally; nothing was uploaded automatically.",
    "",
    "[Versions]",
    `Plexo app: ${s.appVersion}`,
    `Background service: ${s.daemonVersion ?? "not reachable"}`,
    `Update channel: ${s.channel ?? "unknown"}`,
    `OS: ${s.hostOs ?? "unknown"}`,
    "",
    "[Connected devices]",
    ...(s.devices.length === 0 ? ["- none connected"] : s.devices.map(deviceLine)),
    "",
  ];
  const tail = [
    "",
    `[Recent failed service requests — ${calls.length}; name, error code and trace id only]`,
    ...(calls.length === 0 ? ["(none)"] : calls.map((c) => `${iso(c.atMs)} ${c.method} code=${c.code ?? ""} trace=${c.trace ?? ""}`)),
  ];
  let budget = REPORT_BUDGET_BYTES - bytes(head.join("\n")) - bytes(tail.join("\n")) - REPORT_RESERVE_BYTES;

  const ranked = entries
    .map((entry, index) => ({ entry, index }))
    .sort((a, b) => {
      const ga = levelRank(a.entry.level) >= levelRank("warn") ? 0 : 1;
      const gb = levelRank(b.entry.level) >= levelRank("warn") ? 0 : 1;
      return ga - gb || (b.entry.timestampMs ?? 0) - (a.entry.timestampMs ?? 0) || b.index - a.index;
    });
  const taken: { entry: LogEntry; index: number; line: string }[] = [];
  for (const r of ranked) {
    const line = entryLine(r.entry);
    const cost = bytes(line) + 1;
    if (cost > budget) continue;
    budget -= cost;
    taken.push({ ...r, line });
  }
  taken.sort((a, b) => (a.entry.timestampMs ?? 0) - (b.entry.timestampMs ?? 0) || a.index - b.index);
  const dropped = entries.length - taken.length;

  const parts: string[] = [];
  if (s.warningsTruncated) parts.push("some older warnings and errors not read");
  if (s.logsTruncated) parts.push("other activity capped at the newest 500 service-log lines");
  if (dropped > 0) parts.push(`${dropped} older ${dropped === 1 ? "entry" : "entries"} left out to fit the 256 KB report limit`);
  const suffix = parts.length === 0 ? "" : `; ${parts.join("; ")} — older entries remain on disk`;
  const logs = [`[Logs — last 24 h, ${taken.length} entries, scrubbed${suffix}]`, ...(taken.length === 0 ? ["(no recent log entries)"] : taken.map((t) => t.line))];
  return [...head, ...logs, ...tail].join("\n");
}

export interface ReportForm {
  description: string;
  email: string;
}

// A plain address: a local part, an at sign and a domain holding a dot, no blanks.
export function emailLooksValid(email: string): boolean {
  const trimmed = email.trim();
  return !/\s/.test(trimmed) && /^[^@]+@[^@]+\.[^@]+$/.test(trimmed);
}

// Why the report cannot go yet, the first missing part named: the form's own field names.
export const SEND_NEEDS_DESCRIPTION = "Describe what happened first.";
export const SEND_NEEDS_EMAIL = "Enter a reply email first.";

// What keeps a typed reply address from being one, in the order a reader would fix it.
export function emailProblem(email: string): string | null {
  const trimmed = email.trim();
  if (trimmed === "") return SEND_NEEDS_EMAIL;
  if (emailLooksValid(trimmed)) return null;
  if (/\s/.test(trimmed)) return "The reply email has a space in it. Remove it to send.";
  const at = trimmed.split("@").length - 1;
  if (at === 0) return "The reply email needs an @ between the name and the domain, as in name@example.com.";
  if (at > 1) return "The reply email has more than one @. Keep the one between the name and the domain.";
  const [local, domain] = trimmed.split("@");
  if (local === "") return "The reply email needs a name before the @, as in name@example.com.";
  if (domain === "") return "The reply email needs a domain after the @, as in name@example.com.";
  return "The reply email’s domain needs a dot with text on both sides, as in example.com.";
}

export function sendBlockedReason(form: ReportForm): string | null {
  if (form.description.trim() === "") return SEND_NEEDS_DESCRIPTION;
  return emailProblem(form.email);
}

export function canSend(form: ReportForm, sending: boolean): boolean {
  return !sending && sendBlockedReason(form) === null;
}

export function submissionBody(form: ReportForm, s: ReportSnapshot, installId: string | null, report: string): Record<string, unknown> {
  return {
    description: form.description.trim(),
    email: form.email.trim(),
    install_id: installId || "unknown",
    app_version: s.appVersion,
    daemon_version: s.daemonVersion,
    channel: s.channel,
    os: s.hostOs ?? "unknown",
    devices: s.devices.map((d) => ({
      family: d.family,
      display_name: d.display_name,
      serial: d.serial ?? null,
      firmware_version: d.firmware_version ?? null,
      connection: d.transport ?? null,
      battery_percent: d.battery && typeof d.battery.percent === "number" ? d.battery.percent : null,
    })),
    report_text: report,
  };
}

export const SEND_TOO_MANY = "Too many reports from this app recently. Try again later, or copy the report and email it.";
export const SEND_FAILED = "Sending failed. Nothing was submitted. Copy the report and email it to support.";

export type SendOutcome = { ok: true; ticket: number } | { ok: false; message: string };

// What the report service's answer means; `body` is its text, which may be anything.
export function sendOutcome(status: number, body: string): SendOutcome {
  if (status === 429) return { ok: false, message: SEND_TOO_MANY };
  if (status !== 200 && status !== 201) return { ok: false, message: SEND_FAILED };
  let parsed: unknown;
  try {
    parsed = JSON.parse(body);
  } catch {
    return { ok: false, message: SEND_FAILED };
  }
  const ticket = (parsed as { ticket_number?: unknown } | null)?.ticket_number;
  if (typeof ticket !== "number" || !Number.isFinite(ticket)) return { ok: false, message: SEND_FAILED };
  return { ok: true, ticket };
}

export const sentText = (ticket: number) => `Report sent. Ticket #${ticket}.`;
export const REPORT_PATH = "/api/ingest/plexo-reports";
