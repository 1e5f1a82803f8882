// Two-way conversion between the rows the chain editor shows and the chains the keymap stores,
// and the labels every keyboard page uses for actions, chains, layers and key positions.
import { asAction, type Action, type ActionChain, type ChainStep, type LayerModeName, type MacroDefinition } from "./types";

export const stepTypes = ["keyCombo", "writerAction", "macro", "media", "wait", "layer", "focus", "timer", "tallyglass", "launchApp", "openUrl", "disabled"] as const;
export type StepType = (typeof stepTypes)[number];

export interface KeyComboValue {
  modifiers: string[];
  key: string;
}

export interface EditorStep {
  id: string;
  type: StepType;
  value: unknown;
}

// ---- row ids -------------------------------------------------------------------------------

let adaptCounter = 0;
const nextAdaptId = () => `s-adapt-${++adaptCounter}`;

function randomBase36(count: number): string {
  let out = "";
  for (let i = 0; i < count; i++) out += Math.floor(Math.random() * 36).toString(36);
  return out;
}

export function newStepId(): string {
  const uuid = (globalThis.crypto as Crypto | undefined)?.randomUUID;
  if (typeof uuid === "function") return uuid.call(globalThis.crypto);
  return `${Date.now().toString(36)}-${randomBase36(6)}`;
}

export const newPresetStepId = () => `p-${randomBase36(6)}`;

// ---- defaults ------------------------------------------------------------------------------

export function defaultStepValue(type: StepType, macroOptions: readonly { value: string }[] = []): unknown {
  switch (type) {
    case "keyCombo":
      return null;
    case "writerAction":
      return "undo";
    case "macro":
      return macroOptions[0]?.value ?? "";
    case "media":
      return "play-pause";
    case "wait":
      return 100;
    case "layer":
      return { mode: "momentary", layer: "fn" };
    case "focus":
      return { action: "toggle" };
    case "timer":
      return "start";
    case "tallyglass":
      return "reset";
    case "launchApp":
    case "openUrl":
      return "";
    case "disabled":
      return null;
  }
}

export const emptyKeyComboStep = (): EditorStep => ({ id: newStepId(), type: "keyCombo", value: null });

// ---- steps to actions ----------------------------------------------------------------------

const isBlank = (value: unknown): value is string | undefined | null => typeof value !== "string" || value.trim() === "";

// A typed launch target names a desktop entry; anything else (paths, options, shell text) is
// refused here as well as by the editor and the service.
export const desktopIdPattern = /^[A-Za-z0-9._-]+$/;
export const isDesktopId = (text: string) => desktopIdPattern.test(text) && !text.startsWith("-");

const layerModeToStored: Record<string, LayerModeName> = {
  momentary: "momentary",
  toggle: "toggle",
  oneShot: "one-shot",
  tapHold: "tap-hold",
};
const layerModeFromStored: Record<string, string> = { "one-shot": "oneShot", "tap-hold": "tapHold", toggle: "toggle" };

function record(value: unknown): Record<string, unknown> {
  return value !== null && typeof value === "object" && !Array.isArray(value) ? (value as Record<string, unknown>) : {};
}

export function stepToAction(step: EditorStep): Action | null {
  const value = step.value;
  switch (step.type) {
    case "keyCombo": {
      const combo = record(value);
      if (value === null || typeof combo.key !== "string" || combo.key === "") return null;
      const modifiers = Array.isArray(combo.modifiers) ? combo.modifiers.filter((m): m is string => typeof m === "string") : [];
      return { kind: "keycode", key: combo.key, modifiers: modifiers.map((m) => (m === "meta" ? "cmd" : m)) };
    }
    case "writerAction":
      return isBlank(value) ? null : { kind: "writer-action", id: `writer.${value}` };
    case "macro":
      return typeof value === "string" ? { kind: "macro", macro_id: value } : null;
    case "media":
      return isBlank(value) ? null : { kind: "media-key", usage: value as string };
    case "wait":
      return null;
    case "layer": {
      const layer = record(value);
      const index = layer.layer === "base" ? 0 : layer.layer === "fn" ? 1 : undefined;
      if (index === undefined) return null;
      return { kind: "layer-mod", layer: index, mode: layerModeToStored[String(layer.mode)] ?? "momentary" };
    }
    case "focus": {
      const action = record(value).action;
      return { kind: "writer-action", id: `scrivanta.focus.${typeof action === "string" && action !== "" ? action : "toggle"}` };
    }
    case "timer":
      // Pause is a timer action of its own on the keyboard, so it is stored as such.
      return { kind: "timer-action", id: value === "reset" ? "reset" : value === "pause" ? "pause" : value === "cycleMode" ? "cycle-mode" : "start" };
    case "tallyglass":
      return {
        kind: "tallyglass-action",
        id: value === "toggleDisplay" ? "toggle-display" : value === "setTarget" ? "set-target" : "reset",
      };
    case "launchApp":
      if (isBlank(value)) return null;
      return isDesktopId((value as string).trim()) ? { kind: "launcher-app", target: (value as string).trim() } : null;
    case "openUrl":
      return isBlank(value) ? null : { kind: "launcher-url", url: (value as string).trim() };
    case "disabled":
      return { kind: "disabled" };
  }
}

