// A colour field in editor units: saturation and value square with a hue slider, a brightness
// range, hex, RGB and HSV entry, and saved or fixed swatches. The square and the hue slider are
// react-colorful's HSV picker, whose units (hue in degrees, saturation and value in percent) are
// the editor's own, so its colour goes in and out unconverted.
import { useId, useLayoutEffect, useRef, useState, type ButtonHTMLAttributes, type SyntheticEvent } from "react";
import { HsvColorPicker, type HsvColor } from "react-colorful";
import { ReasonInput, useNote, useOffControl } from "../../components/Note";
import { useRovingGroup } from "../../components/roving";
import { editorToHex, editorToRgb, hexToEditor, rgbToEditor, type EditorColor } from "../../lib/keymap/color_math";
import { numberFieldProps } from "../../components/number_field";
import { readNumber, writeNumber } from "../../lib/number_text";
import { loadSwatches, storeSwatches, withoutSwatch, withSwatch } from "../../lib/keymap/swatches";
import "./rich_color.css";

export interface RichColorFieldProps {
  hsv: EditorColor;
  onChange: (hsv: EditorColor) => void;
  // Why the field takes no change now, or null: every control of it stays in the keyboard's reach,
  // wears the off look and gives this as its description.
  reason?: string | null;
  fixedSwatches?: string[];
}

const ALREADY_SAVED = "This color is already saved.";

const clampRound = (text: string, max: number): number | null => {
  const n = readNumber(text);
  return n === null ? null : Math.min(max, Math.max(0, Math.round(n)));
};

function store(): Storage | null {
  try {
    return globalThis.localStorage ?? null;
  } catch {
    return null;
  }
}

export function RichColorField({ hsv, onChange, reason = null, fixedSwatches }: RichColorFieldProps) {
  const disabled = reason !== null;
  const [mode, setMode] = useState<"hex" | "rgb" | "hsv">("hex");
  const modes = useRovingGroup("radio");
  const [hexDraft, setHexDraft] = useState<string | null>(null);
  const [saved, setSaved] = useState<string[]>(() => (fixedSwatches ? [] : loadSwatches(store())));
  const change = (next: EditorColor) => {
    if (!disabled) onChange(next);
  };
  const hex = editorToHex(hsv);
  const rgb = editorToRgb(hsv);
  const swatches = fixedSwatches ?? saved;
  // The picker keeps its own copy of the colour while it is dragged; it reports only moves that
  // differ from the colour it was given.
  const pick = (next: HsvColor) => change({ h: next.h, s: next.s, v: next.v });
  const numberField = (label: string, value: number, max: number, apply: (n: number) => void) => <NumberEntry key={label} label={label} value={value} max={max} reason={reason} apply={apply} />;
  return (
    <div className="rich-color" data-testid="rich-color" data-off={disabled || undefined}>
      <div className="rich-color-left">
        <Picker hsv={hsv} reason={reason} onChange={pick} />
        <div>BRIGHTNESS</div>
        <ReasonInput
          type="range"
          aria-label="Brightness"
          min={0}
          max={100}
          value={Math.round(hsv.v)}
          reason={reason}
          onChange={(e) => change({ ...hsv, v: Number(e.target.value) })}
          style={{ background: `linear-gradient(to right, ${editorToHex({ ...hsv, v: 0 })}, ${editorToHex({ ...hsv, v: 100 })})` }}
        />
      </div>
      <div className="rich-color-entry">
        <div role="radiogroup" aria-label="Colour entry" {...modes}>
          {(["hex", "rgb", "hsv"] as const).map((m) => (
            <button key={m} type="button" role="radio" aria-checked={mode === m} onClick={() => setMode(m)}>
              {m}
            </button>
          ))}
        </div>
        {mode === "hex" && (
          <label>
            HEX{" "}
            <ReasonInput
              aria-label="HEX"
              value={hexDraft ?? hex}
              reason={reason}
              onChange={(e) => {
                setHexDraft(e.target.value);
                const read = hexToEditor(e.target.value);
                if (read) change(read);
              }}
              onBlur={() => setHexDraft(null)}
            />
          </label>
        )}
        {mode === "rgb" && [
          numberField("R", rgb.r, 255, (r) => change(rgbToEditor({ ...rgb, r }))),
          numberField("G", rgb.g, 255, (g) => change(rgbToEditor({ ...rgb, g }))),
          numberField("B", rgb.b, 255, (b) => change(rgbToEditor({ ...rgb, b }))),
        ]}
        {mode === "hsv" && [
          numberField("H°", hsv.h, 360, (h) => change({ ...hsv, h })),
          numberField("S%", hsv.s, 100, (s) => change({ ...hsv, s })),
          numberField("V%", hsv.v, 100, (v) => change({ ...hsv, v })),
        ]}
        <div>{fixedSwatches ? "TEST COLORS" : "SAVED"}</div>
        <div className="swatches rich-color-swatches">
          {swatches.map((sw) => (
            <span key={sw} className="swatch">
              {/* The current colour's swatch is pressed: it wears the selected look around its colour,
                  and its focus ring stays the one every control has. */}
              <Swatch
                hex={sw}
                pressed={sw.toLowerCase() === hex}
                reason={reason}
                onUse={() => {
                  const read = hexToEditor(sw);
                  if (read) change(read);
                }}
              />
              {!fixedSwatches && (
                <button
                  type="button"
                  className="swatch-forget"
                  title="Forget this swatch"
                  aria-label={`Forget ${sw}`}
                  onClick={() => {
                    const next = withoutSwatch(saved, sw);
                    setSaved(next);
                    storeSwatches(store(), next);
                  }}
                >
                  ×
                </button>
              )}
            </span>
          ))}
          {!fixedSwatches && (
            <TitledButton
              title="Save the current color"
              aria-label="Save current color"
              reason={reason ?? (saved.includes(hex) ? ALREADY_SAVED : null)}
              style={{ border: "1px dashed currentColor", borderRadius: "50%", width: 24, height: 24 }}
              onClick={() => {
                const next = withSwatch(saved, hex);
                setSaved(next);
                storeSwatches(store(), next);
              }}
            >
              +
            </TitledButton>
          )}
        </div>
      </div>
    </div>
  );
}

