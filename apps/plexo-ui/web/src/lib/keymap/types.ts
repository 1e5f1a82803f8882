// The keymap's shared shapes as the service sends them: an action tagged by `kind`, a chain of a
// primary action with steps before and after it, layers of bindings and the macros they call.
export type LayerModeName = "momentary" | "toggle" | "one-shot" | "tap-hold";

export type Action =
  | { kind: "keycode"; key: string; modifiers?: string[] }
  | { kind: "macro"; macro_id: string }
  | { kind: "layer-mod"; layer: number; mode: LayerModeName }
  | { kind: "writer-action"; id: string; fallback?: unknown }
  | { kind: "launcher-app"; target: string }
  | { kind: "launcher-url"; url: string; confirmed_unsafe_scheme?: boolean }
  | { kind: "timer-action"; id: string }
  | { kind: "tallyglass-action"; id: string }
  | { kind: "media-key"; usage: string }
  | { kind: "disabled" };

export interface ChainStep {
  action: Action;
  delay_ms: number;
}

export interface ActionChain {
  pre: ChainStep[];
  primary: Action | null;
  post: ChainStep[];
}

export interface LegacyMacroStep {
  keycode: string;
  modifiers?: string[];
  delay_ms?: number;
}

export interface MacroDefinition {
  id: string;
  steps?: LegacyMacroStep[];
  chain?: ChainStep[];
  [key: string]: unknown;
}

export interface Binding {
  position: string;
  chain: ActionChain;
}

export interface Layer {
  index: number;
  name: string;
  bindings: Binding[];
  [key: string]: unknown;
}

export interface Keymap {
  version?: number | null;
  layers: Layer[];
  macros?: MacroDefinition[];
  [key: string]: unknown;
}

export const emptyChain = (): ActionChain => ({ pre: [], primary: null, post: [] });

// Reads an unknown value as an object with a kind, or undefined.
export function asAction(value: unknown): { kind?: unknown; [key: string]: unknown } | undefined {
  return value !== null && typeof value === "object" && !Array.isArray(value) ? (value as { kind?: unknown }) : undefined;
}