export function stepsToChainSteps(steps: readonly EditorStep[]): ChainStep[] {
  const out: ChainStep[] = [];
  let pending = 0;
  for (const step of steps) {
    if (step.type === "wait") {
      pending += typeof step.value === "number" && Number.isFinite(step.value) ? step.value : 0;
      continue;
    }
    const action = stepToAction(step);
    if (!action) continue;
    out.push({ action, delay_ms: pending });
    pending = 0;
  }
  return out;
}

export function stepsToChain(steps: readonly EditorStep[]): ActionChain {
  const list = stepsToChainSteps(steps);
  if (list.length === 0) return { pre: [], primary: null, post: [] };
  return { pre: [], primary: list[0].action, post: list.slice(1) };
}

// ---- actions to steps ----------------------------------------------------------------------

export function actionToStep(raw: unknown): EditorStep {
  const action = asAction(raw) ?? {};
  const id = nextAdaptId();
  const kind = action.kind;
  switch (kind) {
    case "keycode": {
      const modifiers = Array.isArray(action.modifiers) ? action.modifiers.filter((m): m is string => typeof m === "string") : [];
      return {
        id,
        type: "keyCombo",
        value: { modifiers: modifiers.map((m) => (m === "cmd" ? "meta" : m)), key: typeof action.key === "string" ? action.key : "" },
      };
    }
    case "macro":
      return { id, type: "macro", value: typeof action.macro_id === "string" ? action.macro_id : "" };
    case "media-key":
      return { id, type: "media", value: typeof action.usage === "string" ? action.usage : "" };
    case "disabled":
      return { id, type: "disabled", value: null };
    case "launcher-app":
      return { id, type: "launchApp", value: typeof action.target === "string" ? action.target : "" };
    case "launcher-url":
      return { id, type: "openUrl", value: typeof action.url === "string" ? action.url : "" };
    case "writer-action": {
      const text = typeof action.id === "string" ? action.id : "";
      if (text.startsWith("scrivanta.focus.")) return { id, type: "focus", value: { action: text.slice("scrivanta.focus.".length) } };
      return { id, type: "writerAction", value: text.startsWith("writer.") ? text.slice("writer.".length) : text };
    }
    case "layer-mod":
      return {
        id,
        type: "layer",
        value: { mode: layerModeFromStored[String(action.mode)] ?? "momentary", layer: action.layer === 0 ? "base" : "fn" },
      };
    case "timer-action":
      return { id, type: "timer", value: action.id === "reset" ? "reset" : action.id === "pause" ? "pause" : action.id === "cycle-mode" ? "cycleMode" : "start" };
    case "tallyglass-action":
      return {
        id,
        type: "tallyglass",
        value: action.id === "set-target" ? "setTarget" : action.id === "toggle-display" ? "toggleDisplay" : "reset",
      };
    default:
      return { id, type: "writerAction", value: typeof kind === "string" && kind !== "" ? kind : "unknown" };
  }
}

function chainEntries(list: unknown): { action: unknown; delay: number }[] {
  if (!Array.isArray(list)) return [];
  return list.map((entry) => {
    const item = record(entry);
    const delay = typeof item.delay_ms === "number" && Number.isFinite(item.delay_ms) ? item.delay_ms : 0;
    return { action: item.action, delay };
  });
}

export function chainStepsToSteps(list: unknown): EditorStep[] {
  const out: EditorStep[] = [];
  for (const { action, delay } of chainEntries(list)) {
    if (delay > 0) out.push({ id: nextAdaptId(), type: "wait", value: delay });
    out.push(actionToStep(action));
  }
  return out;
}

export function chainToSteps(chain: unknown): EditorStep[] {
  const value = record(chain);
  const out = chainStepsToSteps(value.pre);
  if (asAction(value.primary)) out.push(actionToStep(value.primary));
  out.push(...chainStepsToSteps(value.post));
  return out;
}

// ---- labels --------------------------------------------------------------------------------

