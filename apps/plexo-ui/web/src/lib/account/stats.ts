// Writing statistics from the account: today's words and minutes, the streak and the daily counts
// of a range, with their caches; the ranges, buckets and chart scale of the statistics page.

export interface Today {
  date: string;
  words: number;
  minutesWriting: number;
}

export interface Streak {
  currentDays: number;
  longestDays: number;
  brokenAt: string | null;
}

export interface RangePoint {
  date: string;
  words: number;
}

export type Grain = "day" | "week" | "month";

export interface Bucket {
  date: string;
  words: number;
}

type Obj = Record<string, unknown>;
const obj = (v: unknown): Obj => (typeof v === "object" && v !== null && !Array.isArray(v) ? (v as Obj) : {});
const num = (v: unknown): number => (typeof v === "number" && Number.isFinite(v) ? v : 0);

export function readToday(raw: unknown): Today {
  const r = obj(raw);
  return { date: typeof r.date === "string" ? r.date : "", words: num(r.words), minutesWriting: num(r.minutes_writing) };
}

export function readStreak(raw: unknown): Streak {
  const r = obj(raw);
  return { currentDays: num(r.current_days), longestDays: num(r.longest_days), brokenAt: typeof r.broken_at === "string" ? r.broken_at : null };
}

export function readRange(raw: unknown): RangePoint[] {
  const points = obj(raw).points;
  if (!Array.isArray(points)) return [];
  return points.flatMap((p) => {
    const r = obj(p);
    return typeof r.date === "string" ? [{ date: r.date, words: num(r.words) }] : [];
  });
}

export function timeZone(): string {
  try {
    return Intl.DateTimeFormat().resolvedOptions().timeZone || "UTC";
  } catch {
    return "UTC";
  }
}

// Calendar dates as UTC midnights.
const DAY_MS = 86400000;
const parse = (date: string): Date => new Date(`${date}T00:00:00Z`);
const format = (d: Date): string => d.toISOString().slice(0, 10);

// The date in the zone as YYYY-MM-DD, built from the calendar's parts: the order and separators a
// locale writes a date in differ between engines (one writes "2027-01-02" for Canadian English,
// another "01/02/2027"), so the text written for people is never read back. Latin digits and the
// Gregorian calendar are asked for, so that each part reads as a number. An unknown zone, or parts
// that do not read as a date, give the UTC date.
export function todayIn(zone: string, now: number = Date.now()): string {
  const utc = new Date(now).toISOString().slice(0, 10);
  try {
    const parts = new Intl.DateTimeFormat("en-US-u-ca-gregory-nu-latn", { timeZone: zone, year: "numeric", month: "2-digit", day: "2-digit" }).formatToParts(new Date(now));
    const part = (type: Intl.DateTimeFormatPartTypes) => parts.find((p) => p.type === type)?.value ?? "";
    const [year, month, day] = [part("year"), part("month"), part("day")];
    if (!/^\d{4}$/.test(year) || !/^\d{2}$/.test(month) || !/^\d{2}$/.test(day)) return utc;
    const date = `${year}-${month}-${day}`;
    return Number.isNaN(parse(date).getTime()) ? utc : date;
  } catch {
    return utc;
  }
}

export function addDays(date: string, days: number): string {
  return format(new Date(parse(date).getTime() + days * DAY_MS));
}

export function addMonths(date: string, months: number): string {
  const d = parse(date);
  return format(new Date(Date.UTC(d.getUTCFullYear(), d.getUTCMonth() + months, 1)));
}

export function mondayOf(date: string): string {
  return addDays(date, -((parse(date).getUTCDay() + 6) % 7));
}

export function firstOfMonth(date: string): string {
  return `${date.slice(0, 7)}-01`;
}

export function bucketOf(grain: Grain, date: string): string {
  return grain === "day" ? date : grain === "week" ? mondayOf(date) : firstOfMonth(date);
}

export function rangeFor(grain: Grain, today: string): { from: string; to: string } {
  if (grain === "day") return { from: addDays(today, -29), to: today };
  if (grain === "week") return { from: addDays(mondayOf(today), -77), to: today };
  return { from: addMonths(firstOfMonth(today), -11), to: today };
}

// Every bucket of the range, zero where nothing was written; week and month sum the days.
export function bucketize(grain: Grain, from: string, to: string, points: RangePoint[]): Bucket[] {
  const sums = new Map<string, number>();
  for (let at = bucketOf(grain, from); at <= to; at = grain === "day" ? addDays(at, 1) : grain === "week" ? addDays(at, 7) : addMonths(at, 1)) sums.set(at, 0);
  for (const p of points) {
    if (p.date < from || p.date > to) continue;
    const key = bucketOf(grain, p.date);
    sums.set(key, (sums.get(key) ?? 0) + p.words);
  }
  return Array.from(sums, ([date, words]) => ({ date, words })).sort((a, b) => (a.date < b.date ? -1 : a.date > b.date ? 1 : 0));
}

