// What the keymap page derives from the held keymap: layer views, the editable layer, the values
// each editor starts from, the saves it sends and the reasons a save is blocked.
import {
  actionLabel,
  chainToSteps,
  chainStepsToSteps,
  customLegend,
  drawingKeyToPosition,
  isCustomisedKey,
  macroKeyLabel,
  positionToDrawingKey,
  stepsToChain,
  stepsToChainSteps,
  typedCharacter,
  type EditorStep,
} from "../../lib/keymap/adapt";
import { asAction, type ActionChain, type Binding, type Keymap, type Layer } from "../../lib/keymap/types";
import { KeymapPartlySavedError, KeymapVersionConflictError } from "../../lib/daemon/keymap";
import type { KeyRecord } from "./key_table";

export interface LayerView {
  id: string;
  name: string;
  hint: string;
  held: string[];
}

const shifts = ["zxcv-shift-l", "zxcv-shift-r"];
const controls = ["bot-control-l", "bot-control-r"];
const base: LayerView = { id: "base", name: "Base", hint: "Every key as printed.", held: [] };
const shift: LayerView = { id: "shift", name: "Shift", hint: "How every key prints with Shift held — a modifier view, not a true firmware layer.", held: shifts };
const control: LayerView = { id: "control", name: "Control", hint: "How every key prints with Control held — a modifier view.", held: controls };
const fn: LayerView = { id: "fn", name: "Function", hint: "A real firmware layer — the entire keymap reflows when Function is held.", held: ["bot-function"] };

export const pcViews: readonly LayerView[] = [
  base,
  shift,
  control,
  { id: "windows", name: "Windows", hint: "How every key prints with the Windows key held — a modifier view (Super on Linux).", held: ["bot-windows"] },
  { id: "alt", name: "Alt", hint: "How every key prints with Alt held — a modifier view.", held: ["bot-alt"] },
  { id: "altgr", name: "Alt Gr", hint: "How every key prints with Alt Gr held — a modifier view, common for European symbols and the third glyph set.", held: ["bot-altgr"] },
  { id: "shift-altgr", name: "Shift + Alt Gr", hint: "How every key prints with Shift and Alt Gr held together — the fourth glyph set on European layouts.", held: [...shifts, "bot-altgr"] },
  fn,
];

export const macViews: readonly LayerView[] = [
  base,
  shift,
  control,
  { id: "windows", name: "Command", hint: "How every key prints with Command (⌘) held — a modifier view.", held: ["bot-alt", "bot-altgr"] },
  { id: "alt", name: "Option", hint: "How every key prints with Option held — a modifier view, and the third glyph set.", held: ["bot-windows"] },
  { id: "shift-altgr", name: "Shift + Option", hint: "How every key prints with Shift and Option held together — the fourth glyph set.", held: [...shifts, "bot-windows"] },
  fn,
];

export const viewsFor = (macLike: boolean) => (macLike ? macViews : pcViews);

export function viewOf(views: readonly LayerView[], id: string): LayerView {
  return views.find((v) => v.id === id) ?? { ...views[0], id, name: id, held: [] };
}

// The view a modifier key switches to, or none for keys that are selected instead.
export function modifierView(key: KeyRecord, macLike: boolean): string | null {
  const raw = key.name ?? (typeof key.legend === "string" ? key.legend : "");
  const name = raw.replace(/ \((Left|Right)\)$/, "");
  const pc: Record<string, string> = { Shift: "shift", Control: "control", Windows: "windows", Alt: "alt", "Alt Gr": "altgr", Function: "fn" };
  const mac: Record<string, string> = { ...pc, Windows: "alt", Alt: "windows", "Alt Gr": "windows" };
  return (macLike ? mac : pc)[name] ?? null;
}

export function editableLayer(keymap: Keymap | null, viewId: string): Layer | null {
  if (!keymap || !Array.isArray(keymap.layers)) return null;
  if (viewId === "base") return keymap.layers.find((l) => l.index === 0) ?? null;
  if (viewId === "fn") return keymap.layers.find((l) => typeof l.name === "string" && l.name.toLowerCase() === "function") ?? null;
  return null;
}

export function bindingAt(layer: Layer | null, position: string): Binding | undefined {
  return (layer?.bindings ?? []).find((b) => b.position === position);
}

export const knobInputs = [
  { id: "rotateCW", label: "Rotate ↻", description: "Rotate clockwise", position: "joystick-rotate-right" },
  { id: "rotateCCW", label: "Rotate ↺", description: "Rotate counter-clockwise", position: "joystick-rotate-left" },
  { id: "press", label: "Press", description: "Press the knob in", position: "joystick-click" },
  { id: "tiltUp", label: "Tilt ↑", description: "Tilt up", position: "joystick-up" },
  { id: "tiltDown", label: "Tilt ↓", description: "Tilt down", position: "joystick-down" },
  { id: "tiltLeft", label: "Tilt ←", description: "Tilt left", position: "joystick-left" },
  { id: "tiltRight", label: "Tilt →", description: "Tilt right", position: "joystick-right" },
] as const;