const modifierGlyphs: Record<string, string> = { meta: "⌘", cmd: "⌘", ctrl: "⌃", control: "⌃", alt: "⌥", option: "⌥", shift: "⇧" };

export function comboText(modifiers: readonly string[], key: string): string {
  const glyphs = modifiers.map((m) => modifierGlyphs[m] ?? m).join("");
  // A knob or aux position bound to its own event reads by its label, not its code.
  const shown = key.length === 1 ? key.toUpperCase() : (auxPositions as readonly string[]).includes(key) ? positionLabel(key) : key;
  return glyphs ? `${glyphs} ${shown}` : shown;
}

export const mediaUsages = [
  ["play-pause", "Play / Pause"],
  ["stop", "Stop"],
  ["next-track", "Next track"],
  ["prev-track", "Previous track"],
  ["fast-forward", "Fast-forward"],
  ["rewind", "Rewind"],
  ["eject", "Eject"],
  ["mute", "Mute"],
  ["volume-up", "Volume up"],
  ["volume-down", "Volume down"],
  ["brightness-up", "Brightness up"],
  ["brightness-down", "Brightness down"],
] as const;
const mediaLabelMap = new Map<string, string>(mediaUsages);
export const mediaLabel = (usage: string) => mediaLabelMap.get(usage) ?? usage;

// The one writer-action label: the part after the last ".", words split at a lower-case letter or
// digit followed by a capital, first letter capitalised ("writer.documentTop" → "Document Top").
export function writerActionLabel(id: string): string {
  const dot = id.lastIndexOf(".");
  const tail = dot >= 0 ? id.slice(dot + 1) : id;
  const spaced = tail.replace(/([a-z0-9])([A-Z])/g, "$1 $2");
  return spaced.charAt(0).toUpperCase() + spaced.slice(1);
}

export function actionLabel(raw: unknown): string {
  const action = asAction(raw);
  const kind = action?.kind;
  switch (kind) {
    case "keycode": {
      const modifiers = Array.isArray(action!.modifiers) ? action!.modifiers.filter((m): m is string => typeof m === "string") : [];
      const key = typeof action!.key === "string" ? action!.key : "";
      if (modifiers.length === 0 && key === "special") return "Console";
      if (modifiers.length === 0 && key === "function") return "Function";
      return comboText(modifiers, key);
    }
    case "macro":
      return "Macro";
    case "layer-mod":
      return `Layer ${String(action!.layer)} · ${String(action!.mode)}`;
    case "writer-action":
      return writerActionLabel(typeof action!.id === "string" ? action!.id : "");
    case "launcher-app":
      return `Launch ${String(action!.target ?? "")}`;
    case "launcher-url":
      return "Open URL";
    case "timer-action":
      return `Timer · ${String(action!.id)}`;
    case "tallyglass-action":
      return `Tallyglass · ${String(action!.id)}`;
    case "media-key":
      return mediaLabel(String(action!.usage ?? ""));
    case "disabled":
      return "Off";
    default:
      return `Unknown action (${typeof kind === "string" ? kind : "?"})`;
  }
}

function chainParts(chain: unknown): { primary: unknown; extra: number } {
  const value = record(chain);
  const count = (list: unknown) => (Array.isArray(list) ? list.length : 0);
  return { primary: asAction(value.primary) ? value.primary : null, extra: count(value.pre) + count(value.post) };
}

export function chainSummary(chain: unknown): string {
  const { primary, extra } = chainParts(chain);
  if (!primary) return "";
  return extra > 0 ? `${actionLabel(primary)} +${extra}` : actionLabel(primary);
}

export function layerLabel(index: number): string {
  if (index === 0) return "Base layer";
  if (index === 1) return "Function layer";
  return `App layer ${index}`;
}

export function macroKeyLabel(macroId: string, macros: readonly MacroDefinition[] | undefined): string {
  if (!(macros ?? []).some((m) => m.id === macroId)) return "Macro";
  const rest = macroId.startsWith("macro-") ? macroId.slice("macro-".length) : macroId;
  if (rest === "") return "Macro";
  return /^[0-9]+$/.test(rest) ? `Macro ${rest}` : rest;
}

// ---- positions and drawing keys ------------------------------------------------------------

const letterRows = [
  ["qwe", "qwertyuiop"],
  ["home", "asdfghjkl"],
  ["zxcv", "zxcvbnm"],
] as const;

