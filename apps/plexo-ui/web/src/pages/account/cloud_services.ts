// The cloud services page's rules: the storage services and their formats, the readers of the web
// API's connections, settings and activity answers, the problem a connection shows, the softening
// and folding of the activity list, and the optimistic writer of the cloud sync settings.
import { ApiError } from "../../lib/account/errors";
import { messageOf } from "../../lib/account/messages";
import { OUTSIDE_LINKS, webAddress } from "./account_links";

export type ServiceCode = "dropbox" | "google" | "evernote" | "microsoft" | "webdav";

export interface CloudService {
  code: ServiceCode;
  label: string;
  formats: string[];
  defaultFormat: string | null;
}

export const FORMAT_LABELS: Record<string, string> = {
  docx: "DOCX (Markdown formatted)",
  fdx: "FDX (Fountain formatted)",
  txt: "TXT (Plain text)",
  md: "MD (Plain text)",
};

// In display order.
export const CLOUD_SERVICES: readonly CloudService[] = [
  { code: "dropbox", label: "Dropbox", formats: ["docx", "fdx", "txt", "md"], defaultFormat: "docx" },
  { code: "google", label: "Google Drive", formats: ["docx", "fdx", "txt", "md"], defaultFormat: "docx" },
  { code: "evernote", label: "Evernote", formats: [], defaultFormat: null },
  { code: "microsoft", label: "OneDrive", formats: ["docx", "txt", "md"], defaultFormat: "txt" },
  { code: "webdav", label: "WebDAV", formats: ["docx", "fdx", "txt", "md"], defaultFormat: "txt" },
];

export function isServiceCode(code: unknown): code is ServiceCode {
  return typeof code === "string" && CLOUD_SERVICES.some((s) => s.code === code);
}

export function serviceOf(code: string): CloudService {
  const found = CLOUD_SERVICES.find((s) => s.code === code);
  if (!found) throw new Error(`Unknown cloud-sync service code: ${code}`);
  return found;
}

// The service's own web home page; WebDAV has none, so its sync page on the Parcelon web site.
export function serviceHomePage(code: ServiceCode): string {
  switch (code) {
    case "dropbox":
      return OUTSIDE_LINKS.dropbox;
    case "google":
      return OUTSIDE_LINKS.googleDrive;
    case "evernote":
      return OUTSIDE_LINKS.evernote;
    case "microsoft":
      return OUTSIDE_LINKS.onedrive;
    case "webdav":
      return webAddress("/device/sync");
  }
}

type Obj = Record<string, unknown>;
const obj = (v: unknown): Obj | null => (typeof v === "object" && v !== null && !Array.isArray(v) ? (v as Obj) : null);
const text = (v: unknown): string | null => (typeof v === "string" ? v : null);
const num = (v: unknown): number | null => (typeof v === "number" && Number.isFinite(v) ? v : null);

export interface SyncError {
  code: string;
  happened_at: string | null;
  requires_action_from_user: boolean;
  cta: unknown;
}

export interface Backfill {
  total: number | null;
  done: number | null;
  started_at: string | null;
}

export interface Connection {
  service: ServiceCode;
  connected_as: string | null;
  connected_at: string | null;
  sync_details: { last_sync_at: string | null; last_errors: SyncError[]; next_retry_at: string | null; backfill: Backfill | null } | null;
}

export interface Connections {
  connections: Connection[];
  reconnect_required: ServiceCode[];
}

