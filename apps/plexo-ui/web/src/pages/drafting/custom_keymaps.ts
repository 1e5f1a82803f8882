// Custom keymaps of the drafting devices: the account's list of amended layouts, read back in the
// form the device will accept. Every list read from the account and every list about to be sent
// goes through normaliseKeymaps, so hostile or stale entries never reach the device or the screen.

import { languageByCode } from "./device_languages";
import { isOstrelRemappable, isRezirivuzaRemappable, NEVER_REMAPPED, symbolForGlyph, symbolGlyph, US_LEGENDS } from "./remappable";
import { DRAFTING_KEYS } from "./Section";

export interface KeymapOverride {
  keycode: number;
  level: ShiftLevel;
  keysym: string;
}

export interface CustomKeymap {
  code: string;
  base: string;
  overrides: KeymapOverride[];
}

export type ShiftLevel = 0 | 1 | 2 | 3;
export type EditorClass = "rezirivuza" | "ostrel";

export const MAX_KEYMAPS = 8;
export const MAX_OVERRIDES = 64;
const HIGHEST_TIER = 3;

const CODE_PATTERN = /^custom_([0-9]{1,2})$/;

export function keymapName(code: string): string {
  const m = CODE_PATTERN.exec(code);
  return m ? `Custom ${Number(m[1])}` : "Custom";
}

// The first free code when another keymap may be added, else null.
export function nextKeymapCode(list: readonly CustomKeymap[]): string | null {
  if (list.length >= MAX_KEYMAPS) return null;
  const taken = new Set(list.map((k) => k.code));
  for (let n = 1; n <= 99; n++) if (!taken.has(`custom_${n}`)) return `custom_${n}`;
  return null;
}

// ---- symbols ----

const LATIN1_ACCENTED: readonly [accent: string, letters: string][] = [
  ["grave", "aeiou"],
  ["acute", "aeiouy"],
  ["circumflex", "aeiou"],
  ["tilde", "ano"],
  ["diaeresis", "aeiouy"],
  ["ring", "a"],
];

function accented(): string[] {
  const names: string[] = [];
  for (const [accent, letters] of LATIN1_ACCENTED) for (const l of letters) names.push(`${l}${accent}`, `${l.toUpperCase()}${accent}`);
  names.push("ae", "AE", "ccedilla", "Ccedilla", "eth", "Eth", "oslash", "Ooblique", "thorn", "Thorn", "ssharp", "oe", "OE");
  return names;
}

const TIER_ONE: readonly string[] = [
  ..."abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789",
  ..."comma period slash apostrophe quotedbl minus equal bracketleft bracketright semicolon grave backslash less greater question exclam at numbersign dollar percent asciicircum ampersand asterisk parenleft parenright underscore plus braceleft braceright bar colon asciitilde space".split(
    " ",
  ),
  ...accented(),
  ..."dead_acute dead_grave dead_circumflex dead_diaeresis dead_tilde dead_cedilla EuroSign sterling yen cent endash emdash ellipsis leftsinglequotemark rightsinglequotemark leftdoublequotemark rightdoublequotemark guillemotleft guillemotright degree section paragraph periodcentered plusminus multiply division questiondown exclamdown".split(
    " ",
  ),
];
const TIER_TWO = "dead_caron dead_ogonek dead_breve dead_abovedot dead_doubleacute dead_abovering dead_macron dead_belowdot dead_hook dead_horn dead_stroke dead_greek dead_iota".split(" ");
const TIER_THREE = "dead_currency dead_belowcomma dead_abovecomma dead_abovereversedcomma dead_invertedbreve dead_doublegrave dead_belowmacron".split(" ");

// The named symbols in the order suggestions offer them.
export const SYMBOL_NAMES: readonly string[] = [...TIER_ONE, ...TIER_TWO, ...TIER_THREE];

const NAMED_TIER: ReadonlyMap<string, number> = new Map([...TIER_ONE.map((n) => [n, 1] as const), ...TIER_TWO.map((n) => [n, 2] as const), ...TIER_THREE.map((n) => [n, 3] as const)]);

