import { describe, expect, it, vi } from "vitest";
import {
  BASE_LAYOUTS,
  SYMBOL_NAMES,
  acceptsKeycode,
  accountFamilyOf,
  baseLayoutChoices,
  guardedSave,
  saveBlockReason,
  saveDecision,
  writeKeymaps,
  editorClassOf,
  keyLabel,
  keymapName,
  keymapSummary,
  nextKeymapCode,
  ostrelCapRefusal,
  pairCapsWithCodes,
  SHIFT_LEVELS,
  normaliseKeymaps,
  resolveSymbolText,
  setOverride,
  symbolSuggestions,
  symbolTier,
  type CustomKeymap,
} from "../../src/pages/drafting/custom_keymaps";
import { DRAFTING_KEYBOARD } from "../../src/pages/drafting/Section";

const o = (keycode: number, level: number, keysym: string) => ({ keycode, level, keysym });
const km = (code: string, overrides: object[], base = "de") => ({ code, base, overrides });

describe("custom keymap normalisation", () => {
  it.each<[string, unknown, unknown]>([
    ["not a list", { custom_1: {} }, []],
    ["null", null, []],
    ["shift-only remaps pruned", [km("custom_1", [o(24, 1, "Q")])], []],
    ["shifted remap kept beside its normal one", [km("custom_1", [o(24, 1, "Q"), o(24, 0, "q"), o(25, 2, "at")])], [km("custom_1", [o(24, 1, "Q"), o(24, 0, "q")])]],
    ["code 50 dropped", [km("custom_1", [o(50, 0, "a"), o(38, 0, "b")])], [km("custom_1", [o(38, 0, "b")])]],
    ["unknown symbol dropped", [km("custom_1", [o(38, 0, "notasymbol"), o(39, 0, "eacute")])], [km("custom_1", [o(39, 0, "eacute")])]],
    ["hidden rezirivuza codes kept", [km("custom_2", [o(94, 0, "less"), o(106, 0, "slash")])], [km("custom_2", [o(94, 0, "less"), o(106, 0, "slash")])]],
    [
      "out of range or fractional codes and levels dropped",
      [km("custom_1", [o(8, 0, "a"), o(256, 0, "a"), o(38.5, 0, "a"), o(38, 4, "a"), o(38, -1, "a"), { keycode: "38", level: 0, keysym: "a" }, o(39, 0, "b")])],
      [km("custom_1", [o(39, 0, "b")])],
    ],
    ["first override per key and level wins", [km("custom_1", [o(38, 0, "a"), o(38, 0, "b")])], [km("custom_1", [o(38, 0, "a")])]],
    [
      "bad codes, bases and non-objects skipped",
      [null, "x", [1], km("custom_100", [o(38, 0, "a")]), km("custom_x", [o(38, 0, "a")]), km("custom_3", [o(38, 0, "a")], "xx"), km("custom_3", [o(38, 0, "a")], "__proto__")],
      [],
    ],
    ["repeated code: first wins", [km("custom_1", [o(38, 0, "a")]), km("custom_1", [o(39, 0, "b")])], [km("custom_1", [o(38, 0, "a")])]],
    ["empty entry does not shadow a later one with its code", [km("custom_1", []), km("custom_1", [o(39, 0, "b")])], [km("custom_1", [o(39, 0, "b")])]],
    ["extra fields are not carried", [{ ...km("custom_1", [{ ...o(38, 0, "a"), evil: 1 }]), extra: "<script>" }], [km("custom_1", [o(38, 0, "a")])]],
  ])("%s", (_name, input, expected) => {
    expect(normaliseKeymaps(input)).toEqual(expected);
  });

  it("reads nine keymaps as the first eight", () => {
    const nine = Array.from({ length: 9 }, (_, i) => km(`custom_${i + 1}`, [o(38, 0, "a")]));
    expect(normaliseKeymaps(nine).map((k) => k.code)).toEqual(nine.slice(0, 8).map((k) => k.code));
  });

  it("keeps at most 64 overrides per keymap, counted before pruning", () => {
    const codes = [...Array.from({ length: 12 }, (_, i) => 10 + i), ...Array.from({ length: 12 }, (_, i) => 24 + i), ...Array.from({ length: 12 }, (_, i) => 38 + i)];
    const overrides = codes.flatMap((c) => [o(c, 0, "a"), o(c, 1, "b")]);
    const [only] = normaliseKeymaps([km("custom_1", overrides)]);
    expect(only.overrides).toHaveLength(64);
    expect(only.overrides.at(-1)).toEqual(o(codes[31], 1, "b"));
  });

  it("checks the Ostrel's own code set when asked", () => {
    expect(normaliseKeymaps([km("custom_1", [o(94, 0, "a"), o(38, 0, "a")], "en")], "ostrel")).toEqual([km("custom_1", [o(38, 0, "a")], "en")]);
  });
});