// Entries naming no service this page knows are left out: there is no row they could go on.
export function readConnections(raw: unknown): Connections {
  const answer = obj(raw);
  if (!answer || !Array.isArray(answer.connections)) throw new Error("Failed to load connections.");
  const connections: Connection[] = [];
  for (const entry of answer.connections) {
    const c = obj(entry);
    if (!c || !isServiceCode(c.service)) continue;
    const details = obj(c.sync_details);
    const backfill = obj(details?.backfill);
    connections.push({
      service: c.service,
      connected_as: text(c.connected_as),
      connected_at: text(c.connected_at),
      sync_details: details
        ? {
            last_sync_at: text(details.last_sync_at),
            last_errors: (Array.isArray(details.last_errors) ? details.last_errors : []).flatMap((e) => {
              const error = obj(e);
              if (!error || typeof error.code !== "string") return [];
              return [{ code: error.code, happened_at: text(error.happened_at), requires_action_from_user: error.requires_action_from_user === true, cta: error.cta ?? null }];
            }),
            next_retry_at: text(details.next_retry_at),
            backfill: backfill ? { total: num(backfill.total), done: num(backfill.done), started_at: text(backfill.started_at) } : null,
          }
        : null,
    });
  }
  const reconnect = Array.isArray(answer.reconnect_required) ? answer.reconnect_required.filter(isServiceCode) : [];
  return { connections, reconnect_required: reconnect };
}

// Whether a refreshed answer shows anything the shown one does not.
export function sameConnections(a: Connections, b: Connections): boolean {
  const key = (c: Connections) =>
    JSON.stringify([
      c.connections.map((x) => [
        x.service,
        x.connected_as,
        x.sync_details?.last_sync_at ?? null,
        x.sync_details?.backfill ? [x.sync_details.backfill.total, x.sync_details.backfill.done, x.sync_details.backfill.started_at] : null,
        (x.sync_details?.last_errors ?? []).map((e) => [e.code, e.requires_action_from_user]),
      ]),
      c.reconnect_required,
    ]);
  return key(a) === key(b);
}

export interface Problem {
  code: string;
  text: string;
  reconnect: boolean;
  disconnect: boolean;
  removeAll: boolean;
  // The label of the link to the service's web home page, when the problem offers one.
  link: string | null;
}

const PROBLEMS: Record<string, (label: string) => Omit<Problem, "code">> = {
  invalid_service_credentials: (l) => ({ text: `Your ${l} connection was revoked. Disconnect and connect again to resume syncing.`, reconnect: true, disconnect: true, removeAll: false, link: null }),
  no_credential: (l) => ({ text: `Parcelon has no ${l} connection on file. Connect ${l} to resume syncing.`, reconnect: true, disconnect: true, removeAll: false, link: null }),
  permissions_error: (l) => ({
    text: `${l} blocked the upload due to a permission error. Contact your account administrator or use another account.`,
    reconnect: true,
    disconnect: true,
    removeAll: false,
    link: null,
  }),
  no_connection_to_service: (l) => ({
    text: `Lost connection to ${l}. The Parcelon folder may have been deleted; re-add ${l} to resume syncing.`,
    reconnect: true,
    disconnect: false,
    removeAll: true,
    link: null,
  }),
  storage_is_full: (l) => ({ text: `Your ${l} storage is full. Free up space and re-sync.`, reconnect: false, disconnect: true, removeAll: false, link: `Go to ${l}` }),
};

// The first error that needs the user decides; none, no problem.
export function connectionProblem(connection: Connection): Problem | null {
  const first = connection.sync_details?.last_errors.find((e) => e.requires_action_from_user);
  if (!first) return null;
  const label = serviceOf(connection.service).label;
  const entry = PROBLEMS[first.code];
  if (entry) return { code: first.code, ...entry(label) };
  return { code: first.code, text: "Something went wrong with the latest sync. Try syncing again.", reconnect: false, disconnect: true, removeAll: false, link: null };
}

export type ActivityStatus = "synced" | "failed" | "retrying" | "info";
const STATUSES: readonly string[] = ["synced", "failed", "retrying", "info"];

export interface ActivityCta {
  type: string;
  label: string;
  url: string | null;
}

export interface ActivityItem {
  id: string;
  service: ServiceCode;
  at: string;
  status: ActivityStatus;
  kind: string;
  message: string;
  cta: ActivityCta | null;
  docSlug: string | null;
  docTitle: string | null;
}