function allowedCodePoint(cp: number): boolean {
  if (cp < 0x20 || cp >= 0xf0000) return false;
  if (cp >= 0x7f && cp <= 0x9f) return false;
  if (cp >= 0xd800 && cp <= 0xdfff) return false;
  if (cp >= 0xfdd0 && cp <= 0xfdef) return false;
  if ((cp & 0xffff) >= 0xfffe) return false;
  if (cp >= 0xe000 && cp <= 0xf8ff) return false;
  return cp !== 0x2028 && cp !== 0x2029;
}

// The tier of a symbol name, or null when the device has no such symbol.
export function symbolTier(name: string): number | null {
  const named = NAMED_TIER.get(name);
  if (named !== undefined) return named;
  const m = /^U([0-9A-F]{4,6})$/.exec(name);
  if (!m) return null;
  const cp = parseInt(m[1], 16);
  // Only the canonical spelling counts: no zero padding beyond four digits.
  if (`U${cp.toString(16).toUpperCase().padStart(4, "0")}` !== name) return null;
  return allowedCodePoint(cp) ? 2 : null;
}

export function isValidSymbol(name: unknown): name is string {
  if (typeof name !== "string" || !/^[A-Za-z0-9_]{1,32}$/.test(name)) return false;
  const tier = symbolTier(name);
  return tier !== null && tier <= HIGHEST_TIER;
}

// What a field's text stands for: a symbol name as typed, or the name of the one character typed.
export function resolveSymbolText(text: string): string | null {
  for (const candidate of [text, text.trim()]) {
    if (candidate === "") continue;
    if (isValidSymbol(candidate)) return candidate;
    const byGlyph = symbolForGlyph(candidate);
    if (byGlyph !== null && isValidSymbol(byGlyph)) return byGlyph;
  }
  return null;
}

export const SUGGESTION_LIMIT = 12;

export function symbolSuggestions(text: string, current: string | null): string[] {
  const needle = text.toLowerCase();
  const out: string[] = [];
  for (const name of SYMBOL_NAMES) {
    if (name === current) continue;
    if (`${name} ${symbolGlyph(name)}`.toLowerCase().includes(needle)) out.push(name);
    if (out.length === SUGGESTION_LIMIT) break;
  }
  return out;
}

export function suggestionText(name: string): string {
  const glyph = symbolGlyph(name);
  return glyph === name ? name : `${glyph} ${name}`;
}

// ---- key codes ----

export const acceptsKeycode = (cls: EditorClass, code: number) => (cls === "ostrel" ? isOstrelRemappable(code) : isRezirivuzaRemappable(code));
export const isRefusedKeycode = (code: number) => NEVER_REMAPPED.has(code);

const HIDDEN_LABELS: ReadonlyMap<number, string> = new Map([
  [94, "102nd key (ISO < >)"],
  [63, "keypad *"],
  [79, "keypad 7"],
  [80, "keypad 8"],
  [81, "keypad 9"],
  [82, "keypad -"],
  [83, "keypad 4"],
  [84, "keypad 5"],
  [85, "keypad 6"],
  [86, "keypad +"],
  [87, "keypad 1"],
  [88, "keypad 2"],
  [89, "keypad 3"],
  [90, "keypad 0"],
  [91, "keypad ."],
  [106, "keypad /"],
]);

export function isDrawnKeycode(code: number): boolean {
  return DRAFTING_KEYS.some((k) => k.keycode === code);
}

export function keyLabel(code: number): string {
  const drawn = DRAFTING_KEYS.find((k) => k.keycode === code);
  if (drawn) return (US_LEGENDS.get(code) ?? drawn.fixedLabel ?? drawn.xkbName).toUpperCase();
  return HIDDEN_LABELS.get(code) ?? `key ${code}`;
}

// ---- base layouts ----