describe("symbol tiers", () => {
  it("lists 188 tier-one names before 13 of tier two and 7 of tier three", () => {
    expect(SYMBOL_NAMES).toHaveLength(208);
    expect(new Set(SYMBOL_NAMES).size).toBe(208);
    expect([SYMBOL_NAMES[187], SYMBOL_NAMES[188], SYMBOL_NAMES[207]]).toEqual(["exclamdown", "dead_caron", "dead_belowmacron"]);
  });

  it.each<[string, number | null]>([
    ["a", 1],
    ["Z", 1],
    ["9", 1],
    ["space", 1],
    ["Ccedilla", 1],
    ["EuroSign", 1],
    ["dead_greek", 2],
    ["dead_belowmacron", 3],
    ["U0020", 2],
    ["U20AC", 2],
    ["U1F600", 2],
    ["U00E9", 2],
    ["U020A", 2],
    ["U0020A", null],
    ["U00020", null],
    ["U001F", null],
    ["U007F", null],
    ["U009F", null],
    ["UD800", null],
    ["UFDD0", null],
    ["UFFFE", null],
    ["U1FFFF", null],
    ["UE000", null],
    ["UF8FF", null],
    ["UF0000", null],
    ["U2028", null],
    ["U20ac", null],
    ["U123", null],
    ["notasymbol", null],
    ["", null],
  ])("%s has tier %s", (name, tier) => {
    expect(symbolTier(name)).toBe(tier);
  });

  it.each<[string, string | null]>([
    ["é", "eacute"],
    ["€", "EuroSign"],
    [" é ", "eacute"],
    [" ", "space"],
    ["a", "a"],
    ["EuroSign", "EuroSign"],
    ["U20AC", "U20AC"],
    ["ą", null],
    ["ab", null],
    ["", null],
  ])("typing %j resolves to %s", (text, name) => {
    expect(resolveSymbolText(text)).toBe(name);
  });

  it("suggests up to twelve names by name or glyph, without the current value", () => {
    expect(symbolSuggestions("", null)).toHaveLength(12);
    expect(symbolSuggestions("euro", null)).toEqual(["EuroSign"]);
    expect(symbolSuggestions("€", null)).toEqual(["EuroSign"]);
    expect(symbolSuggestions("eacute", "eacute")).toEqual(["Eacute", "dead_doubleacute"]);
  });
});

describe("key codes, labels and classes", () => {
  it.each<[number, boolean, boolean]>([
    [10, true, true],
    [49, true, true],
    [50, false, false],
    [65, true, true],
    [94, true, false],
    [63, true, false],
    [106, true, false],
    [108, false, false],
    [22, false, false],
    [92, false, false],
  ])("code %d: rezirivuza %s, Ostrel %s", (code, rez, ostrel) => {
    expect(acceptsKeycode("rezirivuza", code)).toBe(rez);
    expect(acceptsKeycode("ostrel", code)).toBe(ostrel);
  });

  it.each<[number, string]>([
    [24, "Q"],
    [49, "`"],
    [65, "SPACE"],
    [22, "BACKSPACE"],
    [94, "102nd key (ISO < >)"],
    [106, "keypad /"],
    [200, "key 200"],
  ])("code %d is labelled %s", (code, label) => {
    expect(keyLabel(code)).toBe(label);
  });

  it.each([
    ["ostrel", "ostrel", "ostrel"],
    ["sarnetor", "rezirivuza", "scrivanta"],
    ["wendal", "rezirivuza", "wendal"],
    ["korrin", null, null],
    ["constructor", null, null],
  ])("family %s: editor %s, account family %s", (family, cls, account) => {
    expect(editorClassOf(family)).toBe(cls);
    expect(accountFamilyOf(family)).toBe(account);
  });
});

