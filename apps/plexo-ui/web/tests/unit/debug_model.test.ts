import { describe, expect, it } from "vitest";
import {
  imageFormat,
  probeMismatchText,
  currentVariant,
  defaultValue,
  exportFileName,
  frameCountText,
  frameMatches,
  framesNdjson,
  frameTime,
  integerRange,
  integerValue,
  jsonFieldValue,
  NO_FILTER,
  parseRecipes,
  readRecipes,
  RECIPES_KEY,
  recipesOf,
  traceNeedle,
  typeText,
  withFrame,
  withRecipe,
  type Frame,
  type Recipe,
  type Schema,
} from "../../src/pages/debug/debug_model";

const u8: Schema = { kind: "integer", signed: false, bits: 8 };
const i64: Schema = { kind: "integer", signed: true, bits: 64 };
const mode: Extract<Schema, { kind: "enum" }> = {
  kind: "enum",
  name: "Mode",
  variants: [
    { name: "Off", payload: { kind: "unit" } },
    { name: "Level", payload: { kind: "newtype", inner: u8 } },
    { name: "Pair", payload: { kind: "tuple", items: [u8, { kind: "bool" }] } },
    { name: "Colour", payload: { kind: "struct", fields: [{ name: "hue", schema: u8 }] } },
  ],
};

describe("type descriptions", () => {
  const cases: [Schema, string, unknown][] = [
    [{ kind: "unit" }, "unit", {}],
    [{ kind: "bool" }, "bool", false],
    [u8, "u8", 0],
    [i64, "i64", 0],
    [{ kind: "float", bits: 32 }, "f32", 0],
    [{ kind: "char" }, "char", "a"],
    [{ kind: "str" }, "str", ""],
    [{ kind: "bytes" }, "bytes (UTF-8 text)", ""],
    [{ kind: "option", inner: u8 }, "option<u8>", null],
    [{ kind: "seq", inner: { kind: "str" } }, "list<str>", []],
    [{ kind: "tuple", items: [u8, { kind: "bool" }] }, "tuple(u8, bool)", [0, false]],
    [{ kind: "array", inner: u8, len: 3 }, "[u8; 3]", [0, 0, 0]],
    [{ kind: "map", key: { kind: "str" }, value: i64 }, "map<str, i64>", {}],
    [{ kind: "ref", name: "Keymap" }, "Keymap", null],
    [{ kind: "struct", name: "Empty", fields: [] }, "Empty", {}],
    [
      {
        kind: "struct",
        name: "SetLight",
        fields: [
          { name: "index", schema: u8 },
          { name: "mode", schema: mode },
        ],
      },
      "SetLight",
      { index: 0, mode: "Off" },
    ],
    [mode, "Mode", "Off"],
    [{ ...mode, variants: mode.variants.slice(1) }, "Mode", { Level: 0 }],
    [{ ...mode, variants: mode.variants.slice(2) }, "Mode", { Pair: [0, false] }],
    [{ ...mode, variants: mode.variants.slice(3) }, "Mode", { Colour: { hue: 0 } }],
  ];
  it.each(cases)("%j reads %s and starts as %j", (schema, text, value) => {
    expect(typeText(schema)).toBe(text);
    expect(defaultValue(schema)).toEqual(value);
  });

  it("finds a value's variant by its text or its single key, else the first", () => {
    const rows: [unknown, string][] = [
      ["Level", "Level"],
      [{ Pair: [1, true] }, "Pair"],
      [{ Pair: [], Level: 1 }, "Off"],
      [42, "Off"],
      ["Nope", "Off"],
    ];
    for (const [value, name] of rows) expect(currentVariant(mode, value)?.name).toBe(name);
  });
});