const REZIRIVUZA_BASES =
  "sq ara hy az bm be bs bg bg_ph can en_colemak hr cs da da_dv nl en_dvorak en en_gb en_intl en_intl_altgr eo_en eo et eurkey fo ph fi fr fr_be fr_bp fr_ca fr_dv fr_ch ka de_neo de de_dv de_sw el ha he hu is id ga it kk ku ky lo lv2 lva ln lt mk ms mt mn no no_dv ps fa pl_2 pl_dv pl_prog pl pt pt_br pt_nt ro ru sr_cyrillic sr_latin sk sl es es_latam es_dv sw sv sw_dv tg th tr tk uk ur uz vi wo il tr_f cs_qwerty sk_qwerty".split(
    " ",
  );
const REZIRIVUZA_NOT_OFFERED = new Set(["cs_qwerty", "id", "ph", "sk_qwerty", "th", "tr_f", "ur"]);
const OSTREL_BASES =
  "en en_intl bg bg_ph cs da da_dv de de_neo de_dv de_sw en_colemak en_dvorak en_intl_altgr es es_dv eurkey fr fr_be fr_bp fr_ca fr_ch fr_dv hu it lv2 lva nl no no_dv pl pl_2 pl_prog pl_dv pt pt_br ru sk sl sv sw_dv tr sq be bs hr et fo fi is lt mk mt sr_latin sr_cyrillic uk ga eo eo_en tk can id ph pt_nt ro sw wo il".split(
    " ",
  );
const OSTREL_NOT_OFFERED = new Set(["id", "ph", "pt_nt", "ro", "sw", "wo", "il"]);

export const BASE_LAYOUTS: Readonly<Record<EditorClass, readonly string[]>> = { rezirivuza: REZIRIVUZA_BASES, ostrel: OSTREL_BASES };

const SPECIAL_NAMES: Readonly<Record<string, string>> = { en: "English (US)", en_gb: "English (UK)", es_latam: "Spanish (Latin America)" };

export function baseLayoutName(code: string): string {
  return SPECIAL_NAMES[code] ?? languageByCode(code)?.name ?? code;
}

export interface BaseLayoutChoice {
  code: string;
  name: string;
}

export function baseLayoutChoices(cls: EditorClass): BaseLayoutChoice[] {
  const left = cls === "ostrel" ? OSTREL_NOT_OFFERED : REZIRIVUZA_NOT_OFFERED;
  return BASE_LAYOUTS[cls]
    .filter((code) => !left.has(code))
    .map((code) => ({ code, name: baseLayoutName(code) }))
    .sort((a, b) => a.name.localeCompare(b.name));
}

// ---- device classes ----

const EDITOR_CLASS: Readonly<Record<string, EditorClass>> = { ostrel: "ostrel", sarnetor: "rezirivuza", wendal: "rezirivuza" };

export const editorClassOf = (family: string): EditorClass | null => (Object.hasOwn(EDITOR_CLASS, family) ? EDITOR_CLASS[family] : null);
// The account family whose settings hold a device's keymaps: the account layer's one table.
export { accountFamilyOf } from "../../lib/account/features";

// ---- normalising ----

const isObject = (v: unknown): v is Record<string, unknown> => typeof v === "object" && v !== null && !Array.isArray(v);
const isLevel = (v: unknown): v is ShiftLevel => v === 0 || v === 1 || v === 2 || v === 3;

function cleanOverrides(raw: unknown, cls: EditorClass): KeymapOverride[] {
  if (!Array.isArray(raw)) return [];
  const seen = new Set<string>();
  const out: KeymapOverride[] = [];
  for (const o of raw) {
    if (out.length === MAX_OVERRIDES) break;
    if (!isObject(o)) continue;
    const { keycode, level, keysym } = o;
    if (typeof keycode !== "number" || !Number.isInteger(keycode) || keycode < 9 || keycode > 255) continue;
    if (!acceptsKeycode(cls, keycode) || !isLevel(level) || !isValidSymbol(keysym)) continue;
    const slot = `${keycode}:${level}`;
    if (seen.has(slot)) continue;
    seen.add(slot);
    out.push({ keycode, level, keysym });
  }
  return out;
}

// A key with only shifted remaps is ignored by the device, so those remaps are not kept.
export function pruneKeymaps(list: readonly CustomKeymap[]): CustomKeymap[] {
  return list
    .map((k) => {
      const normal = new Set(k.overrides.filter((o) => o.level === 0).map((o) => o.keycode));
      return { ...k, overrides: k.overrides.filter((o) => normal.has(o.keycode)) };
    })
    .filter((k) => k.overrides.length > 0);
}

