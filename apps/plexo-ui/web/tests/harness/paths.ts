// Where the browser suites find what they drive: CTest passes the built paths; run by hand from
// apps/plexo-ui/web they default to the build tree at the top of the source tree.
import { existsSync } from "node:fs";
import { fileURLToPath } from "node:url";
import path from "node:path";

export const webRoot = fileURLToPath(new URL("../..", import.meta.url));
const buildTree = path.resolve(webRoot, "../../../build");

export const paths = {
  dist: process.env.PLEXO_WEB_DIST ?? path.join(buildTree, "apps/plexo-ui/web-dist"),
  service: process.env.SCRIVANTA_PLEXOD_BINARY ?? path.join(buildTree, "apps/plexod/scrivanta-plexod"),
  simDraftingHost: process.env.SCRIVANTA_SIM_DRAFTING_HOST ?? path.join(buildTree, "testing/scrivanta-sim-drafting-host"),
  simKeyboardHost: process.env.SCRIVANTA_SIM_KEYBOARD_HOST ?? path.join(buildTree, "testing/scrivanta-sim-keyboard-host"),
  embedAssets: process.env.PLEXO_EMBED_ASSETS ?? path.join(buildTree, "apps/plexo-ui/plexo-embed-assets"),
  results: process.env.PLEXO_RESULTS_DIR ?? path.join(buildTree, "Testing/plexo-web"),
  chromium: process.env.PLEXO_CHROMIUM ?? "/usr/bin/chromium",
  bridgeScript: path.resolve(webRoot, "bridge.js"),
};

export function requirePath(name: keyof typeof paths): string {
  const p = paths[name];
  if (!existsSync(p)) throw new Error(`${name} not found at ${p}: build it first (cmake --build build -j 3)`);
  return p;
}
