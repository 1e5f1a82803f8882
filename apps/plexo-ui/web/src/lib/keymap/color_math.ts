// Colour arithmetic between the keyboard's units (hue 0–1535, saturation and value 0–255), the
// editor's (degrees and percentages), RGB and hex text.
export interface DeviceColor {
  h: number;
  s: number;
  v: number;
}
export interface EditorColor {
  h: number;
  s: number;
  v: number;
}
export interface Rgb {
  r: number;
  g: number;
  b: number;
}

const clamp = (x: number, lo: number, hi: number) => Math.min(hi, Math.max(lo, x));
const modulo = (x: number, m: number) => ((x % m) + m) % m;
// Halves round up, also below zero.
const roundHalfUp = (x: number) => Math.floor(x + 0.5);

export function deviceToEditor(color: DeviceColor): EditorColor {
  return { h: modulo((color.h / 1536) * 360, 360), s: (color.s / 255) * 100, v: (color.v / 255) * 100 };
}

export function editorToDevice(color: EditorColor): DeviceColor {
  const unit = (x: number) => clamp(roundHalfUp((x / 100) * 255), 0, 255);
  return { h: modulo(roundHalfUp((color.h / 360) * 1536), 1536), s: unit(color.s), v: unit(color.v) };
}

export function editorToRgb(color: EditorColor): Rgb {
  const h = modulo(color.h, 360);
  const s = clamp(color.s, 0, 100) / 100;
  const v = clamp(color.v, 0, 100) / 100;
  const c = v * s;
  const x = c * (1 - Math.abs(((h / 60) % 2) - 1));
  const m = v - c;
  const sector = Math.floor(h / 60) % 6;
  const [r, g, b] = [
    [c, x, 0],
    [x, c, 0],
    [0, c, x],
    [0, x, c],
    [x, 0, c],
    [c, 0, x],
  ][sector];
  return { r: Math.round((r + m) * 255), g: Math.round((g + m) * 255), b: Math.round((b + m) * 255) };
}

export function rgbToEditor(rgb: Rgb): EditorColor {
  const r = clamp(rgb.r, 0, 255) / 255;
  const g = clamp(rgb.g, 0, 255) / 255;
  const b = clamp(rgb.b, 0, 255) / 255;
  const max = Math.max(r, g, b);
  const min = Math.min(r, g, b);
  const delta = max - min;
  let h = 0;
  if (delta > 0) {
    if (max === r) h = 60 * modulo((g - b) / delta, 6);
    else if (max === g) h = 60 * ((b - r) / delta + 2);
    else h = 60 * ((r - g) / delta + 4);
  }
  return { h, s: max === 0 ? 0 : (delta / max) * 100, v: max * 100 };
}

const hex2 = (n: number) => n.toString(16).padStart(2, "0");

export function editorToHex(color: EditorColor): string {
  const { r, g, b } = editorToRgb(color);
  return `#${hex2(r)}${hex2(g)}${hex2(b)}`;
}

export function hexToEditor(text: string): EditorColor | null {
  const trimmed = text.trim().replace(/^#/, "");
  if (!/^[0-9a-fA-F]{6}$/.test(trimmed)) return null;
  const n = Number.parseInt(trimmed, 16);
  return rgbToEditor({ r: (n >> 16) & 255, g: (n >> 8) & 255, b: n & 255 });
}
