// Whether this document runs inside the desktop shell (its script bridge object is present).
export function hasShell(): boolean {
  return typeof window !== "undefined" && window.__PLEXO__ !== undefined;
}
