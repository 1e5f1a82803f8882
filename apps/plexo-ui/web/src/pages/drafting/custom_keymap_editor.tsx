// The editor of one custom keymap: the drafting keyboard drawn with the keymap's overrides, and
// the panel that sets what the chosen key types at each shift level.
import { useEffect, useMemo, useRef, useState } from "react";
import {
  baseLayoutName,
  clearKey,
  isDrawnKeycode,
  keyLabel,
  keymapName,
  MAX_OVERRIDES,
  ostrelCapRefusal,
  pairCapsWithCodes,
  resolveSymbolText,
  setOverride,
  SHIFT_LEVELS,
  SHIFT_ONLY_TAIL,
  suggestionText,
  symbolSuggestions,
  type CustomKeymap,
  type EditorClass,
  type ShiftLevel,
} from "./custom_keymaps";
import OstrelDevice, { OSTREL_LAYOUT } from "./OstrelDevice";
import { symbolGlyph, US_LEGENDS } from "./remappable";
import { DRAFTING_KEYBOARD } from "./Section";
import { useRovingGroup, useRovingKeys } from "../../components/roving";
import { ReasonButton, ReasonInput, WAIT_REASON } from "../../components/Note";

const KEYMAP_FULL = "This keymap is full — clear a remap to add another.";
const NOT_REMAPPABLE = "This key can’t be remapped. Choose another key.";

const OSTREL_CAP_CODES = pairCapsWithCodes(OSTREL_LAYOUT, DRAFTING_KEYBOARD);

interface EditorProps {
  cls: EditorClass;
  label: string;
  keymap: CustomKeymap;
  level: ShiftLevel;
  setLevel(level: ShiftLevel): void;
  keycode: number | null;
  setKeycode(code: number | null): void;
  cap: string | null;
  setCap(cap: string | null): void;
  saving: boolean;
  onChange(next: CustomKeymap): void;
  onFieldError(error: boolean): void;
}

const overrideAt = (k: CustomKeymap, code: number, level: number) => k.overrides.find((o) => o.keycode === code && o.level === level)?.keysym ?? null;

export function Editor(props: EditorProps) {
  const { cls, keymap, level, saving } = props;
  const info = SHIFT_LEVELS[level];
  const levels = useRovingGroup("radio");
  const capCode = props.cap === null ? undefined : OSTREL_CAP_CODES.get(props.cap);
  const selectedCode = cls === "ostrel" ? (props.cap === null ? null : (capCode ?? null)) : props.keycode;
  const capRefusal = cls === "ostrel" && props.cap !== null ? ostrelCapRefusal(capCode) : null;
  return (
    <section aria-label="Edit keymap">
      <h2>EDIT</h2>
      <p>
        {keymapName(keymap.code)} — on {baseLayoutName(keymap.base)}
      </p>
      <p>Click a key to change it. Printed legends show US caps; the base layout may differ.</p>
      <div role="radiogroup" aria-label="Shift level" {...levels}>
        {SHIFT_LEVELS.map((l) => (
          <button type="button" key={l.id} role="radio" aria-checked={l.id === level} onClick={() => props.setLevel(l.id)}>
            {l.name}
          </button>
        ))}
      </div>
      <p>{info.hint}</p>
      {cls === "ostrel" ? (
        <OstrelDevice
          onKeyClick={(id) => props.setCap(id)}
          actionOf={(id) => {
            const code = OSTREL_CAP_CODES.get(id);
            const sym = code === undefined ? undefined : overrideAt(keymap, code, level);
            return sym ? typesText(sym) : null;
          }}
          highlightKeys={new Set([...info.heldCaps, ...(props.cap ? [props.cap] : [])])}
          legends={Object.fromEntries(
            [...OSTREL_CAP_CODES].flatMap(([id, code]) => {
              const sym = overrideAt(keymap, code, level);
              return sym ? [[id, symbolGlyph(sym)]] : [];
            }),
          )}
        />
      ) : (
        <RezirivuzaKeyboard keymap={keymap} level={level} selected={props.keycode} onSelect={props.setKeycode} onChange={props.onChange} saving={saving} />
      )}
      {capRefusal !== null ? (
        <div>
          <h3>Key {capCode === undefined ? props.cap : keyLabel(capCode)}</h3>
          <p>{capRefusal}</p>
        </div>
      ) : selectedCode === null ? (
        <p>Click a key on the {props.label} to choose what it prints.</p>
      ) : (
        <KeyPanel key={`${keymap.code}:${selectedCode}`} keymap={keymap} keycode={selectedCode} saving={saving} onChange={props.onChange} onFieldError={props.onFieldError} />
      )}
    </section>
  );
}

