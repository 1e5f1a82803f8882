// The writer-action catalog as the panel shows it: its application rows, their names, the
// keystroke an application gets for an action, the installed applications by id, and how an
// entry the service answered takes the place of the one that was sent.
import { catalogSchemas, checkAnswer, type Answer } from "../daemon/schemas";
import { writerActionLabel } from "./adapt";
import type { CatalogEntry, Keystroke } from "./writer_actions";

export const defaultBundleId = "_default";

export interface Catalog {
  os: string;
  default: CatalogEntry;
  apps: CatalogEntry[];
}

// The panel's own view of the catalog: what the service listed plus the applications added in
// this visit that the service does not list yet.
export interface CatalogState {
  catalog: Catalog;
  provisional: CatalogEntry[];
}

const entryOf = (e: Answer<typeof catalogSchemas.catalogEntry>): CatalogEntry => ({ ...e, name: e.name ?? e.bundle_id });

// A catalog answer read through its schema, null when it has no default entry; an answer of the
// wrong shape throws AnswerShapeError.
export function catalogFrom(answer: unknown): Catalog | null {
  const a = checkAnswer(catalogSchemas.listAnswer, "catalog.list", answer);
  if (!a.default) return null;
  return { os: a.os, default: entryOf(a.default), apps: a.apps.map(entryOf) };
}

export function entryFrom(answer: unknown, method = "catalog.set"): CatalogEntry | null {
  const { entry } = checkAnswer(catalogSchemas.entryAnswer, method, answer);
  return entry ? entryOf(entry) : null;
}

export const byLabel = (ids: Iterable<string>) => [...new Set(ids)].sort((a, b) => writerActionLabel(a).localeCompare(writerActionLabel(b)) || a.localeCompare(b));

export const defaultActionIds = (catalog: Catalog) => byLabel([...Object.keys(catalog.default.actions), ...catalog.default.unbound]);

export const entryActionIds = (catalog: Catalog, entry: CatalogEntry) => byLabel([...Object.keys(catalog.default.actions), ...Object.keys(entry.actions), ...entry.unbound]);

export const isCatalogApp = (entry: CatalogEntry) => (entry.group ?? "default") !== "default";

export function provisionalEntry(catalog: Catalog, id: string, name: string): CatalogEntry {
  return { bundle_id: id, name, group: "default", platforms: catalog.default.platforms, actions: { ...catalog.default.actions }, unbound: [], overridden: {} };
}

// The default entry, every catalog application not removed, then this visit's additions.
export function appRows(state: CatalogState): CatalogEntry[] {
  const listed = new Set(state.catalog.apps.map((e) => e.bundle_id));
  return [state.catalog.default, ...state.catalog.apps.filter((e) => !e.hidden), ...state.provisional.filter((e) => !listed.has(e.bundle_id))];
}

export function displayName(entry: CatalogEntry, installed: ReadonlyMap<string, string>): string {
  if (entry.bundle_id === defaultBundleId) return "Default — all apps";
  return installed.get(entry.bundle_id) ?? entry.name.replace(/ \(default\)$/, "");
}

export const keystrokeIn = (catalog: Catalog, entry: CatalogEntry, action: string): Keystroke | undefined => entry.actions[action] ?? catalog.default.actions[action];

// Installed applications by their trimmed window-class id, the first of each id kept.
export function installedApps(answer: unknown): { id: string; name: string }[] {
  const { apps } = checkAnswer(catalogSchemas.appsAnswer, "apps.list", answer);
  const seen = new Set<string>();
  const out: { id: string; name: string }[] = [];
  for (const { app_id, name } of apps) {
    const id = app_id?.trim() ?? "";
    if (id === "" || seen.has(id)) continue;
    seen.add(id);
    out.push({ id, name: name !== undefined && name.trim() !== "" ? name : id });
  }
  return out;
}

// Puts the answered entry in place of the one sent. When the service resolved the id to another
// one, the entry lives on under the new id and a provisional row of the old id goes.
export function withEntry(state: CatalogState, sentId: string, next: CatalogEntry): CatalogState {
  const { catalog } = state;
  if (sentId === defaultBundleId || next.bundle_id === defaultBundleId) return { ...state, catalog: { ...catalog, default: next } };
  const ids = new Set([sentId, next.bundle_id]);
  const inCatalog = catalog.apps.some((e) => ids.has(e.bundle_id));
  if (inCatalog) {
    const apps: CatalogEntry[] = [];
    for (const e of catalog.apps) {
      if (!ids.has(e.bundle_id)) apps.push(e);
      else if (!apps.includes(next)) apps.push(next);
    }
    return { catalog: { ...catalog, apps }, provisional: state.provisional.filter((e) => !ids.has(e.bundle_id)) };
  }
  const at = state.provisional.findIndex((e) => ids.has(e.bundle_id));
  const provisional = state.provisional.filter((e) => !ids.has(e.bundle_id));
  provisional.splice(at < 0 ? provisional.length : at, 0, next);
  return { ...state, provisional };
}

// An application the user removed that the catalog does not ship: it leaves both lists.
export function withoutEntry(state: CatalogState, id: string): CatalogState {
  return { catalog: { ...state.catalog, apps: state.catalog.apps.filter((e) => e.bundle_id !== id) }, provisional: state.provisional.filter((e) => e.bundle_id !== id) };
}

export function identifierHint(os: string): { text: string; placeholder: string } {
  if (os === "mac-os") return { text: "a macOS bundle id, e.g. com.brave.Browser.", placeholder: "com.example.App" };
  if (os === "linux") return { text: "the app’s WM_CLASS, e.g. obsidian.", placeholder: "identifier" };
  return { text: "the app’s .exe file name, e.g. notepad.exe.", placeholder: os === "windows" ? "app.exe" : "identifier" };
}

export function subtitleOf(entry: CatalogEntry): string {
  if (entry.bundle_id === defaultBundleId) return "Used for any app without its own mapping.";
  if (isCatalogApp(entry)) return "Plexo has shortcuts for this app. Edit any below.";
  return "Inherits the default mapping. Changes apply to this app only.";
}