function buildPositionMap(): Map<string, string> {
  const map = new Map<string, string>([
    ["top-escape", "fn-escape"],
    ["top-back", "fn-back"],
    ["top-forward", "fn-forward"],
    ["top-find", "fn-find"],
    ["top-replace", "fn-replace"],
    ["top-reload", "fn-reload"],
    ["top-document-top", "fn-top"],
    ["top-document-bottom", "fn-bottom"],
    ["top-paragraph-up", "fn-para-up"],
    ["top-paragraph-down", "fn-para-down"],
    ["top-print", "fn-print"],
    ["top-undo", "fn-undo"],
    ["top-redo", "fn-redo"],
    ["top-dnd", "fn-dnd"],
    ["top-zap", "fn-zap"],
    ["top-pow", "fn-pow"],
    ["top-bam", "fn-bam"],
    ["num-grave", "num-grave"],
  ]);
  for (const digit of "1234567890") map.set(`num-${digit}`, `num-${digit}`);
  map.set("num-minus", "num-minus");
  map.set("num-equals", "num-equal");
  map.set("num-backspace", "num-backspace");
  map.set("tab", "qwe-tab");
  for (const [prefix, letters] of letterRows) for (const letter of letters) map.set(letter, `${prefix}-${letter}`);
  const rest: [string, string][] = [
    ["left-bracket", "qwe-lbrace"],
    ["right-bracket", "qwe-rbrace"],
    ["backslash", "qwe-backslash"],
    ["caps-lock", "home-caps"],
    ["semicolon", "home-semi"],
    ["quote", "home-quote"],
    ["enter", "home-return"],
    ["left-shift", "zxcv-shift-l"],
    ["comma", "zxcv-comma"],
    ["period", "zxcv-period"],
    ["slash", "zxcv-slash"],
    ["right-shift", "zxcv-shift-r"],
    ["left-control", "bot-control-l"],
    ["left-meta", "bot-windows"],
    ["left-alt", "bot-alt"],
    ["space", "bot-space"],
    ["right-alt", "bot-altgr"],
    ["function", "bot-function"],
    ["special", "bot-special"],
    ["right-meta", "bot-control-r"],
    ["insert", "nav-insert"],
    ["delete", "nav-delete"],
    ["home", "nav-home"],
    ["end", "nav-end"],
    ["page-up", "nav-page-up"],
    ["page-down", "nav-page-down"],
    ["arrow-up", "nav-up"],
    ["arrow-down", "nav-down"],
    ["arrow-left", "nav-left"],
    ["arrow-right", "nav-right"],
  ];
  for (const [position, key] of rest) map.set(position, key);
  return map;
}

export const positionToDrawingKey: ReadonlyMap<string, string> = buildPositionMap();
export const drawingKeyToPosition: ReadonlyMap<string, string> = new Map([...positionToDrawingKey].map(([p, k]) => [k, p]));

// Positions edited through the knob and aux controls rather than a drawn key.
export const auxPositions = [
  "joystick-click",
  "joystick-rotate-right",
  "joystick-rotate-left",
  "joystick-up",
  "joystick-down",
  "joystick-left",
  "joystick-right",
  "timer-start-stop",
  "timer-reset",
  "tallyglass-toggle",
] as const;

const positionLabels: Record<string, string> = {
  "top-escape": "Escape",
  "top-back": "Back",
  "top-forward": "Forward",
  "top-find": "Find",
  "top-replace": "Replace",
  "top-reload": "Reload",
  "top-document-top": "Top",
  "top-document-bottom": "Bottom",
  "top-paragraph-up": "Up Para",
  "top-paragraph-down": "Down Para",
  "top-print": "Print",
  "top-undo": "Undo",
  "top-redo": "Redo",
  "top-dnd": "DND",
  "top-zap": "Zap",
  "top-pow": "Pow",
  "top-bam": "Bam",
  "num-grave": "`",
  "num-minus": "-",
  "num-equals": "=",
  "num-backspace": "Backspace",
  tab: "Tab",
  "caps-lock": "Caps",
  enter: "Enter",
  "left-shift": "Shift",
  "right-shift": "Shift",
  "left-bracket": "[",
  "right-bracket": "]",
  backslash: "\\",
  semicolon: ";",
  quote: "'",
  comma: ",",
  period: ".",
  slash: "/",
  "left-control": "Ctrl",
  "left-alt": "Opt",
  "left-meta": "Cmd",
  space: "Space",
  "right-meta": "Ctrl",
  "right-alt": "Opt",
  function: "Function",
  special: "Special",
  insert: "Ins",
  delete: "Del",
  home: "Home",
  end: "End",
  "page-up": "PgUp",
  "page-down": "PgDn",
  "arrow-up": "↑",
  "arrow-down": "↓",
  "arrow-left": "←",
  "arrow-right": "→",
  "joystick-click": "Joystick Click",
  "joystick-up": "Joystick Up",
  "joystick-down": "Joystick Down",
  "joystick-left": "Joystick Left",
  "joystick-right": "Joystick Right",
  "joystick-rotate-right": "Joystick Rotate →",
  "joystick-rotate-left": "Joystick Rotate ←",
  "timer-start-stop": "Timer Start/Stop",
  "timer-reset": "Timer Reset",
  "tallyglass-toggle": "Tallyglass Toggle",
};
for (const digit of "1234567890") positionLabels[`num-${digit}`] = digit;