// What a remapped key does at the shown shift level, for its accessible name.
const typesText = (sym: string) => `types ${symbolGlyph(sym)}`;

function RezirivuzaKeyboard({
  keymap,
  level,
  selected,
  onSelect,
  onChange,
  saving,
}: {
  keymap: CustomKeymap;
  level: ShiftLevel;
  selected: number | null;
  onSelect(code: number): void;
  onChange(k: CustomKeymap): void;
  saving: boolean;
}) {
  const held = new Set(SHIFT_LEVELS[level].heldCodes);
  const counts = new Map<number, number>();
  for (const o of keymap.overrides) counts.set(o.keycode, (counts.get(o.keycode) ?? 0) + 1);
  const hidden = [...counts].filter(([code]) => !isDrawnKeycode(code));
  // The keys are one composite control: one Tab stop, the arrow keys move by rows.
  const board = useRef<HTMLDivElement>(null);
  const roving = useRovingKeys(board);
  return (
    <div className="keymap-keyboard" ref={board} {...roving}>
      {DRAFTING_KEYBOARD.map((row, r) => (
        <div key={r} className="keymap-row" style={{ display: "flex" }}>
          {row.map((k) => {
            const sym = overrideAt(keymap, k.keycode, level);
            const shown = sym ? symbolGlyph(sym) : (k.fixedLabel ?? US_LEGENDS.get(k.keycode) ?? "");
            const n = counts.get(k.keycode) ?? 0;
            return (
              <ReasonButton
                key={k.keycode}
                data-keycode={k.keycode}
                data-key-row={r}
                reason={!k.remappable ? NOT_REMAPPABLE : saving ? WAIT_REASON : null}
                aria-pressed={selected === k.keycode}
                aria-label={sym ? `${keyLabel(k.keycode)}, ${typesText(sym)}` : keyLabel(k.keycode)}
                data-held={held.has(k.keycode) || undefined}
                style={{ flex: k.width, fontWeight: n > 0 ? "bold" : undefined, background: held.has(k.keycode) ? "var(--color-subtle)" : undefined }}
                onClick={() => onSelect(k.keycode)}
              >
                {/* A key the keymap leaves alone shows its legend fainter; the key itself, and so
                    its focus ring, keeps its full colour. */}
                <span style={!sym && !k.fixedLabel ? { opacity: 0.6 } : undefined}>{shown}</span>
                {n > 0 && <span className="badge">{n}</span>}
              </ReasonButton>
            );
          })}
        </div>
      ))}
      <p>Shown with US legends — your base layout may differ.</p>
      {hidden.map(([code, n]) => (
        <p key={code}>
          {`Not on this keyboard: ${keyLabel(code)} (${n} ${n === 1 ? "remap" : "remaps"})`}{" "}
          <ReasonButton reason={saving ? WAIT_REASON : null} onClick={() => onChange(clearKey(keymap, code))}>
            Remove
          </ReasonButton>
        </p>
      ))}
    </div>
  );
}

const FIELD_NAMES = ["normal", "shift", "alt gr", "shift + alt gr"] as const;