export function readActivity(raw: unknown): ActivityItem[] {
  const list = obj(raw)?.activity;
  if (!Array.isArray(list)) return [];
  return list.flatMap((entry) => {
    const a = obj(entry);
    if (!a || typeof a.id !== "string" || !isServiceCode(a.service) || typeof a.status !== "string" || !STATUSES.includes(a.status)) return [];
    const cta = obj(a.cta);
    return [
      {
        id: a.id,
        service: a.service,
        at: text(a.at) ?? "",
        status: a.status as ActivityStatus,
        kind: text(a.kind) ?? "",
        message: text(a.message) ?? "",
        cta: cta && typeof cta.type === "string" && typeof cta.label === "string" ? { type: cta.type, label: cta.label, url: text(cta.url) } : null,
        docSlug: text(a.docSlug),
        docTitle: text(a.docTitle),
      },
    ];
  });
}

// An item asking to reconnect a service that has since synced without needing the user reads as
// a note instead.
export function softenActivity(items: ActivityItem[], connections: Connection[]): ActivityItem[] {
  return items.map((item) => {
    if (item.cta?.type !== "reconnect") return item;
    const c = connections.find((x) => x.service === item.service);
    const last = Date.parse(c?.sync_details?.last_sync_at ?? "");
    const at = Date.parse(item.at);
    if (!c || c.sync_details?.last_errors.some((e) => e.requires_action_from_user) || !(last > at)) return item;
    return { ...item, status: "info", message: `Your ${serviceOf(item.service).label} connection was interrupted. It has since been reconnected.`, cta: null };
  });
}

export interface DraftRef {
  slug: string;
  title: string | null;
}

export type ActivityEntry = { kind: "item"; item: ActivityItem } | { kind: "fold"; id: string; at: string; service: ServiceCode; items: number; drafts: DraftRef[] };

const folds = (item: ActivityItem) => item.status === "synced" && item.kind === "push.success";

// Runs of two or more successful pushes to one service become one entry.
export function foldActivity(items: ActivityItem[]): ActivityEntry[] {
  const out: ActivityEntry[] = [];
  let i = 0;
  while (i < items.length) {
    const first = items[i];
    let j = i + 1;
    if (folds(first)) while (j < items.length && folds(items[j]) && items[j].service === first.service) j++;
    if (j - i < 2) {
      out.push({ kind: "item", item: first });
      i++;
      continue;
    }
    const drafts: DraftRef[] = [];
    for (const item of items.slice(i, j)) {
      if (item.docSlug !== null && !drafts.some((d) => d.slug === item.docSlug)) drafts.push({ slug: item.docSlug, title: item.docTitle });
    }
    out.push({ kind: "fold", id: first.id, at: first.at, service: first.service, items: j - i, drafts });
    i = j;
  }
  return out;
}

export const FOLD_LINKS = 3;

// The texts of a folded entry: its heading, the drafts linked below it and the two tails.
export function foldTexts(entry: Extract<ActivityEntry, { kind: "fold" }>): { heading: string; links: DraftRef[]; more: string; syncs: string } {
  const label = serviceOf(entry.service).label;
  const n = entry.drafts.length;
  const hidden = Math.max(0, n - FOLD_LINKS);
  return {
    heading: n <= 1 ? `Synced to ${label}` : `Synced ${n} drafts to ${label}`,
    links: entry.drafts.slice(0, FOLD_LINKS),
    more: hidden > 0 ? ` +${hidden} more` : "",
    syncs: entry.items > n ? ` · ${entry.items} syncs` : "",
  };
}

export function draftLinkText(draft: DraftRef): string {
  if (draft.title === null) return draft.slug;
  return draft.title.trim() === "" ? "Untitled draft" : draft.title;
}

