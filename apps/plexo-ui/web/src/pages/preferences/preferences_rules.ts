// The preferences page's pure rules: the host, hotkey rows, accelerators made from a key press
// and accelerators as the key caps show them.
import type { HotkeyStatus } from "../../plexo";

// A row as the shell reports it.
export type HotkeyRow = HotkeyStatus;

export interface KeyPress {
  code?: string;
  ctrlKey: boolean;
  altKey: boolean;
  shiftKey: boolean;
  metaKey: boolean;
}

export const CHANNELS = [
  { value: "release", label: "Release" },
  { value: "beta", label: "Beta" },
  { value: "alpha", label: "Alpha" },
] as const;
export type Channel = (typeof CHANNELS)[number]["value"];

export const THEMES = [
  { value: "light", label: "Light", caption: "Always light" },
  { value: "dark", label: "Dark", caption: "Always dark" },
  { value: "system", label: "System", caption: "Follows your system" },
] as const;

export function themeCaption(value: string, selected: boolean, systemDark: boolean | null): string {
  const theme = THEMES.find((t) => t.value === value);
  if (!theme) return "";
  if (value === "system" && selected && systemDark !== null) return `${theme.caption} · currently ${systemDark ? "dark" : "light"}`;
  return theme.caption;
}

// macOS is recognised by the web view's platform or its user agent.
export function isMacHost(platform: string | undefined, userAgent: string | undefined): boolean {
  return (platform ?? "").toLowerCase().includes("mac") || (userAgent ?? "").toLowerCase().includes("mac os");
}

export function shortcutsText(mac: boolean): string {
  return `System-wide shortcuts that work in any app, including while Plexo’s window is closed to the ${mac ? "menu bar" : "tray"}. Click Change, then press a new combination (Esc cancels, Backspace removes the shortcut).`;
}

const text = (v: unknown) => (typeof v === "string" ? v : "");

// The shell's status rows; a payload of another shape gives none, rows without an id are dropped.
export function hotkeyRows(payload: unknown): HotkeyRow[] | null {
  if (!Array.isArray(payload)) return null;
  const rows: HotkeyRow[] = [];
  for (const raw of payload) {
    if (typeof raw !== "object" || raw === null) continue;
    const r = raw as Record<string, unknown>;
    if (typeof r.id !== "string" || r.id === "") continue;
    rows.push({
      id: r.id,
      label: text(r.label) || r.id,
      accelerator: text(r.accelerator),
      defaultAccelerator: text(r.defaultAccelerator),
      registered: r.registered === true,
      error: typeof r.error === "string" && r.error !== "" ? r.error : null,
      withheld: r.withheld === true,
    });
  }
  return rows;
}

const MODIFIER_CODES = new Set(["ControlLeft", "ControlRight", "AltLeft", "AltRight", "ShiftLeft", "ShiftRight", "MetaLeft", "MetaRight", "CapsLock", "Fn", "FnLock"]);
const FUNCTION_KEY = /^F([1-9]|1[0-9]|2[0-4])$/;

// The accelerator a key press stands for while capturing, or null when the press gives none:
// a lone modifier, a press without a physical key code, or a plain key without Ctrl, Alt or Meta
// (function keys may stand alone).
export function acceleratorFromKey(press: KeyPress, mac: boolean): string | null {
  const code = press.code ?? "";
  if (code === "" || MODIFIER_CODES.has(code)) return null;
  if (!FUNCTION_KEY.test(code) && !press.ctrlKey && !press.altKey && !press.metaKey) return null;
  const parts: string[] = [];
  if (press.ctrlKey) parts.push("Ctrl");
  if (press.altKey) parts.push("Alt");
  if (press.shiftKey) parts.push("Shift");
  if (press.metaKey) parts.push(mac ? "Cmd" : "Super");
  parts.push(code);
  return parts.join("+");
}

const MODIFIERS: Record<string, [string, string]> = {
  ctrl: ["Ctrl", "⌃"],
  control: ["Ctrl", "⌃"],
  alt: ["Alt", "⌥"],
  option: ["Alt", "⌥"],
  altgr: ["Alt", "⌥"],
  altgraph: ["Alt", "⌥"],
  shift: ["Shift", "⇧"],
  cmdorctrl: ["Ctrl", "⌘"],
  commandorcontrol: ["Ctrl", "⌘"],
  super: ["Super", "⌘"],
  meta: ["Super", "⌘"],
  cmd: ["Super", "⌘"],
  command: ["Super", "⌘"],
};

const KEYS: Record<string, string> = {
  ArrowUp: "↑",
  ArrowDown: "↓",
  ArrowLeft: "←",
  ArrowRight: "→",
  Space: "Space",
  Backquote: "`",
  Minus: "-",
  Equal: "=",
  Comma: ",",
  Period: ".",
  Slash: "/",
  Backslash: "\\",
  BracketLeft: "[",
  BracketRight: "]",
  Semicolon: ";",
  Quote: "'",
};

function keyText(part: string): string {
  if (part.length === 4 && part.startsWith("Key")) return part.slice(3);
  if (part.length === 6 && part.startsWith("Digit")) return part.slice(5);
  if (part in KEYS) return KEYS[part];
  if (part.length === 1) return part.toUpperCase();
  return part;
}

// An accelerator as the key cap shows it.
export function formatAccelerator(accelerator: string, mac: boolean): string {
  if (accelerator.trim() === "") return "—";
  const modifiers: string[] = [];
  const keys: string[] = [];
  for (const raw of accelerator.split("+")) {
    const part = raw.trim();
    if (part === "") continue;
    const modifier = MODIFIERS[part.toLowerCase()];
    if (modifier) modifiers.push(mac ? modifier[1] : modifier[0]);
    else keys.push(keyText(part));
  }
  return [...modifiers, ...keys].join(mac ? "" : "+");
}

export function defaultsLine(rows: HotkeyRow[], mac: boolean): string {
  return rows
    .filter((r) => !r.withheld)
    .map((r) => formatAccelerator(r.defaultAccelerator, mac))
    .join(" · ");
}