export function chartScale(largest: number): { step: number; top: number } {
  const m = Math.max(100, largest);
  const n = 1.15 * m;
  const step = Math.max(100, Math.ceil(n / 4 / 100) * 100);
  return { step, top: Math.max(step, Math.ceil(n / step) * step) };
}

const short = (v: number) => {
  if (v >= 100) return String(Math.round(v));
  return (Math.round(v * 10) / 10).toFixed(1).replace(/\.0$/, "");
};

export function axisLabel(value: number): string {
  if (value < 1000) return String(Math.round(value));
  if (value < 1000000) return `${short(value / 1000)}k`;
  return `${short(value / 1000000)}M`;
}

// Which buckets carry an x label.
export function labelEvery(count: number): number {
  if (count <= 12) return 1;
  if (count <= 31) return 3;
  return Math.ceil(count / 12);
}

const MONTHS = ["January", "February", "March", "April", "May", "June", "July", "August", "September", "October", "November", "December"];

export function xLabel(grain: Grain, date: string): string {
  const d = parse(date);
  if (grain !== "month") return `${d.getUTCMonth() + 1}/${d.getUTCDate()}`;
  const name = MONTHS[d.getUTCMonth()].slice(0, 3);
  return d.getUTCMonth() === 0 ? `${name} '${String(d.getUTCFullYear()).slice(2)}` : name;
}

// "Mar 4, 2026".
export function dateForm(date: string): string {
  const d = parse(date);
  if (Number.isNaN(d.getTime())) return date;
  return `${MONTHS[d.getUTCMonth()].slice(0, 3)} ${d.getUTCDate()}, ${d.getUTCFullYear()}`;
}

export function bucketLabel(grain: Grain, date: string): string {
  if (grain === "day") return dateForm(date);
  if (grain === "week") return `Week of ${dateForm(date)}`;
  const d = parse(date);
  return `${MONTHS[d.getUTCMonth()]} ${d.getUTCFullYear()}`;
}

export const grouped = (n: number) => n.toLocaleString("en-US");

// The queries, each cached under its key for its own time; a request in flight is shared, and a
// failed one is forgotten so that the next caller asks again.
export type StatsGet = (path: string, query: Record<string, string>) => Promise<unknown>;

interface Entry {
  at: number;
  keep: number;
  value: Promise<unknown>;
}

const cache = new Map<string, Entry>();

export function clearStatsCache(): void {
  cache.clear();
}

function cached<T>(key: string, keep: number, now: number, ask: () => Promise<T>): Promise<T> {
  const hit = cache.get(key);
  if (hit && now - hit.at < hit.keep) return hit.value as Promise<T>;
  const value = ask();
  const entry: Entry = { at: now, keep, value };
  cache.set(key, entry);
  value.catch(() => {
    if (cache.get(key) === entry) cache.delete(key);
  });
  return value;
}

export const TODAY_KEEP_MS = 60000;
export const STREAK_KEEP_MS = 300000;
export const RANGE_KEEP_MS = 300000;

export function queryToday(get: StatsGet, zone: string, now: number = Date.now()): Promise<Today> {
  return cached(`today:${zone}`, TODAY_KEEP_MS, now, async () => readToday(await get("/api/v1/stats/today", { tz: zone })));
}

export function queryStreak(get: StatsGet, zone: string, now: number = Date.now()): Promise<Streak> {
  return cached(`streak:${zone}`, STREAK_KEEP_MS, now, async () => readStreak(await get("/api/v1/stats/streak", { tz: zone })));
}

export function queryRange(get: StatsGet, from: string, to: string, now: number = Date.now()): Promise<RangePoint[]> {
  return cached(`range:${from}:${to}`, RANGE_KEEP_MS, now, async () => readRange(await get("/api/v1/stats/range", { from, to, grain: "day" })));
}

// Whether an account notification asks the statistics to be fetched again: a "stats.updated"
// event, or a status report that turns the stream live again after an earlier one.
export class StatsPushWatch {
  private lastStatus: string | null = null;

  matters(raw: unknown): boolean {
    const n = obj(raw);
    if (typeof n.event_json === "string") {
      try {
        const event = obj(JSON.parse(n.event_json));
        if (typeof event.type === "string" && event.type === "stats.updated") return true;
      } catch {
        // not a notification
      }
    }
    // The service writes a status report as {"status": {"state"}}; a bare text is read the same.
    const state = typeof n.status === "string" ? n.status : obj(n.status).state;
    if (typeof state === "string") {
      const before = this.lastStatus;
      this.lastStatus = state;
      return state === "live" && before !== null && before !== "live";
    }
    return false;
  }
}
