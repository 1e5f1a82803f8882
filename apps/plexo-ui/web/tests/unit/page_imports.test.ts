import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { afterEach, describe, expect, it } from "vitest";
import { findings } from "../../scripts/page-imports.mjs";

// A front-end folder of a few modules: the route table loading two pages lazily, and whatever
// else a case writes.
const trees: string[] = [];
function tree(files: Record<string, string>): string {
  const web = mkdtempSync(path.join(tmpdir(), "page-imports-"));
  trees.push(web);
  const all: Record<string, string> = {
    "src/frame/pages.tsx": 'registerModule("A", () => import("../pages/a/APage"));\nregisterModule("B", () => import("../pages/b/BPage"));\n',
    "src/frame/page_props.ts": "export interface PageProps { params: Record<string, string> }\n",
    "src/pages/a/APage.tsx": 'import type { PageProps } from "../../frame/page_props";\nexport default function APage(_: PageProps) { return null; }\n',
    "src/pages/b/BPage.tsx": "export default function BPage() { return null; }\n",
    "src/pages/b/shared.ts": "export const shared = 1;\n",
    ...files,
  };
  for (const [name, text] of Object.entries(all)) {
    mkdirSync(path.dirname(path.join(web, name)), { recursive: true });
    writeFileSync(path.join(web, name), text);
  }
  return web;
}
afterEach(() => {
  for (const web of trees.splice(0)) rmSync(web, { recursive: true, force: true });
});

describe("page imports", () => {
  it("finds none in the front-end's sources", () => {
    expect(findings()).toEqual([]);
  });

  it.each<[string, Record<string, string>, string[]]>([
    ["a page's own parts and a module beside another page", { "src/pages/a/part.ts": 'import { shared } from "../b/shared";\nexport { shared };\n' }, []],
    ["a comment quoting a page", { "src/pages/a/part.ts": '// import BPage from "../b/BPage";\nexport const x = 1;\n' }, []],
    ["a page importing another page", { "src/pages/a/part.ts": 'import BPage from "../b/BPage";\nexport { BPage };\n' }, ["src/pages/a/part.ts imports the page module src/pages/b/BPage.tsx"]],
    [
      "a type taken from another page",
      { "src/pages/a/part.ts": 'import type {\n  X,\n} from "../b/BPage.tsx";\nexport type { X };\n' },
      ["src/pages/a/part.ts imports the page module src/pages/b/BPage.tsx"],
    ],
    ["a re-export of another page", { "src/pages/a/part.ts": 'export { default } from "../b/BPage";\n' }, ["src/pages/a/part.ts imports the page module src/pages/b/BPage.tsx"]],
    [
      "a page reading the route table",
      { "src/pages/a/part.ts": 'import type { PageProps } from "../../frame/pages";\nexport type P = PageProps;\n' },
      ["src/pages/a/part.ts imports the route table src/frame/pages.tsx"],
    ],
  ])("%s", (_, files, expected) => {
    expect(findings(tree(files), new Set())).toEqual(expected);
  });

  it("holds a left import to the list and the list to the imports", () => {
    const web = tree({ "src/pages/a/part.ts": 'import BPage from "../b/BPage";\nexport { BPage };\n' });
    expect(findings(web, new Set(["src/pages/a/part.ts -> src/pages/b/BPage.tsx"]))).toEqual([]);
    expect(findings(web, new Set(["src/pages/a/APage.tsx -> src/pages/b/BPage.tsx"]))).toEqual([
      "src/pages/a/part.ts imports the page module src/pages/b/BPage.tsx",
      "src/pages/a/APage.tsx -> src/pages/b/BPage.tsx is listed as left but no longer imported: take it off the list",
    ]);
  });
});
