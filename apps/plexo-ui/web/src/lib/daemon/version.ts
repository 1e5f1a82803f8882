// The version range test of the handshake: three parts of digits, compared as numbers; the text
// from the first "-" or "+" on is not part of the comparison.

export function parseVersion(text: string): [number, number, number] | undefined {
  const core = text.split(/[-+]/, 1)[0];
  const parts = core.split(".");
  if (parts.length !== 3 || !parts.every((p) => /^[0-9]+$/.test(p))) return undefined;
  return [Number(parts[0]), Number(parts[1]), Number(parts[2])];
}

function compare(a: [number, number, number], b: [number, number, number]): number {
  for (let i = 0; i < 3; i++) if (a[i] !== b[i]) return a[i] < b[i] ? -1 : 1;
  return 0;
}

// Whether `version` lies within [min, max]; an unparsable version makes the test fail.
export function versionInRange(version: string, min: string, max: string): { ok: true; inRange: boolean } | { ok: false; error: string } {
  const v = parseVersion(version);
  const lo = parseVersion(min);
  const hi = parseVersion(max);
  for (const [text, parsed] of [
    [version, v],
    [min, lo],
    [max, hi],
  ] as const)
    if (!parsed) return { ok: false, error: `invalid semver for compatibility check: ${text}` };
  return { ok: true, inRange: compare(v!, lo!) >= 0 && compare(v!, hi!) <= 0 };
}
