// The debug page's rules that need no screen: the typed-request forms' type texts, defaults and
// ranges, the saved recipes, the probe checks before a burn, the frame stream's order and filter,
// and the export's file.
import { readNumber } from "../../lib/number_text";

// ---- Type descriptions from the service's endpoint registry ----

export type Schema =
  | { kind: "unit" }
  | { kind: "bool" }
  | { kind: "integer"; signed: boolean; bits: number }
  | { kind: "float"; bits: number }
  | { kind: "char" }
  | { kind: "str" }
  | { kind: "bytes" }
  | { kind: "option"; inner: Schema }
  | { kind: "seq"; inner: Schema }
  | { kind: "tuple"; items: Schema[] }
  | { kind: "array"; inner: Schema; len: number }
  | { kind: "map"; key: Schema; value: Schema }
  | { kind: "ref"; name: string }
  | { kind: "struct"; name: string; fields: { name: string; schema: Schema }[] }
  | { kind: "enum"; name: string; variants: Variant[] };

export interface Variant {
  name: string;
  payload: { kind: "unit" } | { kind: "newtype"; inner: Schema } | { kind: "tuple"; items: Schema[] } | { kind: "struct"; fields: { name: string; schema: Schema }[] };
}

export function typeText(schema: Schema): string {
  switch (schema.kind) {
    case "unit":
    case "bool":
    case "char":
    case "str":
      return schema.kind;
    case "bytes":
      return "bytes (UTF-8 text)";
    case "integer":
      return `${schema.signed ? "i" : "u"}${schema.bits}`;
    case "float":
      return `f${schema.bits}`;
    case "option":
      return `option<${typeText(schema.inner)}>`;
    case "seq":
      return `list<${typeText(schema.inner)}>`;
    case "tuple":
      return `tuple(${schema.items.map(typeText).join(", ")})`;
    case "array":
      return `[${typeText(schema.inner)}; ${schema.len}]`;
    case "map":
      return `map<${typeText(schema.key)}, ${typeText(schema.value)}>`;
    case "ref":
    case "struct":
    case "enum":
      return schema.name;
  }
}

function fieldsDefault(fields: { name: string; schema: Schema }[]): Record<string, unknown> {
  return Object.fromEntries(fields.map((f) => [f.name, defaultValue(f.schema)]));
}

export function variantDefault(variant: Variant): unknown {
  const p = variant.payload;
  switch (p.kind) {
    case "unit":
      return variant.name;
    case "newtype":
      return { [variant.name]: defaultValue(p.inner) };
    case "tuple":
      return { [variant.name]: p.items.map(defaultValue) };
    case "struct":
      return { [variant.name]: fieldsDefault(p.fields) };
  }
}

export function defaultValue(schema: Schema): unknown {
  switch (schema.kind) {
    case "unit":
    case "map":
      return {};
    case "bool":
      return false;
    case "integer":
    case "float":
      return 0;
    case "char":
      return "a";
    case "str":
    case "bytes":
      return "";
    case "option":
    case "ref":
      return null;
    case "seq":
      return [];
    case "tuple":
      return schema.items.map(defaultValue);
    case "array":
      return Array.from({ length: schema.len }, () => defaultValue(schema.inner));
    case "struct":
      return fieldsDefault(schema.fields);
    case "enum":
      return schema.variants.length > 0 ? variantDefault(schema.variants[0]) : null;
  }
}

// The variant a value holds: the string itself, or the single key of an object; anything else
// (or a name the enum does not have) is the first variant.
export function currentVariant(schema: { variants: Variant[] }, value: unknown): Variant | undefined {
  let name: string | undefined;
  if (typeof value === "string") name = value;
  else if (value !== null && typeof value === "object" && !Array.isArray(value)) {
    const keys = Object.keys(value);
    if (keys.length === 1) name = keys[0];
  }
  return schema.variants.find((v) => v.name === name) ?? schema.variants[0];
}

// Integers beyond the double's exact range cannot be typed into a number input, so the range
// stops at the largest safe integer either way.
export function integerRange(signed: boolean, bits: number): { min: number; max: number } {
  if (signed) {
    const s = Math.min(bits - 1, 53);
    return { min: -(2 ** s), max: 2 ** s - 1 };
  }
  return { min: 0, max: Math.min(2 ** bits - 1, Number.MAX_SAFE_INTEGER) };
}

// A typed integer: truncated toward zero and held inside the field's range; a text that is no
// number keeps the previous value.
export function integerValue(text: string, signed: boolean, bits: number, previous: number): number {
  const n = readNumber(text);
  if (n === null) return previous;
  const { min, max } = integerRange(signed, bits);
  return Math.min(max, Math.max(min, Math.trunc(n)));
}

// A map or reference field's raw JSON: a text that does not parse keeps the last valid value.
export function jsonFieldValue(text: string, last: unknown): unknown {
  try {
    return JSON.parse(text);
  } catch {
    return last;
  }
}

// ---- Recipes ----

export const RECIPES_KEY = "scrivanta-plexo.debug.command-recipes.v1";
export const RECIPES_PER_ENDPOINT = 5;

export type Mcu = "primary" | "motor";

export interface Recipe {
  mcu: Mcu;
  endpoint: string;
  payload_json: string;
  saved_at_ms: number;
}

function isRecipe(value: unknown): value is Recipe {
  if (value === null || typeof value !== "object") return false;
  const r = value as Record<string, unknown>;
  return (r.mcu === "primary" || r.mcu === "motor") && typeof r.endpoint === "string" && typeof r.payload_json === "string" && typeof r.saved_at_ms === "number";
}

