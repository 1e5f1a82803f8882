// A writer-action catalog folder the service reads (SCRIVANTA_CATALOG_DIR): one TOML file per
// entry, named by its bundle id. The suite removes it after its tests.
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { afterAll } from "vitest";

export function catalogFolder(entries: Record<string, string>): string {
  const dir = mkdtempSync(path.join(tmpdir(), "plexo-catalog-"));
  for (const [bundleId, toml] of Object.entries(entries)) writeFileSync(path.join(dir, `${bundleId}.toml`), toml);
  afterAll(() => rmSync(dir, { recursive: true, force: true }));
  return dir;
}
