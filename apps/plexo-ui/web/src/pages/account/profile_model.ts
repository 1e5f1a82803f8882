// The profile page's records: the writer profile as the account service answers it, the save
// bodies of the profile and of a published work, and the challenges a profile going private leaves.
import { isNamed, type ApiError } from "../../lib/account/errors";
import { type Work } from "../../lib/account/profile";
import { TOAST_BRIEF_MS } from "../../frame/toasts";
import { PARCELON_WEB_ORIGIN } from "./account_links";
import { readWhole } from "../../lib/number_text";

type Obj = Record<string, unknown>;
export const obj = (v: unknown): Obj => (typeof v === "object" && v !== null && !Array.isArray(v) ? (v as Obj) : {});
export const text = (v: unknown): string => (typeof v === "string" ? v : "");

export interface WriterProfile {
  pen_name: string;
  bio: string;
  location: string;
  slug: string;
  is_public: boolean;
  avatar_url: string | null;
  facebook: string;
  twitter: string;
  linkedin: string;
}

export function avatarAddress(url: unknown): string | null {
  if (typeof url !== "string" || url === "") return null;
  return url.startsWith("/") ? `${PARCELON_WEB_ORIGIN}${url}` : url;
}

export function readWriterProfile(raw: unknown): WriterProfile {
  const r = obj(raw);
  return {
    pen_name: text(r.pen_name),
    bio: text(r.bio),
    location: text(r.location),
    slug: text(r.slug),
    is_public: r.is_public === true,
    avatar_url: avatarAddress(r.avatar_url),
    facebook: text(r.facebook),
    twitter: text(r.twitter),
    linkedin: text(r.linkedin),
  };
}

export interface ProfileForm {
  pen_name: string;
  bio: string;
  location: string;
  facebook_handle: string;
  twitter_handle: string;
  linkedin_handle: string;
  [key: string]: unknown;
}

export const formOf = (p: WriterProfile): ProfileForm => ({
  pen_name: p.pen_name,
  bio: p.bio,
  location: p.location,
  facebook_handle: p.facebook,
  twitter_handle: p.twitter,
  linkedin_handle: p.linkedin,
});

const orNull = (v: string) => (v.trim() === "" ? null : v);

// The save body: empty texts go as null, except the pen name (sent as typed) and the bio.
export function profileBody(v: ProfileForm, isPublic: boolean): Record<string, unknown> {
  return {
    pen_name: v.pen_name,
    bio: v.bio,
    is_public: isPublic,
    location: orNull(v.location),
    facebook: orNull(v.facebook_handle),
    twitter: orNull(v.twitter_handle),
    linkedin: orNull(v.linkedin_handle),
  };
}

export const codeOf = (error: unknown): string | null => {
  if (!isNamed(error, "ApiError")) return null;
  const body = obj((error as ApiError).body);
  return typeof body.code === "string" ? body.code : typeof body.error === "string" ? body.error : null;
};

export const BRIEF = { duration: TOAST_BRIEF_MS, closable: true } as const;
export interface Challenge {
  slug: string;
  name: string;
  end_at: string;
  end_date: string;
  consequence: string;
}

export function readChallenges(error: unknown): Challenge[] {
  const list = isNamed(error, "ApiError") ? obj((error as ApiError).body).challenges : undefined;
  if (!Array.isArray(list)) return [];
  return list
    .map(obj)
    .filter((c) => typeof c.slug === "string" && typeof c.name === "string")
    .map((c) => ({ slug: c.slug as string, name: c.name as string, end_at: text(c.end_at), end_date: text(c.end_date), consequence: text(c.consequence) }));
}

export function challengeTitle(list: { name: string }[]): string {
  if (list.length === 1) return `Go private and leave ${list[0].name || "this challenge"}?`;
  return `Go private and leave ${list.length} challenges?`;
}

// The body of a work: a changed type goes only when editing asked for a new one.
export function workBody(fields: { type: "book" | "article"; title: string; publisher: string; year: string; month: string }, group: string | null, before?: Partial<Work>) {
  const year = readWhole(fields.year);
  const month = Number.parseInt(fields.month, 10);
  const body: Record<string, unknown> = {
    title: fields.title.trim(),
    publisher: fields.publisher.trim() === "" ? null : fields.publisher.trim(),
    publish_year: year,
    publish_month: month >= 1 && month <= 12 ? month : null,
    publication_group_id: group,
  };
  if (before?.id === undefined || before.type !== fields.type) body.type = fields.type;
  return body;
}
