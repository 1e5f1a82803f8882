// The drafts operations shared by the drafts list, the draft reader and the live device page:
// reading the device's draft timestamps, the sentences for the device's refusals, and when
// archiving, shredding and opening a draft are allowed, with the texts their outcomes show.

import { hasErrorCode } from "../../lib/daemon/errors";

export const DAY_MS = 86_400_000;
export const EARLIEST_DRAFT_MS = Date.UTC(2016, 0, 1);

const TIMESTAMP = /^(\d{4})-(\d{2})-(\d{2})[Tt ](\d{2}):(\d{2}):(\d{2})(?:\.(\d{1,9}))?(?:([Zz])|([+-])(\d{2}):(\d{2}))$/;

const daysIn = (year: number, month: number) => new Date(Date.UTC(year, month, 0)).getUTCDate();

// A draft timestamp in ms since the epoch, or null when it is malformed or outside the dates a
// draft can carry (before 2016, or more than a day ahead of this computer's clock).
export function parseDraftTime(text: unknown, now: number): number | null {
  if (typeof text !== "string") return null;
  const m = TIMESTAMP.exec(text);
  if (!m) return null;
  const [year, month, day, hour, minute, second] = m.slice(1, 7).map(Number) as [number, number, number, number, number, number];
  if (month < 1 || month > 12 || day < 1 || day > daysIn(year, month) || hour > 23 || minute > 59 || second > 59) return null;
  let offset = 0;
  if (m[9] !== undefined) {
    const oh = Number(m[10]);
    const om = Number(m[11]);
    if (oh > 23 || om > 59) return null;
    offset = (m[9] === "-" ? -1 : 1) * (oh * 60 + om) * 60_000;
  }
  const ms = m[7] === undefined ? 0 : Number(m[7].slice(0, 3).padEnd(3, "0"));
  const t = Date.UTC(year, month - 1, day, hour, minute, second, ms) - offset;
  return t >= EARLIEST_DRAFT_MS && t <= now + DAY_MS ? t : null;
}

export type SyncState = "live" | "synced" | "unsynced" | "unknown";

export interface DraftEntry {
  slug: string;
  title: string;
  folder: string;
  body_updated_at: string;
  last_synced_at: string;
  sync_state: SyncState;
}

export interface DatedDraft extends DraftEntry {
  edited: number | null;
  synced: number | null;
}

const SYNC_STATES = new Set(["live", "synced", "unsynced", "unknown"]);
const text = (v: unknown) => (typeof v === "string" ? v : "");

// A device's draft record made safe to show: missing fields empty, an unknown sync state unknown.
// Records without a slug cannot be told apart and are dropped.
export function normaliseDraftEntry(raw: unknown): DraftEntry | null {
  if (typeof raw !== "object" || raw === null) return null;
  const r = raw as Record<string, unknown>;
  if (typeof r.slug !== "string" || r.slug === "") return null;
  return {
    slug: r.slug,
    title: text(r.title),
    folder: text(r.folder),
    body_updated_at: text(r.body_updated_at),
    last_synced_at: text(r.last_synced_at),
    sync_state: SYNC_STATES.has(r.sync_state as string) ? (r.sync_state as SyncState) : "unknown",
  };
}

export const withTimes = (entry: DraftEntry, now: number): DatedDraft => ({
  ...entry,
  edited: parseDraftTime(entry.body_updated_at, now),
  synced: parseDraftTime(entry.last_synced_at, now),
});

// Undated drafts come last whichever way the list is sorted.
export function compareEdited(a: { edited: number | null }, b: { edited: number | null }, dir: 1 | -1): number {
  if (a.edited === null || b.edited === null) return (a.edited === null ? 1 : 0) - (b.edited === null ? 1 : 0);
  return (a.edited - b.edited) * dir;
}

export interface Month {
  year: number;
  month: number; // 1–12, local time
}
export type MonthScope = "all" | "undated" | Month;

export const monthOf = (t: number): Month => {
  const d = new Date(t);
  return { year: d.getFullYear(), month: d.getMonth() + 1 };
};

export function draftMonths(drafts: readonly { edited: number | null }[]): Month[] {
  const seen = new Map<number, Month>();
  for (const d of drafts) {
    if (d.edited === null) continue;
    const m = monthOf(d.edited);
    seen.set(m.year * 12 + m.month, m);
  }
  return [...seen.entries()].sort((a, b) => b[0] - a[0]).map(([, m]) => m);
}

export const hasUndated = (drafts: readonly { edited: number | null }[]) => drafts.some((d) => d.edited === null);

export function resolveScope(chosen: MonthScope | null, drafts: readonly { edited: number | null }[]): MonthScope {
  const months = draftMonths(drafts);
  const newest: MonthScope = months[0] ?? "all";
  if (chosen === null) return newest;
  if (chosen === "all") return "all";
  if (chosen === "undated") return hasUndated(drafts) ? "undated" : newest;
  return months.some((m) => m.year === chosen.year && m.month === chosen.month) ? chosen : newest;
}

