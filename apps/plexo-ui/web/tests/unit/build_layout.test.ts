import { describe, expect, it } from "vitest";
import { moduleChunk, routerReactImport, serviceBuildId, sharedFrameChunk, sharedWithApplication, sharedWithWidget } from "../../vite.config";
import { fontFiles } from "../../fonts.config";
import { existsSync, readFileSync } from "node:fs";
import { createRequire } from "node:module";
import path from "node:path";

describe("module layout", () => {
  it.each([
    ["/w/node_modules/react/index.js", "react"],
    ["/w/node_modules/react-dom/cjs/react-dom-client.production.js", "react"],
    ["/w/node_modules/scheduler/index.js", "react"],
    ["\0plexo:router-react", "react"],
    ["\0plexo:picker-react", "react"],
    ["/w/node_modules/wouter/src/index.js", "common"],
    ["/w/node_modules/regexparam/dist/index.mjs", "common"],
    ["/w/node_modules/three/build/three.module.js", "three"],
    ["/w/node_modules/three/examples/jsm/loaders/GLTFLoader.js", "three"],
    ["/w/node_modules/three-mesh-bvh/src/index.js", null],
    ["/w/apps/plexo-ui/web/src/plexo.ts", "shell-bridge"],
    ["/w/apps/plexo-ui/web/src/lib/daemon/connection.ts", "Section"],
    ["/w/apps/plexo-ui/web/src/lib/shell/commands.ts", "Section"],
    ["/w/apps/plexo-ui/web/src/pages/drafting/OstrelDevice.tsx", "OstrelDevice"],
    ["/w/apps/plexo-ui/web/src/pages/drafting/ostrel_screen.ts", "OstrelDevice"],
    ["/w/apps/plexo-ui/web/src/pages/drafting/WendalDevice.tsx", null],
    ["/w/apps/plexo-ui/web/src/main.tsx", null],
    ["/w/apps/plexo-ui/web/src/theme.ts", null],
    ["/w/node_modules/react-router/index.js", null],
  ])("puts %s in %s", (id, chunk) => {
    expect(moduleChunk(id)).toBe(chunk);
  });

  it.each<[string, string | undefined, string | null]>([
    ["react", "/w/node_modules/wouter/src/react-deps.js", "\0plexo:router-react"],
    ["use-sync-external-store/shim/index.js", "/w/node_modules/wouter/src/use-sync-external-store.js", "\0plexo:router-react"],
    ["regexparam", "/w/node_modules/wouter/src/index.js", null],
    ["react", "/w/src/frame/router.tsx", null],
    ["react", undefined, null],
    ["use-sync-external-store/shim/index.js", "/w/node_modules/other/index.js", null],
    ["react", "/w/node_modules/react-colorful/dist/index.mjs", "\0plexo:picker-react"],
    ["use-sync-external-store/shim/index.js", "/w/node_modules/react-colorful/dist/index.mjs", null],
  ])("gives the router's import of %s from %s to %s", (source, importer, resolved) => {
    expect(routerReactImport(source, importer)).toBe(resolved);
  });

  it.each<[string, string[], string | null]>([
    ["/w/src/frame/router.tsx", ["/w/src/frame/AppRoot.tsx", "/w/src/pages/device/HomePage.tsx"], "common"],
    ["/w/src/lib/account/AccountProvider.tsx", ["/w/src/pages/device/HomePage.tsx"], "common"],
    ["/w/src/frame/shell_capture.ts", ["/w/src/main.tsx"], null],
    ["/w/src/frame/app_main.tsx", ["/w/src/pages/x.tsx"], null],
    ["/w/src/pages/device/slots.ts", ["/w/src/pages/device/ConnectionsPage.tsx"], null],
  ])("puts %s, imported by %j, in %s", (id, importers, chunk) => {
    expect(sharedFrameChunk(id, importers)).toBe(chunk);
  });

  // A small graph: the application reaches the widget's dial through a page-folder module it
  // imports statically, and a lazily loaded page reaches the same dial; what the document's entry
  // reaches, a page-only helper and an application-only module stay where the bundler puts them.
  const graph: Record<string, string[]> = {
    "/w/index.html": [],
    "/w/src/main.tsx": ["/w/index.html"],
    "/w/src/theme.ts": ["/w/src/main.tsx", "/w/src/pages/preferences/PreferencesPage.tsx"],
    "/w/src/appMain.tsx": [],
    "/w/src/frame/AppRoot.tsx": ["/w/src/appMain.tsx"],
    "/w/src/pages/typing/WidgetRoot.tsx": ["/w/src/frame/AppRoot.tsx"],
    "/w/src/pages/typing/DashGauge.tsx": ["/w/src/pages/typing/WidgetRoot.tsx", "/w/src/pages/typing/TypingSpeedPage.tsx"],
    "/w/src/lib/typing/needle.ts": ["/w/src/pages/typing/DashGauge.tsx"],
    "/w/src/pages/typing/TypingSpeedPage.tsx": [],
    "/w/src/pages/preferences/PreferencesPage.tsx": [],
    "/w/src/pages/typing/speed_texts.ts": ["/w/src/pages/typing/TypingSpeedPage.tsx"],
    "/w/src/lib/cycle/a.ts": ["/w/src/lib/cycle/b.ts", "/w/src/frame/AppRoot.tsx"],
    "/w/src/lib/cycle/b.ts": ["/w/src/lib/cycle/a.ts", "/w/src/pages/typing/TypingSpeedPage.tsx"],
  };
  it.each<[string, string | null]>([
    ["/w/src/pages/typing/DashGauge.tsx", "common"],
    ["/w/src/lib/typing/needle.ts", "common"],
    ["/w/src/lib/cycle/a.ts", "common"],
    ["/w/src/lib/cycle/b.ts", "common"],
    ["/w/src/theme.ts", null],
    ["/w/src/pages/typing/WidgetRoot.tsx", null],
    ["/w/src/frame/AppRoot.tsx", null],
    ["/w/src/pages/typing/speed_texts.ts", null],
    ["/w/src/pages/typing/TypingSpeedPage.tsx", null],
    ["/w/src/appMain.tsx", null],
  ])("puts %s, shared by the application and a page or not, in %s", (id, chunk) => {
    expect(sharedWithApplication(id, (m) => graph[m] ?? [])).toBe(chunk);
  });

  // The two windows' modules: the widget's reaches the error boundary and the rate engine, which
  // the main window's application reaches too, and the dial, which a page reaches too.
  const windows: Record<string, string[]> = {
    "/w/index.html": [],
    "/w/src/main.tsx": ["/w/index.html"],
    "/w/src/theme.ts": ["/w/src/main.tsx", "/w/src/widgetMain.tsx"],
    "/w/src/appMain.tsx": [],
    "/w/src/widgetMain.tsx": [],
    "/w/src/frame/AppRoot.tsx": ["/w/src/appMain.tsx"],
    "/w/src/frame/ErrorBoundary.tsx": ["/w/src/frame/AppRoot.tsx", "/w/src/pages/typing/WidgetRoot.tsx"],
    "/w/src/pages/typing/WidgetRoot.tsx": ["/w/src/widgetMain.tsx"],
    "/w/src/lib/typing/rate.ts": ["/w/src/pages/typing/WidgetRoot.tsx", "/w/src/frame/RailTypingSpeed.tsx"],
    "/w/src/frame/RailTypingSpeed.tsx": ["/w/src/frame/AppRoot.tsx"],
    "/w/src/pages/typing/DashGauge.tsx": ["/w/src/pages/typing/WidgetRoot.tsx", "/w/src/pages/typing/TypingSpeedPage.tsx"],
    "/w/src/pages/typing/TypingSpeedPage.tsx": [],
    "/w/src/frame/router.tsx": ["/w/src/frame/AppRoot.tsx", "/w/src/pages/typing/TypingSpeedPage.tsx"],
  };
  it.each<[string, string | null]>([
    ["/w/src/frame/ErrorBoundary.tsx", "window"],
    ["/w/src/lib/typing/rate.ts", "window"],
    ["/w/src/pages/typing/DashGauge.tsx", "widget-pages"],
    ["/w/src/pages/typing/WidgetRoot.tsx", null],
    ["/w/src/widgetMain.tsx", null],
    ["/w/src/theme.ts", null],
    ["/w/src/frame/router.tsx", null],
    ["/w/src/frame/RailTypingSpeed.tsx", null],
  ])("puts %s, reached from the widget window or not, in %s", (id, chunk) => {
    expect(sharedWithWidget(id, (m) => windows[m] ?? [])).toBe(chunk);
  });

  it("carries the service's build id", () => {
    const header = readFileSync(path.resolve(__dirname, "../../../../plexod/include/scrivanta/plexod/service.hpp"), "utf8");
    expect(header).toContain(`kBuildId = "${serviceBuildId()}"`);
  });

  it("ships every font and licence from its package", () => {
    const require = createRequire(import.meta.url);
    for (const { from } of fontFiles) {
      const file = path.join(path.dirname(require.resolve(`${from[0]}/package.json`)), from[1]);
      expect(existsSync(file), file).toBe(true);
    }
    for (const name of ["OFL-Orbitron.txt", "OFL-Questrial.txt"]) {
      const entry = fontFiles.find((f) => f.name === name)!;
      const text = readFileSync(path.join(path.dirname(require.resolve(`${entry.from[0]}/package.json`)), entry.from[1]), "utf8");
      expect(text).toContain("SIL Open Font License, Version 1.1");
    }
  });
});