// The list the page edits and sends: always checked against the rezirivuza-class set, which holds
// every code the Ostrel accepts too.
export function normaliseKeymaps(value: unknown, cls: EditorClass = "rezirivuza"): CustomKeymap[] {
  if (!Array.isArray(value)) return [];
  const bases = new Set(BASE_LAYOUTS[cls]);
  const codes = new Set<string>();
  const out: CustomKeymap[] = [];
  for (const entry of value) {
    if (out.length === MAX_KEYMAPS) break;
    if (!isObject(entry)) continue;
    const { code, base } = entry;
    if (typeof code !== "string" || !CODE_PATTERN.test(code) || typeof base !== "string" || !bases.has(base)) continue;
    const overrides = cleanOverrides(entry.overrides, cls);
    if (overrides.length === 0 || codes.has(code)) continue;
    codes.add(code);
    out.push({ code, base, overrides });
  }
  return pruneKeymaps(out);
}

export const remappedKeyCount = (k: CustomKeymap) => new Set(k.overrides.map((o) => o.keycode)).size;

export function keymapSummary(k: CustomKeymap): string {
  const n = remappedKeyCount(k);
  return `${baseLayoutName(k.base)} · ${n} ${n === 1 ? "key" : "keys"} remapped`;
}

// Sets (or, with null, removes) the override of one key at one level; a full keymap takes no more.
export function setOverride(k: CustomKeymap, keycode: number, level: ShiftLevel, keysym: string | null): CustomKeymap {
  const rest = k.overrides.filter((o) => !(o.keycode === keycode && o.level === level));
  if (keysym === null) return { ...k, overrides: rest };
  const replacing = rest.length < k.overrides.length;
  if (!replacing && k.overrides.length >= MAX_OVERRIDES) return k;
  const next = k.overrides.map((o) => (o.keycode === keycode && o.level === level ? { keycode, level, keysym } : o));
  return { ...k, overrides: replacing ? next : [...k.overrides, { keycode, level, keysym }] };
}

export const clearKey = (k: CustomKeymap, keycode: number): CustomKeymap => ({ ...k, overrides: k.overrides.filter((o) => o.keycode !== keycode) });

// ---- saving ----

export const SHIFT_ONLY_TAIL = "the device ignores shift-only remaps";

export type SaveDecision = { kind: "clear" } | { kind: "save"; list: CustomKeymap[] } | { kind: "blocked" };

// What Save would send: an emptied list clears the account (asking first when something was
// stored), otherwise the list as the device would read it; a list that reads as nothing is held.
export function saveDecision(working: readonly CustomKeymap[], saved: readonly CustomKeymap[]): SaveDecision {
  if (working.length === 0) return saved.length > 0 ? { kind: "clear" } : { kind: "save", list: [] };
  const list = normaliseKeymaps(working);
  return list.length === 0 ? { kind: "blocked" } : { kind: "save", list };
}

// Why the working list can't be saved yet, in the words the page shows, or null.
export function saveBlockReason(working: readonly CustomKeymap[], fieldError: boolean): string | null {
  if (fieldError) return "The highlighted character field isn’t a symbol the device supports. Fix it first.";
  const empty = working.find((k) => k.overrides.length === 0);
  if (empty) return `${keymapName(empty.code)} doesn’t remap anything yet — click a key to give it a character, or delete the keymap.`;
  for (const k of working) {
    const normal = new Set(k.overrides.filter((o) => o.level === 0).map((o) => o.keycode));
    const shiftOnly = k.overrides.find((o) => !normal.has(o.keycode));
    if (shiftOnly) return `Give ${keyLabel(shiftOnly.keycode)} on ${keymapName(k.code)} a normal (unshifted) character first — ${SHIFT_ONLY_TAIL}.`;
  }
  return null;
}

export const sameKeymaps = (a: readonly CustomKeymap[], b: readonly CustomKeymap[]) => JSON.stringify(a) === JSON.stringify(b);