// Entries under their local calendar day, in the order given.
export function groupByDay(entries: ActivityEntry[], now: Date = new Date()): { heading: string; entries: ActivityEntry[] }[] {
  const dayKey = (d: Date) => `${d.getFullYear()}-${d.getMonth()}-${d.getDate()}`;
  const today = dayKey(now);
  const groups: { key: string; heading: string; entries: ActivityEntry[] }[] = [];
  for (const entry of entries) {
    const at = new Date(entry.kind === "item" ? entry.item.at : entry.at);
    const valid = !Number.isNaN(at.getTime());
    const key = valid ? dayKey(at) : "";
    const heading = !valid ? "" : key === today ? "Today" : new Intl.DateTimeFormat(undefined, { weekday: "short", month: "short", day: "numeric", year: "numeric" }).format(at);
    const last = groups.at(-1);
    if (last && last.key === key) last.entries.push(entry);
    else groups.push({ key, heading, entries: [entry] });
  }
  return groups.map(({ heading, entries }) => ({ heading, entries }));
}

// The time of an entry: the time of day with the zone for today, else the date as well; the full
// form with seconds for the tooltip. Nothing for an unreadable time.
export function activityTime(value: string, now: Date = new Date()): { text: string; full: string } | null {
  const at = new Date(value);
  if (value === "" || Number.isNaN(at.getTime())) return null;
  const sameDay = at.toDateString() === now.toDateString();
  const shown = sameDay
    ? { hour: "numeric", minute: "2-digit", timeZoneName: "short" }
    : { month: "short", day: "numeric", year: "numeric", hour: "numeric", minute: "2-digit", timeZoneName: "short" };
  const full = { weekday: "long", month: "long", day: "numeric", year: "numeric", hour: "numeric", minute: "2-digit", second: "2-digit", timeZoneName: "short" };
  return { text: new Intl.DateTimeFormat(undefined, shown as Intl.DateTimeFormatOptions).format(at), full: new Intl.DateTimeFormat(undefined, full as Intl.DateTimeFormatOptions).format(at) };
}

export const ACTIVITY_FIRST_LIMIT = 50;
export const ACTIVITY_STEP = 50;
export const ACTIVITY_MAX_LIMIT = 500;

export function nextActivityLimit(limit: number): number {
  return Math.min(ACTIVITY_MAX_LIMIT, limit + ACTIVITY_STEP);
}

// Services a choice may offer: WebDAV only behind its flag or once it is in use.
export function offeredServices(webdavFlag: boolean, webdavInUse: boolean): CloudService[] {
  return CLOUD_SERVICES.filter((s) => s.code !== "webdav" || webdavFlag || webdavInUse);
}

// The services whose label holds the typed text (trimmed, any case).
export function filterServices(services: CloudService[], typed: string): CloudService[] {
  const needle = typed.trim().toLowerCase();
  return services.filter((s) => s.label.toLowerCase().includes(needle));
}

// The text under the WebDAV dialog's fields for a failed connection.
const WEBDAV_ERRORS: Record<string, string> = {
  invalid_base_url: "Enter a valid https:// server URL (plain http, local, and private addresses aren't allowed).",
  server_unreachable: "Couldn't reach the server. Check the URL and that the server is online.",
  server_redirected: "The server redirected the request. Use the canonical WebDAV URL (for Nextcloud: Settings → Files → WebDAV).",
  invalid_credentials: "The server rejected the username or password. For Nextcloud/ownCloud, use an app password.",
  forbidden: "The server refused access to that folder. Check the folder permissions for this account.",
  folder_not_found: "That folder doesn't exist on the server. Create it first, or point the URL at an existing folder.",
  not_a_webdav_server: "That URL doesn't answer as a WebDAV server. For Nextcloud, copy the WebDAV URL from Settings → Files.",
};

export function webdavErrorText(error: unknown): string {
  const body = error instanceof ApiError && typeof error.body === "object" && error.body !== null ? (error.body as Record<string, unknown>) : null;
  const code = typeof body?.code === "string" ? body.code : typeof body?.error === "string" ? body.error : null;
  if (code !== null && WEBDAV_ERRORS[code]) return WEBDAV_ERRORS[code];
  return messageOf(error, "Couldn't connect the WebDAV server.");
}

export type SettingsDoc = Record<string, unknown>;

