// Prints what the main window's first page loads: the document's entry and what it imports, the
// application module behind the boot screen, and the module of the page a Korrin lands on, with
// their sizes raw and gzip-compressed. Builds into a temporary folder with the bundler's manifest,
// so dist/ stays as the shell embeds it.
//   node scripts/first-load.mjs [page module, default src/pages/device/OverviewPage.tsx]
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { gzipSync } from "node:zlib";
import { build } from "vite";

const root = fileURLToPath(new URL("..", import.meta.url));

// The files a manifest entry brings along before it runs: itself, its static imports
// (recursively) and their style sheets.
export function closure(manifest, keys) {
  const files = new Set();
  const seen = new Set();
  const visit = (key) => {
    if (seen.has(key)) return;
    seen.add(key);
    const entry = manifest[key];
    if (!entry) throw new Error(`no manifest entry ${key}`);
    files.add(entry.file);
    for (const css of entry.css ?? []) files.add(css);
    for (const imported of entry.imports ?? []) visit(imported);
  };
  keys.forEach(visit);
  return [...files];
}

if (process.argv[1] === fileURLToPath(import.meta.url)) {
  const page = process.argv[2] ?? "src/pages/device/OverviewPage.tsx";
  const out = mkdtempSync(path.join(tmpdir(), "plexo-first-load-"));
  try {
    await build({ root, logLevel: "silent", build: { outDir: out, emptyOutDir: true, manifest: true } });
    const manifest = JSON.parse(readFileSync(path.join(out, ".vite", "manifest.json"), "utf8"));
    const files = closure(manifest, ["index.html", "src/appMain.tsx", page]);
    let raw = 0;
    let gzip = 0;
    const rows = files.map((file) => {
      const bytes = readFileSync(path.join(out, file));
      const packed = gzipSync(bytes, { level: 9 }).length;
      raw += bytes.length;
      gzip += packed;
      return `${String(bytes.length).padStart(9)} ${String(packed).padStart(9)}  ${file}`;
    });
    console.log(`${"raw".padStart(9)} ${"gzip".padStart(9)}  file`);
    console.log(rows.join("\n"));
    console.log(`${String(raw).padStart(9)} ${String(gzip).padStart(9)}  total (${files.length} files)`);
  } finally {
    rmSync(out, { recursive: true, force: true });
  }
}
