// The device's backlights, stepped while a button is held.
import { Fragment, useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { regionOff, useOffControl } from "../../components/Note";
import { useFrame } from "../../frame/frame_services";
import { useToasts } from "../../frame/toasts";
import { errorMessage } from "../device/device_api";
import { SettingsWriter, type BacklightSettings } from "./connected_device_rules";
import { HOLD_DELAY_MS, HOLD_REPEAT_MS, record, backlightOf, type Facts } from "./connected_facts";

// Off for a reason, the button stays in the keyboard's reach with its reason as its note, and
// steps nothing.
function HoldButton({ label, text, reason, onStep }: { label: string; text: string; reason: string | null; onStep: () => void }) {
  const { props, tip, off: disabled } = useOffControl<HTMLButtonElement>(reason);
  const timers = useRef<{ delay?: ReturnType<typeof setTimeout>; repeat?: ReturnType<typeof setInterval> }>({});
  const step = useRef(onStep);
  step.current = onStep;
  const stop = () => {
    clearTimeout(timers.current.delay);
    clearInterval(timers.current.repeat);
    timers.current = {};
  };
  useEffect(() => stop, []);
  useEffect(() => {
    if (disabled) stop();
  }, [disabled]);
  return (
    <>
      <button
        type="button"
        aria-label={label}
        {...props}
        onPointerDown={() => {
          stop();
          if (disabled) return;
          step.current();
          timers.current.delay = setTimeout(() => (timers.current.repeat = setInterval(() => step.current(), HOLD_REPEAT_MS)), HOLD_DELAY_MS);
        }}
        onPointerUp={stop}
        onPointerLeave={stop}
        onKeyDown={(e) => {
          props.onKeyDown(e);
          if (!disabled && (e.key === "Enter" || e.key === " ")) {
            e.preventDefault();
            step.current();
          }
        }}
      >
        {text}
      </button>
      {tip}
    </>
  );
}

// A light's switch, off for a reason with its note outside its label (its name stays the label's).
function LightSwitch({ label, sending, checked, reason, onChange }: { label: string; sending: ReactNode; checked: boolean; reason: string | null; onChange: (checked: boolean) => void }) {
  const { props, tip, off } = useOffControl<HTMLInputElement>(reason);
  return (
    <>
      <label className="section-card-head">
        <span>{label}</span>
        <span className="setting-control">
          {sending}
          <input type="checkbox" role="switch" checked={checked} {...props} onChange={(e) => !off && onChange(e.target.checked)} />
        </span>
      </label>
      {tip}
    </>
  );
}

// `lockout` says why the settings cannot be changed now, or is null.
export function Backlight({ facts: f, lockout }: { facts: Facts; lockout: string | null }) {
  const { call } = useFrame();
  const toasts = useToasts();
  const id = f.device.device_id;
  const [stored, setStored] = useState<BacklightSettings | null>(null);
  const [shown, setShown] = useState<BacklightSettings | null>(null);
  const [pending, setPending] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [reads, setReads] = useState(0);
  useEffect(() => {
    let gone = false;
    call("device.settings.get", { device_id: id }).then(
      (a) => {
        const s = backlightOf(record(a).settings);
        if (gone || !s) return;
        setStored(s);
        setShown(s);
      },
      (e) => !gone && setError(errorMessage(e)),
    );
    return () => {
      gone = true;
    };
  }, [call, id, reads]);
  const writer = useMemo(
    () =>
      new SettingsWriter(
        async (s) => {
          try {
            const got = backlightOf(record(await call("device.settings.set", { device_id: id, settings: s })).settings);
            return got ? { ok: true, settings: got } : { ok: false, message: "The device gave no settings back." };
          } catch (e) {
            return { ok: false, message: errorMessage(e) };
          }
        },
        {
          settled: (s, limits) => {
            setStored(s);
            setShown(s);
            setPending(false);
            setError(null);
            for (const title of limits) toasts.show({ status: "info", title, duration: 8000, closable: true });
          },
          failed: (message, latest) => {
            setError(message);
            if (latest) {
              setPending(false);
              setReads((n) => n + 1);
            }
          },
        },
      ),
    [call, id, toasts],
  );
  const shownRef = useRef(shown);
  shownRef.current = shown;
  const change = (patch: Partial<BacklightSettings>) => {
    const base = shownRef.current;
    if (!base) return;
    const next = { ...base, ...patch };
    shownRef.current = next;
    setShown(next);
    setPending(true);
    writer.change(next);
  };
  const sending = (k: keyof BacklightSettings) => (pending && stored && shown && stored[k] !== shown[k] ? <span className="hint">Sending…</span> : null);
  if (shown === null) {
    return (
      <section className="section-card" data-testid="device-settings">
        <div className="eyebrow">SETTINGS</div>
        {error ? <p className="error">{error}</p> : <p>Loading settings</p>}
      </section>
    );
  }
  const rows: [string, "backlight_enabled" | "kbd_backlight_enabled", "backlight_brightness" | "kbd_backlight_brightness", string][] = [["Backlight", "backlight_enabled", "backlight_brightness", ""]];
  if (shown.kbd_backlight_enabled !== undefined) rows.push(["Keyboard backlight", "kbd_backlight_enabled", "kbd_backlight_brightness", " keyboard"]);
  return (
    // Locked out, the section is dimmed: its controls wear the off look each, their focus rings at full colour.
    <section className={`section-card${lockout !== null ? " region-off" : ""}`} data-testid="device-settings" {...regionOff(lockout !== null, { "aria-label": "Settings" })}>
      <div className="eyebrow">SETTINGS</div>
      {error && <p className="error">{error}</p>}
      {rows.map(([label, on, level, word]) => {
        const value = shown[level] ?? 0;
        // Why the brightness cannot be stepped: the lockout, or the light is off.
        const off = lockout ?? (shown[on] ? null : word ? "Turn the keyboard backlight on first." : "Turn the backlight on first.");
        return (
          <Fragment key={on}>
            <LightSwitch label={label} sending={sending(on)} checked={shown[on] === true} reason={lockout} onChange={(checked) => change({ [on]: checked })} />
            <div className="section-card-head">
              <span>{word ? "Keyboard brightness" : "Brightness"}</span>
              <span className="setting-control">
                {sending(level)}
                <HoldButton
                  label={`Decrease${word} brightness`}
                  text="−"
                  reason={off ?? (value <= 0 ? "The brightness is at its lowest." : null)}
                  onStep={() => change({ [level]: Math.max(0, (shownRef.current?.[level] ?? 0) - 1) })}
                />
                <output data-testid={`${level}`}>{value}</output>
                <HoldButton label={`Increase${word} brightness`} text="+" reason={off} onStep={() => change({ [level]: (shownRef.current?.[level] ?? 0) + 1 })} />
              </span>
            </div>
          </Fragment>
        );
      })}
    </section>
  );
}
