// The colour field's saved swatches in local storage, moved over from the older key once.
import { editorToHex } from "./color_math";
import { namedSwatches } from "./drums";

export const swatchKey = "plexo-color-swatches-v2";
export const olderSwatchKey = "plexo-color-swatches";
export const swatchLimit = 18;

export const defaultSwatches = (): string[] => namedSwatches.map((s) => editorToHex({ h: s.h, s: s.s, v: 100 }));

const texts = (value: unknown): string[] => (Array.isArray(value) ? value.filter((x): x is string => typeof x === "string") : []);

export function loadSwatches(store: Pick<Storage, "getItem" | "setItem"> | null): string[] {
  try {
    if (!store) return defaultSwatches();
    const current = store.getItem(swatchKey);
    if (current !== null) return texts(JSON.parse(current));
    const older = store.getItem(olderSwatchKey);
    if (older === null) return defaultSwatches();
    const merged = [...new Set([...texts(JSON.parse(older)), ...defaultSwatches()])].slice(0, swatchLimit);
    store.setItem(swatchKey, JSON.stringify(merged));
    return merged;
  } catch {
    return defaultSwatches();
  }
}

export function storeSwatches(store: Pick<Storage, "setItem"> | null, list: string[]): void {
  try {
    store?.setItem(swatchKey, JSON.stringify(list));
  } catch {
    // Not stored: the list still holds for this visit.
  }
}

export const withSwatch = (list: readonly string[], hex: string) => [hex, ...list.filter((x) => x !== hex)].slice(0, swatchLimit);
export const withoutSwatch = (list: readonly string[], hex: string) => list.filter((x) => x !== hex);
