// Picks one key's primary action: a key code with modifiers, a macro sequence, or a layer switch.
import { useId, useRef, useState } from "react";
import { InlineDialog } from "../../components/modal";
import { useRovingFocus } from "../../components/roving";
import { recordedKeyName } from "../../lib/keymap/macros";
import { asAction, type Action, type LegacyMacroStep, type MacroDefinition } from "../../lib/keymap/types";
import { ReasonButton } from "../../components/Note";
import { numberFieldProps } from "../../components/number_field";
import { readWhole } from "../../lib/number_text";

const defaultModifierLabels: Record<string, string> = { shift: "Shift", ctrl: "Ctrl", alt: "Alt", meta: "Meta" };
const modifierOrder = ["shift", "ctrl", "alt", "meta"] as const;

const keyGroups: [string, [string, string][]][] = [
  ["Letters", "abcdefghijklmnopqrstuvwxyz".split("").map((c) => [c, c.toUpperCase()])],
  ["Digits", "0123456789".split("").map((c) => [c, c])],
  [
    "Arrows + Nav",
    [
      ["arrow-up", "↑"],
      ["arrow-down", "↓"],
      ["arrow-left", "←"],
      ["arrow-right", "→"],
      ["home", "Home"],
      ["end", "End"],
      ["page-up", "PgUp"],
      ["page-down", "PgDn"],
    ],
  ],
  [
    "Common",
    [
      ["escape", "Esc"],
      ["tab", "Tab"],
      ["enter", "Enter"],
      ["space", "Space"],
      ["backspace", "Backspace"],
      ["delete", "Del"],
    ],
  ],
];

const modes: [string, string, string][] = [
  ["momentary", "Momentary", "Layer is active while held; releases when you let go."],
  ["toggle", "Toggle", "Tap to switch the layer on; tap again to switch off."],
  ["one-shot", "One-Shot", "Tap to activate the layer for the next single keypress."],
  ["tap-hold", "Tap-Hold", "Tap fires the underlying keycode; hold activates the layer."],
];

export interface KeyBindingPickerProps {
  position: string;
  initial?: Action | null;
  initialMacro?: MacroDefinition | null;
  layers: { index: number; name: string }[];
  currentLayer?: number;
  modifierLabels?: Record<string, string>;
  onSave: (action: Action, macro?: MacroDefinition) => void;
  onCancel: () => void;
  onResetToDefault?: () => void;
  deviceStepLimit?: number;
}

