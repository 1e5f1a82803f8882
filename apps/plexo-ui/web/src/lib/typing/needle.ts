// The dial's needle: a smoothed input signal driving a damped spring with friction, two end pegs
// the needle bounces off once, and a small flick for every completed word. Everything advances by
// the elapsed time handed in, so a test steps it frame by frame.

export interface NeedleParams {
  zeta: number;
  omega: number;
  staticFrictionWpm: number;
  kineticFrictionWpm: number;
  restitution: number;
  restPegWpm: number;
  fullScalePegWpm: number;
  pulseDegrees: number;
  deadBandWpm: number;
  restPreloadWpm: number;
  reducedMotion: boolean;
  reducedMotionTauMs: number;
}

export const needleParams: Readonly<NeedleParams> = Object.freeze({
  zeta: 0.62,
  omega: 2 * Math.PI * 1.3,
  staticFrictionWpm: 0.4,
  kineticFrictionWpm: 0.15,
  restitution: 0.25,
  restPegWpm: -4,
  fullScalePegWpm: 157.5,
  pulseDegrees: 0.5,
  deadBandWpm: 8,
  restPreloadWpm: 2,
  reducedMotion: false,
  reducedMotionTauMs: 120,
});

export const simulationStepS = 1 / 240;
export const maxFrameS = 0.05;
export const smootherTauMs = 250;
export const degreesPerWpm = 0.976;
// Slower than this (about a thousandth of a degree a second) a needle inside the static band sticks.
export const stickSpeedWpmPerS = 1e-3;
// Where the scale turns red; a peak at or above it is "into the red".
export const redZoneWpm = 112.5;

export function dialAngle(wpm: number): number {
  return (wpm - 75) * degreesPerWpm;
}

export interface NeedleReading {
  wpm: number;
  angle: number;
  signal: number;
}

// Exponential approach to the target; a bad target or a non-positive step leaves it alone.
export class SignalSmoother {
  value: number;
  constructor(
    public tauMs: number = smootherTauMs,
    initial = 0,
  ) {
    this.value = initial;
  }
  update(target: number, dtMs: number): number {
    if (!Number.isFinite(target) || !(dtMs > 0)) return this.value;
    this.value += (target - this.value) * (1 - Math.exp(-dtMs / Math.max(this.tauMs, 1)));
    return this.value;
  }
  reset(to: number): void {
    this.value = Number.isFinite(to) ? to : 0;
  }
}

// Peak of the free swing after a kick from rest, per unit of kick over omega.
export function swingPeakFactor(zeta: number): number {
  const z = Math.min(0.999, Math.max(0.05, zeta));
  const root = Math.sqrt(1 - z * z);
  return Math.exp((-z / root) * Math.atan2(root, z));
}

export function pulseImpulse(params: NeedleParams): number {
  return ((params.pulseDegrees / degreesPerWpm) * params.omega) / swingPeakFactor(params.zeta);
}

export class NeedleSimulation {
  x: number;
  v = 0;
  u = 0;
  private accumulator = 0;
  bounced = false;
  private impulse = 0;

  constructor(readonly params: NeedleParams = needleParams) {
    this.x = params.restPegWpm;
  }

  // Below the dead band the needle leans on its rest peg; the band itself ramps from there.
  equilibrium(u: number = this.u): number {
    const p = this.params;
    const rest = p.restPegWpm - p.restPreloadWpm;
    if (u >= p.deadBandWpm) return u;
    if (u <= 0) return rest;
    return rest + ((p.deadBandWpm - rest) * u) / p.deadBandWpm;
  }

  private clamp(x: number): number {
    return Math.min(this.params.fullScalePegWpm, Math.max(this.params.restPegWpm, x));
  }

  step(dtS: number): void {
    if (!(dtS > 0)) return;
    this.accumulator += Math.min(dtS, maxFrameS);
    while (this.accumulator >= simulationStepS) {
      this.accumulator -= simulationStepS;
      if (this.params.reducedMotion) this.easeStep();
      else this.springStep();
    }
  }

  private springStep(): void {
    const p = this.params;
    const h = simulationStepS;
    const k = p.omega * p.omega;
    const s = this.equilibrium();
    const spring = k * (s - this.x);
    this.v += this.impulse;
    this.impulse = 0;
    if (this.v === 0) {
      if (Math.abs(s - this.x) <= p.staticFrictionWpm) {
        this.releaseCheck(s);
        return;
      }
      if (this.x <= p.restPegWpm && s < this.x) return;
      if (this.x >= p.fullScalePegWpm && s > this.x) return;
    }
    const direction = this.v !== 0 ? Math.sign(this.v) : Math.sign(spring);
    const acceleration = spring - 2 * p.zeta * p.omega * this.v - k * p.kineticFrictionWpm * direction;
    const nv = this.v + acceleration * h;
    if (this.v !== 0 && Math.sign(nv) === -Math.sign(this.v)) {
      // Friction never pushes the needle back: a reversal stops it for this step.
      this.v = 0;
      this.releaseCheck(s);
      return;
    }
    if (Math.abs(nv) < stickSpeedWpmPerS && Math.abs(s - this.x) <= p.staticFrictionWpm) {
      // Chasing a signal that creeps toward its target, the spring and the sliding friction can
      // balance with a speed too small to move the needle at all; static friction holds it, or
      // the frame loop would never sleep.
      this.v = 0;
      this.releaseCheck(s);
      return;
    }
    this.v = nv;
    this.x += nv * h;
    this.checkPegs(s);
  }