export const auxHookPositions: Readonly<Record<string, string>> = {
  "timer-start-stop": "timer-start-stop",
  "timer-reset": "timer-reset",
  "tallyglass-start-stop": "tallyglass-toggle",
};

export const keyStepsOf = (layer: Layer | null, keyId: string): EditorStep[] | null => {
  const position = drawingKeyToPosition.get(keyId);
  const binding = position ? bindingAt(layer, position) : undefined;
  return binding ? chainToSteps(binding.chain) : null;
};

export const knobStepsOf = (layer: Layer | null, position: string): EditorStep[] => chainToSteps(bindingAt(layer, position)?.chain).slice(0, 1);

export function auxHooksOf(layer: Layer | null, position: string): { before: EditorStep[]; after: EditorStep[] } {
  const chain = bindingAt(layer, position)?.chain;
  return { before: chainStepsToSteps(chain?.pre), after: chainStepsToSteps(chain?.post) };
}

// The keymap with one binding of the editable layer replaced, or appended when it has none.
export function withBinding(keymap: Keymap, layer: Layer, position: string, chain: ActionChain): Keymap {
  return {
    ...keymap,
    layers: keymap.layers.map((l) => {
      if (l !== layer && l.index !== layer.index) return l;
      const found = l.bindings.some((b) => b.position === position);
      return { ...l, bindings: found ? l.bindings.map((b) => (b.position === position ? { position, chain } : b)) : [...l.bindings, { position, chain }] };
    }),
  };
}

export const keyChain = (steps: EditorStep[]) => stepsToChain(steps);
export function hooksChain(layer: Layer, position: string, before: EditorStep[], after: EditorStep[]): ActionChain {
  return { pre: stepsToChainSteps(before), primary: bindingAt(layer, position)?.chain.primary ?? null, post: stepsToChainSteps(after) };
}

// Legends and customised marks the editable layer puts on the drawing.
export function layerDecorations(keymap: Keymap | null, layer: Layer | null) {
  const legends: Record<string, { text: string; fontSize: number; bold: true }> = {};
  const customised: string[] = [];
  for (const binding of layer?.bindings ?? []) {
    const key = positionToDrawingKey.get(binding.position);
    if (!key) continue;
    const legend = customLegend(key, binding.chain, keymap?.macros);
    if (legend) legends[key] = { text: legend, fontSize: legend.length <= 3 ? 32 : 16, bold: true };
    if (isCustomisedKey(key, binding.chain)) customised.push(key);
  }
  return { legends, customised };
}

export function liveSummary(chain: ActionChain | undefined, keymap: Keymap | null): string {
  if (!chain || !asAction(chain.primary)) return "Unassigned";
  const primary = chain.primary!;
  const extra = (chain.pre?.length ?? 0) + (chain.post?.length ?? 0);
  let label: string;
  if (primary.kind === "keycode" && (primary.modifiers ?? []).length === 0 && primary.key.length === 1) label = `Types ${primary.key.toUpperCase()}`;
  else if (primary.kind === "macro") label = macroKeyLabel(primary.macro_id, keymap?.macros);
  else label = actionLabel(primary);
  return extra > 0 ? `${label} +${extra}` : label;
}

export function defaultDescription(key: KeyRecord): string {
  if (["fn-zap", "fn-pow", "fn-bam"].includes(key.id)) return `Macro · ${key.name}`;
  if (key.id === "fn-dnd") return "Toggle focus session";
  if (key.id.startsWith("fn-")) return `Writer action · ${key.name}`;
  if (key.legend && typeof key.legend !== "string") return `Types ${key.legend.bottom}  ·  Shift → ${key.legend.top}`;
  if (key.id === "bot-space") return "Types Space";
  if (typeof key.legend === "string" && key.legend.length === 1) return `Types ${key.legend.toUpperCase()}`;
  if (typeof key.legend === "string") return key.legend;
  return "Unassigned";
}

export function resetKeySteps(keyId: string, newId: () => string): EditorStep[] {
  const typed = typedCharacter(keyId);
  return [{ id: newId(), type: "keyCombo", value: typed ? { modifiers: [], key: typed } : null }];
}

export type SelectionKind = "key" | "knob" | "aux" | "tallyglass-reset";

export function blockedReason(opts: { deviceId: string | null; editable: boolean; kind: SelectionKind }): string | null {
  if (!opts.deviceId) return "Connect a Korrin over USB to save keymap changes.";
  if (opts.kind === "tallyglass-reset") return "The tallyglass reset is mechanical. It can’t be rebound or given hooks.";
  if (!opts.editable) {
    const what = opts.kind === "knob" ? "bind the knob" : opts.kind === "aux" ? "add this button’s hooks" : "edit a key’s binding";
    return `This is a modifier view — switch to the Base or Function layer to ${what}.`;
  }
  return null;
}

export const conflictMessage = "This keymap changed on another machine. The latest version was reloaded. Re-apply the edit and save.";

export function saveFailureText(error: unknown): string {
  if (error instanceof KeymapVersionConflictError) return conflictMessage;
  if (error instanceof KeymapPartlySavedError) return error.message;
  return `Couldn’t save: ${error instanceof Error ? `${error.name}: ${error.message}` : String(error)}`;
}