export interface WriteResult {
  ok: boolean;
  answer?: unknown;
  error?: unknown;
  latest: boolean;
}

export type ReadResult = "applied" | "absent" | "superseded";

export const REREAD_RETRY_MS = 5000;

export interface SettingsWriterOptions {
  save(document: SettingsDoc): Promise<unknown>;
  load(): Promise<SettingsDoc | null>;
  onChange(): void;
  setTimer?: (run: () => void, ms: number) => unknown;
}

// The cloud sync settings as the page shows them: the confirmed document with the values of
// writes not yet ended laid over it. Writes run one at a time in the order submitted; a read that
// a write could have raced is not applied but asked again once no write is in flight.
export class SettingsWriter {
  confirmed: SettingsDoc | null;
  unverified = false;
  private readonly pending = new Map<string, { value: unknown; seq: number }>();
  private writeSeq = 0;
  private writesStarted = 0;
  private inFlight = 0;
  private readSeq = 0;
  private repeatWanted = false;
  private tail: Promise<unknown> = Promise.resolve();

  constructor(
    initial: SettingsDoc | null,
    private readonly o: SettingsWriterOptions,
  ) {
    this.confirmed = initial;
  }

  shown(): SettingsDoc | null {
    if (this.confirmed === null) return null;
    const out = { ...this.confirmed };
    for (const [key, { value }] of this.pending) out[key] = value;
    return out;
  }

  busy(): boolean {
    return this.pending.size > 0;
  }

  isPending(key: string): boolean {
    return this.pending.has(key);
  }

  submit(patch: SettingsDoc): Promise<WriteResult> {
    const seq = ++this.writeSeq;
    for (const [key, value] of Object.entries(patch)) this.pending.set(key, { value, seq });
    this.inFlight++;
    this.writesStarted++;
    this.o.onChange();
    const run = async (): Promise<WriteResult> => {
      let result: WriteResult;
      try {
        const answer = await this.o.save({ ...(this.confirmed ?? {}), ...patch });
        const stored = obj(answer) ?? {};
        const next = { ...(this.confirmed ?? {}) };
        for (const key of Object.keys(patch)) next[key] = key in stored ? stored[key] : patch[key];
        for (const [key, value] of Object.entries(stored)) if (!(key in patch) && !this.pending.has(key)) next[key] = value;
        this.confirmed = next;
        result = { ok: true, answer, latest: seq === this.writeSeq };
      } catch (error) {
        result = { ok: false, error, latest: seq === this.writeSeq };
      }
      for (const key of Object.keys(patch)) if (this.pending.get(key)?.seq === seq) this.pending.delete(key);
      this.inFlight--;
      this.o.onChange();
      if (this.inFlight === 0 && this.repeatWanted) {
        this.repeatWanted = false;
        void this.repeat();
      }
      return result;
    };
    const result = this.tail.then(run);
    this.tail = result.catch(() => undefined);
    return result;
  }

  async read(): Promise<ReadResult> {
    const seq = ++this.readSeq;
    const overlappedAtStart = this.inFlight > 0;
    const startedBefore = this.writesStarted;
    const document = await this.o.load();
    if (seq !== this.readSeq) return "superseded";
    if (overlappedAtStart || this.inFlight > 0 || this.writesStarted !== startedBefore) {
      if (this.inFlight === 0) void this.repeat();
      else this.repeatWanted = true;
      return "superseded";
    }
    this.unverified = false;
    if (document === null) {
      this.o.onChange();
      return "absent";
    }
    this.confirmed = document;
    this.o.onChange();
    return "applied";
  }

  // A read asked again after a write; one that fails marks the values unverified and is tried
  // once more a little later.
  private async repeat(retried = false): Promise<void> {
    try {
      await this.read();
    } catch {
      this.unverified = true;
      this.o.onChange();
      if (!retried) (this.o.setTimer ?? setTimeout)(() => void this.repeat(true), REREAD_RETRY_MS);
    }
  }
}
