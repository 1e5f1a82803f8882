import { readFileSync } from "node:fs";
import { fileURLToPath } from "node:url";
import { defineConfig, type Plugin } from "vite";
import react from "@vitejs/plugin-react";
import { plexoFonts } from "./fonts.config";

// The service built from the same sources reports this build id in its handshake; the front-end
// carries the same one, read from the one place it is defined.
export function serviceBuildId(): string {
  const header = fileURLToPath(new URL("../../plexod/include/scrivanta/plexod/service.hpp", import.meta.url));
  const found = /kBuildId\s*=\s*"([0-9a-f]{7})"/.exec(readFileSync(header, "utf8"));
  if (!found) throw new Error(`no build id in ${header}`);
  return found[1];
}

// The shared modules: the UI library, the shell's script interface, and Section (the local API
// client and the helpers every page shares). Pages load lazily, each a module of its own.
// What the frame shares with the lazily loaded pages goes into a chunk of its own: left inside the
// application's chunk, that chunk would export more than the application, and loading it lazily
// would need the bundler's namespace helper before the first render.
export function sharedFrameChunk(id: string, importers: readonly string[]): string | null {
  const file = id.replace(/\\/g, "/");
  if (!/\/src\/(frame|lib\/account)\//.test(file) || file.endsWith("/src/frame/app_main.tsx")) return null;
  return importers.some((i) => i.replace(/\\/g, "/").includes("/src/pages/")) ? "common" : null;
}

// The same holds for any other module the application reaches through static imports (the
// widget's dial, the rail's typing card) that a lazily loaded page also reaches. A module's roots
// are the modules with no static importer that lead to it: the document, the application
// (src/appMain.tsx) and each lazily loaded page module.
export type ImportersOf = (id: string) => readonly string[];

export function staticRoots(id: string, importersOf: ImportersOf): Set<string> {
  const roots = new Set<string>();
  const seen = new Set<string>([id]);
  const queue = [id];
  while (queue.length > 0) {
    const next = queue.pop()!;
    const importers = importersOf(next);
    if (importers.length === 0) roots.add(next.replace(/\\/g, "/"));
    for (const importer of importers) {
      if (!seen.has(importer)) {
        seen.add(importer);
        queue.push(importer);
      }
    }
  }
  return roots;
}

// The widget window loads its own module (src/widgetMain.tsx), never the main window's. What it
// shares with the main window's application (the error boundary, the toasts, the rate engine)
// goes into a chunk both windows load at start ("window"); what it shares only with pages (the
// dial) into one that the main window loads with those pages. So the widget loads none of the
// frame's shared chunk ("common"), and the main window nothing more at start than before.
export function sharedWithWidget(id: string, importersOf: ImportersOf): string | null {
  const file = id.replace(/\\/g, "/");
  if (!file.includes("/src/") || file.endsWith("/src/widgetMain.tsx")) return null;
  const roots = [...staticRoots(id, importersOf)];
  if (!roots.some((r) => r.endsWith("/src/widgetMain.tsx"))) return null;
  // What the entry reaches stays with it, as below.
  if (roots.some((r) => !r.endsWith("/src/widgetMain.tsx") && !r.endsWith("/src/appMain.tsx") && !r.includes("/src/pages/"))) return null;
  if (roots.some((r) => r.endsWith("/src/appMain.tsx"))) return "window";
  return roots.length > 1 ? "widget-pages" : null;
}

export function sharedWithApplication(id: string, importersOf: ImportersOf): string | null {
  const file = id.replace(/\\/g, "/");
  if (!file.includes("/src/") || file.endsWith("/src/appMain.tsx")) return null;
  const roots = [...staticRoots(id, importersOf)];
  const fromApplication = roots.some((r) => r.endsWith("/src/appMain.tsx"));
  const fromPage = roots.some((r) => r.includes("/src/pages/"));
  // What the entry reaches (the document, src/main.tsx) stays with it: it loads before the first
  // render either way, and a chunk of its own would only add a request.
  if (roots.some((r) => !r.endsWith("/src/appMain.tsx") && !r.includes("/src/pages/"))) return null;
  return fromApplication && fromPage ? "common" : null;
}

// The router (wouter) reads React as a namespace and its external-store hook through a CommonJS
// shim kept for React 17; the colour picker (react-colorful) takes React's default export (for
// createElement, Fragment and memo). Each
// needs the bundler's CommonJS helpers in a chunk other than React's, and the bundler then moves
// those helpers into a chunk of their own that the document loads before the first render. Both
// are given React's own ES exports instead, from a module that goes with React; React 19 has the
// hook the shim stands in for.
const routerReact = "\0plexo:router-react";
const pickerReact = "\0plexo:picker-react";
export function routerReactImport(source: string, importer: string | undefined): string | null {
  if (!importer) return null;
  const from = importer.replace(/\\/g, "/");
  if (/\/node_modules\/react-colorful\//.test(from)) return source === "react" ? pickerReact : null;
  if (!/\/node_modules\/wouter\//.test(from)) return null;
  return source === "react" || /^use-sync-external-store\/shim(\/index\.js)?$/.test(source) ? routerReact : null;
}
function routerReactPlugin(): Plugin {
  return {
    name: "plexo-router-react",
    enforce: "pre",
    resolveId: (source, importer) => routerReactImport(source, importer),
    load: (id) => {
      if (id === routerReact)
        return 'export { useRef, useState, useContext, createContext, isValidElement, cloneElement, createElement, Fragment, forwardRef, useMemo, useEffect, useLayoutEffect, useInsertionEffect, useSyncExternalStore } from "react";';
      if (id === pickerReact)
        return 'import { createElement, Fragment, memo } from "react";\nexport default { createElement, Fragment, memo };\nexport { useRef, useMemo, useEffect, useState, useCallback, useLayoutEffect } from "react";';
      return null;
    },
  };
}

export function moduleChunk(id: string): string | null {
  const file = id.replace(/\\/g, "/");
  if (/\/node_modules\/(react|react-dom|scheduler)\//.test(file) || id === routerReact || id === pickerReact) return "react";
  // The router goes with the frame's modules that pages share: left to the bundler, its pattern
  // parser became a chunk of its own, one more request before the first render.
  if (/\/node_modules\/(wouter|regexparam)\//.test(file)) return "common";
  // The 3D library, large and used by the developer console alone, stays out of every other chunk.
  if (/\/node_modules\/three\//.test(file)) return "three";
  if (file.endsWith("/src/plexo.ts")) return "shell-bridge";
  if (/\/src\/lib\/(daemon|shell)\//.test(file)) return "Section";
  // The drafting keyboard's drawing is loaded lazily by the device page and statically by the
  // custom keymaps' editor. Left to the bundler, it and its screen layout became a shared chunk
  // that the device page could read only through the bundler's namespace helper, and every
  // helper then moved into a chunk of its own that the document loads before the first render.
  if (/\/src\/pages\/drafting\/(OstrelDevice\.tsx|ostrel_screen\.ts)$/.test(file)) return "OstrelDevice";

  return null;
}

// The output in dist/ is what the desktop shell embeds and serves from its own scheme.
export default defineConfig({
  plugins: [routerReactPlugin(), react(), plexoFonts()],
  base: "/",
  define: { __PLEXO_BUILD_ID__: JSON.stringify(serviceBuildId()) },
  build: {
    outDir: "dist",
    emptyOutDir: true,
    assetsDir: "assets",
    target: "es2022",
    rolldownOptions: {
      output: {
        codeSplitting: {
          includeDependenciesRecursively: false,
          groups: [
            {
              name: (id, ctx) => {
                const importersOf: ImportersOf = (m) => ctx.getModuleInfo(m)?.importers ?? [];
                return moduleChunk(id) ?? sharedWithWidget(id, importersOf) ?? sharedFrameChunk(id, importersOf(id)) ?? sharedWithApplication(id, importersOf);
              },
              debugName: "plexo modules",
            },
          ],
        },
      },
    },
  },
});
