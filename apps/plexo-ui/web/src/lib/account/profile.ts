// The rules of the Profile page: pen-name and profile-address checks, the photo's type and size,
// the crop square and the order of published works sent after a move.

export const PROFILE_ERRORS: Record<string, string> = {
  pen_name_invalid_format: "Pen names start with a letter and can only use letters, spaces, periods, apostrophes, and hyphens.",
  pen_name_too_long: "Pen names are limited to 120 characters.",
  slug_too_short: "Profile addresses need at least 3 characters.",
  slug_too_long: "Profile addresses are limited to 50 characters.",
  slug_invalid_charset: "Profile addresses can only use letters, numbers, hyphens, and underscores.",
  slug_invalid_initial: "Profile addresses have to start with a letter.",
  slug_reserved: "That address is reserved. Pick another.",
  pen_name_taken: "Another writer has that pen name. Pick another.",
  slug_taken: "That address is taken. Pick another.",
  slug_change_rate_limited: "You can change your profile address 5 times a month. Keep your current one, or try again next month.",
};

export const PEN_NAME_REQUIRED = "Pen name required to make profile public.";
export const SAVE_BEFORE_PRIVACY = "Save form before switching profile privacy.";

// Curly apostrophes become straight ones, surrounding blanks go and inner runs of white space
// become one blank. Only the check sees this form; the pen name is sent as typed.
export function normalisePenName(name: string): string {
  return name.replace(/[‘’]/g, "'").trim().replace(/\s+/g, " ");
}

// Counted in characters, not UTF-16 units, so a name in any script gets the same limit.
const length = (text: string) => Array.from(text).length;