describe("keymap names and base layouts", () => {
  it.each([
    ["custom_07", "Custom 7"],
    ["custom_1", "Custom 1"],
    ["custom_99", "Custom 99"],
    ["custom_100", "Custom"],
    ["mine", "Custom"],
  ])("%s is shown %s", (code, name) => {
    expect(keymapName(code)).toBe(name);
  });

  it("offers the bases by name, leaving out the ones the device keeps to itself", () => {
    expect(BASE_LAYOUTS.rezirivuza).toHaveLength(95);
    const rez = baseLayoutChoices("rezirivuza");
    expect(rez).toHaveLength(88);
    expect(rez.map((c) => c.code)).not.toContain("th");
    expect(rez.find((c) => c.code === "en")?.name).toBe("English (US)");
    expect(rez.find((c) => c.code === "en_gb")?.name).toBe("English (UK)");
    expect(rez.find((c) => c.code === "es_latam")?.name).toBe("Spanish (Latin America)");
    expect(rez.map((c) => c.name)).toEqual([...rez.map((c) => c.name)].sort((a, b) => a.localeCompare(b)));
    const ostrel = baseLayoutChoices("ostrel");
    expect(ostrel).toHaveLength(BASE_LAYOUTS.ostrel.length - 7);
    expect(ostrel.map((c) => c.code)).not.toContain("il");
  });

  it("numbers new keymaps by the first free code and stops at eight", () => {
    const list = (codes: string[]): CustomKeymap[] => codes.map((code) => ({ code, base: "en", overrides: [] }));
    expect(nextKeymapCode([])).toBe("custom_1");
    expect(nextKeymapCode(list(["custom_1", "custom_3"]))).toBe("custom_2");
    expect(nextKeymapCode(list(Array.from({ length: 8 }, (_, i) => `custom_${i + 1}`)))).toBeNull();
  });

  it("counts distinct keys and keeps a full keymap full", () => {
    const k: CustomKeymap = { code: "custom_1", base: "en", overrides: [o(38, 0, "a") as never, o(38, 1, "A") as never] };
    expect(keymapSummary(k)).toBe("English (US) · 1 key remapped");
    expect(keymapSummary(setOverride(k, 39, 0, "b"))).toBe("English (US) · 2 keys remapped");
    expect(setOverride(k, 38, 0, "z").overrides[0]).toEqual(o(38, 0, "z"));
    expect(setOverride(k, 38, 1, null).overrides).toEqual([o(38, 0, "a")]);
    const full: CustomKeymap = { ...k, overrides: Array.from({ length: 64 }, (_, i) => o(10 + (i % 52), Math.floor(i / 52), "a") as never) };
    expect(setOverride(full, 65, 3, "b")).toBe(full);
    expect(setOverride(full, 10, 0, "b").overrides[0]).toEqual(o(10, 0, "b"));
  });
});

