import { describe, expect, it } from "vitest";
import {
  addLayoutChange,
  availableLayouts,
  canRemoveLayout,
  chosenLayouts,
  defaultsOf,
  devicesOfFamily,
  englishRemovalText,
  fieldsOf,
  isSettingsFamily,
  onlineMark,
  overlaySettings,
  removeLayoutChange,
  sameDevices,
  SerialQueue,
} from "../../src/pages/device/family_settings";
import { DEVICE_LANGUAGES, languagesOfFamily } from "../../src/pages/drafting/device_languages";
import { KEYBOARD_LAYOUTS } from "../../src/pages/drafting/keyboard_layouts";
import type { AccountDevice } from "../../src/lib/account/account_client";

describe("fields and defaults per family", () => {
  it.each([
    ["scrivanta", ["font_size", "require_password_on_resume", "blank_screensaver", "languages"], true],
    ["wendal", ["font_size", "require_password_on_resume", "blank_screensaver", "languages"], true],
    ["ostrel", ["font_size", "require_password_on_resume", "languages"], false],
  ])("%s", (family, keys, screensaver) => {
    expect(isSettingsFamily(family)).toBe(true);
    expect(fieldsOf(family).map((f) => f.key)).toEqual(keys);
    const defaults = defaultsOf(family);
    expect(defaults).toMatchObject({ font_size: "large", require_password_on_resume: false, english_keyboard_layout: true, languages: [] });
    expect("blank_screensaver" in defaults).toBe(screensaver);
  });

  it.each(["web", "parcelon", "korrin", "sarnetor", ""])("%s has no page", (family) => {
    expect(isSettingsFamily(family)).toBe(false);
    expect(fieldsOf(family)).toEqual([]);
  });

  it.each([
    ["values of the account win", { font_size: "small", languages: ["de"] }, { font_size: "small", languages: ["de"] }],
    ["a value of another kind is left out", { font_size: 3, require_password_on_resume: "yes", languages: "de" }, {}],
    ["only the texts of a list are kept", { languages: ["de", 7, null, "fr"] }, { languages: ["de", "fr"] }],
    ["a key the form does not know is kept when plain", { custom_keymaps: [1], extra: true }, { extra: true }],
    ["an answer that is no object leaves the defaults", ["small"], {}],
  ])("overlay: %s", (_, answer, changed) => {
    const defaults = defaultsOf("scrivanta");
    expect(overlaySettings(defaults, answer)).toEqual({ ...defaults, ...changed });
  });
});

describe("the device language table", () => {
  it("holds the catalogue's family layouts other than English and the device-only ones", () => {
    expect(KEYBOARD_LAYOUTS).toHaveLength(104);
    const codes = DEVICE_LANGUAGES.map((l) => l.code);
    expect(codes).not.toContain("en");
    for (const deviceOnly of ["cn_wb", "en_gb", "il", "es_latam"]) expect(codes).not.toContain(deviceOnly);
    expect(codes.slice(0, 3)).toEqual(["sq", "ara", "hy"]);
  });

  it.each([
    ["ostrel", ["de", "can"], ["ara", "ja", "id", "ro", "wo", "il", "cs_qwerty"]],
    ["scrivanta", ["ara", "ja", "ro", "wo", "de"], ["id", "ph", "cs_qwerty", "th", "ur", "tr_f"]],
    ["sarnetor", ["ara", "ja"], ["ur"]],
    ["wendal", ["ko", "pt_nt"], ["sk_qwerty"]],
  ])("%s", (family, present, absent) => {
    const codes = languagesOfFamily(family).map((l) => l.code);
    for (const code of present) expect(codes).toContain(code);
    for (const code of absent) expect(codes).not.toContain(code);
  });

  it("gives other families none", () => {
    expect(languagesOfFamily("korrin")).toEqual([]);
  });
});

describe("online marks", () => {
  const now = Date.parse("2026-12-27T12:00:00Z");
  const ago = (ms: number) => new Date(now - ms).toISOString();
  it.each([
    [ago(30000), "Online now", true],
    [ago(64999), "Online now", true],
    [ago(-600000), "Online now", true],
    [ago(-600001), "Last synced just now", false],
    [ago(70000), "Last synced just now", false],
    [ago(100000), "Last synced 1 minute ago", false],
    [ago(59 * 60000), "Last synced 59 minutes ago", false],
    [ago(60 * 60000), "Last synced 1 hour ago", false],
    [ago(23 * 3600000), "Last synced 23 hours ago", false],
    [ago(24 * 3600000), "Last synced 1 day ago", false],
    [ago(30 * 86400000), "Last synced 30 days ago", false],
    ["2026-10-03T08:00:00Z", "Last synced Oct 3, 2026", false],
    [null, "Never synced", false],
    ["yesterday-ish", "Never synced", false],
  ])("%s", (seen, text, online) => {
    expect(onlineMark(seen, now)).toEqual({ text, online });
  });
});

