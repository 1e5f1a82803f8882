// The focus page's pure rules: the profile document as the page reads it, names, effect chips,
// the timer field, links and typed application targets.
import { errorToastText } from "../../frame/toasts";
import { readNumber } from "../../lib/number_text";

export const NAME_LIMIT = 60;
export const OPEN_URL = "__open_url__";
export const CUSTOM_TARGET = "__custom_target__";

export interface FocusEffects {
  dnd?: string;
  timer?: { duration_secs?: number; [key: string]: unknown };
  tallyglass?: { reset?: boolean; target?: number; [key: string]: unknown };
  app_launches?: { target: string }[];
  [key: string]: unknown;
}

export interface FocusProfile {
  id: string;
  name: string;
  effects: FocusEffects;
  [key: string]: unknown;
}

export interface FocusDocument {
  profiles: FocusProfile[];
  activeId: string | null;
}

export const DEFAULT_EFFECTS: FocusEffects = { dnd: "toggle", app_launches: [] };

const object = (v: unknown): Record<string, unknown> | null => (typeof v === "object" && v !== null && !Array.isArray(v) ? (v as Record<string, unknown>) : null);

// The document from a list answer or a "doc-changed" event; profiles without a text id are
// dropped, every other member of a profile is kept so that an update sends it back whole.
export function focusDocument(value: unknown): FocusDocument {
  const v = object(value) ?? {};
  const profiles: FocusProfile[] = [];
  for (const raw of Array.isArray(v.profiles) ? v.profiles : []) {
    const p = object(raw);
    if (!p || typeof p.id !== "string") continue;
    profiles.push({ ...p, id: p.id, name: typeof p.name === "string" ? p.name : "", effects: object(p.effects) ?? {} });
  }
  return { profiles, activeId: typeof v.active_id === "string" ? v.active_id : null };
}

// The launch targets of a profile, in list order; entries of another shape are skipped.
export function launchTargets(effects: FocusEffects): string[] {
  const list = Array.isArray(effects.app_launches) ? effects.app_launches : [];
  const out: string[] = [];
  for (const entry of list) {
    const target = object(entry)?.target;
    if (typeof target === "string") out.push(target);
  }
  return out;
}

export function timerSeconds(effects: FocusEffects): number {
  const secs = object(effects.timer)?.duration_secs;
  return typeof secs === "number" && Number.isFinite(secs) && secs > 0 ? secs : 0;
}

export function effectChips(effects: FocusEffects): string[] {
  const chips: string[] = [];
  if (effects.dnd === "toggle") chips.push("DND");
  const secs = timerSeconds(effects);
  if (secs > 0) chips.push(`Timer ${Math.round(secs / 60)} min`);
  if (object(effects.tallyglass)?.reset === true) chips.push("Reset tallyglass");
  const n = launchTargets(effects).length;
  if (n > 0) chips.push(`Launch ${n} ${n > 1 ? "apps" : "app"}`);
  return chips;
}

// The create form's check of a name: the error to show, or null with the trimmed name to use.
export function checkNewName(text: string): { name: string; error: string | null } {
  const name = text.trim();
  if (name === "") return { name, error: "Name must not be empty." };
  if (name.length > NAME_LIMIT) return { name, error: `Name must be ${NAME_LIMIT} characters or fewer.` };
  return { name, error: null };
}

// The minutes a committed timer field stands for: a number above zero as whole minutes, else 0 (no
// timer), an emptied field included; null for a text that is no number ("20m"), which must not
// take the timer away.
export function timerMinutes(text: string): number | null {
  if (text.trim() === "") return 0;
  const value = readNumber(text);
  if (value === null) return null;
  return value > 0 ? Math.floor(value) : 0;
}

export const TIMER_MINUTES_MESSAGE = "Enter the timer in minutes, as a number (0 = no timer).";

export function withTimer(effects: FocusEffects, minutes: number): FocusEffects {
  const next = { ...effects };
  if (minutes > 0) next.timer = { duration_secs: Math.round(minutes) * 60 };
  else delete next.timer;
  return next;
}

export function withTallyglassReset(effects: FocusEffects, on: boolean): FocusEffects {
  const next = { ...effects };
  if (on) next.tallyglass = { reset: true, target: 0 };
  else delete next.tallyglass;
  return next;
}

export function withLaunches(effects: FocusEffects, targets: string[]): FocusEffects {
  return { ...effects, app_launches: targets.map((target) => ({ target })) };
}

// The list with the target appended once; a target already present leaves it as it is.
export function addedTarget(targets: string[], target: string): string[] {
  return targets.includes(target) ? targets : [...targets, target];
}

const SCHEME = /^[a-z][a-z0-9+.-]*:/i;

export function hasScheme(text: string): boolean {
  return SCHEME.test(text);
}

// Whether a launch target is a link rather than an application.
export function isLink(target: string): boolean {
  return hasScheme(target) || target.includes("://");
}

// A bare host name, with or without a path, that the rule completes with "https://"; a single
// word (an intranet host, "localhost") counts too, so that the web-address check below sees it.
function looksLikeHost(text: string): boolean {
  return /^[^\s/:]+\.\S{2,}$/.test(text) || /^[^\s/:]+\.[^\s/]+\/\S*$/.test(text) || /^[A-Za-z0-9-]+$/.test(text);
}

export type LinkCheck = { valid: true; link: string } | { valid: false; error: string | null };

// The link rule of the add-target control: a valid link in its normalised form, or the reason
// it is refused (none for an empty field).
export function checkLink(text: string): LinkCheck {
  let candidate = text.trim();
  if (candidate === "") return { valid: false, error: null };
  if (!hasScheme(candidate) && looksLikeHost(candidate)) candidate = `https://${candidate}`;
  let url: URL;
  try {
    url = new URL(candidate);
  } catch {
    return { valid: false, error: "That doesn’t look like a valid link." };
  }
  const scheme = url.protocol.replace(/:$/, "").toLowerCase();
  if (scheme === "http" || scheme === "https") {
    if (!url.hostname.includes(".") && url.hostname !== "localhost") return { valid: false, error: "That doesn’t look like a web address yet." };
    return { valid: true, link: url.href };
  }
  if (scheme === "mailto") return { valid: true, link: url.href };
  return { valid: false, error: `"${scheme}:" links can’t be opened by a profile — use a web (https) or mailto link.` };
}

// A typed application target is a desktop id; the service launches nothing else by name.
const DESKTOP_ID = /^[A-Za-z0-9._-]+$/;
export const CUSTOM_TARGET_REFUSED = "Use the app’s desktop id: letters, digits, “.”, “_” and “-”, not starting with “-”.";

export function checkCustomTarget(text: string): { target: string | null; error: string | null } {
  const target = text.trim();
  if (target === "") return { target: null, error: null };
  if (!DESKTOP_ID.test(target) || target.startsWith("-")) return { target: null, error: CUSTOM_TARGET_REFUSED };
  return { target, error: null };
}

// The banner sentence of a failed action.
export function actionErrorText(prefix: string, error: unknown): string {
  return errorToastText(prefix, error);
}

export const FOCUS_BUSY_TEXT = "Focus is still turning on or off. Try again once it’s done.";