export function penNameError(name: string): string | undefined {
  const normal = normalisePenName(name);
  if (normal === "") return undefined;
  if (length(normal) > 120) return PROFILE_ERRORS.pen_name_too_long;
  if (!/^\p{L}[\p{L}\s.'-]*$/u.test(normal)) return PROFILE_ERRORS.pen_name_invalid_format;
  return undefined;
}

// A public profile needs a pen name; otherwise the pen name's own rules.
export function validatePenName(name: string, isPublic: boolean): string | undefined {
  if (isPublic && normalisePenName(name) === "") return PEN_NAME_REQUIRED;
  return penNameError(name);
}

export function slugError(slug: string): string | undefined {
  const s = slug.trim();
  if (length(s) < 3) return PROFILE_ERRORS.slug_too_short;
  if (length(s) > 50) return PROFILE_ERRORS.slug_too_long;
  if (!/^[A-Za-z0-9_-]+$/.test(s)) return PROFILE_ERRORS.slug_invalid_charset;
  if (!/^[A-Za-z]/.test(s)) return PROFILE_ERRORS.slug_invalid_initial;
  return undefined;
}

export const PHOTO_TYPES = ["image/jpeg", "image/png", "image/webp", "image/avif"] as const;
export const PHOTO_MAX_BYTES = 3 * 1024 * 1024;
export const PHOTO_WRONG_TYPE = "Unsupported file type. Use PNG, JPEG, WEBP, AVIF.";
export const PHOTO_TOO_LARGE = "File too large. Max size is 3MB.";

// Why a chosen photo is refused before the crop dialog opens, or undefined.
export function photoRefusal(file: { type: string; size: number }): string | undefined {
  if (!(PHOTO_TYPES as readonly string[]).includes(file.type)) return PHOTO_WRONG_TYPE;
  if (file.size > PHOTO_MAX_BYTES) return PHOTO_TOO_LARGE;
  return undefined;
}

// The encoding of the cropped photo: JPEG stays JPEG, everything else becomes PNG.
export function cropEncoding(sourceType: string): { type: string; quality?: number } {
  return sourceType === "image/jpeg" ? { type: "image/jpeg", quality: 0.9 } : { type: "image/png" };
}

export interface Square {
  x: number;
  y: number;
  size: number;
}

export const CROP_START = 280;
export const CROP_MIN = 64;
export const CROP_STEP = 8;
export const CROP_BIG_STEP = 32;

// The square kept inside a picture of the given displayed size, never below the minimum (or the
// picture's shorter side when that is smaller still).
export function clampSquare(s: Square, width: number, height: number): Square {
  const limit = Math.min(width, height);
  const size = Math.min(limit, Math.max(Math.min(CROP_MIN, limit), s.size));
  return { size, x: Math.min(Math.max(0, s.x), width - size), y: Math.min(Math.max(0, s.y), height - size) };
}

export function initialSquare(width: number, height: number): Square {
  const size = Math.min(CROP_START, width, height);
  return clampSquare({ size, x: (width - size) / 2, y: (height - size) / 2 }, width, height);
}

// One key's change of the square: arrows move it, "+"/"=" grow and "-"/"_" shrink it about its centre.
export function keyedSquare(s: Square, key: string, shift: boolean, width: number, height: number): Square | null {
  const step = shift ? CROP_BIG_STEP : CROP_STEP;
  const moved: Record<string, [number, number]> = { ArrowLeft: [-step, 0], ArrowRight: [step, 0], ArrowUp: [0, -step], ArrowDown: [0, step] };
  if (moved[key]) return clampSquare({ ...s, x: s.x + moved[key][0], y: s.y + moved[key][1] }, width, height);
  const grow = key === "+" || key === "=" ? step : key === "-" || key === "_" ? -step : 0;
  if (grow === 0) return null;
  // The centre moves only by what the size really changed, so a square at its limit stays put.
  const size = clampSquare({ ...s, size: s.size + grow }, width, height).size;
  const change = size - s.size;
  return clampSquare({ size, x: s.x - change / 2, y: s.y - change / 2 }, width, height);
}

// The square resized from one corner by a pointer delta, the opposite corner held.
export function cornerSquare(s: Square, corner: "nw" | "ne" | "sw" | "se", dx: number, dy: number, width: number, height: number): Square {
  const growX = corner.endsWith("e") ? dx : -dx;
  const growY = corner.startsWith("s") ? dy : -dy;
  const limit = Math.min(width, height);
  const right = s.x + s.size;
  const bottom = s.y + s.size;
  let size = Math.max(Math.min(CROP_MIN, limit), s.size + Math.max(growX, growY));
  const roomX = corner.endsWith("e") ? width - s.x : right;
  const roomY = corner.startsWith("s") ? height - s.y : bottom;
  size = Math.min(size, roomX, roomY);
  return { size, x: corner.endsWith("e") ? s.x : right - size, y: corner.startsWith("s") ? s.y : bottom - size };
}

export interface Work {
  id: string;
  type: "book" | "article";
  title: string;
  publisher: string | null;
  publish_year: number | null;
  publish_month: number | null;
  publication_group_id: string | null;
}

export interface WorkGroup {
  id: string;
  type: "group";
  title: string;
  publications: Work[];
}

export type Publication = Work | WorkGroup;

type Obj = Record<string, unknown>;
const obj = (v: unknown): Obj | null => (typeof v === "object" && v !== null && !Array.isArray(v) ? (v as Obj) : null);
const id = (v: unknown): string | null => (typeof v === "string" && v !== "" ? v : typeof v === "number" && Number.isFinite(v) ? String(v) : null);
const int = (v: unknown): number | null => (typeof v === "number" && Number.isInteger(v) ? v : null);

function readWork(raw: unknown, group: string | null): Work | null {
  const r = obj(raw);
  const key = r && id(r.id);
  if (!r || !key || (r.type !== "book" && r.type !== "article") || typeof r.title !== "string") return null;
  const month = int(r.publish_month);
  return {
    id: key,
    type: r.type,
    title: r.title,
    publisher: typeof r.publisher === "string" && r.publisher !== "" ? r.publisher : null,
    publish_year: int(r.publish_year),
    publish_month: month !== null && month >= 1 && month <= 12 ? month : null,
    publication_group_id: id(r.publication_group_id) ?? group,
  };
}

// The list answer; entries with missing or mistyped fields are left out.
export function readPublications(answer: unknown): Publication[] {
  const list = obj(answer)?.publications;
  if (!Array.isArray(list)) return [];
  const out: Publication[] = [];
  for (const raw of list) {
    const r = obj(raw);
    if (r?.type === "group") {
      const key = id(r.id);
      if (!key || typeof r.title !== "string") continue;
      const inner = Array.isArray(r.publications) ? r.publications.map((w) => readWork(w, key)).filter((w): w is Work => w !== null) : [];
      out.push({ id: key, type: "group", title: r.title, publications: inner });
    } else {
      const work = readWork(raw, null);
      if (work) out.push({ ...work, publication_group_id: null });
    }
  }
  return out;
}

// Every item in display order, a group followed by its works.
export function orderOf(list: Publication[]): { id: string; group_id: string | null }[] {
  const out: { id: string; group_id: string | null }[] = [];
  for (const item of list) {
    out.push({ id: item.id, group_id: null });
    if (item.type === "group") for (const w of item.publications) out.push({ id: w.id, group_id: item.id });
  }
  return out;
}

// Where an item sits: at the top level, or inside a group.
export interface Place {
  group: string | null;
  index: number;
}

export function placeOf(list: Publication[], itemId: string): Place | null {
  const top = list.findIndex((p) => p.id === itemId);
  if (top >= 0) return { group: null, index: top };
  for (const g of list)
    if (g.type === "group") {
      const at = g.publications.findIndex((w) => w.id === itemId);
      if (at >= 0) return { group: g.id, index: at };
    }
  return null;
}

function siblings(list: Publication[], group: string | null): Publication[] | null {
  if (group === null) return list;
  const g = list.find((p) => p.id === group);
  return g && g.type === "group" ? g.publications : null;
}

// The list with one item swapped with its neighbour (-1 up, +1 down) among its siblings; the
// same list when there is none.
export function moveBy(list: Publication[], itemId: string, delta: -1 | 1): Publication[] {
  const place = placeOf(list, itemId);
  if (!place) return list;
  const copy = list.map((p) => (p.type === "group" ? { ...p, publications: [...p.publications] } : p));
  const row = siblings(copy, place.group)!;
  const to = place.index + delta;
  if (to < 0 || to >= row.length) return list;
  [row[place.index], row[to]] = [row[to], row[place.index]];
  return copy;
}

// Where a dragged item lands: before another item, at the end of a group (a work dropped on a
// group joins it), or at the end of the list.
export type DropTarget = { before: string } | { into: string } | { end: true };

export function dropItem(list: Publication[], itemId: string, target: DropTarget): Publication[] {
  const from = placeOf(list, itemId);
  if (!from) return list;
  const copy = list.map((p) => (p.type === "group" ? { ...p, publications: [...p.publications] } : p));
  const source = siblings(copy, from.group)!;
  const [item] = source.splice(from.index, 1);
  if (!item) return list;
  const asWork = (group: string | null): Publication => (item.type === "group" ? item : { ...item, publication_group_id: group });
  if ("into" in target) {
    const g = copy.find((p) => p.id === target.into);
    // Groups do not nest, and a group dropped on itself stays where it was.
    if (!g || g.type !== "group" || item.type === "group") return list;
    g.publications.push(asWork(g.id) as Work);
    return copy;
  }
  if ("end" in target) {
    copy.push(asWork(null));
    return copy;
  }
  if (target.before === itemId) return list;
  const at = placeOf(copy, target.before);
  if (!at) return list;
  // A group cannot go inside a group: before a grouped work it lands before that group.
  if (item.type === "group" && at.group !== null) {
    copy.splice(
      copy.findIndex((p) => p.id === at.group),
      0,
      item,
    );
    return copy;
  }
  const row = siblings(copy, at.group)!;
  row.splice(at.index, 0, asWork(at.group));
  return copy;
}

export const MONTHS = ["January", "February", "March", "April", "May", "June", "July", "August", "September", "October", "November", "December"];

export function workDate(w: Work): string {
  if (w.publish_year === null) return "";
  return w.publish_month === null ? String(w.publish_year) : `${MONTHS[w.publish_month - 1]} ${w.publish_year}`;
}