export function KeyBindingPicker({
  position,
  initial,
  initialMacro,
  layers,
  currentLayer = 0,
  modifierLabels = defaultModifierLabels,
  onSave,
  onCancel,
  onResetToDefault,
  deviceStepLimit,
}: KeyBindingPickerProps) {
  const init = asAction(initial);
  const others = layers.filter((l) => l.index !== currentLayer).sort((a, b) => a.index - b.index);
  const [tab, setTab] = useState<"keycode" | "macro" | "layer">(init?.kind === "macro" ? "macro" : init?.kind === "layer-mod" && others.length ? "layer" : "keycode");
  const [mods, setMods] = useState<Set<string>>(new Set(init?.kind === "keycode" && Array.isArray(init.modifiers) ? (init.modifiers as string[]) : []));
  const [key, setKey] = useState(init?.kind === "keycode" && typeof init.key === "string" ? init.key : "a");
  const initialLayer = init?.kind === "layer-mod" && others.some((l) => l.index === init.layer) ? (init.layer as number) : others[0]?.index;
  const [target, setTarget] = useState<number | undefined>(initialLayer);
  const [mode, setMode] = useState(init?.kind === "layer-mod" && typeof init.mode === "string" ? init.mode : "momentary");
  const ticked = modifierOrder.filter((m) => mods.has(m));
  const keyLabel = keyGroups.flatMap(([, keys]) => keys).find(([v]) => v === key)?.[1] ?? key;
  const tabList = useRef<HTMLDivElement>(null);
  const onTabsKey = useRovingFocus(tabList, "tab");
  const ids = useId();
  const tabs: ["keycode" | "macro" | "layer", string][] = [["keycode", "Keycode"], ["macro", "Macro"], ...(others.length > 0 ? [["layer", "Layer Mod"] as ["layer", string]] : [])];

  return (
    <InlineDialog label="What should this key do?" className="binding-picker" onClose={onCancel}>
      <h3>What should this key do?</h3>
      <p>
        Editing: <strong>{position}</strong>
      </p>
      <div role="tablist" aria-label="What the key does" ref={tabList} onKeyDown={onTabsKey}>
        {tabs.map(([id, label]) => (
          <button key={id} type="button" role="tab" id={`${ids}-${id}`} aria-controls={`${ids}-panel`} aria-selected={tab === id} onClick={() => setTab(id)}>
            {label}
          </button>
        ))}
      </div>
      <div role="tabpanel" id={`${ids}-panel`} aria-labelledby={`${ids}-${tab}`}>
        {tab === "keycode" && (
          <div>
            <fieldset>
              <legend>Modifiers</legend>
              {modifierOrder.map((m) => (
                <label key={m}>
                  <input
                    type="checkbox"
                    checked={mods.has(m)}
                    onChange={(e) => {
                      const next = new Set(mods);
                      if (e.target.checked) next.add(m);
                      else next.delete(m);
                      setMods(next);
                    }}
                  />
                  {modifierLabels[m] ?? m}
                </label>
              ))}
            </fieldset>
            <label>
              Key{" "}
              <select aria-label="Key" value={key} onChange={(e) => setKey(e.target.value)}>
                {keyGroups.map(([title, keys]) => (
                  <optgroup key={title} label={title}>
                    {keys.map(([v, l]) => (
                      <option key={v} value={v}>
                        {l}
                      </option>
                    ))}
                  </optgroup>
                ))}
              </select>
            </label>
            <p data-testid="will-fire">
              Will fire: {ticked.map((m) => modifierLabels[m] ?? m).join("+")}
              {ticked.length ? "+" : ""}
              {keyLabel}
            </p>
            <button type="button" onClick={onCancel}>
              Cancel
            </button>
            <button type="button" onClick={() => onSave({ kind: "keycode", key, modifiers: [...ticked] })}>
              Save
            </button>
          </div>
        )}
        {tab === "macro" && <SimpleMacroEditor initial={initialMacro} deviceStepLimit={deviceStepLimit} onCancel={onCancel} onSave={(m) => onSave({ kind: "macro", macro_id: m.id }, m)} />}
        {tab === "layer" && (
          <div>
            <h4>Layer Mod</h4>
            <p>Activate a layer while this key is held / toggled / one-shot armed. Firmware-only. Works without Plexo running.</p>
            <label>
              Target layer{" "}
              <select aria-label="Target layer" value={String(target ?? "")} onChange={(e) => setTarget(Number(e.target.value))}>
                {others.map((l) => (
                  <option key={l.index} value={l.index}>{`L${l.index} — ${l.name}`}</option>
                ))}
              </select>
            </label>
            <fieldset>
              <legend>Activation</legend>
              {modes.map(([value, label, hint]) => (
                <label key={value} style={{ display: "block" }}>
                  <input type="radio" name="activation" value={value} checked={mode === value} onChange={() => setMode(value)} />
                  {label} <small>{hint}</small>
                </label>
              ))}
            </fieldset>
            <button type="button" onClick={onCancel}>
              Cancel
            </button>
            <ReasonButton
              reason={target === undefined ? "Choose a layer first." : null}
              onClick={() => target !== undefined && onSave({ kind: "layer-mod", layer: target, mode: mode as "momentary" })}
            >
              Save
            </ReasonButton>
          </div>
        )}
      </div>
      {onResetToDefault && (
        <button type="button" onClick={onResetToDefault}>
          Reset to default
        </button>
      )}
    </InlineDialog>
  );
}

const DELAY_MESSAGE = "Enter the delay in whole milliseconds (0 or more).";

const unreadDelay = (text: string) => {
  const n = readWhole(text);
  return n === null || n < 0;
};

