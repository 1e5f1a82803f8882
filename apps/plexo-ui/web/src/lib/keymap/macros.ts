// Macro rules: ids from typed names, the keystroke form a keyboard stores, the status of a macro
// against the keyboard's step limit, the example macros and the names of recorded keys.
import type { ChainStep, LegacyMacroStep, MacroDefinition } from "./types";

export const defaultMacroStepLimit = 4;

export function macroIdFrom(name: string, taken: readonly string[]): string {
  const base =
    name
      .trim()
      .toLowerCase()
      .replace(/[^a-z0-9]+/g, "-")
      .replace(/^-+|-+$/g, "") || "macro";
  const used = new Set(taken);
  if (!used.has(base)) return base;
  for (let n = 2; ; n++) if (!used.has(`${base}-${n}`)) return `${base}-${n}`;
}

// The keystroke steps a keyboard runs by itself, when every step is a key combination.
export function legacyForm(chain: readonly ChainStep[]): LegacyMacroStep[] | null {
  const out: LegacyMacroStep[] = [];
  for (const step of chain) {
    if (step?.action?.kind !== "keycode") return null;
    out.push({ keycode: step.action.key, modifiers: step.action.modifiers ?? [], delay_ms: step.delay_ms });
  }
  return out;
}

export function legacyToChain(steps: readonly LegacyMacroStep[] | undefined): ChainStep[] {
  return (steps ?? []).map((s) => ({ action: { kind: "keycode", key: s.keycode, modifiers: s.modifiers ?? [] }, delay_ms: s.delay_ms ?? 0 }));
}

export function savedMacro(id: string, chain: ChainStep[]): MacroDefinition {
  return { id, steps: legacyForm(chain) ?? [], chain };
}

export function macroStatus(chain: readonly ChainStep[], limit: number): string {
  const legacy = legacyForm(chain);
  if (!legacy) return "Uses rich steps (apps, links, device actions). Runs through Plexo when a bound key fires.";
  if (legacy.length > limit) return `Exceeds the keyboard’s ${limit}-step limit. Runs through Plexo when a bound key fires.`;
  return `Runs on the keyboard. No Plexo required (${legacy.length}/${limit} device steps).`;
}

export function stepLimitFrom(limits: Record<string, unknown> | null): number {
  const n = limits?.macro_max_steps;
  return typeof n === "number" && Number.isFinite(n) && n > 0 ? n : defaultMacroStepLimit;
}

const step = (keycode: string, modifiers: string[] = []): LegacyMacroStep => ({ keycode, modifiers, delay_ms: 10 });
const star = step("8", ["shift"]);
export const exampleMacros: readonly MacroDefinition[] = [
  { id: "example-scene-break", steps: [step("enter"), step("enter"), star, step("space"), star, step("space"), star, step("enter"), step("enter")] },
  { id: "example-note-to-self", steps: [step("enter"), step("t", ["shift"]), step("o", ["shift"]), step("d", ["shift"]), step("o", ["shift"]), step("space")] },
  { id: "example-ellipsis", steps: [step("period"), step("period"), step("period")] },
].map((m) => ({ ...m, chain: legacyToChain(m.steps) }));

const recordedNames: Record<string, string> = {
  ArrowUp: "arrow-up",
  ArrowDown: "arrow-down",
  ArrowLeft: "arrow-left",
  ArrowRight: "arrow-right",
  " ": "space",
  Spacebar: "space",
};

export function recordedKeyName(key: string): string {
  if (Object.hasOwn(recordedNames, key)) return recordedNames[key];
  return key.toLowerCase();
}

export const recordedWaitLimitMs = 2000;

export function recordedWait(previousMs: number | null, nowMs: number): number | null {
  if (previousMs === null) return null;
  const wait = Math.min(recordedWaitLimitMs, Math.round(nowMs - previousMs));
  return wait > 0 ? wait : null;
}

// The macro to select after one is deleted: the one now at its sorted place, else the one before.
export function selectionAfterDelete(ids: readonly string[], deleted: string): string | null {
  const sorted = [...ids].sort((a, b) => a.localeCompare(b));
  const index = sorted.indexOf(deleted);
  const rest = sorted.filter((id) => id !== deleted);
  return rest[index] ?? rest[index - 1] ?? null;
}

const glyphs: Record<string, string> = { meta: "⌘", cmd: "⌘", ctrl: "⌃", alt: "⌥", shift: "⇧" };
export function macroListLine(macro: MacroDefinition): string {
  const steps = Array.isArray(macro.steps) ? macro.steps : [];
  if (steps.length === 0) return "Empty";
  const first = steps[0];
  const mods = (first.modifiers ?? []).map((m) => glyphs[m] ?? m).join("");
  const code = !first.keycode ? "?" : first.keycode.length === 1 ? first.keycode.toUpperCase() : first.keycode;
  return `${steps.length} ${steps.length === 1 ? "step" : "steps"} · ${mods ? `${mods} ` : ""}${code}${steps.length > 1 ? " …" : ""}`;
}
