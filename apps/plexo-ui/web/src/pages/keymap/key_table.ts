// The Korrin's keys as the front-end names them: six rows, each key with its name and print. A
// key's row and index within the row are also its light address.
export type Legend = string | { top: string; bottom: string };

export interface KeyRecord {
  id: string;
  name?: string;
  legend?: Legend;
  row: number;
  col: number;
}

type Spec = [id: string, name?: string, legend?: Legend];
const word = (id: string, text: string): Spec => [id, text, text];
const pair = (id: string, top: string, bottom: string): Spec => [id, undefined, { top, bottom }];
const letter = (prefix: string, c: string): Spec => [`${prefix}-${c}`, c.toUpperCase(), c.toUpperCase()];

const rows: Spec[][] = [
  [
    ["fn-escape", "Escape"],
    ["fn-back", "Navigate back"],
    ["fn-forward", "Navigate forward"],
    ["fn-find", "Find"],
    ["fn-replace", "Replace"],
    ["fn-reload", "Reload"],
    ["fn-top", "Document top"],
    ["fn-bottom", "Document bottom"],
    ["fn-para-up", "Paragraph up"],
    ["fn-para-down", "Paragraph down"],
    ["fn-print", "Print"],
    ["fn-undo", "Undo"],
    ["fn-redo", "Redo"],
    ["fn-dnd", "Focus / DND"],
    ["fn-zap", "Zap"],
    ["fn-pow", "Pow"],
    ["fn-bam", "Bam"],
  ],
  [
    pair("num-grave", "~", "`"),
    ...["!", "@", "#", "$", "%", "^", "&", "*", "(", ")"].map((top, i) => pair(`num-${(i + 1) % 10}`, top, String((i + 1) % 10))),
    pair("num-minus", "_", "-"),
    pair("num-equal", "+", "="),
    word("num-backspace", "Backspace"),
    word("nav-insert", "Insert"),
    word("nav-home", "Home"),
    ["nav-page-up", "Page Up", "PageUp"],
  ],
  [
    word("qwe-tab", "Tab"),
    ..."qwertyuiop".split("").map((c) => letter("qwe", c)),
    pair("qwe-lbrace", "{", "["),
    pair("qwe-rbrace", "}", "]"),
    pair("qwe-backslash", "|", "\\"),
    word("nav-delete", "Delete"),
    word("nav-end", "End"),
    ["nav-page-down", "Page Down", "PageDown"],
  ],
  [word("home-caps", "Caps Lock"), ..."asdfghjkl".split("").map((c) => letter("home", c)), pair("home-semi", ":", ";"), pair("home-quote", '"', "'"), word("home-return", "Return")],
  [
    ["zxcv-shift-l", "Shift (Left)", "Shift"],
    ..."zxcvbnm".split("").map((c) => letter("zxcv", c)),
    pair("zxcv-comma", "<", ","),
    pair("zxcv-period", ">", "."),
    pair("zxcv-slash", "?", "/"),
    ["zxcv-shift-r", "Shift (Right)", "Shift"],
    ["nav-up", "Up arrow"],
  ],
  [
    ["bot-control-l", "Control (Left)", "Control"],
    word("bot-windows", "Windows"),
    word("bot-alt", "Alt"),
    ["bot-space", "Space"],
    word("bot-altgr", "Alt Gr"),
    word("bot-function", "Function"),
    word("bot-special", "Special"),
    ["bot-control-r", "Control (Right)", "Control"],
    ["nav-left", "Left arrow"],
    ["nav-down", "Down arrow"],
    ["nav-right", "Right arrow"],
  ],
];

export const keyRows: readonly KeyRecord[][] = rows.map((row, r) =>
  row.map(([id, name, legend], c) => ({ id, ...(name !== undefined ? { name } : {}), ...(legend !== undefined ? { legend } : {}), row: r, col: c })),
);
// What a key is called wherever it is named (the editor's title, the drawing's key for a screen
// reader): its name, else its text legend, else the lower legend of a pair.
export const keyName = (key: KeyRecord): string | undefined => key.name ?? (typeof key.legend === "string" ? key.legend : key.legend?.bottom);

export const keyList: readonly KeyRecord[] = keyRows.flat();
export const keyById: ReadonlyMap<string, KeyRecord> = new Map(keyList.map((k) => [k.id, k]));
export const keyAddress: ReadonlyMap<string, [number, number]> = new Map(keyList.map((k) => [k.id, [k.row, k.col]]));

// The art's group for each keycap row, top to bottom.
export const rowGroupIds = ["Function_Row_Keycaps_x5F_R4", "Row_4_Keycaps", "Row_3_Keycaps", "Row_2_Keycaps", "Row_1_Keycaps", "Bottom_Row_1_Keycaps"] as const;

export interface AuxControl {
  id: string;
  name: string;
  defaultBinding: string;
  category: "keycode" | "timer" | "tallyglass" | "display";
  group: string;
}

export const auxControls: readonly AuxControl[] = [
  { id: "knob", name: "Knob", defaultBinding: "Rotary + 5-way joystick", category: "keycode", group: "Knob" },
  { id: "timer-start-stop", name: "Timer · Start / Stop", defaultBinding: "Start or pause the timer", category: "timer", group: "Timer_Start_Stop_Button" },
  { id: "timer-reset", name: "Timer · Reset", defaultBinding: "Reset the timer", category: "timer", group: "Timer_Reset_Button" },
  { id: "tallyglass-start-stop", name: "Tallyglass · Start / Stop", defaultBinding: "Toggle the tallyglass", category: "tallyglass", group: "Tallyglass_Start_Stop_Button" },
  { id: "tallyglass-reset", name: "Tallyglass · Manual reset", defaultBinding: "Reset the tallyglass (mechanical)", category: "tallyglass", group: "Tallyglass_Manual_Reset" },
];
export const auxById: ReadonlyMap<string, AuxControl> = new Map(auxControls.map((a) => [a.id, a]));
export const auxGroupOf: ReadonlyMap<string, string> = new Map(auxControls.map((a) => [a.id, a.group]));
