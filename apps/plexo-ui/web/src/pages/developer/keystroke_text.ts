// A keystroke typed as text ("Cmd+Shift+Z") read into the catalog's form: modifier words in any
// letter case with their usual aliases, repeats dropped, modifiers in one fixed order, and a
// one-character key upper-cased.
import type { Keystroke } from "../../lib/keymap/writer_actions";

const modifierOfWord: Readonly<Record<string, string>> = {
  cmd: "cmd",
  command: "cmd",
  ctrl: "ctrl",
  control: "ctrl",
  alt: "alt",
  option: "alt",
  opt: "alt",
  shift: "shift",
  meta: "meta",
  super: "meta",
  win: "meta",
  windows: "meta",
};

const modifierOrder = ["cmd", "ctrl", "alt", "shift", "meta"] as const;

export type ParsedKeystroke = { ok: true; keystroke: Keystroke } | { ok: false; error: string };

export function parseKeystroke(input: string): ParsedKeystroke {
  const text = input.trim();
  if (text === "") return { ok: false, error: "keystroke is empty" };
  const parts = text.split("+").map((p) => p.trim());
  const key = parts.pop()!;
  if (parts.some((p) => p === "")) return { ok: false, error: `stray or doubled "+" in "${text}" — write modifiers as e.g. "Cmd+Shift+Z"` };
  if (key === "") return { ok: false, error: `missing key after "+" in "${text}"` };
  const modifiers = new Set<string>();
  for (const word of parts) {
    const modifier = modifierOfWord[word.toLowerCase()];
    if (!modifier) return { ok: false, error: `unknown modifier "${word}"` };
    modifiers.add(modifier);
  }
  return {
    ok: true,
    keystroke: { modifiers: modifierOrder.filter((m) => modifiers.has(m)), key: [...key].length === 1 ? key.toUpperCase() : key },
  };
}
