// Writer actions: the keystroke each application gets for one, the override set sent when the user
// changes it, which keys of a keymap send it, and how this application and the desktop shell are
// told apart from the application in front.
import { positionToDrawingKey } from "./adapt";
import type { Keymap } from "./types";

export interface Keystroke {
  modifiers: string[];
  key: string;
}

export interface CatalogEntry {
  bundle_id: string;
  name: string;
  group?: string;
  platforms?: unknown;
  actions: Record<string, Keystroke>;
  unbound: string[];
  hidden?: boolean;
  overridden: Record<string, boolean>;
}

const modifierWords: Record<string, string> = { cmd: "Cmd", ctrl: "Ctrl", alt: "Alt", shift: "Shift", meta: "Meta" };
export const keystrokeText = (k: Keystroke) => [...(k.modifiers ?? []).map((m) => modifierWords[m] ?? m), k.key].join("+");

export const defaultKeyOfAction: Readonly<Record<string, string>> = {
  "writer.escape": "fn-escape",
  "writer.navigateBack": "fn-back",
  "writer.navigateForward": "fn-forward",
  "writer.find": "fn-find",
  "writer.replace": "fn-replace",
  "writer.reload": "fn-reload",
  "writer.documentTop": "fn-top",
  "writer.documentBottom": "fn-bottom",
  "writer.paragraphUp": "fn-para-up",
  "writer.paragraphDown": "fn-para-down",
  "writer.print": "fn-print",
  "writer.undo": "fn-undo",
  "writer.redo": "fn-redo",
};

export type Edit = { kind: "set"; action: string; keystroke: Keystroke } | { kind: "off"; action: string } | { kind: "reset"; action: string };

// The user's changes for an entry as the service keeps them, with one edit applied.
export function overrideSet(entry: CatalogEntry, edit?: Edit): { overrides: Record<string, Keystroke>; unbound: string[] } {
  const overrides: Record<string, Keystroke> = {};
  const unbound = new Set<string>();
  for (const [action, flagged] of Object.entries(entry.overridden ?? {})) {
    if (!flagged) continue;
    if ((entry.unbound ?? []).includes(action)) unbound.add(action);
    else if (entry.actions?.[action]) overrides[action] = entry.actions[action];
  }
  if (edit?.kind === "set") {
    overrides[edit.action] = edit.keystroke;
    unbound.delete(edit.action);
  } else if (edit?.kind === "off") {
    delete overrides[edit.action];
    unbound.add(edit.action);
  } else if (edit?.kind === "reset") {
    delete overrides[edit.action];
    unbound.delete(edit.action);
  }
  return { overrides, unbound: [...unbound] };
}

export interface Placement {
  key: string;
  isDefault: boolean;
  layer: number;
}

// Which drawn keys send each writer action, once per key and layer.
export function placementIndex(keymap: Keymap | null): Map<string, Placement[]> {
  const index = new Map<string, Placement[]>();
  for (const layer of keymap?.layers ?? []) {
    for (const binding of layer.bindings ?? []) {
      const key = positionToDrawingKey.get(binding.position);
      if (!key) continue;
      const chain = binding.chain ?? { pre: [], primary: null, post: [] };
      const actions = [chain.primary, ...(chain.pre ?? []).map((s) => s.action), ...(chain.post ?? []).map((s) => s.action)];
      for (const action of actions) {
        if (action?.kind !== "writer-action") continue;
        const list = index.get(action.id) ?? [];
        if (!list.some((p) => p.key === key && p.layer === layer.index)) list.push({ key, isDefault: layer.index === 0 && defaultKeyOfAction[action.id] === key, layer: layer.index });
        index.set(action.id, list);
      }
    }
  }
  return index;
}

export function placementText(actionId: string, index: Map<string, Placement[]> | null, keyName: (key: string) => string, compact: boolean): string | null {
  if (!index) return compact ? null : "Connect a Korrin over USB to see which keys this is on.";
  const list = index.get(actionId) ?? [];
  if (list.length === 0) return "Not on any key";
  const ordered = [...list.filter((p) => p.isDefault), ...list.filter((p) => !p.isDefault)];
  return `On ${ordered.map((p) => (p.isDefault ? `${keyName(p.key)} key` : `${keyName(p.key)} (custom)`)).join(" + ")}`;
}

const selfIds = new Set(["com.kestrovia.scrivanta-plexo", "plexo-ui.exe"]);
const selfNames = new Set(["scrivanta plexo", "plexo-ui"]);
const shellIds = new Set(["explorer.exe", "startmenuexperiencehost.exe", "searchhost.exe", "searchapp.exe", "shellexperiencehost.exe", "applicationframehost.exe"]);

export interface FocusedApp {
  bundle_id?: string;
  name?: string;
}

export const isSelfApp = (app: FocusedApp | null | undefined) => !!app && (selfIds.has((app.bundle_id ?? "").toLowerCase()) || selfNames.has((app.name ?? "").trim().toLowerCase()));
export const isShellApp = (app: FocusedApp | null | undefined) => !!app && shellIds.has((app.bundle_id ?? "").toLowerCase());

export function focusedDisplayName(app: FocusedApp | null | undefined): string | null {
  if (!app || isSelfApp(app)) return null;
  const name = (app.name ?? "").trim();
  return name === "" || name.toLowerCase() === "unknown" ? null : app.name!;
}