function KeyPanel({
  keymap,
  keycode,
  saving,
  onChange,
  onFieldError,
}: {
  keymap: CustomKeymap;
  keycode: number;
  saving: boolean;
  onChange(k: CustomKeymap): void;
  onFieldError(error: boolean): void;
}) {
  const own = keymap.overrides.filter((o) => o.keycode === keycode);
  const full = keymap.overrides.length >= MAX_OVERRIDES;
  const [errors, setErrors] = useState<ReadonlySet<number>>(new Set());
  useEffect(() => () => onFieldError(false), [onFieldError]);
  const markError = (level: number, bad: boolean) =>
    setErrors((prev) => {
      const next = new Set(prev);
      if (bad) next.add(level);
      else next.delete(level);
      onFieldError(next.size > 0);
      return next;
    });
  return (
    <div className="key-panel" data-testid="key-panel">
      <h3>Key {keyLabel(keycode)}</h3>
      <ReasonButton reason={saving ? WAIT_REASON : own.length === 0 ? "This key has no remaps to clear." : null} onClick={() => onChange(clearKey(keymap, keycode))}>
        Clear this key
      </ReasonButton>
      {own.length > 0 && !own.some((o) => o.level === 0) && <p role="alert">{`Give this key a normal (unshifted) character first — ${SHIFT_ONLY_TAIL}.`}</p>}
      {FIELD_NAMES.map((name, level) => {
        const value = overrideAt(keymap, keycode, level);
        return (
          <LevelField
            key={level}
            name={name}
            value={value}
            reason={saving ? WAIT_REASON : full && value === null ? KEYMAP_FULL : null}
            invalid={errors.has(level)}
            onSet={(sym) => {
              markError(level, false);
              onChange(setOverride(keymap, keycode, level as ShiftLevel, sym));
            }}
            onInvalid={() => markError(level, true)}
          />
        );
      })}
      {full && <p>{KEYMAP_FULL}</p>}
    </div>
  );
}

function LevelField({
  name,
  value,
  reason,
  invalid,
  onSet,
  onInvalid,
}: {
  name: string;
  value: string | null;
  // Why the field takes no entry now, or null.
  reason: string | null;
  invalid: boolean;
  onSet(sym: string | null): void;
  onInvalid(): void;
}) {
  const [text, setText] = useState(value ?? "");
  const [focused, setFocused] = useState(false);
  const [problem, setProblem] = useState(false);
  const suggestions = useMemo(() => (focused && text !== value ? symbolSuggestions(text, value) : []), [focused, text, value]);
  const skipBlur = useRef(false);
  const commit = (withEnter: boolean) => {
    if (text === "") {
      setProblem(false);
      if (value !== null) onSet(null);
      return;
    }
    const sym = resolveSymbolText(text) ?? (withEnter ? (suggestions[0] ?? null) : null);
    if (sym === null) {
      setProblem(true);
      onInvalid();
      return;
    }
    setProblem(false);
    setText(sym);
    onSet(sym);
  };
  return (
    <div className="level-field" data-invalid={invalid || undefined}>
      <label>
        {name}
        <ReasonInput
          aria-label={`${name} character`}
          placeholder="type a character or symbol name"
          value={text}
          reason={reason}
          aria-invalid={problem || undefined}
          onFocus={() => setFocused(true)}
          onChange={(e) => setText(e.target.value)}
          onBlur={() => {
            setFocused(false);
            if (skipBlur.current) {
              skipBlur.current = false;
              return;
            }
            if (text !== (value ?? "") || problem) commit(false);
          }}
          onKeyDown={(e) => {
            if (e.key === "Enter") commit(true);
          }}
        />
        {value && <span className="glyph">{symbolGlyph(value)}</span>}
      </label>
      {problem && <p role="alert">Not a symbol the device supports. Choose one from the suggestions.</p>}
      {suggestions.length > 0 && (
        <ul role="listbox" aria-label={`${name} suggestions`}>
          {suggestions.map((s) => (
            <li key={s} role="option" aria-selected={false}>
              <button
                type="button"
                onMouseDown={() => {
                  skipBlur.current = true;
                }}
                onClick={() => {
                  setText(s);
                  setFocused(false);
                  setProblem(false);
                  onSet(s);
                }}
              >
                {suggestionText(s)}
              </button>
            </li>
          ))}
        </ul>
      )}
    </div>
  );
}