describe("saving custom keymaps", () => {
  const a = km("custom_1", [o(38, 0, "a")]) as CustomKeymap;
  const b = km("custom_2", [o(39, 0, "eacute"), o(39, 1, "Eacute")]) as CustomKeymap;

  it.each<[string, CustomKeymap[], CustomKeymap[], unknown]>([
    ["emptied list with something stored asks to clear", [], [a], { kind: "clear" }],
    ["empty over empty saves an empty list", [], [], { kind: "save", list: [] }],
    ["a list saves as normalised", [a, b], [], { kind: "save", list: [a, b] }],
    ["a list of shift-only remaps is held", [km("custom_1", [o(38, 1, "A")]) as CustomKeymap], [a], { kind: "blocked" }],
  ])("%s", (_name, working, saved, decision) => {
    expect(saveDecision(working, saved)).toEqual(decision);
  });

  it.each<[string, CustomKeymap[], boolean, string | null]>([
    ["nothing wrong", [a, b], false, null],
    ["a field error comes first", [km("custom_3", []) as CustomKeymap], true, "The highlighted character field isn’t a symbol the device supports. Fix it first."],
    ["an empty keymap", [a, km("custom_3", []) as CustomKeymap], false, "Custom 3 doesn’t remap anything yet — click a key to give it a character, or delete the keymap."],
    ["a shift-only key", [km("custom_4", [o(38, 0, "a"), o(24, 2, "at")]) as CustomKeymap], false, "Give Q on Custom 4 a normal (unshifted) character first — the device ignores shift-only remaps."],
    [
      "a shift-only hidden key",
      [km("custom_4", [o(94, 1, "bar")]) as CustomKeymap],
      false,
      "Give 102nd key (ISO < >) on Custom 4 a normal (unshifted) character first — the device ignores shift-only remaps.",
    ],
  ])("block reason: %s", (_name, working, fieldError, reason) => {
    expect(saveBlockReason(working, fieldError)).toBe(reason);
  });

  it("writes only when the account still holds the loaded list, and reads back the stored list", async () => {
    const write = vi.fn(async (list: CustomKeymap[]) => ({ values: { custom_keymaps: [...list, { code: "custom_9", base: "de", overrides: [o(50, 0, "a")] }] } }));
    expect(await guardedSave([a], [a, b], async () => [a], write)).toEqual({ kind: "saved", list: [a, b] });
    expect(write).toHaveBeenCalledWith([a, b]);
    write.mockClear();
    // A stored list that reads the same once normalised is not a conflict.
    expect(await guardedSave([a], [b], async () => [a, km("custom_5", [o(38, 1, "A")])], write)).toMatchObject({ kind: "saved" });
    write.mockClear();
    expect(await guardedSave([a], [b], async () => [b], write)).toEqual({ kind: "conflict", server: [b], pending: [b] });
    expect(await guardedSave([a], [b], async () => Promise.reject(new Error("offline")), write)).toEqual({ kind: "unreadable" });
    expect(write).not.toHaveBeenCalled();
  });

  it("takes the sent list when the answer holds no list", async () => {
    expect(await writeKeymaps([a], async () => ({ values: { custom_keymaps: "nope" } }))).toEqual([a]);
    expect(await writeKeymaps([a], async () => null)).toEqual([a]);
    await expect(writeKeymaps([a], async () => Promise.reject(new Error("not found")))).rejects.toThrow("not found");
  });
});

describe("Ostrel caps and shift levels", () => {
  it("pairs every drawn cap with the keyboard row's code and refuses drifting tables", async () => {
    const { OSTREL_LAYOUT } = await import("../../src/pages/drafting/OstrelDevice");
    const codes = pairCapsWithCodes(OSTREL_LAYOUT, DRAFTING_KEYBOARD);
    expect([codes.get("num-grave"), codes.get("qwe-q"), codes.get("home-quote"), codes.get("zxcv-slash"), codes.get("bot-space"), codes.get("bot-altgr")]).toEqual([49, 24, 48, 61, 65, 108]);
    for (const level of SHIFT_LEVELS) expect(level.heldCaps.map((c) => codes.get(c))).toEqual(level.heldCodes);
    expect(() => pairCapsWithCodes(OSTREL_LAYOUT.slice(1), DRAFTING_KEYBOARD)).toThrow("ostrel-keycodes: row-count drift (caps 4 vs geometry 5)");
    expect(() => pairCapsWithCodes([OSTREL_LAYOUT[0].slice(1), ...OSTREL_LAYOUT.slice(1)], DRAFTING_KEYBOARD)).toThrow("ostrel-keycodes: row 1 length drift (caps 13 vs geometry 14)");
  });

  it.each<[number | undefined, string | null]>([
    [undefined, "This key isn’t part of the keyboard map."],
    [50, "This key can’t be remapped. Modifier, lock, and basic editing keys keep their printed roles."],
    [112, "This key can’t be remapped. The firmware doesn’t accept overrides for it."],
    [24, null],
  ])("cap with code %s: %s", (code, text) => {
    expect(ostrelCapRefusal(code)).toBe(text);
  });
});
