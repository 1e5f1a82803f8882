// Numbers as people type them into a field. The fields take text (not the engines' number input):
// one engine drops a stray letter, another keeps it and hands over an empty value, which read as
// "nothing typed" would replace what the user meant. Read here, a text either is a number or is
// not, the same in every engine, and a field that cannot read its text says so instead.
//
// A text is read with the marks of the locale the pages write numbers in (the engine's own, as
// toLocaleString writes a count, or the one given): its decimal mark, its digit grouping, its minus
// and its digits, taken from the formatter's parts, never from a formatted text. So every number a
// page writes ("Capped at 60.000 ms." in German) reads back as itself, and "1,5" is one and a half
// where the comma is the decimal mark. A locale that groups with a (narrow) no-break space takes a
// plain space, or either no-break space, for it.

interface Marks {
  group: string[];
  decimal: string;
  minus: string;
  digits: string[];
  // The size of the last group before the decimal mark and of those before it (3 and 2 in en-IN).
  primary: number;
  secondary: number;
}

const SPACES = [" ", "\u00a0", "\u202f"];
// Direction marks some locales write around a number (Arabic before its minus).
const DIRECTION_MARKS = /[\u061c\u200e\u200f]/g;

const marksOf = new Map<string, Marks>();

function marks(locale: string | undefined): Marks {
  const key = locale ?? "";
  const known = marksOf.get(key);
  if (known) return known;
  const found: Marks = { group: [","], decimal: ".", minus: "-", digits: [..."0123456789"], primary: 3, secondary: 3 };
  try {
    const format = new Intl.NumberFormat(locale);
    const parts = format.formatToParts(-1234567890.5);
    const part = (type: string) => parts.find((p) => p.type === type)?.value;
    const group = part("group");
    found.group = group === undefined ? [] : SPACES.includes(group) ? SPACES : [group];
    found.decimal = part("decimal") ?? ".";
    found.minus = (part("minusSign") ?? "-").replace(DIRECTION_MARKS, "");
    found.digits = Array.from({ length: 10 }, (_, d) => format.format(d).replace(DIRECTION_MARKS, ""));
    const sizes = parts.filter((p) => p.type === "integer").map((p) => p.value.length);
    if (sizes.length > 1) {
      found.primary = sizes[sizes.length - 1];
      found.secondary = sizes.length > 2 ? sizes[sizes.length - 2] : found.primary;
    }
  } catch {
    // No locale data: the marks of English.
  }
  marksOf.set(key, found);
  return found;
}

const escaped = (text: string) => text.replace(/[.*+?^${}()|[\]\\]/g, "\\$&");

// The text with the locale's digits, minus and decimal mark made plain: its sign, its whole part
// with the locale's groups checked and taken out, its fraction after a "." and its exponent; null
// where the groups are not the locale's.
interface Plain {
  sign: string;
  whole: string;
  fraction: string | null;
  exponent: string;
  grouped: boolean;
}

function plain(text: string, locale: string | undefined): Plain | null {
  const m = marks(locale);
  let t = text.trim().replace(DIRECTION_MARKS, "");
  m.digits.forEach((digit, d) => {
    if (digit !== String(d)) t = t.split(digit).join(String(d));
  });
  const minus = t.startsWith("+") || t.startsWith("-") ? t[0] : m.minus !== "" && t.startsWith(m.minus) ? m.minus : "";
  const sign = minus === "+" ? "+" : minus === "" ? "" : "-";
  t = t.slice(minus.length);
  const exponent = /[eE][+-]?\d+$/.exec(t)?.[0] ?? "";
  t = t.slice(0, t.length - exponent.length);
  const decimalAt = t.indexOf(m.decimal);
  const whole = decimalAt < 0 ? t : t.slice(0, decimalAt);
  const fraction = decimalAt < 0 ? null : t.slice(decimalAt + m.decimal.length);
  if (fraction !== null && !/^\d*$/.test(fraction)) return null;
  if (/^\d*$/.test(whole)) return { sign, whole, fraction, exponent, grouped: false };
  if (m.group.length === 0 || exponent !== "") return null;
  const g = `(?:${m.group.map(escaped).join("|")})`;
  const groups = new RegExp(`^\\d{1,${m.secondary}}(?:${g}\\d{${m.secondary}})*${g}\\d{${m.primary}}$`);
  if (!groups.test(whole)) return null;
  return { sign, whole: whole.replace(/\D/g, ""), fraction, exponent, grouped: true };
}

// A whole number, its digits possibly grouped as the locale groups them; null for anything else.
export function readWhole(text: string, locale?: string): number | null {
  const p = plain(text, locale);
  if (!p || p.whole === "" || p.fraction !== null || p.exponent !== "") return null;
  return Number(p.sign + p.whole);
}

// A number as a number field takes it (a sign, digits, a fraction after the locale's decimal mark,
// an exponent), its whole part possibly grouped; null for anything else, an empty text included.
export function readNumber(text: string, locale?: string): number | null {
  const p = plain(text, locale);
  if (!p) return null;
  // Digits on either side of the decimal mark; a mark with none after it ("1," on the way to
  // "1,5") only after ungrouped digits.
  const digits = p.whole !== "" || (p.fraction ?? "") !== "";
  if (!digits || (p.grouped && p.fraction === "")) return null;
  const n = Number(`${p.sign}${p.whole || "0"}.${p.fraction ?? ""}${p.exponent}`.replace(/\.(?=e|E|$)/, ""));
  return Number.isFinite(n) ? n : null;
}

// A number as a field shows it, in the same locale its text is read in: no grouping, every digit
// of the fraction the number has.
export function writeNumber(n: number, locale?: string): string {
  try {
    return new Intl.NumberFormat(locale, { useGrouping: false, maximumFractionDigits: 20 }).format(n);
  } catch {
    return String(n);
  }
}

// A number as the pages write it in a text, grouped as the locale groups digits.
export function writeGrouped(n: number, locale?: string): string {
  return n.toLocaleString(locale);
}
