// Numbers read from what people type: the same in every engine, grouped digits as the pages write
// them accepted, anything else refused rather than read as nothing.
import { afterEach, describe, expect, it, vi } from "vitest";
import { readNumber, readWhole } from "../../src/lib/number_text";

describe("reading typed numbers", () => {
  afterEach(() => vi.unstubAllGlobals());

  it.each<[string, number | null, number | null]>([
    ["25", 25, 25],
    [" 25 ", 25, 25],
    ["0", 0, 0],
    ["1,234", 1234, 1234],
    ["99,999,999", 99999999, 99999999],
    ["-5", -5, -5],
    ["2.7", 2.7, null],
    [".5", 0.5, null],
    ["1e3", 1000, null],
    ["1,234.5", 1234.5, null],
    ["", null, null],
    ["20m", null, null],
    ["1O", null, null],
    ["12a", null, null],
    ["1,23", null, null],
    ["12,34,567", null, null],
    [",123", null, null],
    ["1.234", 1.234, null],
    ["Infinity", null, null],
    ["-", null, null],
    [".", null, null],
  ])("%j reads as %s, as a whole number %s", (text, number, whole) => {
    expect([readNumber(text), readWhole(text)]).toEqual([number, whole]);
  });

  // Where the locale groups with periods or non-breaking spaces, as toLocaleString then writes a
  // count, those read back too (beside the comma the messages write).
  it.each([
    ["de-DE", "1.234.567", 1234567],
    ["fr-FR", "1\u202f234", 1234],
    ["fr-FR", "1 234", 1234],
    ["de-DE", "1,234", 1234],
  ])("reads the grouping of %s in %j", (locale, text, n) => {
    const Real = Intl.NumberFormat;
    vi.stubGlobal("Intl", {
      ...Intl,
      NumberFormat: function (_?: string, options?: Intl.NumberFormatOptions) {
        return new Real(locale, options);
      },
    });
    expect(readWhole(text)).toBe(n);
  });
});