describe("integer fields", () => {
  const ranges: [boolean, number, number, number][] = [
    [true, 64, -(2 ** 53), 2 ** 53 - 1],
    [false, 64, 0, Number.MAX_SAFE_INTEGER],
    [false, 8, 0, 255],
    [true, 8, -128, 127],
    [false, 16, 0, 65535],
  ];
  it.each(ranges)("signed %s with %i bits spans %i … %i", (signed, bits, min, max) => {
    expect(integerRange(signed, bits)).toEqual({ min, max });
  });

  const typed: [string, boolean, number, number][] = [
    ["12.9", false, 8, 12],
    ["-3.7", true, 8, -3],
    ["300", false, 8, 255],
    ["-1", false, 8, 0],
    ["1e30", true, 64, 2 ** 53 - 1],
    ["abc", false, 8, 7],
    ["", false, 8, 7],
    ["12a", false, 8, 7],
    ["1O", true, 16, 7],
    ["1,000", false, 16, 1000],
  ];
  it.each(typed)("%s typed into signed %s %i bits holds %i", (text, signed, bits, want) => {
    expect(integerValue(text, signed, bits, 7)).toBe(want);
  });

  it("keeps a map field's last valid value when its text does not parse", () => {
    expect(jsonFieldValue('{"a": 1}', {})).toEqual({ a: 1 });
    expect(jsonFieldValue('{"a": ', { a: 1 })).toEqual({ a: 1 });
  });
});

describe("recipes", () => {
  const recipe = (payload: string, at: number, endpoint = "light.set", mcu: Recipe["mcu"] = "primary"): Recipe => ({
    mcu,
    endpoint,
    payload_json: payload,
    saved_at_ms: at,
  });

  it("keeps one recipe when the same payload is replayed six times", () => {
    let list: Recipe[] = [];
    for (let i = 0; i < 6; i++) list = withRecipe(list, recipe('{"a":1}', i));
    expect(list).toEqual([recipe('{"a":1}', 5)]);
  });

  it("keeps the newest five of six payloads, newest first, other endpoints untouched", () => {
    let list: Recipe[] = [recipe("{}", 0, "light.set", "motor"), recipe("{}", 1, "drum.home")];
    for (let i = 0; i < 6; i++) list = withRecipe(list, recipe(`{"a":${i}}`, 10 + i));
    expect(recipesOf(list, "primary", "light.set").map((r) => r.payload_json)).toEqual([5, 4, 3, 2, 1].map((i) => `{"a":${i}}`));
    expect(recipesOf(list, "motor", "light.set")).toEqual([recipe("{}", 0, "light.set", "motor")]);
    expect(recipesOf(list, "primary", "drum.home")).toEqual([recipe("{}", 1, "drum.home")]);
  });

  it("drops stored entries of another shape and reads unreadable storage as empty", () => {
    const good = recipe("{}", 3);
    const rows: [string | null, Recipe[]][] = [
      [null, []],
      ["not json", []],
      ['{"mcu":"primary"}', []],
      [JSON.stringify([good, { ...good, mcu: "other" }, { ...good, saved_at_ms: "3" }, null, 5]), [good]],
    ];
    for (const [text, want] of rows) expect(parseRecipes(text)).toEqual(want);
    expect(readRecipes({ getItem: (k) => (k === RECIPES_KEY ? JSON.stringify([good]) : null) })).toEqual([good]);
    expect(
      readRecipes({
        getItem: () => {
          throw new Error("denied");
        },
      }),
    ).toEqual([]);
  });
});

