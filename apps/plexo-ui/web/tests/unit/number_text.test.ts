// Numbers read from what people type: the same in every engine, with the marks of the locale the
// page writes numbers in, anything else refused rather than read as nothing.
import { describe, expect, it } from "vitest";
import { readNumber, readWhole, writeGrouped, writeNumber } from "../../src/lib/number_text";

const NNBSP = "\u202f";
const NBSP = "\u00a0";

describe("reading typed numbers", () => {
  // [locale, text, as a number, as a whole number]
  it.each<[string, string, number | null, number | null]>([
    ["en-US", "25", 25, 25],
    ["en-US", " 25 ", 25, 25],
    ["en-US", "0", 0, 0],
    ["en-US", "1,234", 1234, 1234],
    ["en-US", "99,999,999", 99999999, 99999999],
    ["en-US", "-5", -5, -5],
    ["en-US", "2.7", 2.7, null],
    ["en-US", ".5", 0.5, null],
    ["en-US", "1.", 1, null],
    ["en-US", "1e3", 1000, null],
    ["en-US", "1,234.5", 1234.5, null],
    ["en-US", "", null, null],
    ["en-US", "20m", null, null],
    ["en-US", "1O", null, null],
    ["en-US", "12a", null, null],
    ["en-US", "1,23", null, null],
    ["en-US", "12,34,567", null, null],
    ["en-US", ",123", null, null],
    ["en-US", "1.234", 1.234, null],
    ["en-US", "1 234", null, null],
    ["en-US", "Infinity", null, null],
    ["en-US", "-", null, null],
    ["en-US", ".", null, null],
    ["en-US", "1,234,", null, null],
    // German: the period groups, the comma is the decimal mark.
    ["de-DE", "60.000", 60000, 60000],
    ["de-DE", "1.234.567", 1234567, 1234567],
    ["de-DE", "2,500", 2.5, null],
    ["de-DE", "1,5", 1.5, null],
    ["de-DE", "1,", 1, null],
    ["de-DE", ",5", 0.5, null],
    ["de-DE", "1.234,5", 1234.5, null],
    ["de-DE", "1,234", 1.234, null],
    ["de-DE", "1.5", null, null],
    ["de-DE", "1.23", null, null],
    ["de-DE", "2.7", null, null],
    ["de-DE", "1,2,3", null, null],
    ["de-DE", "-5", -5, -5],
    ["de-DE", "20m", null, null],
    // French: a (narrow) no-break space or a plain one groups, the comma is the decimal mark.
    ["fr-FR", `1${NBSP}234`, 1234, 1234],
    ["fr-FR", `1${NNBSP}234`, 1234, 1234],
    ["fr-FR", "1 234", 1234, 1234],
    ["fr-FR", `12${NNBSP}345${NNBSP}678`, 12345678, 12345678],
    ["fr-FR", "1,238", 1.238, null],
    ["fr-FR", "1 234,5", 1234.5, null],
    ["fr-FR", "1,234,567", null, null],
    ["fr-FR", "1.234", null, null],
    ["fr-FR", "1 23", null, null],
  ])("in %s %j reads as %s, as a whole number %s", (locale, text, number, whole) => {
    expect([readNumber(text, locale), readWhole(text, locale)]).toEqual([number, whole]);
  });

  // Whatever a page writes, grouped in a message or plain in a field, reads back as itself in the
  // locale it was written in.
  it.each(["en-US", "de-DE", "fr-FR", "en-IN", "ar-EG", "sv-SE", "de-CH"])("what is written in %s reads back", (locale) => {
    for (const n of [0, 7, 1234, 60000, 99999999, -1234567, 1234.5, 0.1, 3.75]) {
      expect(readNumber(writeGrouped(n, locale), locale)).toBe(n);
      expect(readNumber(writeNumber(n, locale), locale)).toBe(n);
      if (Number.isInteger(n)) expect(readWhole(writeGrouped(n, locale), locale)).toBe(n);
    }
  });
});
