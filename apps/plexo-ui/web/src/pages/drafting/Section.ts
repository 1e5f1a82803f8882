// The drafting keyboard as both the device drawings and the custom keymaps page lay it out: five
// rows of keys by the key codes the device's keycode stream reports (plus 8), and the selector
// panel's codes.

import { isRezirivuzaRemappable } from "./remappable";

export interface DraftingKey {
  keycode: number;
  xkbName: string;
  row: number;
  width: number;
  remappable: boolean;
  fixedLabel?: string;
}

type KeyDef = readonly [keycode: number, xkbName: string, width: number, fixedLabel?: string];

function run(first: number, prefix: string, count: number): KeyDef[] {
  return Array.from({ length: count }, (_, i) => [first + i, `${prefix}${String(i + 1).padStart(2, "0")}`, 1] as const);
}

const ROWS: readonly (readonly KeyDef[])[] = [
  [[49, "TLDE", 1.05], ...run(10, "AE", 12), [22, "BKSP", 1.55, "backspace"]],
  [[23, "TAB", 1.55, "tab"], ...run(24, "AD", 12), [51, "BKSL", 1.05]],
  [[66, "CAPS", 1.8, "caps lock"], ...run(38, "AC", 11), [36, "RTRN", 1.8, "return"]],
  [[50, "LFSH", 2.3, "shift"], ...run(52, "AB", 10), [62, "RTSH", 2.3, "shift"]],
  [
    [37, "LCTL", 1.3, "new"],
    [112, "PGUP", 1.25, "pg up"],
    [117, "PGDN", 1.25, "pg dn"],
    [65, "SPCE", 5.7, "space"],
    [108, "RALT", 1.25, "alt gr"],
    [74, "FK08", 1.25, "send"],
    [75, "FK09", 1.25, "special"],
    [105, "RCTL", 1.3, "new"],
  ],
];

export const DRAFTING_KEYBOARD: readonly (readonly DraftingKey[])[] = ROWS.map((row, r) =>
  row.map(([keycode, xkbName, width, fixedLabel]) => ({
    keycode,
    xkbName,
    row: r + 1,
    width,
    remappable: isRezirivuzaRemappable(keycode),
    ...(fixedLabel === undefined ? {} : { fixedLabel }),
  })),
);

export const DRAFTING_KEYS: readonly DraftingKey[] = DRAFTING_KEYBOARD.flat();

export const SELECTOR_GROUPS = ["folder", "wifi"] as const;
export type SelectorGroup = (typeof SELECTOR_GROUPS)[number];

export const SELECTOR_POSITIONS: Readonly<Record<SelectorGroup, readonly { label: string; code: number }[]>> = {
  folder: [
    { label: "A", code: 259 },
    { label: "B", code: 260 },
    { label: "C", code: 261 },
  ],
  wifi: [
    { label: "off", code: 256 },
    { label: "on", code: 257 },
    { label: "new", code: 258 },
  ],
};

// The chosen position index per selector group; a group the device has not reported is absent.
export type PanelPositions = Partial<Record<SelectorGroup, number>>;

// Key ids as the drawings receive held keys: the panel code plus 8, like the keyboard's codes.
export const keyIdOfCode = (code: number) => code + 8;
