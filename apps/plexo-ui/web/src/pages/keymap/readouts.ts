// The digits the drawing puts in the drum windows.
export function timerDigits(value: string): string[] {
  const [hours = "", minutes = ""] = value.split(":");
  const two = (part: string) => part.padStart(2, "0").slice(-2);
  return (two(hours) + two(minutes)).split("");
}

export function tallyDigits(value: number): string[] {
  const whole = Math.floor(Number.isFinite(value) ? value : 0);
  const wrapped = ((whole % 100_000_000) + 100_000_000) % 100_000_000;
  return String(wrapped).padStart(8, "0").split("");
}

// Parses "#rrggbb" or "rgb(r, g, b)"; other forms give none.
export function parseCssColor(text: string): [number, number, number] | null {
  const hex = /^#([0-9a-f]{6})$/i.exec(text.trim());
  if (hex) {
    const n = Number.parseInt(hex[1], 16);
    return [(n >> 16) & 255, (n >> 8) & 255, n & 255];
  }
  const rgb = /^rgb\(\s*(\d+)\s*,\s*(\d+)\s*,\s*(\d+)\s*\)$/i.exec(text.trim());
  return rgb ? [Number(rgb[1]), Number(rgb[2]), Number(rgb[3])] : null;
}

// Light digits on a lit window that is dark once blended 85 % over white.
export function digitsLight(litColor: string): boolean {
  const rgb = parseCssColor(litColor);
  if (!rgb) return false;
  const [r, g, b] = rgb.map((c) => 0.85 * c + 0.15 * 255);
  return (0.2126 * r + 0.7152 * g + 0.0722 * b) / 255 < 0.6;
}