export function parseRecipes(text: string | null): Recipe[] {
  if (text === null) return [];
  try {
    const list: unknown = JSON.parse(text);
    return Array.isArray(list) ? list.filter(isRecipe) : [];
  } catch {
    return [];
  }
}

export function readRecipes(storage: Pick<Storage, "getItem">): Recipe[] {
  try {
    return parseRecipes(storage.getItem(RECIPES_KEY));
  } catch {
    return [];
  }
}

const sameEndpoint = (a: Pick<Recipe, "mcu" | "endpoint">, b: Pick<Recipe, "mcu" | "endpoint">) => a.mcu === b.mcu && a.endpoint === b.endpoint;

// The new recipe goes first; an older copy of the same request is dropped, and each endpoint keeps
// its newest five while other endpoints' recipes stay as they are.
export function withRecipe(list: Recipe[], recipe: Recipe): Recipe[] {
  let kept = 1;
  const rest = list.filter((r) => {
    if (!sameEndpoint(r, recipe)) return true;
    if (r.payload_json === recipe.payload_json) return false;
    kept += 1;
    return kept <= RECIPES_PER_ENDPOINT;
  });
  return [recipe, ...rest];
}

export function recipesOf(list: Recipe[], mcu: Mcu, endpoint: string): Recipe[] {
  return list.filter((r) => sameEndpoint(r, { mcu, endpoint }));
}

// ---- Frame stream ----

export const MAX_FRAMES = 1000;

export interface Frame {
  timestamp_ms: number;
  direction: "out" | "in";
  address: "host" | "primary" | "motor" | "passthrough";
  endpoint: string;
  trace?: string | null;
  payload_json: string;
  hex: string;
  tap_order?: number | null;
}

// A frame tapped in order goes before the trailing frames tapped no earlier than it, so frames
// delivered slightly out of order still read in the order the tap saw them.
export function withFrame(frames: Frame[], frame: Frame, max = MAX_FRAMES): Frame[] {
  let at = frames.length;
  if (typeof frame.tap_order === "number") {
    while (at > 0) {
      const before = frames[at - 1].tap_order;
      if (typeof before !== "number" || before < frame.tap_order) break;
      at -= 1;
    }
  }
  const next = [...frames.slice(0, at), frame, ...frames.slice(at)];
  return next.length > max ? next.slice(next.length - max) : next;
}

export interface FrameFilter {
  direction: "" | "out" | "in";
  address: "" | Frame["address"];
  endpoint_contains: string;
  trace: string;
}

export const NO_FILTER: FrameFilter = { direction: "", address: "", endpoint_contains: "", trace: "" };

// What a trace filter text matches on: a bare id or prefix, a pasted `trace_id: "…",` member or a
// whole W3C traceparent all come down to the start of the trace id.
export function traceNeedle(text: string): string {
  let needle = text.trim().toLowerCase();
  const member = /^"?trace(?:_id)?"?\s*:?\s*"?([0-9a-f-]+)"?\s*,?$/.exec(needle);
  if (member) needle = member[1];
  const parts = needle.split("-");
  if (parts.length === 4 && parts[1].length === 32) needle = parts[1];
  return needle;
}

export function frameMatches(frame: Frame, filter: FrameFilter): boolean {
  if (filter.direction && frame.direction !== filter.direction) return false;
  if (filter.address && frame.address !== filter.address) return false;
  if (filter.endpoint_contains && !frame.endpoint.includes(filter.endpoint_contains)) return false;
  const needle = traceNeedle(filter.trace);
  if (needle) return typeof frame.trace === "string" && frame.trace.toLowerCase().startsWith(needle);
  return true;
}

export function frameTime(timestampMs: number): string {
  const d = new Date(timestampMs);
  const two = (n: number) => String(n).padStart(2, "0");
  return `${two(d.getUTCHours())}:${two(d.getUTCMinutes())}:${two(d.getUTCSeconds())}.${String(d.getUTCMilliseconds()).padStart(3, "0")}`;
}

export function frameCountText(visible: number, total: number): string {
  return `${visible} of ${total} ${total === 1 ? "frame" : "frames"}`;
}

// ---- Probes and burning ----

export interface Probe {
  identifier: string;
  vendorId: number;
  productId: number;
  serialNumber?: string | null;
}

export const J_LINK = 4966;
export const ST_LINK = 1155;

// The probe vendor a chip is wired to by default: J-Link for nRF, ST-Link for STM32.
export function chipVendor(chip: string): number | null {
  if (/nrf|nordic/i.test(chip)) return J_LINK;
  if (/stm32/i.test(chip)) return ST_LINK;
  return null;
}

// The warning when the chosen probe is not of the vendor the chip is wired to; null when it is.
export function probeMismatchText(probe: Probe | undefined, chipLabel: string, chip: string): string | null {
  const vendor = chipVendor(chip);
  if (!probe || vendor === null || probe.vendorId === vendor) return null;
  return `⚠ ${probe.identifier} doesn’t match ${chipLabel}’s vendor (expected ${vendor === J_LINK ? "J-Link" : "ST-Link"}). Confirm this is the probe wired to this MCU before burning.`;
}

// An image path ending in ".elf", in any letter case, is ELF; anything else Intel HEX.
export const imageFormat = (path: string): "hex" | "elf" => (/\.elf$/i.test(path) ? "elf" : "hex");

// ---- Export ----

export function exportFileName(now: Date): string {
  return `scrivanta-debug-frames-${now.toISOString().replace(/[:.]/g, "-").slice(0, 19)}.ndjson`;
}

export function framesNdjson(frames: Frame[]): string {
  return frames.map((f) => `${JSON.stringify(f)}\n`).join("");
}
