// The dash gauge laboratory: the typing-speed needle driven by a chosen signal, word pulses and a
// scripted burst of presses, with its constants on sliders and a trace of signal and pointer.
import { useEffect, useMemo, useRef, useState } from "react";
import { redZoneWpm } from "../../lib/typing/needle";
import { useNeedle } from "../../lib/typing/use_live_dial";
import { DashGauge } from "../typing/DashGauge";
import {
  burstInput,
  burstLengthMs,
  burstTickMs,
  burstWordTimes,
  defaultLabSettings,
  labNeedleParams,
  labSliders,
  sliderText,
  traceCaption,
  traceHeight,
  tracePoints,
  traceWidth,
  traceY,
  withSample,
  type LabSettings,
  type TraceSample,
} from "./gauge_lab";
import { ReasonButton, WAIT_REASON } from "../../components/Note";

// Plays the burst: word pulses at their press times, the input re-estimated every tick, and the
// end after the burst's length with the input left where it was.
export function playBurst(setInput: (wpm: number) => void, pulse: () => void, done: () => void, now: () => number = () => performance.now()): () => void {
  const started = now();
  const timers = burstWordTimes.map((t) => setTimeout(pulse, t));
  const tick = setInterval(() => setInput(burstInput(now() - started)), burstTickMs);
  const end = setTimeout(() => {
    clearInterval(tick);
    done();
  }, burstLengthMs);
  return () => {
    for (const t of timers) clearTimeout(t);
    clearInterval(tick);
    clearTimeout(end);
  };
}

export function GaugeLab() {
  const [settings, setSettings] = useState<LabSettings>(defaultLabSettings);
  const [input, setInput] = useState(0);
  const [pulses, setPulses] = useState(0);
  const [bursting, setBursting] = useState(false);
  const [trace, setTrace] = useState<TraceSample[]>([]);
  const params = useMemo(() => labNeedleParams(settings), [settings]);
  const reading = useNeedle(input, { pulseToken: pulses, params, tauMs: settings.tauMs });
  const stopBurst = useRef<(() => void) | null>(null);
  useEffect(() => () => stopBurst.current?.(), []);

  const latest = useRef({ input, wpm: reading.wpm });
  latest.current = { input, wpm: reading.wpm };
  useEffect(() => {
    let frame = requestAnimationFrame(function sample(now) {
      setTrace((t) => withSample(t, { t: now / 1000, ...latest.current }));
      frame = requestAnimationFrame(sample);
    });
    return () => cancelAnimationFrame(frame);
  }, []);

  const burst = () => {
    setBursting(true);
    stopBurst.current = playBurst(
      setInput,
      () => setPulses((n) => n + 1),
      () => {
        stopBurst.current = null;
        setBursting(false);
      },
    );
  };

  return (
    <section className="developer-section" aria-label="Dash gauge — moving-coil needle" data-testid="developer-gauge-lab">
      <h2>Dash gauge — moving-coil needle</h2>
      <p className="caption">
        Second-order movement with stiction, Coulomb friction and inelastic end stops. Defaults are the shipped constants (ζ 0.62, ωₙ 2π·1.3, τ 250 ms, static 0.4 / kinetic 0.15 wpm, restitution
        0.25).
      </p>
      <div className="gauge-lab-sliders" style={{ display: "grid", gridTemplateColumns: "repeat(2, minmax(0, 1fr))", gap: 8 }}>
        {labSliders.map((s) => (
          <label key={s.field}>
            {s.label} <input type="range" min={s.min} max={s.max} step={s.step} value={settings[s.field]} onChange={(e) => setSettings((prev) => ({ ...prev, [s.field]: Number(e.target.value) }))} />{" "}
            <output>{sliderText(s, settings[s.field])}</output>
          </label>
        ))}
      </div>
      <DashGauge variant="chin" angle={reading.angle} label={`${Math.round(reading.wpm)} words per minute`} />
      <p data-testid="gauge-lab-line">
        signal {input.toFixed(1)} → driver {reading.signal.toFixed(1)} → pointer {reading.wpm.toFixed(2)} wpm ({reading.angle.toFixed(2)}°)
      </p>
      <div className="gauge-lab-buttons">
        <button type="button" onClick={() => setInput(100)}>
          Step 0→100
        </button>{" "}
        <button type="button" onClick={() => setInput(0)}>
          Step 100→0
        </button>{" "}
        <button type="button" onClick={() => setPulses((n) => n + 1)}>
          Single word pulse
        </button>{" "}
        <ReasonButton reason={bursting ? WAIT_REASON : null} onClick={burst}>
          Burst: 20 words in 2 s
        </ReasonButton>{" "}
        <button type="button" onClick={() => setInput(200)}>
          Ramp past full scale
        </button>
      </div>
      <svg width={traceWidth} height={traceHeight} viewBox={`0 0 ${traceWidth} ${traceHeight}`} role="img" aria-label="Signal vs pointer, last 5 s">
        <line x1={0} x2={traceWidth} y1={traceY(redZoneWpm)} y2={traceY(redZoneWpm)} stroke="currentColor" strokeDasharray="4 4" />
        <polyline fill="none" stroke="var(--color-border-strong, #c8c8c8)" points={tracePoints(trace, (s) => s.input)} />
        <polyline fill="none" stroke="var(--color-strong, #373945)" points={tracePoints(trace, (s) => s.wpm)} />
      </svg>
      <p className="caption">{traceCaption}</p>
    </section>
  );
}
