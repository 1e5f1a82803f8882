// The writer-action catalog as the panel shows it: its application rows, their names, the
// keystroke an application gets for an action, the installed applications by id, and how an
// entry the service answered takes the place of the one that was sent.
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

const entryOf = (raw: unknown): CatalogEntry | null => {
  const e = raw as Partial<CatalogEntry> | null;
  if (!e || typeof e !== "object" || typeof e.bundle_id !== "string") return null;
  return {
    ...e,
    bundle_id: e.bundle_id,
    name: typeof e.name === "string" ? e.name : e.bundle_id,
    actions: e.actions && typeof e.actions === "object" ? e.actions : {},
    unbound: Array.isArray(e.unbound) ? e.unbound.filter((x): x is string => typeof x === "string") : [],
    overridden: e.overridden && typeof e.overridden === "object" ? e.overridden : {},
  };
};

// A catalog answer with its entries checked; null when it has no default entry.
export function catalogFrom(answer: unknown): Catalog | null {
  const a = answer as { os?: unknown; default?: unknown; apps?: unknown } | null;
  const def = entryOf(a?.default);
  if (!def) return null;
  const apps = Array.isArray(a?.apps) ? a.apps.map(entryOf).filter((e): e is CatalogEntry => !!e) : [];
  return { os: typeof a?.os === "string" ? a.os : "", default: def, apps };
}

export const entryFrom = (answer: unknown): CatalogEntry | null => entryOf((answer as { entry?: unknown } | null)?.entry);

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
  const apps = (answer as { apps?: unknown } | null)?.apps;
  if (!Array.isArray(apps)) return [];
  const seen = new Set<string>();
  const out: { id: string; name: string }[] = [];
  for (const app of apps) {
    const { app_id, name } = (app ?? {}) as { app_id?: unknown; name?: unknown };
    const id = typeof app_id === "string" ? app_id.trim() : "";
    if (id === "" || seen.has(id)) continue;
    seen.add(id);
    out.push({ id, name: typeof name === "string" && name.trim() !== "" ? name : id });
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
