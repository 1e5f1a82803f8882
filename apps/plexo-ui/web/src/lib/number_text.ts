// Numbers as people type them into a field. The fields take text (not the engines' number input):
// one engine drops a stray letter, another keeps it and hands over an empty value, which read as
// "nothing typed" would replace what the user meant. Read here, a text either is a number or is
// not, the same in every engine, and a field that cannot read its text says so instead.
//
// Digits may be grouped by threes with the separator the pages write: a comma (the messages'
// "99,999,999") or the locale's own, as toLocaleString writes a count (taken from the formatter's
// parts, never from a formatted text); a space stands for a locale's non-breaking one.

function groupSeparators(): string[] {
  const separators = [","];
  try {
    const group = new Intl.NumberFormat().formatToParts(1234567).find((p) => p.type === "group")?.value;
    if (group && !separators.includes(group)) separators.push(group);
    if (group && /^\s$/.test(group)) separators.push(" ");
  } catch {
    // No locale data: the comma alone.
  }
  return separators;
}

const escaped = (text: string) => text.replace(/[.*+?^${}()|[\]\\]/g, "\\$&");

// A whole number, its digits possibly grouped; null for anything else.
export function readWhole(text: string): number | null {
  const t = text.trim();
  if (/^[+-]?\d+$/.test(t)) return Number(t);
  for (const separator of groupSeparators()) {
    const match = new RegExp(`^([+-]?)(\\d{1,3}(?:${escaped(separator)}\\d{3})+)$`).exec(t);
    if (match) return Number(match[1] + match[2].split(separator).join(""));
  }
  return null;
}

// A number as a number field takes it (a sign, digits, a fraction after a period, an exponent), or
// a whole number grouped as above; null for anything else, an empty text included.
export function readNumber(text: string): number | null {
  const t = text.trim();
  if (/^[+-]?(\d+\.?\d*|\.\d+)([eE][+-]?\d+)?$/.test(t)) {
    const n = Number(t);
    return Number.isFinite(n) ? n : null;
  }
  // A grouped whole part before a fraction; where the locale groups with periods, the whole text
  // may be nothing but groups.
  const fraction = /^([^.]*)(\.\d+)$/.exec(t);
  const whole = fraction ? readWhole(fraction[1]) : null;
  if (fraction && whole !== null) return Number(`${whole}${fraction[2]}`);
  return readWhole(t);
}

// What a field for numbers takes besides its text: the keyboard of digits where there is one, no
// suggestions of earlier entries.
export const NUMBER_FIELD = { type: "text", inputMode: "numeric", autoComplete: "off" } as const;