export function positionLabel(position: string): string {
  return Object.hasOwn(positionLabels, position) ? positionLabels[position] : position.toUpperCase();
}

const typedNames = new Set(["minus", "equals", "left-bracket", "right-bracket", "backslash", "semicolon", "quote", "grave", "comma", "period", "slash"]);

const stripNum = (position: string) => (position.startsWith("num-") ? position.slice(4) : position);

// The character a drawn key types, by its service position name; none for keys that type nothing.
export function typedCharacter(drawingKey: string): string | undefined {
  const position = drawingKeyToPosition.get(drawingKey);
  if (!position) return undefined;
  const name = stripNum(position);
  if (/^[a-z0-9]$/.test(name) || typedNames.has(name)) return name;
  return undefined;
}

const defaultKeycodeNames = new Set([
  "enter",
  "escape",
  "backspace",
  "tab",
  "space",
  ...typedNames,
  "caps-lock",
  ...Array.from({ length: 16 }, (_, i) => `f${i + 1}`),
  "insert",
  "home",
  "page-up",
  "delete",
  "end",
  "page-down",
  "arrow-up",
  "arrow-down",
  "arrow-left",
  "arrow-right",
  "left-control",
  "left-shift",
  "left-alt",
  "left-meta",
  "right-control",
  "right-shift",
  "right-alt",
  "right-meta",
]);

export function defaultKeycode(drawingKey: string): string | undefined {
  if (drawingKey.startsWith("fn-")) return undefined;
  const position = drawingKeyToPosition.get(drawingKey);
  if (!position) return undefined;
  if (position === "right-meta") return "right-control";
  const name = stripNum(position);
  if (/^[a-z0-9]$/.test(name) || defaultKeycodeNames.has(name)) return name;
  return undefined;
}

function plainKeycode(primary: unknown): { key: string } | undefined {
  const action = asAction(primary);
  if (action?.kind !== "keycode" || typeof action.key !== "string") return undefined;
  const modifiers = Array.isArray(action.modifiers) ? action.modifiers : [];
  return modifiers.length === 0 ? { key: action.key } : undefined;
}

export function isCustomisedKey(drawingKey: string, chain: unknown): boolean {
  const base = defaultKeycode(drawingKey);
  const { primary, extra } = chainParts(chain);
  if (!base || !primary) return false;
  if (extra > 0) return true;
  const plain = plainKeycode(primary);
  return !plain || plain.key.toLowerCase() !== base.toLowerCase();
}

export function customLegend(drawingKey: string, chain: unknown, macros?: readonly MacroDefinition[]): string | undefined {
  const typed = typedCharacter(drawingKey);
  const { primary, extra } = chainParts(chain);
  if (!typed || !primary) return undefined;
  const plain = plainKeycode(primary);
  if (extra === 0 && plain && plain.key.toLowerCase() === typed.toLowerCase()) return undefined;
  const action = asAction(primary)!;
  if (action.kind === "macro") {
    const label = macroKeyLabel(typeof action.macro_id === "string" ? action.macro_id : "", macros);
    return extra > 0 ? `${label} +${extra}` : label;
  }
  return chainSummary(chain);
}

// ---- macro options -------------------------------------------------------------------------

export function macroPreview(macro: MacroDefinition | undefined): string {
  if (!macro) return "(unknown macro)";
  const steps = Array.isArray(macro.steps) ? macro.steps : [];
  if (steps.length === 0) return "(empty macro)";
  const text = steps.slice(0, 2).map((step) => {
    const modifiers = Array.isArray(step?.modifiers) ? step.modifiers : [];
    const keycode = typeof step?.keycode === "string" && step.keycode !== "" ? step.keycode : "(empty)";
    return modifiers.length ? `${modifiers.join("+")}+${keycode}` : keycode;
  });
  return steps.length > 2 ? `${text.join(", ")}, …` : text.join(", ");
}

export function macroOptions(macros: readonly MacroDefinition[] | undefined): { value: string; label: string }[] {
  return (macros ?? []).map((macro) => ({ value: macro.id, label: `${macro.id} · ${macroPreview(macro)}` }));
}