// A step's delay: the step keeps the last delay that read as whole milliseconds while the text
// does not, and the field says so.
function DelayField({ value, onValue }: { value: number; onValue: (ms: number) => void }) {
  const [text, setText] = useState(String(value));
  const messageId = useId();
  const unread = unreadDelay(text);
  return (
    <>
      <label>
        Delay (ms){" "}
        <input
          {...numberFieldProps({
            text,
            onText: (typed) => {
              setText(typed);
              const n = readWhole(typed);
              if (n !== null && n >= 0) onValue(n);
            },
            last: value,
            min: 0,
            read: (typed) => (unreadDelay(typed) ? null : readWhole(typed)),
          })}
          aria-invalid={unread || undefined}
          aria-describedby={unread ? messageId : undefined}
        />
      </label>{" "}
      {unread && (
        <span className="tone-fail" id={messageId} role="alert">
          {DELAY_MESSAGE}
        </span>
      )}{" "}
    </>
  );
}

let macroCounter = 0;
const newMacroId = () => `macro-${Date.now().toString(36)}${(++macroCounter).toString(36)}`;

export function SimpleMacroEditor({
  initial,
  onSave,
  onCancel,
  deviceStepLimit = 4,
}: {
  initial?: MacroDefinition | null;
  onSave: (macro: { id: string; steps: LegacyMacroStep[] }) => void;
  onCancel: () => void;
  deviceStepLimit?: number;
}) {
  const [id] = useState(() => initial?.id ?? newMacroId());
  const [steps, setSteps] = useState<(LegacyMacroStep & { row: number })[]>(() => (initial?.steps ?? []).map((s, i) => ({ ...s, row: i })));
  const [recording, setRecording] = useState(false);
  const nextRow = () => Math.max(-1, ...steps.map((s) => s.row)) + 1;
  return (
    <div className="simple-macro">
      <h4>Macro sequence</h4>
      <button type="button" onClick={() => setRecording((r) => !r)}>
        {recording ? "Stop recording" : "Record"}
      </button>
      <button type="button" onClick={() => setSteps((s) => [...s, { keycode: "", modifiers: [], delay_ms: 10, row: nextRow() }])}>
        Add step
      </button>
      {recording && (
        <div
          tabIndex={0}
          role="textbox"
          aria-label="Press keys to record"
          ref={(n) => n?.focus()}
          onKeyDown={(e) => {
            e.preventDefault();
            const modifiers = modifierOrder.filter((m) => (m === "shift" ? e.shiftKey : m === "ctrl" ? e.ctrlKey : m === "alt" ? e.altKey : e.metaKey));
            setSteps((s) => [...s, { keycode: recordedKeyName(e.key), modifiers: [...modifiers], delay_ms: 10, row: Math.max(-1, ...s.map((x) => x.row)) + 1 }]);
          }}
        >
          Recording — press any key…
        </div>
      )}
      {steps.length > deviceStepLimit && (
        <p role="note">{`Macros over ${deviceStepLimit} steps can’t be stored on the keyboard. This macro runs through Plexo and only while Plexo is open. Trim to ${deviceStepLimit} steps to run standalone.`}</p>
      )}
      {steps.length === 0 ? (
        <p>
          No steps yet. Click <strong>Record</strong> to capture keystrokes or <strong>Add step</strong> to build the sequence by hand.
        </p>
      ) : (
        <ol>
          {steps.map((s, i) => (
            <li key={s.row}>
              {`${(s.modifiers ?? []).join("+")}${(s.modifiers ?? []).length ? "+" : ""}${s.keycode || "(empty)"}`}{" "}
              <DelayField value={s.delay_ms ?? 0} onValue={(delay_ms) => setSteps((all) => all.map((x) => (x.row === s.row ? { ...x, delay_ms } : x)))} />
              <button type="button" aria-label={`Remove step ${i + 1}`} onClick={() => setSteps((all) => all.filter((x) => x.row !== s.row))}>
                Remove step
              </button>
            </li>
          ))}
        </ol>
      )}
      <button type="button" onClick={onCancel}>
        Cancel
      </button>
      <button type="button" onClick={() => onSave({ id, steps: steps.map(({ keycode, modifiers, delay_ms }) => ({ keycode, modifiers, delay_ms })) })}>
        Save
      </button>
    </div>
  );
}
