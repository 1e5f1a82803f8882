// The device's backlights, stepped while a button is held.
import { Fragment, useEffect, useMemo, useRef, useState } from "react";
import { useFrame } from "../../frame/frame_services";
import { useToasts } from "../../frame/toasts";
import { errorMessage } from "../device/device_api";
import { SettingsWriter, type BacklightSettings } from "./connected_device_rules";
import { HOLD_DELAY_MS, HOLD_REPEAT_MS, record, backlightOf, type Facts } from "./connected_facts";

function HoldButton({ label, text, disabled, onStep }: { label: string; text: string; disabled: boolean; onStep: () => void }) {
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
    <button
      type="button"
      aria-label={label}
      disabled={disabled}
      onPointerDown={() => {
        stop();
        step.current();
        timers.current.delay = setTimeout(() => (timers.current.repeat = setInterval(() => step.current(), HOLD_REPEAT_MS)), HOLD_DELAY_MS);
      }}
      onPointerUp={stop}
      onPointerLeave={stop}
      onKeyDown={(e) => {
        if (e.key === "Enter" || e.key === " ") {
          e.preventDefault();
          step.current();
        }
      }}
    >
      {text}
    </button>
  );
}

export function Backlight({ facts: f, locked }: { facts: Facts; locked: boolean }) {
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
    <section className="section-card" data-testid="device-settings" style={locked ? { opacity: 0.5 } : undefined}>
      <div className="eyebrow">SETTINGS</div>
      {error && <p className="error">{error}</p>}
      {rows.map(([label, on, level, word]) => {
        const value = shown[level] ?? 0;
        const off = locked || !shown[on];
        return (
          <Fragment key={on}>
            <label className="section-card-head">
              <span>{label}</span>
              <span className="setting-control">
                {sending(on)}
                <input type="checkbox" role="switch" checked={shown[on] === true} disabled={locked} onChange={(e) => change({ [on]: e.target.checked })} />
              </span>
            </label>
            <div className="section-card-head">
              <span>{word ? "Keyboard brightness" : "Brightness"}</span>
              <span className="setting-control">
                {sending(level)}
                <HoldButton label={`Decrease${word} brightness`} text="−" disabled={off || value <= 0} onStep={() => change({ [level]: Math.max(0, (shownRef.current?.[level] ?? 0) - 1) })} />
                <output data-testid={`${level}`}>{value}</output>
                <HoldButton label={`Increase${word} brightness`} text="+" disabled={off} onStep={() => change({ [level]: (shownRef.current?.[level] ?? 0) + 1 })} />
              </span>
            </div>
          </Fragment>
        );
      })}
    </section>
  );
}
