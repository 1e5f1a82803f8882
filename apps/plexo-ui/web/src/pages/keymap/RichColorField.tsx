// A colour field in editor units: saturation and value square with a hue slider, a brightness
// range, hex, RGB and HSV entry, and saved or fixed swatches. The square and the hue slider are
// react-colorful's HSV picker, whose units (hue in degrees, saturation and value in percent) are
// the editor's own, so its colour goes in and out unconverted.
import { useState } from "react";
import { HsvColorPicker, type HsvColor } from "react-colorful";
import { useRovingGroup } from "../../components/roving";
import { editorToHex, editorToRgb, hexToEditor, rgbToEditor, type EditorColor } from "../../lib/keymap/color_math";
import { loadSwatches, storeSwatches, withoutSwatch, withSwatch } from "../../lib/keymap/swatches";
import "./rich_color.css";

export interface RichColorFieldProps {
  hsv: EditorColor;
  onChange: (hsv: EditorColor) => void;
  disabled?: boolean;
  fixedSwatches?: string[];
}

const clampRound = (text: string, max: number): number | null => {
  const n = Number(text);
  if (text.trim() === "" || !Number.isFinite(n)) return null;
  return Math.min(max, Math.max(0, Math.round(n)));
};

function store(): Storage | null {
  try {
    return globalThis.localStorage ?? null;
  } catch {
    return null;
  }
}

export function RichColorField({ hsv, onChange, disabled = false, fixedSwatches }: RichColorFieldProps) {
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
  const numberField = (label: string, value: number, max: number, apply: (n: number) => void) => (
    <label key={label}>
      {label}{" "}
      <input
        type="number"
        aria-label={label}
        min={0}
        max={max}
        value={Math.round(value)}
        disabled={disabled}
        onChange={(e) => {
          const n = clampRound(e.target.value, max);
          if (n !== null) apply(n);
        }}
      />
    </label>
  );
  return (
    <div className="rich-color" data-testid="rich-color" style={{ opacity: disabled ? 0.6 : 1 }}>
      <div className="rich-color-left">
        {/* A disabled field takes no pointer or key at all, so the picker cannot wander off the
            colour it shows. */}
        <div className="rich-color-picker" inert={disabled}>
          <HsvColorPicker color={hsv} onChange={pick} />
        </div>
        <div>BRIGHTNESS</div>
        <input
          type="range"
          aria-label="Brightness"
          min={0}
          max={100}
          value={Math.round(hsv.v)}
          disabled={disabled}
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
            <input
              aria-label="HEX"
              value={hexDraft ?? hex}
              disabled={disabled}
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
              <button
                type="button"
                className="rich-color-swatch"
                aria-label={`Use ${sw}`}
                aria-pressed={sw.toLowerCase() === hex}
                title={sw}
                onClick={() => {
                  const read = hexToEditor(sw);
                  if (read) change(read);
                }}
              >
                <span aria-hidden="true" style={{ background: sw }} />
              </button>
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
            <button
              type="button"
              title="Save the current color"
              aria-label="Save current color"
              disabled={saved.includes(hex)}
              style={{ border: "1px dashed currentColor", borderRadius: "50%", width: 24, height: 24 }}
              onClick={() => {
                const next = withSwatch(saved, hex);
                setSaved(next);
                storeSwatches(store(), next);
              }}
            >
              +
            </button>
          )}
        </div>
      </div>
    </div>
  );
}
