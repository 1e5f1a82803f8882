// The plain keymap grid's rows, binding labels and writes.
import { macroPreview } from "../../lib/keymap/adapt";
import { asAction, emptyChain, type Action, type ActionChain, type Keymap, type MacroDefinition } from "../../lib/keymap/types";

const letters = (s: string) => s.split("");
export const gridRows: readonly { title: string; positions: string[] }[] = [
  {
    title: "Top row",
    positions: ["escape", "back", "forward", "find", "replace", "reload", "document-top", "document-bottom", "paragraph-up", "paragraph-down", "print", "undo", "redo", "dnd", "zap", "pow", "bam"].map(
      (p) => `top-${p}`,
    ),
  },
  { title: "Number row", positions: ["num-grave", ...letters("1234567890").map((d) => `num-${d}`), "num-minus", "num-equals", "num-backspace"] },
  { title: "QWERTY row", positions: ["tab", ...letters("qwertyuiop"), "left-bracket", "right-bracket", "backslash"] },
  { title: "ASDF row", positions: ["caps-lock", ...letters("asdfghjkl"), "semicolon", "quote", "enter"] },
  { title: "ZXCV row", positions: ["left-shift", ...letters("zxcvbnm"), "comma", "period", "slash", "right-shift"] },
  { title: "Bottom row", positions: ["left-control", "left-alt", "left-meta", "space", "right-meta", "right-alt", "function", "special"] },
  { title: "Navigation", positions: ["insert", "home", "page-up"] },
  { title: "", positions: ["delete", "end", "page-down"] },
  { title: "", positions: ["arrow-left", "arrow-up", "arrow-down", "arrow-right"] },
  { title: "Joystick", positions: ["joystick-click", "joystick-up", "joystick-down", "joystick-left", "joystick-right", "joystick-rotate-left", "joystick-rotate-right"] },
  { title: "Timer", positions: ["timer-start-stop", "timer-reset"] },
  { title: "Tallyglass", positions: ["tallyglass-toggle"] },
];

export const gridLayerLimit = 8;

export function gridBindingLabel(primary: unknown, macros: readonly MacroDefinition[] | undefined): string {
  const a = asAction(primary);
  if (!a) return "Unbound";
  const s = (x: unknown) => String(x ?? "");
  switch (a.kind) {
    case "writer-action":
      return s(a.id);
    case "keycode":
      return [...(Array.isArray(a.modifiers) ? a.modifiers.map(s) : []), s(a.key)].join("+");
    case "macro":
      return `→ ${macroPreview((macros ?? []).find((m) => m.id === a.macro_id))}`;
    case "layer-mod":
      return `→ L${s(a.layer)} (${s(a.mode)})`;
    case "launcher-app":
      return `Launch: ${s(a.target)}`;
    case "launcher-url":
      return `Open URL: ${s(a.url)}`;
    case "timer-action":
      return `Timer: ${s(a.id)}`;
    case "tallyglass-action":
      return `Tallyglass: ${s(a.id)}`;
    case "media-key":
      return `Media: ${s(a.usage)}`;
    case "disabled":
      return "Does nothing";
    default:
      return `Unknown (${s(a.kind)})`;
  }
}

// The chain shown for a position on a layer: its own, else the base layer's.
export function shownChain(keymap: Keymap, layerPos: number, position: string): ActionChain | undefined {
  const own = keymap.layers[layerPos]?.bindings.find((b) => b.position === position)?.chain;
  return own ?? keymap.layers[0]?.bindings.find((b) => b.position === position)?.chain;
}

export function withGridBinding(keymap: Keymap, layerPos: number, position: string, chain: ActionChain, macro?: MacroDefinition): Keymap {
  const macros = keymap.macros ?? [];
  return {
    ...keymap,
    macros: macro ? (macros.some((m) => m.id === macro.id) ? macros.map((m) => (m.id === macro.id ? macro : m)) : [...macros, macro]) : keymap.macros,
    layers: keymap.layers.map((l, i) => {
      if (i !== layerPos) return l;
      const found = l.bindings.some((b) => b.position === position);
      return { ...l, bindings: found ? l.bindings.map((b) => (b.position === position ? { position, chain } : b)) : [...l.bindings, { position, chain }] };
    }),
  };
}

export const primaryChain = (action: Action): ActionChain => ({ pre: [], primary: action, post: [] });

export function resetChain(keymap: Keymap, layerPos: number, position: string): ActionChain {
  if (layerPos === 0) return emptyChain();
  const base = keymap.layers[0]?.bindings.find((b) => b.position === position)?.chain;
  return base ? structuredClone(base) : emptyChain();
}

export function withLayerName(keymap: Keymap, index: number, name: string): Keymap | null {
  const trimmed = name.trim();
  if (!trimmed) return null;
  return { ...keymap, layers: keymap.layers.map((l) => (l.index === index ? { ...l, name: trimmed } : l)) };
}

export function withNewLayer(keymap: Keymap): Keymap {
  const n = keymap.layers.length;
  return { ...keymap, layers: [...keymap.layers, { index: n, name: `Layer ${n}`, bindings: [] }] };
}