export function inScope(draft: { edited: number | null }, scope: MonthScope): boolean {
  if (scope === "all") return true;
  if (scope === "undated") return draft.edited === null;
  if (draft.edited === null) return false;
  const m = monthOf(draft.edited);
  return m.year === scope.year && m.month === scope.month;
}

const sameDay = (a: Date, b: Date) => a.getFullYear() === b.getFullYear() && a.getMonth() === b.getMonth() && a.getDate() === b.getDate();
const clock = (d: Date) => `${d.getHours()}:${String(d.getMinutes()).padStart(2, "0")}`;

export function editTimeLabel(edited: number | null, now: number, locale?: string): string {
  if (edited === null) return "Date unknown";
  const d = new Date(edited);
  if (sameDay(d, new Date(now))) return `Today, ${clock(d)}`;
  return `${d.toLocaleDateString(locale, { month: "short", day: "numeric" })}, ${clock(d)}`;
}

export const editedLabel = (edited: number | null, now: number, locale?: string) => (edited === null ? "Edit date unknown" : `Edited ${editTimeLabel(edited, now, locale)}`);

export function previewLabel(preview: string | null | undefined): string {
  if (preview === undefined) return "Loading preview…";
  if (preview === null) return "Couldn’t read this draft from the device.";
  return preview;
}

export const folderLabel = (folder: string) => (/^[A-Za-z]$/.test(folder) ? `Folder ${folder.toUpperCase()}` : folder);

const FAMILY_LABELS: Readonly<Record<string, string>> = { ostrel: "Ostrel", wendal: "Wendal", sarnetor: "Sarnetor" };
export const deviceLabel = (family: string | null | undefined) => (family ? FAMILY_LABELS[family] : undefined) ?? "device";

export type AccountMatch = "match" | "mismatch" | "unknown";

export interface RefusalContext {
  name: string;
  verb: string;
  accountMatch: AccountMatch;
  canPair: boolean;
}

// The sentence for a device's refusal or a draft that changed mid-read; null when the caller's
// own error text fits better (a plain failure, or a refusal this version does not know).
export function refusalSentence(error: unknown, ctx: RefusalContext): string | null {
  const { name, verb } = ctx;
  if (hasErrorCode(error, "DRAFT_CHANGED")) return `That draft changed on your ${name} while Plexo read it. Try again in a moment.`;
  const refused = hasErrorCode(error, "DRAFT_REFUSED");
  if (!refused) return null;
  switch (refused.data?.refusal) {
    case "wire_locked":
      if (ctx.accountMatch === "mismatch") {
        return ctx.canPair
          ? `Plexo is signed in to a different Parcelon account than this ${name}. Sign in with the ${name}’s account, or pair this computer with it, then try again.`
          : `Plexo is signed in to a different Parcelon account than this ${name}. Sign in with the ${name}’s account, then try again.`;
      }
      return ctx.canPair
        ? `The ${name} only lets a computer that’s signed in to its Parcelon account, or paired with it, ${verb} drafts. Sign in to Plexo with the same account, or pair this computer, then try again.`
        : `The ${name} only lets a computer that’s signed in to its Parcelon account ${verb} drafts. Sign in to Plexo with the same account, then try again.`;
    case "device_locked":
      return `Your ${name} is locked. Unlock it, then try again.`;
    case "open_in_editor":
      return `That draft is open on your ${name}. Close it there, then try again.`;
    case "not_found":
      return `That draft is no longer on the ${name}.`;
    case "busy":
      return `The ${name} is busy. Try again in a moment.`;
    case "unreadable":
      return `The ${name} can’t read this draft. Open it on the ${name}.`;
    default:
      return null;
  }
}

export interface DraftingLive {
  locked: boolean | null;
  wire_unlocked: boolean | null;
  signed_in: boolean | null;
}

export interface GateInput {
  capabilities: ReadonlySet<string>;
  live: DraftingLive;
  accountMatch: AccountMatch;
  pairing: string | null;
}

export const canPair = (pairing: string | null) => pairing !== null;

// Why archiving and shredding are not allowed here, or null when they are.
export function mutateBlockedReason(g: GateInput): string | null {
  if (!g.capabilities.has("drafts-mutate")) return "Requires firmware support. Do this on the device.";
  const pair = canPair(g.pairing);
  if (g.live.wire_unlocked === true) return null;
  if (g.live.wire_unlocked === false) {
    if (g.live.signed_in === false) return "This device isn’t signed in to a Scrivanta account, so Plexo can’t change its drafts. Do this on the device.";
    if (g.accountMatch === "mismatch") {
      return pair
        ? "Plexo is signed in to a different Parcelon account than this device. Sign in with the device’s account, or pair this computer with it, first."
        : "Plexo is signed in to a different Parcelon account than this device. Sign in with the device’s account first.";
    }
    if (g.live.signed_in === true) return pair ? "Sign in to Plexo with this device’s account, or pair this computer with it, first." : "Sign in to Plexo with this device’s account first.";
    return "The device can’t say right now whether an account is signed in on it.";
  }
  if (g.accountMatch === "mismatch" && g.pairing !== "paired") {
    return pair
      ? "Plexo is signed in to a different Parcelon account than this device. Sign in with the device’s account, or pair this computer with it, first."
      : "Plexo is signed in to a different Parcelon account than this device. Sign in with the device’s account first.";
  }
  return null;
}

