// The step list editor: one row per step with a drag handle, its number, a type picker, the
// value editor and a remove button. The caller owns the list; this holds only the drag state and
// the one removed row that Undo can bring back for four seconds.
import { useEffect, useId, useRef, useState, type ReactNode } from "react";
import { comboText, defaultStepValue, emptyKeyComboStep, isDesktopId, mediaUsages, type EditorStep, type KeyComboValue, type StepType } from "../../lib/keymap/adapt";
import type { Option } from "../../lib/keymap/app_options";
import { CaptureField, type CapturedCombo } from "./CaptureField";
import { ReasonButton } from "../../components/Note";
import { numberFieldProps } from "../../components/number_field";
import { readNumber, writeGrouped, writeNumber } from "../../lib/number_text";

export const undoWindowMs = 4000;
export const waitLimitMs = 60000;

export interface ChainBuilderProps {
  value: EditorStep[];
  onChange: (steps: EditorStep[]) => void;
  allowEmpty?: boolean;
  maxSteps?: number;
  limitNote?: ReactNode;
  appOptions?: Option[];
  macroOptions?: Option[];
  mediaSupported?: boolean;
  renderWriterActionInfo?: (name: string) => ReactNode;
}

// The list a builder starts from when the caller has none of its own yet.
export function normaliseSteps(steps: EditorStep[] | null | undefined, allowEmpty = false, maxSteps?: number): EditorStep[] {
  const list = steps && steps.length > 0 ? steps : allowEmpty ? [] : [emptyKeyComboStep()];
  return maxSteps !== undefined ? list.slice(0, Math.max(0, maxSteps)) : list;
}

// Moves one row; an index outside the list or onto itself changes nothing.
export function moveStep(steps: EditorStep[], from: number, to: number): EditorStep[] {
  if (from === to || from < 0 || to < 0 || from >= steps.length || to >= steps.length) return steps;
  const next = steps.slice();
  const [row] = next.splice(from, 1);
  next.splice(to, 0, row);
  return next;
}

const typeGroups: [StepType, string][][] = [
  [
    ["keyCombo", "Type a key combo"],
    ["writerAction", "Writer action"],
    ["macro", "Run a macro"],
    ["media", "Media key"],
    ["wait", "Wait"],
  ],
  [
    ["layer", "Switch layer"],
    ["focus", "Focus / DND"],
    ["timer", "Timer action"],
    ["tallyglass", "Tallyglass action"],
  ],
  [
    ["launchApp", "Launch app"],
    ["openUrl", "Open URL"],
  ],
  [["disabled", "Do nothing"]],
];

export const writerActionChoices: [string, string][][] = [
  [
    ["undo", "Undo"],
    ["redo", "Redo"],
    ["find", "Find"],
    ["replace", "Replace"],
    ["reload", "Reload"],
  ],
  [
    ["navigateBack", "Navigate back"],
    ["navigateForward", "Navigate forward"],
    ["documentTop", "Document top"],
    ["documentBottom", "Document bottom"],
    ["paragraphUp", "Paragraph up"],
    ["paragraphDown", "Paragraph down"],
  ],
  [
    ["bold", "Bold"],
    ["italic", "Italic"],
    ["underline", "Underline"],
    ["cut", "Cut"],
    ["copy", "Copy"],
    ["paste", "Paste"],
    ["save", "Save"],
    ["open", "Open"],
  ],
  [
    ["escape", "Escape"],
    ["print", "Print"],
  ],
];

const Separator = () => (
  <option disabled value="">
    ──────────
  </option>
);

function GroupedOptions({ groups }: { groups: [string, string][][] }) {
  return (
    <>
      {groups.map((group, i) => (
        <GroupRows key={i} rows={group} separator={i > 0} />
      ))}
    </>
  );
}

function GroupRows({ rows, separator }: { rows: [string, string][]; separator: boolean }) {
  return (
    <>
      {separator && <Separator />}
      {rows.map(([value, label]) => (
        <option key={value} value={value}>
          {label}
        </option>
      ))}
    </>
  );
}

// Key name stored for a capture, from the name the page reported.
export function capturedKeyName(rawKey: string): string {
  if (rawKey.length === 1) return rawKey === " " ? "Space" : rawKey.toLowerCase();
  const named: Record<string, string> = {
    ArrowUp: "arrow-up",
    ArrowDown: "arrow-down",
    ArrowLeft: "arrow-left",
    ArrowRight: "arrow-right",
    Enter: "Return",
    Escape: "Esc",
    Spacebar: "Space",
  };
  return named[rawKey] ?? rawKey;
}