export type GuardedSaveOutcome = { kind: "unreadable" } | { kind: "conflict"; server: CustomKeymap[]; pending: CustomKeymap[] } | { kind: "saved"; list: CustomKeymap[] };

// Sends the pending list only when the account still holds what this page loaded; a list changed
// elsewhere in the meantime comes back as a conflict and nothing is written.
export async function guardedSave(
  saved: readonly CustomKeymap[],
  pending: CustomKeymap[],
  readServer: () => Promise<unknown>,
  write: (list: CustomKeymap[]) => Promise<unknown>,
): Promise<GuardedSaveOutcome> {
  let server: CustomKeymap[];
  try {
    server = normaliseKeymaps(await readServer());
  } catch {
    return { kind: "unreadable" };
  }
  if (!sameKeymaps(server, normaliseKeymaps(saved))) return { kind: "conflict", server, pending };
  return { kind: "saved", list: await writeKeymaps(pending, write) };
}

// Writes a list and reads back what the account now holds: the answer's list when it has one,
// else the list sent, both normalised.
export async function writeKeymaps(pending: CustomKeymap[], write: (list: CustomKeymap[]) => Promise<unknown>): Promise<CustomKeymap[]> {
  const answer = await write(pending);
  const stored = isObject(answer) && isObject(answer.values) ? answer.values.custom_keymaps : undefined;
  return normaliseKeymaps(Array.isArray(stored) ? stored : pending);
}

// ---- shift levels ----

export interface ShiftLevelInfo {
  id: ShiftLevel;
  name: string;
  hint: string;
  // The rezirivuza keys and the Ostrel caps held down to reach the level.
  heldCodes: readonly number[];
  heldCaps: readonly string[];
}

export const SHIFT_LEVELS: readonly ShiftLevelInfo[] = [
  { id: 0, name: "Normal", hint: `What every key prints unshifted. A remap needs its normal character first — ${SHIFT_ONLY_TAIL}.`, heldCodes: [], heldCaps: [] },
  { id: 1, name: "Shift", hint: "What every key prints with Shift held.", heldCodes: [50, 62], heldCaps: ["zxcv-shift-l", "zxcv-shift-r"] },
  { id: 2, name: "Alt Gr", hint: "What every key prints with Alt Gr held — the third glyph set, common for European symbols.", heldCodes: [108], heldCaps: ["bot-altgr"] },
  {
    id: 3,
    name: "Shift + Alt Gr",
    hint: "What every key prints with Shift and Alt Gr held together — the fourth glyph set.",
    heldCodes: [50, 62, 108],
    heldCaps: ["zxcv-shift-l", "zxcv-shift-r", "bot-altgr"],
  },
];

// ---- Ostrel caps ----

// Pairs the Ostrel drawing's caps with the key codes of the keyboard rows position by position.
// The two tables are kept apart (the drawing loads on demand), so a drift between them must fail
// loudly rather than send a remap to the wrong key.
export function pairCapsWithCodes(capRows: readonly (readonly { id: string }[])[], codeRows: readonly (readonly { keycode: number }[])[]): Map<string, number> {
  if (capRows.length !== codeRows.length) throw new Error(`ostrel-keycodes: row-count drift (caps ${capRows.length} vs geometry ${codeRows.length})`);
  const codes = new Map<string, number>();
  capRows.forEach((caps, r) => {
    const row = codeRows[r];
    if (caps.length !== row.length) throw new Error(`ostrel-keycodes: row ${r + 1} length drift (caps ${caps.length} vs geometry ${row.length})`);
    caps.forEach((cap, i) => codes.set(cap.id, row[i].keycode));
  });
  return codes;
}

// What an Ostrel cap that can't take a remap says instead of the key panel.
export function ostrelCapRefusal(code: number | undefined): string | null {
  if (code === undefined) return "This key isn’t part of the keyboard map.";
  if (isRefusedKeycode(code)) return "This key can’t be remapped. Modifier, lock, and basic editing keys keep their printed roles.";
  if (!acceptsKeycode("ostrel", code)) return "This key can’t be remapped. The firmware doesn’t accept overrides for it.";
  return null;
}
