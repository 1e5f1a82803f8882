// Firmware version text: the bare form without a leading "v", and the "v" form the pages show.
export function bareVersion(version: string): string {
  const trimmed = version.trim();
  return trimmed.startsWith("v") ? trimmed.slice(1) : trimmed;
}

export function displayVersion(version: string): string {
  return `v${bareVersion(version)}`;
}

export function sameVersion(a: string | null | undefined, b: string | null | undefined): boolean {
  if (typeof a !== "string" || typeof b !== "string") return false;
  return bareVersion(a) === bareVersion(b);
}