export function comboFromCapture(combo: CapturedCombo): KeyComboValue {
  const modifiers = (["meta", "ctrl", "alt", "shift"] as const).filter((m) => combo[m]);
  return { modifiers: [...modifiers], key: capturedKeyName(combo.rawKey) };
}

export function launchPlaceholder(userAgent: string): string {
  if (userAgent.includes("Windows")) return "Pick an app, or type its path";
  if (userAgent.includes("Mac")) return "Pick an app, or type its bundle ID or path";
  return "Pick an app, or type its .desktop ID";
}

export const desktopIdRefusal = "Type an application id: letters, digits, “.”, “_” and “-”, not starting with “-”.";

interface EditorProps {
  step: EditorStep;
  index: number;
  set: (value: unknown) => void;
  appOptions: Option[];
  macroOptions: Option[];
  mediaSupported: boolean;
}

const WAIT_MESSAGE = "Enter the wait in milliseconds, as a number.";
const WAIT_STEP_MS = 10;

// The wait keeps the last value that read as a number while the text does not, and says so; a
// number is held within the limit.
function WaitEditor({ step, set }: EditorProps) {
  const [text, setText] = useState(writeNumber(typeof step.value === "number" ? step.value : 0));
  const messageId = useId();
  const entered = readNumber(text);
  const over = entered !== null && entered > waitLimitMs;
  return (
    <span className="chain-wait">
      <input
        {...numberFieldProps({
          text,
          onText: (typed) => {
            setText(typed);
            const number = readNumber(typed);
            if (number !== null) set(Math.min(waitLimitMs, Math.max(0, number)));
          },
          last: typeof step.value === "number" ? step.value : 0,
          min: 0,
          max: waitLimitMs,
          step: WAIT_STEP_MS,
        })}
        aria-label="Wait"
        aria-invalid={entered === null || undefined}
        aria-describedby={entered === null ? messageId : undefined}
      />
      <span> ms</span>
      {over && <span role="alert">Capped at {writeGrouped(waitLimitMs)} ms.</span>}
      {entered === null && (
        <span className="tone-fail" id={messageId} role="alert">
          {WAIT_MESSAGE}
        </span>
      )}
    </span>
  );
}

function LaunchEditor({ step, set, appOptions }: EditorProps) {
  const value = typeof step.value === "string" ? step.value : "";
  const offered = appOptions.some((o) => o.value === value);
  const [typing, setTyping] = useState(false);
  const [draft, setDraft] = useState(value);
  const placeholder = launchPlaceholder(typeof navigator === "undefined" ? "" : navigator.userAgent);
  const refused = draft.trim() !== "" && !isDesktopId(draft.trim());
  const field = (
    <>
      <input
        type="text"
        aria-label="Application"
        placeholder={placeholder}
        value={draft}
        onChange={(event) => {
          setDraft(event.target.value);
          const text = event.target.value.trim();
          // Only an application id is kept; other text stays in the field with the refusal.
          if (text === "" || isDesktopId(text)) set(text);
        }}
      />
      {refused && <span role="alert">{desktopIdRefusal}</span>}
    </>
  );
  if (appOptions.length === 0) return field;
  if (typing || (value !== "" && !offered)) {
    return (
      <span className="chain-launch">
        {field}
        <button
          type="button"
          onClick={() => {
            setTyping(false);
            setDraft("");
            set("");
          }}
        >
          Pick from list
        </button>
      </span>
    );
  }
  return (
    <select
      aria-label="Application"
      value={value}
      onChange={(event) => {
        if (event.target.value === "\u0000other") {
          setTyping(true);
          setDraft("");
          set("");
          return;
        }
        setDraft(event.target.value);
        set(event.target.value);
      }}
    >
      <option value="">{placeholder}</option>
      {appOptions.map((o) => (
        <option key={o.value} value={o.value}>
          {o.label}
        </option>
      ))}
      <option value={"\u0000other"}>Other (type a name)…</option>
    </select>
  );
}