export const OPEN_UNSUPPORTED = "This device’s firmware can’t open drafts from Plexo yet.";
export const WORKING = "Working…";

export type MutateVerb = "archive" | "shred";

export function mutateSuccessText(verb: MutateVerb, immediate: boolean, n: number): string {
  if (verb === "archive") {
    if (immediate)
      return n === 1 ? "Draft archived. It moves to your Parcelon archive when the device is next online." : `${n} drafts archived. They move to your Parcelon archive when the device is next online.`;
    return n === 1
      ? "Archive accepted. The device moves it to your Parcelon archive once it’s online and synced."
      : `${n} archives accepted. The device moves them to your Parcelon archive once it’s online and synced.`;
  }
  if (immediate)
    return n === 1
      ? "Draft shredded on the device. Its Parcelon copy is shredded when the device is next online."
      : `${n} drafts shredded on the device. Their Parcelon copies are shredded when the device is next online.`;
  return n === 1
    ? "Shred accepted. The device deletes the file once it’s online and synced, and not while that draft is open on it."
    : `${n} shreds accepted. The device deletes the files once it’s online and synced, and not while a draft is open on it.`;
}

export type MutateOutcome = { kind: "success"; text: string; durationMs: 8000 } | { kind: "warning"; text: string } | { kind: "error"; title: string; error: unknown };

export interface MutateClient {
  run(slug: string): Promise<unknown>;
}

// Archives or shreds the drafts one after another, stopping at the first failure.
export async function runMutation(verb: MutateVerb, slugs: readonly string[], client: MutateClient, immediate: boolean, ctx: Omit<RefusalContext, "verb">): Promise<MutateOutcome> {
  let done = 0;
  for (const slug of slugs) {
    try {
      await client.run(slug);
      done++;
    } catch (error) {
      const n = slugs.length;
      const sentence = refusalSentence(error, { ...ctx, verb: verb === "archive" ? "archive" : "shred" });
      if (sentence !== null) return { kind: "warning", text: done > 0 ? `${done} of ${n} ${verb === "archive" ? "archived" : "shredded"}. ${sentence}` : sentence };
      const base = verb === "archive" ? "Couldn’t archive" : "Couldn’t shred";
      return { kind: "error", title: done > 0 ? `${base} (${done} of ${n} done)` : base, error };
    }
  }
  return { kind: "success", text: mutateSuccessText(verb, immediate, done), durationMs: 8000 };
}

export interface ShredTarget {
  slug: string;
  title: string;
  sync_state: SyncState;
  last_synced_at: string;
}

export const neverSynced = (t: ShredTarget) => t.sync_state === "unsynced" && t.last_synced_at === "";

export function shredConfirmTexts(targets: readonly ShredTarget[]): { title: string; body: string; warning: string | null; confirm: string } {
  const n = targets.length;
  const one = n === 1 ? targets[0] : null;
  const never = targets.filter(neverSynced).length;
  let warning: string | null = null;
  if (never > 0) {
    if (n === 1) warning = "This draft has never synced — there is no cloud copy.";
    else if (never === n) warning = "None of these drafts has ever synced — there are no cloud copies.";
    else warning = `${never} of these drafts ${never > 1 ? "have" : "has"} never synced — there is no cloud copy.`;
  }
  return {
    title: one ? "Shred this draft?" : `Shred ${n} drafts?`,
    body: `${one ? `“${one.title || one.slug}” will be destroyed` : `${n} drafts will be destroyed`} on the device, along with any synced copy. This can’t be undone.`,
    warning,
    confirm: one ? "Shred draft" : `Shred ${n} drafts`,
  };
}

export const SHRED_WORD = "shred";
export const SHRED_FIELD_MAX = 5;
export const shredConfirmed = (typed: string) => typed.trim().toLowerCase() === SHRED_WORD;

export const openLabel = (label: string) => `Open on ${label}`;

// Why "Open on <device>" is off, or null when it can be used.
export function openDisabledReason(capabilities: ReadonlySet<string>, running: boolean): string | null {
  if (!capabilities.has("drafts-open")) return OPEN_UNSUPPORTED;
  return running ? WORKING : null;
}

export type OpenOutcome = { kind: "success"; text: string } | { kind: "warning"; text: string } | { kind: "error"; title: string; error: unknown };

export async function runOpen(open: () => Promise<unknown>, label: string, ctx: Omit<RefusalContext, "verb" | "name">): Promise<OpenOutcome> {
  try {
    await open();
    return { kind: "success", text: `Opened on ${label}.` };
  } catch (error) {
    const sentence = refusalSentence(error, { ...ctx, name: label, verb: "open" });
    return sentence !== null ? { kind: "warning", text: sentence } : { kind: "error", title: `Couldn’t open on ${label}`, error };
  }
}
