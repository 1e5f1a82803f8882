// The overview's backlight section: the keyboard's colour and level with a custom colour
// picker, and the idle timeouts that dim and turn it off.
import { useCallback, useEffect, useId, useRef, useState, type RefObject } from "react";
import { AnchoredPopover } from "../../components/AnchoredPopover";
import { ReasonButton, ReasonInput, UNCHANGED_REASON, useOffControl } from "../../components/Note";
import { numberFieldProps } from "../../components/number_field";
import { readWhole, writeNumber } from "../../lib/number_text";
import { useRovingGroup } from "../../components/roving";
import { useFrame } from "../../frame/frame_services";
import { deviceToEditor, editorToDevice, type EditorColor } from "../../lib/keymap/color_math";
import { namedSwatches } from "../../lib/keymap/drums";
import { callChecked, deviceSchemas, type Answer } from "../../lib/daemon/schemas";
import { RichColorField } from "../keymap/RichColorField";
import { DEFAULT_BACKLIGHT, DEFAULT_LEVEL, IDLE_DEFAULTS, IDLE_RANGE, idleConfig, idleSeconds, isDefaultBacklight, levelValue, swatchMatches, valueLevel, type Hsv } from "./overview";
import "./device.css";
import { Snapshot, BACKLIGHT_SEND_DELAY_MS, BACKLIGHT_FAILED } from "./overview_parts";
import { NO_KORRIN } from "./overview_drums";

// ---- Backlight and power ----

const snapshotColor = (device: Snapshot | null): Hsv | null => {
  const b = device?.backlight;
  if (!b || typeof b.h !== "number" || typeof b.s !== "number" || typeof b.v !== "number") return null;
  return deviceToEditor(b);
};