function ValueEditor(props: EditorProps) {
  const { step, set, macroOptions } = props;
  const value = step.value;
  const object = (value ?? {}) as Record<string, unknown>;
  switch (step.type) {
    case "keyCombo": {
      const combo = value as KeyComboValue | null;
      const filled = !!combo && typeof combo.key === "string" && combo.key !== "";
      return (
        <CaptureField
          ariaLabel="Key combo"
          filled={filled}
          display={filled ? comboText(combo.modifiers ?? [], combo.key) : "Click and press a key combo…"}
          onCapture={(captured) => set(comboFromCapture(captured))}
        />
      );
    }
    case "wait":
      return <WaitEditor {...props} />;
    case "writerAction":
      return (
        <select aria-label="Writer action" value={String(value ?? "")} onChange={(e) => set(e.target.value)}>
          <GroupedOptions groups={writerActionChoices} />
        </select>
      );
    case "macro": {
      if (macroOptions.length === 0) return <span className="chain-note">No macros on this device. Create one on the Macros page.</span>;
      const id = typeof value === "string" ? value : "";
      const missing = id !== "" && !macroOptions.some((o) => o.value === id);
      return (
        <select aria-label="Macro" value={id === "" ? macroOptions[0].value : id} onChange={(e) => set(e.target.value)}>
          {missing && <option value={id}>{`${id} · (missing macro)`}</option>}
          {macroOptions.map((o) => (
            <option key={o.value} value={o.value}>
              {o.label}
            </option>
          ))}
        </select>
      );
    }
    case "media":
      return (
        <select aria-label="Media key" value={String(value ?? "")} onChange={(e) => set(e.target.value)}>
          <GroupedOptions groups={[mediaUsages.slice(0, 7).map((u) => [...u]), mediaUsages.slice(7, 10).map((u) => [...u]), mediaUsages.slice(10).map((u) => [...u])]} />
        </select>
      );
    case "layer":
      return (
        <span className="chain-layer">
          <select aria-label="Layer mode" value={String(object.mode ?? "momentary")} onChange={(e) => set({ ...object, mode: e.target.value })}>
            <option value="momentary">Hold (momentary)</option>
            <option value="toggle">Toggle</option>
            <option value="oneShot">One-shot</option>
            <option value="tapHold">Tap / hold</option>
          </select>
          <select aria-label="Layer" value={String(object.layer ?? "fn")} onChange={(e) => set({ ...object, layer: e.target.value })}>
            <option value="base">Base</option>
            <option value="fn">Function</option>
          </select>
        </span>
      );
    case "focus":
      return (
        <select aria-label="Focus action" value={typeof object.action === "string" ? object.action : "toggle"} onChange={(e) => set({ action: e.target.value })}>
          <option value="toggle">Toggle current focus profile</option>
          <option value="endSession">End focus session</option>
          <option value="activate">Activate a profile…</option>
        </select>
      );
    case "timer":
      return (
        <select aria-label="Timer action" value={String(value ?? "start")} onChange={(e) => set(e.target.value)}>
          <option value="start">Start / resume</option>
          <option value="pause">Pause</option>
          <option value="reset">Reset</option>
          <option value="cycleMode">Cycle mode</option>
        </select>
      );
    case "tallyglass":
      return (
        <select aria-label="Tallyglass action" value={String(value ?? "reset")} onChange={(e) => set(e.target.value)}>
          <option value="reset">Reset count</option>
          <option value="toggleDisplay">Toggle display</option>
        </select>
      );
    case "launchApp":
      return <LaunchEditor {...props} />;
    case "openUrl":
      return <input type="url" aria-label="URL" placeholder="https://…" value={String(value ?? "")} onChange={(e) => set(e.target.value)} />;
    case "disabled":
      return <span className="chain-note">The key does nothing, not even what it does by default.</span>;
  }
}

