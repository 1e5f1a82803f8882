// What a remappable key prints: the US legends the drawings show by key code, the glyph each
// symbol name draws, and the way back from a typed character to its symbol name.

export const NEVER_REMAPPED: ReadonlySet<number> = new Set([9, 22, 23, 36, 37, 50, 62, 64, 66, 74, 75, 105, 108, 133, 134]);

function codeRanges(...ranges: [number, number][]): ReadonlySet<number> {
  const codes = new Set<number>();
  for (const [lo, hi] of ranges) for (let c = lo; c <= hi; c++) codes.add(c);
  return codes;
}

// The Sarnetor and Wendal also take the ISO key left of Z and the keypad, though neither is drawn.
export const REZIRIVUZA_CODES = codeRanges([10, 21], [24, 35], [38, 49], [51, 61], [65, 65], [94, 94], [63, 63], [79, 91], [106, 106]);
export const OSTREL_CODES = codeRanges([10, 21], [24, 35], [38, 49], [51, 61], [65, 65]);

export const isRezirivuzaRemappable = (code: number) => !NEVER_REMAPPED.has(code) && REZIRIVUZA_CODES.has(code);
export const isOstrelRemappable = (code: number) => !NEVER_REMAPPED.has(code) && OSTREL_CODES.has(code);

function spread(first: number, chars: string): [number, string][] {
  return Array.from(chars, (ch, i) => [first + i, ch]);
}

export const US_LEGENDS: ReadonlyMap<number, string> = new Map<number, string>([
  [49, "`"],
  ...spread(10, "1234567890"),
  [20, "-"],
  [21, "="],
  ...spread(24, "qwertyuiop"),
  [34, "["],
  [35, "]"],
  [51, "\\"],
  ...spread(38, "asdfghjkl"),
  [47, ";"],
  [48, "'"],
  ...spread(52, "zxcvbnm"),
  [59, ","],
  [60, "."],
  [61, "/"],
]);

// The US layout's shifted form of each unshifted legend that has one other than its capital.
export const US_SHIFTED: ReadonlyMap<string, string> = new Map(Array.from("`1234567890-=[]\\;',./", (ch, i) => [ch, '~!@#$%^&*()_+{}|:"<>?'[i]] as [string, string]));

const NAMED: Readonly<Record<string, string>> = {
  comma: ",",
  period: ".",
  slash: "/",
  apostrophe: "'",
  quotedbl: '"',
  minus: "-",
  equal: "=",
  bracketleft: "[",
  bracketright: "]",
  semicolon: ";",
  grave: "`",
  backslash: "\\",
  less: "<",
  greater: ">",
  question: "?",
  exclam: "!",
  at: "@",
  numbersign: "#",
  dollar: "$",
  percent: "%",
  asciicircum: "^",
  ampersand: "&",
  asterisk: "*",
  parenleft: "(",
  parenright: ")",
  underscore: "_",
  plus: "+",
  braceleft: "{",
  braceright: "}",
  bar: "|",
  colon: ":",
  asciitilde: "~",
  space: "␣",
  EuroSign: "€",
  sterling: "£",
  yen: "¥",
  cent: "¢",
  endash: "–",
  emdash: "—",
  ellipsis: "…",
  leftsinglequotemark: "‘",
  rightsinglequotemark: "’",
  leftdoublequotemark: "“",
  rightdoublequotemark: "”",
  guillemotleft: "«",
  guillemotright: "»",
  degree: "°",
  section: "§",
  paragraph: "¶",
  periodcentered: "·",
  plusminus: "±",
  multiply: "×",
  division: "÷",
  questiondown: "¿",
  exclamdown: "¡",
  ae: "æ",
  AE: "Æ",
  eth: "ð",
  Eth: "Ð",
  oslash: "ø",
  Ooblique: "Ø",
  thorn: "þ",
  Thorn: "Þ",
  ssharp: "ß",
  oe: "œ",
  OE: "Œ",
};

// Accented Latin letters by their symbol names: letter + accent name.
const ACCENTS: Readonly<Record<string, { mark: string; letters: string }>> = {
  grave: { mark: "\u0300", letters: "aeiou" },
  acute: { mark: "\u0301", letters: "aeiouy" },
  circumflex: { mark: "\u0302", letters: "aeiou" },
  tilde: { mark: "\u0303", letters: "ano" },
  diaeresis: { mark: "\u0308", letters: "aeiouy" },
  ring: { mark: "\u030a", letters: "a" },
  cedilla: { mark: "\u0327", letters: "c" },
};

const ACCENTED: Readonly<Record<string, string>> = Object.fromEntries(
  Object.entries(ACCENTS).flatMap(([accent, { mark, letters }]) =>
    Array.from(letters).flatMap((letter) => [
      [`${letter}${accent}`, `${letter}${mark}`.normalize("NFC")],
      [`${letter.toUpperCase()}${accent}`, `${letter.toUpperCase()}${mark}`.normalize("NFC")],
    ]),
  ),
);

const DEAD_MARKS: Readonly<Record<string, string>> = {
  dead_acute: "\u0301",
  dead_grave: "\u0300",
  dead_circumflex: "\u0302",
  dead_diaeresis: "\u0308",
  dead_tilde: "\u0303",
  dead_cedilla: "\u0327",
  dead_caron: "\u030c",
  dead_ogonek: "\u0328",
  dead_breve: "\u0306",
  dead_abovedot: "\u0307",
  dead_doubleacute: "\u030b",
  dead_abovering: "\u030a",
  dead_macron: "\u0304",
  dead_belowdot: "\u0323",
  dead_hook: "\u0309",
  dead_horn: "\u031b",
  dead_stroke: "\u0338",
  dead_iota: "\u0345",
  dead_belowcomma: "\u0326",
  dead_abovecomma: "\u0313",
  dead_abovereversedcomma: "\u0314",
  dead_invertedbreve: "\u0311",
  dead_doublegrave: "\u030f",
  dead_belowmacron: "\u0331",
};

const DOTTED_CIRCLE = "\u25cc";

// The glyph a symbol name draws on a key.
export function symbolGlyph(name: string): string {
  if (Array.from(name).length === 1) return name;
  const named = NAMED[name] ?? ACCENTED[name];
  if (named !== undefined) return named;
  const mark = DEAD_MARKS[name];
  if (mark !== undefined) return DOTTED_CIRCLE + mark;
  return name;
}

// Order matters: the first name drawing a glyph is the one a typed character maps to.
const GLYPH_SOURCES: readonly string[] = [...Object.keys(NAMED), ...Object.keys(ACCENTED)];

const BY_GLYPH: ReadonlyMap<string, string> = (() => {
  const map = new Map<string, string>([[" ", "space"]]);
  for (const name of GLYPH_SOURCES) {
    const glyph = symbolGlyph(name);
    if (Array.from(glyph).length === 1 && !map.has(glyph)) map.set(glyph, name);
  }
  return map;
})();

// The symbol name for one typed character, or null for anything else.
export function symbolForGlyph(glyph: string): string | null {
  if (Array.from(glyph).length !== 1) return null;
  const named = BY_GLYPH.get(glyph);
  if (named !== undefined) return named;
  return /^[A-Za-z0-9]$/.test(glyph) ? glyph : null;
}