describe("frame stream", () => {
  const frame = (over: Partial<Frame> = {}): Frame => ({
    timestamp_ms: 0,
    direction: "out",
    address: "primary",
    endpoint: "light.set",
    payload_json: "{}",
    hex: "00",
    ...over,
  });
  const orders = (frames: Frame[]) => frames.map((f) => f.tap_order ?? null);

  it("places a frame by its tap order before the later-tapped trailing frames", () => {
    const rows: [(number | null)[], number | null, (number | null)[]][] = [
      [[1, 5, 7], 3, [1, 3, 5, 7]],
      [[1, 5, 7], 9, [1, 5, 7, 9]],
      [[5, 7], 5, [5, 5, 7]],
      [[1, null, 7], 3, [1, null, 3, 7]],
      [[1, 5, 7], null, [1, 5, 7, null]],
    ];
    for (const [before, order, after] of rows) {
      const list = before.map((o) => frame({ tap_order: o }));
      expect(orders(withFrame(list, frame({ tap_order: order })))).toEqual(after);
    }
  });

  it("keeps only the newest frames", () => {
    let list: Frame[] = [];
    for (let i = 0; i < 5; i++) list = withFrame(list, frame({ timestamp_ms: i }), 3);
    expect(list.map((f) => f.timestamp_ms)).toEqual([2, 3, 4]);
  });

  const id = "4bf92f3577b34da6a3ce929d0e0e4736";
  const traceCases: [string, string][] = [
    ["", ""],
    ["  4BF92F  ", "4bf92f"],
    [`trace_id: "${id}",`, id],
    [`"trace_id":"${id}"`, id],
    [`trace ${id.slice(0, 6)}`, id.slice(0, 6)],
    [`00-${id}-00f067aa0ba902b7-01`, id],
    [`trace: 00-${id}-00f067aa0ba902b7-01`, id],
    ["traceparent", "traceparent"],
  ];
  it.each(traceCases)("reads the trace filter %j as %j", (text, needle) => {
    expect(traceNeedle(text)).toBe(needle);
  });

  it("filters by direction, address, endpoint text and trace start", () => {
    const frames = [
      frame({ trace: id, endpoint: "light.set" }),
      frame({ direction: "in", address: "motor", trace: "FFFF0000", endpoint: "drum.home" }),
      frame({ address: "passthrough", endpoint: "raw" }),
    ];
    const rows: [Partial<typeof NO_FILTER>, number[]][] = [
      [{}, [0, 1, 2]],
      [{ direction: "in" }, [1]],
      [{ address: "passthrough" }, [2]],
      [{ endpoint_contains: "drum" }, [1]],
      [{ trace: `00-${id}-00f067aa0ba902b7-01` }, [0]],
      [{ trace: "ffff" }, [1]],
      [{ trace: "ffff", direction: "out" }, []],
    ];
    for (const [filter, want] of rows) {
      const got = frames.flatMap((f, i) => (frameMatches(f, { ...NO_FILTER, ...filter }) ? [i] : []));
      expect(got, JSON.stringify(filter)).toEqual(want);
    }
  });

  it("shows times of day, counts and the export file", () => {
    const at = Date.UTC(2026, 11, 27, 9, 5, 7, 42);
    expect(frameTime(at)).toBe("09:05:07.042");
    expect(frameCountText(1, 1)).toBe("1 of 1 frame");
    expect(frameCountText(0, 3)).toBe("0 of 3 frames");
    expect(exportFileName(new Date(at))).toBe("scrivanta-debug-frames-2026-12-27T09-05-07.ndjson");
    const two = [frame({ trace: id }), frame({ direction: "in" })];
    const body = framesNdjson(two);
    expect(body.endsWith("\n")).toBe(true);
    expect(
      body
        .split("\n")
        .slice(0, -1)
        .map((line) => JSON.parse(line)),
    ).toEqual(two);
    expect(framesNdjson([])).toBe("");
  });
});

describe("the burn's checks", () => {
  it.each([
    ["/srv/a.elf", "elf"],
    ["/srv/A.ELF", "elf"],
    ["/srv/a.ElF", "elf"],
    ["/srv/a.hex", "hex"],
    ["/srv/a.elf.hex", "hex"],
    ["/srv/a.elfx", "hex"],
    ["/srv/elf", "hex"],
  ])("%s is %s", (path, format) => expect(imageFormat(path)).toBe(format));

  const probe = (vendorId: number) => ({ identifier: "P", vendorId, productId: 1 });
  it.each<[string, ReturnType<typeof probe> | undefined, string, string | null]>([
    ["J-Link on the nRF", probe(4966), "nRF52840_xxAA", null],
    ["ST-Link on the STM32", probe(1155), "STM32C071CBTx", null],
    ["no probe", undefined, "nRF52840_xxAA", null],
    ["a chip of no known vendor", probe(1155), "ATSAMD21", null],
    ["ST-Link on the nRF", probe(1155), "nRF52840_xxAA", "expected J-Link"],
    ["CMSIS-DAP on the STM32", probe(0x0d28), "STM32C071CBTx", "expected ST-Link"],
  ])("%s", (_what, p, chip, warned) => {
    const text = probeMismatchText(p, "Label", chip);
    if (warned === null) expect(text).toBeNull();
    else expect(text).toBe(`⚠ P doesn’t match Label’s vendor (${warned}). Confirm this is the probe wired to this MCU before burning.`);
  });
});