describe("registered devices", () => {
  const device = (id: string, family: string, lastSeen: string | null = null): AccountDevice => ({
    id,
    serial: id,
    family,
    displayName: "",
    firstSeen: null,
    lastSeen,
    firmwareVersion: null,
  });

  it("keeps the devices whose family normalises to the page's", () => {
    const all = [device("a", "Scrivanta-2"), device("b", "ostrel"), device("c", "sarnetor"), device("d", "wendal")];
    expect(devicesOfFamily(all, "scrivanta").map((d) => d.id)).toEqual(["a", "c"]);
  });

  it.each([
    ["the same list", [device("a", "ostrel")], [device("a", "ostrel")], true],
    ["another last seen", [device("a", "ostrel", "x")], [device("a", "ostrel", "y")], false],
    ["another order", [device("a", "ostrel"), device("b", "ostrel")], [device("b", "ostrel"), device("a", "ostrel")], false],
    ["one more", [device("a", "ostrel")], [device("a", "ostrel"), device("b", "ostrel")], false],
  ])("%s", (_, a, b, same) => {
    expect(sameDevices(a, b)).toBe(same);
  });
});

describe("the keyboard-layout picker", () => {
  const values = (english: boolean, languages: string[]) => ({ ...defaultsOf("scrivanta"), english_keyboard_layout: english, languages });

  it.each([
    ["English leads while on", values(true, ["de", "fr"]), ["en", "de", "fr"], ["English", "German", "French"]],
    ["duplicates once, unknown codes as themselves", values(false, ["de", "xx", "de"]), ["de", "xx"], ["German", "xx"]],
    ["nothing chosen", values(false, []), [], []],
  ])("chosen: %s", (_, v, codes, names) => {
    expect(chosenLayouts(v).map((l) => l.code)).toEqual(codes);
    expect(chosenLayouts(v).map((l) => l.name)).toEqual(names);
  });

  it.each([
    [values(true, []), false],
    [values(false, ["de"]), false],
    [values(true, ["de"]), true],
    [values(false, ["de", "de"]), false],
  ])("removal allowed for %j: %s", (v, allowed) => {
    expect(canRemoveLayout(chosenLayouts(v))).toBe(allowed);
  });

  it.each([
    [["German"], "German stays"],
    [["German", "French"], "German and French stay"],
    [["German", "French", "Italian"], "German, French and Italian stay"],
  ])("English's removal names %j", (names, middle) => {
    const others = names.map((name) => ({ code: name, name }));
    expect(englishRemovalText(others)).toBe(`Your devices stop offering the English keyboard layout. ${middle}. You can add English back here any time.`);
  });

  it.each([
    ["English offered first while off", values(false, ["de"]), "", (codes: string[]) => codes[0] === "en" && !codes.includes("de")],
    ["English not offered while on", values(true, []), "", (codes: string[]) => !codes.includes("en") && codes.includes("de")],
    ["filtered on names", values(true, []), "germ", (codes: string[]) => codes.join() === "de,de_dv,de_sw,de_neo"],
    ["nothing matches", values(true, []), "klingon", (codes: string[]) => codes.length === 0],
  ])("available: %s", (_, v, typed, holds) => {
    expect(holds(availableLayouts("scrivanta", v, typed).map((l) => l.code))).toBe(true);
  });

  it.each([
    ["adding English sets its flag", addLayoutChange(values(false, ["de"]), "en"), ["english_keyboard_layout", true]],
    ["adding a language appends it", addLayoutChange(values(true, ["de"]), "fr"), ["languages", ["de", "fr"]]],
    ["removing English clears its flag", removeLayoutChange(values(true, ["de"]), "en"), ["english_keyboard_layout", false]],
    ["removing a language drops it", removeLayoutChange(values(true, ["de", "fr"]), "de"), ["languages", ["fr"]]],
  ])("%s", (_, change, expected) => {
    expect(change).toEqual(expected);
  });
});

describe("the save queue", () => {
  it("starts each task after the previous one settled, whatever its outcome", async () => {
    const queue = new SerialQueue();
    const log: string[] = [];
    let release!: () => void;
    const first = queue.run(
      () =>
        new Promise<void>((_, reject) => {
          log.push("first started");
          release = () => reject(new Error("refused"));
        }),
    );
    const second = queue.run(async () => {
      log.push("second started");
      return 2;
    });
    await Promise.resolve();
    await Promise.resolve();
    expect(log).toEqual(["first started"]);
    release();
    await expect(first).rejects.toThrow("refused");
    expect(await second).toBe(2);
    expect(log).toEqual(["first started", "second started"]);
  });
});