export function ChainBuilder({ value, onChange, allowEmpty = false, maxSteps, limitNote, appOptions = [], macroOptions = [], mediaSupported = false, renderWriterActionInfo }: ChainBuilderProps) {
  const [dragFrom, setDragFrom] = useState<number | null>(null);
  const [dropAt, setDropAt] = useState<number | null>(null);
  const [removed, setRemoved] = useState<{ step: EditorStep; index: number } | null>(null);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const handles = useRef<(HTMLButtonElement | null)[]>([]);
  const [focusIndex, setFocusIndex] = useState<number | null>(null);

  useEffect(() => () => void (timer.current && clearTimeout(timer.current)), []);
  useEffect(() => {
    if (focusIndex === null) return;
    handles.current[focusIndex]?.focus();
    setFocusIndex(null);
  }, [focusIndex, value]);

  const move = (from: number, to: number) => {
    const next = moveStep(value, from, to);
    if (next !== value) onChange(next);
    return next !== value;
  };
  const remove = (index: number) => {
    if (value.length <= 1 && !allowEmpty) return;
    if (timer.current) clearTimeout(timer.current);
    setRemoved({ step: value[index], index });
    timer.current = setTimeout(() => {
      timer.current = null;
      setRemoved(null);
    }, undoWindowMs);
    onChange(value.filter((_, i) => i !== index));
  };
  const undo = () => {
    if (!removed) return;
    if (timer.current) clearTimeout(timer.current);
    timer.current = null;
    const next = value.slice();
    next.splice(Math.min(removed.index, next.length), 0, removed.step);
    setRemoved(null);
    onChange(next);
  };
  const setRow = (index: number, row: EditorStep) => onChange(value.map((s, i) => (i === index ? row : s)));
  const atLimit = maxSteps !== undefined && value.length >= maxSteps;

  return (
    <div className="chain-builder">
      <ol className="chain-rows stacked-list">
        {value.map((step, index) => {
          const showMedia = mediaSupported || step.type === "media";
          return (
            <li
              key={step.id}
              className={`chain-row${dropAt === index && dragFrom !== null ? " chain-row-target" : ""}`}
              data-testid={`chain-row-${index + 1}`}
              draggable
              style={{ opacity: dragFrom === index ? 0.4 : 1 }}
              onDragStart={(event) => {
                setDragFrom(index);
                event.dataTransfer?.setData("text/plain", step.id);
              }}
              onDragOver={(event) => {
                if (dragFrom === null) return;
                event.preventDefault();
                setDropAt(index);
              }}
              onDrop={(event) => {
                event.preventDefault();
                if (dragFrom !== null) move(dragFrom, index);
                setDragFrom(null);
                setDropAt(null);
              }}
              onDragEnd={() => {
                setDragFrom(null);
                setDropAt(null);
              }}
            >
              <div className="chain-row-main" style={{ display: "flex", gap: 8, alignItems: "center" }}>
                <button
                  type="button"
                  className="chain-handle"
                  ref={(node) => void (handles.current[index] = node)}
                  aria-label={`Reorder step ${index + 1}: use up and down arrows`}
                  onKeyDown={(event) => {
                    const to = event.key === "ArrowUp" ? index - 1 : event.key === "ArrowDown" ? index + 1 : null;
                    if (to === null) return;
                    event.preventDefault();
                    if (move(index, to)) setFocusIndex(to);
                  }}
                >
                  ⠿
                </button>
                <span className="chain-number" aria-hidden="true">
                  {index + 1}
                </span>
                <select
                  aria-label={`Step ${index + 1} type`}
                  style={{ width: 180 }}
                  value={step.type}
                  onChange={(event) => {
                    const type = event.target.value as StepType;
                    setRow(index, { ...step, type, value: defaultStepValue(type, macroOptions) });
                  }}
                >
                  <GroupedOptions groups={typeGroups.map((group) => group.filter(([type]) => type !== "media" || showMedia))} />
                </select>
                <ValueEditor
                  key={`${step.id}:${step.type}`}
                  step={step}
                  index={index}
                  set={(v) => setRow(index, { ...step, value: v })}
                  appOptions={appOptions}
                  macroOptions={macroOptions}
                  mediaSupported={mediaSupported}
                />
                <ReasonButton aria-label={`Remove step ${index + 1}`} reason={value.length <= 1 && !allowEmpty ? "A chain needs at least one step." : null} onClick={() => remove(index)}>
                  ×
                </ReasonButton>
              </div>
              {step.type === "writerAction" && renderWriterActionInfo && typeof step.value === "string" && <div className="chain-row-info">{renderWriterActionInfo(step.value)}</div>}
            </li>
          );
        })}
      </ol>
      {removed && (
        <div className="chain-undo" role="status">
          Step removed{" "}
          <button type="button" onClick={undo}>
            Undo
          </button>
        </div>
      )}
      {atLimit ? (
        <div className="chain-limit">{limitNote}</div>
      ) : (
        <button type="button" className="chain-add" onClick={() => onChange([...value, emptyKeyComboStep()])}>
          <span aria-hidden="true">+</span> Add step
        </button>
      )}
    </div>
  );
}
