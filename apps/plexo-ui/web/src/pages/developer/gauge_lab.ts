// The dash gauge laboratory's rules: its sliders, the burst of key presses it plays into the rate
// estimate, and the rolling trace of signal and pointer drawn under the gauge.
import { needleParams, redZoneWpm, smootherTauMs, type NeedleParams } from "../../lib/typing/needle";
import { estimateRate, pressesPerWord } from "../../lib/typing/rate";

export interface LabSettings {
  zeta: number;
  omegaHz: number;
  tauMs: number;
  staticFrictionWpm: number;
  kineticFrictionWpm: number;
  restitution: number;
}

export const defaultLabSettings: Readonly<LabSettings> = Object.freeze({
  zeta: needleParams.zeta,
  omegaHz: needleParams.omega / (2 * Math.PI),
  tauMs: smootherTauMs,
  staticFrictionWpm: needleParams.staticFrictionWpm,
  kineticFrictionWpm: needleParams.kineticFrictionWpm,
  restitution: needleParams.restitution,
});

export interface LabSlider {
  field: keyof LabSettings;
  label: string;
  min: number;
  max: number;
  step: number;
}

export const labSliders: readonly LabSlider[] = [
  { field: "zeta", label: "ζ damping ratio", min: 0.5, max: 0.9, step: 0.01 },
  { field: "omegaHz", label: "ωₙ (Hz)", min: 0.5, max: 3, step: 0.05 },
  { field: "tauMs", label: "τ driver low-pass (ms)", min: 0, max: 600, step: 10 },
  { field: "staticFrictionWpm", label: "static friction (wpm)", min: 0, max: 1, step: 0.05 },
  { field: "kineticFrictionWpm", label: "kinetic friction (wpm)", min: 0, max: 0.5, step: 0.01 },
  { field: "restitution", label: "restitution", min: 0, max: 0.8, step: 0.05 },
];

export const sliderText = (slider: LabSlider, value: number) => value.toFixed(slider.step < 1 ? 2 : 0);

// Everything the sliders do not set stays the needle's shipped value.
export const labNeedleParams = (s: LabSettings): NeedleParams => ({
  ...needleParams,
  zeta: s.zeta,
  omega: 2 * Math.PI * s.omegaHz,
  staticFrictionWpm: s.staticFrictionWpm,
  kineticFrictionWpm: s.kineticFrictionWpm,
  restitution: s.restitution,
});

// "20 words in 2 s": a hundred presses 20 ms apart, a word completed at every fifth.
export const burstPresses: readonly number[] = Array.from({ length: 100 }, (_, k) => 1 + 20 * k);
export const burstWordTimes: readonly number[] = burstPresses.filter((_, k) => (k + 1) % pressesPerWord === 0);
export const burstTickMs = 50;
export const burstLengthMs = 8000;

// The input the burst gives the needle once `elapsedMs` have passed since it began.
export function burstInput(elapsedMs: number): number {
  const seen = burstPresses.filter((t) => t <= elapsedMs);
  return estimateRate(seen, elapsedMs).wpm;
}

export interface TraceSample {
  t: number;
  input: number;
  wpm: number;
}

export const traceWindowS = 5;
export const traceWidth = 720;
export const traceHeight = 160;

// The trace with one more sample, the ones older than the window dropped.
export function withSample(trace: readonly TraceSample[], sample: TraceSample): TraceSample[] {
  return [...trace.filter((s) => sample.t - s.t <= traceWindowS), sample];
}

export const traceX = (newest: number, t: number) => traceWidth - ((newest - t) / traceWindowS) * traceWidth;
export const traceY = (value: number) => traceHeight - ((value + 4) / 164) * traceHeight;

export function tracePoints(trace: readonly TraceSample[], value: (s: TraceSample) => number): string {
  const newest = trace.length > 0 ? trace[trace.length - 1].t : 0;
  return trace.map((s) => `${traceX(newest, s.t).toFixed(1)},${traceY(value(s)).toFixed(1)}`).join(" ");
}

export const traceCaption = `Grey: signal. Ink: pointer. Dashed: redline (${redZoneWpm}). Window: last ${traceWindowS} s.`;
