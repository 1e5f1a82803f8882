// The faces the front-end ships under /fonts/, taken from their npm packages at build time, with
// their licence texts. Gopher and ScrivantaGro are the in-house faces' names; freely licensed
// faces stand in for them (Lexend for Gopher, Space Grotesk for ScrivantaGro, both under the
// SIL Open Font License 1.1).
import { readFileSync } from "node:fs";
import { createRequire } from "node:module";
import path from "node:path";
import type { Plugin } from "vite";

const require = createRequire(import.meta.url);
function packageFile(pkg: string, file: string): string {
  return path.join(path.dirname(require.resolve(`${pkg}/package.json`)), file);
}

export interface FontFile {
  name: string; // under /fonts/
  from: [pkg: string, file: string];
}

export const fontFiles: FontFile[] = [
  { name: "Cousine-Regular.woff2", from: ["@fontsource/cousine", "files/cousine-latin-400-normal.woff2"] },
  { name: "Cousine-Bold.woff2", from: ["@fontsource/cousine", "files/cousine-latin-700-normal.woff2"] },
  { name: "Gopher-Light.woff2", from: ["@fontsource/lexend", "files/lexend-latin-300-normal.woff2"] },
  { name: "Gopher-Light.woff", from: ["@fontsource/lexend", "files/lexend-latin-300-normal.woff"] },
  { name: "Gopher-Regular.woff2", from: ["@fontsource/lexend", "files/lexend-latin-400-normal.woff2"] },
  { name: "Gopher-Medium.woff2", from: ["@fontsource/lexend", "files/lexend-latin-500-normal.woff2"] },
  { name: "ScrivantaGro.woff2", from: ["@fontsource/space-grotesk", "files/space-grotesk-latin-400-normal.woff2"] },
  { name: "ScrivantaGro-Bold.woff2", from: ["@fontsource/space-grotesk", "files/space-grotesk-latin-700-normal.woff2"] },
  { name: "Orbitron[wght].woff2", from: ["@fontsource-variable/orbitron", "files/orbitron-latin-wght-normal.woff2"] },
  { name: "Questrial-Regular.woff2", from: ["@fontsource/questrial", "files/questrial-latin-400-normal.woff2"] },
  { name: "OFL-Orbitron.txt", from: ["@fontsource-variable/orbitron", "LICENSE"] },
  { name: "OFL-Questrial.txt", from: ["@fontsource/questrial", "LICENSE"] },
  { name: "OFL-Cousine.txt", from: ["@fontsource/cousine", "LICENSE"] },
  { name: "OFL-Lexend.txt", from: ["@fontsource/lexend", "LICENSE"] },
  { name: "OFL-SpaceGrotesk.txt", from: ["@fontsource/space-grotesk", "LICENSE"] },
];

// Emits the files into the build and serves them while developing.
export function plexoFonts(): Plugin {
  const byName = new Map(fontFiles.map((f) => [f.name, packageFile(...f.from)]));
  return {
    name: "plexo-fonts",
    generateBundle() {
      for (const [name, file] of byName) this.emitFile({ type: "asset", fileName: `fonts/${name}`, source: readFileSync(file) });
    },
    configureServer(server) {
      server.middlewares.use((req, res, next) => {
        const match = /^\/fonts\/([^?#]+)/.exec(req.url ?? "");
        const file = match && byName.get(decodeURIComponent(match[1]));
        if (!file) return next();
        res.end(readFileSync(file));
      });
    },
  };
}
