import { describe, expect, it } from "vitest";
import { moduleChunk, serviceBuildId, sharedFrameChunk } from "../../vite.config";
import { fontFiles } from "../../fonts.config";
import { existsSync, readFileSync } from "node:fs";
import { createRequire } from "node:module";
import path from "node:path";

describe("module layout", () => {
  it.each([
    ["/w/node_modules/react/index.js", "react"],
    ["/w/node_modules/react-dom/cjs/react-dom-client.production.js", "react"],
    ["/w/node_modules/scheduler/index.js", "react"],
    ["/w/apps/plexo-ui/web/src/plexo.ts", "shell-bridge"],
    ["/w/apps/plexo-ui/web/src/lib/daemon/connection.ts", "Section"],
    ["/w/apps/plexo-ui/web/src/lib/shell/commands.ts", "Section"],
    ["/w/apps/plexo-ui/web/src/main.tsx", null],
    ["/w/apps/plexo-ui/web/src/theme.ts", null],
    ["/w/node_modules/react-router/index.js", null],
  ])("puts %s in %s", (id, chunk) => {
    expect(moduleChunk(id)).toBe(chunk);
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