export function BacklightSection({ device }: { device: Snapshot | null }) {
  const { call } = useFrame();
  const deviceId = device?.device_id ?? null;
  const reported = snapshotColor(device);
  const captured = typeof device?.backlight_captured_ms === "number" ? device.backlight_captured_ms : 0;
  const [on, setOn] = useState(false);
  const [color, setColor] = useState<Hsv>(DEFAULT_BACKLIGHT);
  const [customOpen, setCustomOpen] = useState(false);
  const customButton = useRef<HTMLButtonElement>(null);
  const [failure, setFailure] = useState<string | null>(null);
  const editedAt = useRef<number | null>(null);
  const sendTimer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  const last = useRef<{ on: boolean; color: Hsv } | null>(null);

  // The snapshot's backlight, unless the page has edited since a snapshot this old.
  useEffect(() => {
    if (!reported) return;
    if (editedAt.current !== null && !(captured > editedAt.current)) return;
    editedAt.current = null;
    const isOn = reported.v > 0;
    setOn(isOn);
    if (isOn) setColor(reported);
    last.current = { on: isOn, color: isOn ? reported : color };
    // Only a new snapshot moves the page.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [captured, reported?.h, reported?.s, reported?.v]);
  useEffect(() => () => clearTimeout(sendTimer.current), []);

  const restore = () => {
    setFailure(BACKLIGHT_FAILED);
    editedAt.current = null;
    const r = snapshotColor(device);
    const isOn = !!r && r.v > 0;
    setOn(isOn);
    if (r && isOn) setColor(r);
  };
  const send = (hsv: EditorColor) => {
    if (!deviceId) return;
    const d = editorToDevice(hsv);
    call("device.led.setAll", { device_id: deviceId, h: d.h, s: d.s, v: d.v }).then(() => setFailure(null), restore);
  };
  const markEdit = () => {
    if (editedAt.current === null) editedAt.current = captured;
  };
  const change = (next: Hsv) => {
    markEdit();
    setColor(next);
    if (!on) return;
    clearTimeout(sendTimer.current);
    sendTimer.current = setTimeout(() => send(next), BACKLIGHT_SEND_DELAY_MS);
  };
  const toggle = (next: boolean) => {
    markEdit();
    setOn(next);
    clearTimeout(sendTimer.current);
    if (next) {
      const lit = color.v > 0 ? color : { ...color, v: levelValue(DEFAULT_LEVEL) };
      setColor(lit);
      send(lit);
    } else send({ h: 0, s: 0, v: 0 });
  };
  const level = valueLevel(color.v);
  const levels = useRovingGroup("radio");
  const colors = useRovingGroup<HTMLSpanElement>("radio");
  return (
    <section data-testid="backlight-section">
      <h2 className="eyebrow">BACKLIGHT &amp; POWER</h2>
      <label className="switch-row">
        <ReasonInput type="checkbox" role="switch" checked={on} reason={deviceId ? null : NO_KORRIN} onChange={(e) => toggle(e.target.checked)} aria-label="Keyboard backlight" />
        Keyboard backlight
      </label>
      <p className="hint">
        Function + Escape toggles the backlights. Function + Up and Function + Down change brightness. Backlights above brightness 2 draw significant battery power; connect USB for continuous use.
      </p>
      <div className={on ? "" : "dimmed"} data-testid="backlight-controls">
        <div className="eyebrow">COLOR</div>
        <div className="swatches">
          {/* Laid out as the row's own buttons: the group only gathers them for the keyboard. */}
          <span role="radiogroup" aria-label="Color" style={{ display: "contents" }} {...colors}>
            {namedSwatches.map((s) => (
              <ReasonButton
                key={s.name}
                role="radio"
                className="swatch"
                aria-checked={!customOpen && swatchMatches(s, color)}
                reason={deviceId ? null : NO_KORRIN}
                onClick={() => change({ h: s.h, s: s.s, v: color.v > 0 ? color.v : levelValue(DEFAULT_LEVEL) })}
              >
                {s.name === "White" ? "White (default)" : s.name}
              </ReasonButton>
            ))}
          </span>
          <ReasonButton ref={customButton} aria-expanded={customOpen} reason={deviceId ? null : NO_KORRIN} onClick={() => setCustomOpen(!customOpen)}>
            Custom…
          </ReasonButton>
          {customOpen && <CustomColorPopover anchor={customButton} color={color} onChange={change} onClose={() => setCustomOpen(false)} />}
        </div>
        <div className="eyebrow">BRIGHTNESS</div>
        <div className="test-actions" role="radiogroup" aria-label="Brightness" {...levels}>
          {[1, 2, 3, 4, 5].map((n) => (
            <ReasonButton key={n} role="radio" aria-checked={level === n} reason={deviceId ? null : NO_KORRIN} onClick={() => change({ ...color, v: levelValue(n) })}>
              {n === DEFAULT_LEVEL ? "Level 2 (default)" : `Level ${n}`}
            </ReasonButton>
          ))}
        </div>
        {!isDefaultBacklight(color) && (
          <button type="button" className="link-button" onClick={() => change(DEFAULT_BACKLIGHT)}>
            Reset to default
          </button>
        )}
      </div>
      {on && level >= 3 && <p className="notice notice-warning">USB power recommended</p>}
      {failure && (
        <p className="tone-fail" role="alert">
          {failure}
        </p>
      )}
      <IdleTimeouts deviceId={deviceId} />
    </section>
  );
}

// The colour picker for a custom backlight colour, beside its button.
function CustomColorPopover({ anchor, color, onChange, onClose }: { anchor: RefObject<HTMLButtonElement | null>; color: Hsv; onChange: (next: Hsv) => void; onClose: () => void }) {
  return (
    <AnchoredPopover anchor={anchor} label="Custom color" width={252} testId="custom-color-popover" onClose={onClose}>
      <RichColorField hsv={color} onChange={onChange} />
    </AnchoredPopover>
  );
}

// A field of seconds, off for a reason with its note outside its label (its name stays the label's).
// It stands for the stored value while its text does not read, and is marked and described by the
// message where a Save found no whole seconds in it.
function SecondsField({
  label,
  value,
  onChange,
  stored,
  refused,
  messageId,
  reason,
}: {
  label: string;
  value: string;
  onChange: (value: string) => void;
  stored: number;
  refused: boolean;
  messageId: string;
  reason: string | null;
}) {
  const { props, tip, off } = useOffControl<HTMLInputElement>(reason);
  return (
    <>
      <label>
        {label}
        <input
          {...props}
          {...numberFieldProps({ text: value, onText: (text) => !off && onChange(text), last: stored, ...IDLE_RANGE, read: (text) => readWhole(text), onKeyDown: props.onKeyDown })}
          aria-invalid={refused || undefined}
          aria-describedby={props["aria-describedby"] ?? (refused ? messageId : undefined)}
        />
      </label>
      {tip}
    </>
  );
}

function IdleTimeouts({ deviceId }: { deviceId: string | null }) {
  const { call } = useFrame();
  const [stored, setStored] = useState(IDLE_DEFAULTS);
  const [dim, setDim] = useState(writeNumber(IDLE_DEFAULTS.dim_secs));
  const [sleep, setSleep] = useState(writeNumber(IDLE_DEFAULTS.sleep_secs));
  const [message, setMessage] = useState<string | null>(null);
  const [refused, setRefused] = useState({ dim: false, sleep: false });
  const messageId = useId();
  const adopt = useCallback(({ config: c }: Answer<typeof deviceSchemas.powerConfigAnswer>) => {
    setStored({ dim_secs: c.dim_secs, sleep_secs: c.sleep_secs });
    setDim(writeNumber(c.dim_secs));
    setSleep(writeNumber(c.sleep_secs));
    setRefused({ dim: false, sleep: false });
  }, []);
  useEffect(() => {
    if (!deviceId) return;
    let live = true;
    callChecked(call, "device.powerConfig.get", { device_id: deviceId }, deviceSchemas.powerConfigAnswer).then(
      (a) => live && adopt(a),
      () => undefined,
    );
    return () => {
      live = false;
    };
  }, [deviceId, call, adopt]);
  const write = async (config: { dim_secs: number; sleep_secs: number }, failure: string) => {
    if (!deviceId) return;
    try {
      adopt(await callChecked(call, "device.powerConfig.set", { device_id: deviceId, config }, deviceSchemas.powerConfigAnswer));
      setMessage(null);
    } catch {
      setMessage(failure);
    }
  };
  const save = () => {
    const config = idleConfig(dim, sleep);
    setRefused({ dim: idleSeconds(dim) === null, sleep: idleSeconds(sleep) === null });
    if (typeof config === "string") setMessage(config);
    else void write(config, "Couldn’t save the idle timeouts.");
  };
  const changed = dim !== writeNumber(stored.dim_secs) || sleep !== writeNumber(stored.sleep_secs);
  const isDefault = stored.dim_secs === IDLE_DEFAULTS.dim_secs && stored.sleep_secs === IDLE_DEFAULTS.sleep_secs;
  return (
    <div className="idle-timeouts" data-testid="idle-timeouts">
      <div className="eyebrow">Idle</div>
      <SecondsField label="Dim after (s)" value={dim} onChange={setDim} stored={stored.dim_secs} refused={refused.dim} messageId={messageId} reason={deviceId ? null : NO_KORRIN} />
      <SecondsField label="Sleep after (s)" value={sleep} onChange={setSleep} stored={stored.sleep_secs} refused={refused.sleep} messageId={messageId} reason={deviceId ? null : NO_KORRIN} />
      <div className="test-actions">
        <ReasonButton className="primary" reason={!deviceId ? NO_KORRIN : !changed ? UNCHANGED_REASON : null} onClick={save}>
          Save
        </ReasonButton>
        {!isDefault && (
          <button type="button" className="link-button" onClick={() => void write(IDLE_DEFAULTS, "Couldn’t reset the idle timeouts.")}>
            Reset to default
          </button>
        )}
      </div>
      <p className="hint">Seconds of inactivity before the keyboard dims its LEDs or sleeps on battery. 0 = never. Saved on the device.</p>
      {message && (
        <p className="tone-fail" id={messageId} role="alert">
          {message}
        </p>
      )}
    </div>
  );
}
