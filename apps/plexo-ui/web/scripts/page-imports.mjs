// Checks how the front-end's modules import each other around the pages:
// - a page module (one the frame loads lazily: the route table's modules, the onboarding wizard,
//   the widget view) is imported by nothing but that lazy load, so what two pages share lives in
//   a module of its own (src/components/, src/lib/ or beside the page) and not inside one of them;
// - nothing under src/pages/ imports the route table (src/frame/pages.tsx): the table loads the
//   pages, and a page reading the table back would tie every page to every other.
//   node scripts/page-imports.mjs      (prints each finding; exit status 1 when there is one)
import { existsSync, readdirSync, readFileSync, statSync } from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";

const root = fileURLToPath(new URL("..", import.meta.url));

export function sourceFiles(dir) {
  return readdirSync(dir).flatMap((name) => {
    const file = path.join(dir, name);
    if (statSync(file).isDirectory()) return sourceFiles(file);
    return /\.(ts|tsx)$/.test(name) && !name.endsWith(".d.ts") ? [file] : [];
  });
}

// The module a relative specifier names, with the extensions the bundler tries.
function resolve(from, specifier) {
  if (!specifier.startsWith(".")) return null;
  const base = path.resolve(path.dirname(from), specifier);
  for (const candidate of [base, `${base}.ts`, `${base}.tsx`, path.join(base, "index.ts"), path.join(base, "index.tsx")]) if (existsSync(candidate) && statSync(candidate).isFile()) return candidate;
  return null;
}

// Comments dropped, so an import quoted in a comment is not read as one.
function code(text) {
  return text.replace(/\/\*[\s\S]*?\*\//g, "").replace(/(^|[^:"'`])\/\/.*$/gm, "$1");
}

export function staticImports(file, text = readFileSync(file, "utf8")) {
  const found = [];
  const pattern = /(?:^|[\s;])(?:import|export)\s+(?:type\s+)?(?:[^"'`;]*?\s+from\s+)?["']([^"']+)["']/g;
  for (const match of code(text).matchAll(pattern)) {
    const target = resolve(file, match[1]);
    if (target) found.push(target);
  }
  return found;
}

export function lazyImports(file, text = readFileSync(file, "utf8")) {
  const found = [];
  for (const match of code(text).matchAll(/\bimport\(\s*["']([^"']+)["']\s*\)/g)) {
    const target = resolve(file, match[1]);
    if (target) found.push(target);
  }
  return found;
}

// Imports from one page into another that stay until the page they reach into is split (none
// left: the developer console takes the debug page's frame stream and client from their own
// modules).
export const LEFT = new Set([]);

// The findings for the sources under `web` (the front-end's folder, holding src/).
export function findings(web = root, left = LEFT) {
  const src = path.join(web, "src");
  const routeTable = path.join(src, "frame", "pages.tsx");
  const inPages = (file) => file.startsWith(path.join(src, "pages") + path.sep);
  const relative = (file) => path.relative(web, file).replace(/\\/g, "/");
  const files = sourceFiles(src);
  // The page modules: what a module outside src/pages/ loads lazily from src/pages/.
  const pages = new Set(files.filter((file) => !inPages(file)).flatMap((file) => lazyImports(file).filter(inPages)));

  const out = [];
  const unused = new Set(left);
  for (const file of files) {
    for (const target of staticImports(file)) {
      const pair = `${relative(file)} -> ${relative(target)}`;
      if (left.has(pair)) unused.delete(pair);
      else if (pages.has(target)) out.push(`${relative(file)} imports the page module ${relative(target)}`);
      else if (target === routeTable && inPages(file)) out.push(`${relative(file)} imports the route table ${relative(target)}`);
    }
  }
  for (const pair of unused) out.push(`${pair} is listed as left but no longer imported: take it off the list`);
  return out;
}

if (process.argv[1] && path.resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  const found = findings();
  for (const line of found) console.error(line);
  if (found.length > 0) process.exit(1);
  console.log("page imports: none from one page into another, none of the route table");
}