// One channel typed as a number from 0 to `max`: while its text is no number the colour keeps
// the channel's last value and the field says so; once it reads, or once it is left reading, the
// field shows the channel again.
function NumberEntry({ label, value, max, reason, apply }: { label: string; value: number; max: number; reason: string | null; apply: (n: number) => void }) {
  const [draft, setDraft] = useState<string | null>(null);
  const messageId = useId();
  const unread = draft !== null && clampRound(draft, max) === null;
  return (
    <label>
      {label}{" "}
      <ReasonInput
        {...numberFieldProps({
          text: draft ?? writeNumber(Math.round(value)),
          onText: (typed) => {
            setDraft(typed);
            const n = clampRound(typed, max);
            if (n !== null) apply(n);
          },
          last: Math.round(value),
          min: 0,
          max,
          read: (typed) => clampRound(typed, max),
        })}
        aria-label={label}
        aria-invalid={unread || undefined}
        aria-describedby={unread ? messageId : undefined}
        reason={reason}
        onBlur={() => !unread && setDraft(null)}
      />
      {unread && (
        <span className="tone-fail" id={messageId} role="alert">
          {`Enter a number from 0 to ${max}.`}
        </span>
      )}
    </label>
  );
}

// A button whose title says what it does while it is on; while it is off its reason is its note in
// place of the title, so that no browser tooltip repeats or hides the reason.
function TitledButton({
  title,
  reason,
  onClick,
  ...rest
}: { title: string; reason: string | null; onClick(): void } & Omit<ButtonHTMLAttributes<HTMLButtonElement>, "onClick" | "disabled" | "title">) {
  const { props, tip, off } = useOffControl<HTMLButtonElement>(reason);
  return (
    <>
      <button type="button" {...rest} {...props} title={off ? undefined : title} onClick={(event) => (props.onClick(event), !off && onClick())}>
        {rest.children}
      </button>
      {tip}
    </>
  );
}

// A swatch: its colour in a round box, pressed when it is the current colour.
function Swatch({ hex, pressed, reason, onUse }: { hex: string; pressed: boolean; reason: string | null; onUse(): void }) {
  return (
    <TitledButton className="rich-color-swatch" aria-label={`Use ${hex}`} aria-pressed={pressed} title={hex} reason={reason} onClick={onUse}>
      <span aria-hidden="true" style={{ background: hex }} />
    </TitledButton>
  );
}

// The saturation square and the hue slider. While the field is off they stay in the keyboard's
// reach, marked off with the field's reason as their description, and take no key or pointer; a
// veil fades them, not their focus rings.
function Picker({ hsv, reason, onChange }: { hsv: EditorColor; reason: string | null; onChange(next: HsvColor): void }) {
  const box = useRef<HTMLDivElement>(null);
  const { props, tip } = useNote<HTMLDivElement>(reason, { anchor: box });
  const off = reason !== null;
  const described = props["aria-describedby"];
  useLayoutEffect(() => {
    for (const slider of box.current?.querySelectorAll<HTMLElement>('[role="slider"]') ?? []) {
      if (off) {
        slider.setAttribute("aria-disabled", "true");
        if (described) slider.setAttribute("aria-describedby", described);
      } else {
        slider.removeAttribute("aria-disabled");
        slider.removeAttribute("aria-describedby");
      }
    }
  });
  // Caught before the picker sees it: a move it would make, never Tab or the Escape that hides the note.
  const hold = (event: SyntheticEvent & { key?: string }) => {
    if (!off || event.key === "Tab" || event.key === "Escape") return;
    event.preventDefault();
    event.stopPropagation();
  };
  return (
    <>
      <div className="rich-color-picker" data-off={off || undefined} {...props} onKeyDownCapture={hold} onPointerDownCapture={hold} onMouseDownCapture={hold} onTouchStartCapture={hold}>
        <HsvColorPicker color={hsv} onChange={onChange} />
      </div>
      {tip}
    </>
  );
}
