// The switches the keyswitch test reads off the raw matrix: the three drum buttons, then every key
// of the layout table, each at its (row, column) matrix position.
import { keyList, keyName, type KeyRecord } from "../keymap/key_table";

export interface DrumButton {
  id: string;
  name: string;
  row: number;
  col: number;
}

export const DRUM_BUTTONS: readonly DrumButton[] = [
  { id: "tallyglass-start-stop", name: "Tallyglass Start/Stop", row: 3, col: 13 },
  { id: "timer-start-stop", name: "Timer Start/Stop", row: 3, col: 14 },
  { id: "timer-reset", name: "Timer Reset", row: 3, col: 15 },
];

export const SWITCH_IDS: readonly string[] = [...DRUM_BUTTONS.map((b) => b.id), ...keyList.map((k) => k.id)];
export const SWITCH_COUNT = SWITCH_IDS.length;
const drumIds = new Set(DRUM_BUTTONS.map((b) => b.id));
export const isDrumButton = (id: string) => drumIds.has(id);

const at = (row: number, col: number) => `${row}:${col}`;
const keyAt = new Map(keyList.map((k) => [at(k.row, k.col), k.id]));
const buttonAt = new Map(DRUM_BUTTONS.map((b) => [at(b.row, b.col), b.id]));

// A matrix position names a key first, else a drum button; anything else is not a switch of ours.
export function switchAt(row: unknown, col: unknown): string | null {
  if (typeof row !== "number" || typeof col !== "number") return null;
  return keyAt.get(at(row, col)) ?? buttonAt.get(at(row, col)) ?? null;
}

export interface SwitchState {
  registered: ReadonlySet<string>;
  closing: string | null;
}

export const NO_SWITCHES: SwitchState = { registered: new Set(), closing: null };

// A press registers its switch and makes it the one closing now; only that switch's release
// clears it, so a key released while another is held changes nothing.
export function applySwitchEvent(state: SwitchState, event: unknown): SwitchState {
  const e = event as { row?: unknown; col?: unknown; pressed?: unknown } | null;
  if (!e || typeof e !== "object") return state;
  const id = switchAt(e.row, e.col);
  if (!id) return state;
  if (e.pressed === true) {
    if (state.registered.has(id) && state.closing === id) return state;
    const registered = state.registered.has(id) ? state.registered : new Set([...state.registered, id]);
    return { registered, closing: id };
  }
  if (e.pressed === false && state.closing === id) return { ...state, closing: null };
  return state;
}

const keyRecords = new Map<string, KeyRecord>(keyList.map((k) => [k.id, k]));

// A chip names the switch: its name, else its legend (or the legend's lower text), else its id.
export function switchLabel(id: string): string {
  const button = DRUM_BUTTONS.find((b) => b.id === id);
  if (button) return button.name;
  const key = keyRecords.get(id);
  return (key && keyName(key)) || id;
}

export const switchProgress = (registered: number) => Math.round((registered / SWITCH_COUNT) * 100);

export function streamErrorText(error: unknown): string {
  const message = error instanceof Error ? error.message : typeof error === "string" ? error : (error as { message?: unknown } | null)?.message;
  const text = typeof message === "string" && message ? message : "couldn’t start the matrix stream";
  return `Couldn’t read the key matrix: ${text}. Stop and start the test to retry; if it persists, reconnect Korrin over USB.`;
}