  private checkPegs(s: number): void {
    const p = this.params;
    let contact = false;
    if (this.x < p.restPegWpm) {
      this.x = p.restPegWpm;
      contact = true;
    } else if (this.x > p.fullScalePegWpm) {
      this.x = p.fullScalePegWpm;
      contact = true;
    }
    if (!contact) {
      this.releaseCheck(s);
      return;
    }
    if (!this.bounced) {
      this.bounced = true;
      this.v = -this.v * p.restitution;
      if (Math.abs(this.v) < 0.5) this.v = 0;
    } else {
      this.v = 0;
    }
  }

  private releaseCheck(s: number): void {
    if (!this.bounced) return;
    const p = this.params;
    const low = p.restPegWpm;
    const high = p.fullScalePegWpm;
    if (this.x === low) {
      if (s > low + p.staticFrictionWpm) this.bounced = false;
    } else if (this.x === high) {
      if (s < high - p.staticFrictionWpm) this.bounced = false;
    } else if (s > low && s < high) {
      this.bounced = false;
    }
  }

  private easeStep(): void {
    const target = this.clamp(this.equilibrium());
    const factor = 1 - Math.exp(-simulationStepS / (this.params.reducedMotionTauMs / 1000));
    this.x = this.clamp(this.x + (target - this.x) * factor);
    if (Math.abs(target - this.x) < 0.005) this.x = target;
    this.v = 0;
    this.impulse = 0;
  }

  pulse(): void {
    if (this.params.reducedMotion) return;
    this.impulse += pulseImpulse(this.params);
  }

  snap(to: number): void {
    this.x = this.clamp(Number.isFinite(to) ? to : this.params.restPegWpm);
    this.v = 0;
    this.accumulator = 0;
    this.bounced = false;
    this.impulse = 0;
  }

  atRest(): boolean {
    return this.v === 0 && this.impulse === 0;
  }
}

// One per dial: owns the smoother and the simulation, advanced by animation frames. `frame`
// answers whether another frame is needed.
export class NeedleDriver {
  private target = 0;
  private readonly smoother: SignalSmoother;
  private simulation: NeedleSimulation;
  private snapPending = true;
  private lastFrameAt: number | null = null;
  reading: NeedleReading;

  constructor(params: NeedleParams = needleParams, tauMs: number = smootherTauMs) {
    this.smoother = new SignalSmoother(tauMs);
    this.simulation = new NeedleSimulation(params);
    this.reading = { wpm: params.restPegWpm, angle: dialAngle(params.restPegWpm), signal: 0 };
  }

  setTarget(target: number): void {
    this.target = Number.isFinite(target) ? target : 0;
  }
  setTau(tauMs: number): void {
    this.smoother.tauMs = tauMs;
  }
  setParams(params: NeedleParams): void {
    const old = this.simulation;
    const next = new NeedleSimulation(params);
    next.snap(old.x);
    next.u = old.u;
    this.simulation = next;
  }
  pulse(): void {
    this.simulation.pulse();
  }
  requestSnap(): void {
    this.snapPending = true;
  }
  // The loop sleeps while the document is hidden; the next frame must not count that time.
  pauseFrames(): void {
    this.lastFrameAt = null;
  }

  frame(nowMs: number): boolean {
    const valid = Number.isFinite(nowMs);
    const dtS = this.lastFrameAt === null || !valid ? 0 : Math.max(0, (nowMs - this.lastFrameAt) / 1000);
    if (valid) this.lastFrameAt = nowMs;
    const sim = this.simulation;
    const before = sim.x;
    const snapped = this.snapPending;
    if (this.snapPending) {
      this.snapPending = false;
      this.smoother.reset(this.target);
      sim.u = this.smoother.value;
      sim.snap(this.target <= 0 ? sim.params.restPegWpm : this.target);
    }
    if (dtS > 0) {
      sim.u = this.smoother.update(this.target, Math.min(dtS, maxFrameS) * 1000);
      sim.step(dtS);
    }
    const signal = this.smoother.value;
    if (Math.abs(sim.x - this.reading.wpm) >= 0.0001 || Math.abs(signal - this.reading.signal) >= 0.001) {
      this.reading = { wpm: sim.x, angle: dialAngle(sim.x), signal };
    }
    const settled = !snapped && sim.atRest() && Math.abs(signal - this.target) <= 0.001 && sim.x === before;
    return !settled;
  }
}
