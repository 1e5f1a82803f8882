import { describe, expect, it } from "vitest";
import { dialAngle, NeedleDriver, NeedleSimulation, needleParams, pulseImpulse, SignalSmoother, type NeedleParams } from "../../src/lib/typing/needle";

const run = (sim: NeedleSimulation, seconds: number, each?: () => void) => {
  for (let i = 0; i < Math.round(seconds * 240); i++) {
    sim.step(1 / 240);
    each?.();
  }
};

describe("dial geometry and smoothing", () => {
  it.each<[number, number]>([
    [0, -73.2],
    [75, 0],
    [150, 73.2],
    [-4, -77.1],
    [157.5, 80.5],
  ])("%f wpm sits at %f degrees", (wpm, angle) => expect(dialAngle(wpm)).toBeCloseTo(angle, 1));

  it("approaches the target by 1 - exp(-dt/tau) and ignores bad updates", () => {
    const s = new SignalSmoother(250);
    expect(s.update(100, 250)).toBeCloseTo(100 * (1 - Math.exp(-1)), 9);
    const held = s.value;
    expect(s.update(Number.NaN, 10)).toBe(held);
    expect(s.update(50, 0)).toBe(held);
    expect(s.update(50, -5)).toBe(held);
    const fast = new SignalSmoother(0);
    expect(fast.update(10, 1)).toBeCloseTo(10 * (1 - Math.exp(-1)), 9);
  });

  it.each<[number, number]>([
    [0, -6],
    [-3, -6],
    [4, 1],
    [8, 8],
    [60, 60],
  ])("equilibrium of signal %f is %f", (u, s) => expect(new NeedleSimulation().equilibrium(u)).toBeCloseTo(s, 9));
});

describe("needle simulation", () => {
  it("rests on the low peg at rest without moving", () => {
    const sim = new NeedleSimulation();
    run(sim, 1);
    expect([sim.x, sim.v]).toEqual([-4, 0]);
  });

  it("settles near the target within friction", () => {
    const sim = new NeedleSimulation();
    sim.u = 60;
    run(sim, 5);
    expect(sim.v).toBe(0);
    expect(Math.abs(sim.x - 60)).toBeLessThanOrEqual(needleParams.staticFrictionWpm);
  });

  it.each<[string, number, number]>([
    ["high peg", 400, 157.5],
    ["low peg", 0, -4],
  ])("never passes the %s and bounces off it once", (_, target, peg) => {
    const sim = new NeedleSimulation();
    sim.snap(75);
    sim.u = target;
    let contacts = 0;
    let wasOnPeg = false;
    let lowest = Infinity;
    let highest = -Infinity;
    run(sim, 4, () => {
      lowest = Math.min(lowest, sim.x);
      highest = Math.max(highest, sim.x);
      const onPeg = sim.x === peg;
      if (onPeg && !wasOnPeg) contacts++;
      wasOnPeg = onPeg;
    });
    expect(lowest).toBeGreaterThanOrEqual(-4);
    expect(highest).toBeLessThanOrEqual(157.5);
    expect(sim.x).toBe(peg);
    expect(sim.v).toBe(0);
    // one bounce off the peg, then the second contact stops it
    expect(contacts).toBe(2);
  });

  it("bounces back with a quarter of the impact speed", () => {
    const sim = new NeedleSimulation();
    sim.snap(150);
    sim.u = 400;
    let before = 0;
    for (let i = 0; i < 2000 && sim.x < 157.5; i++) {
      before = sim.v;
      sim.step(1 / 240);
    }
    expect(sim.x).toBe(157.5);
    expect(sim.bounced).toBe(true);
    // the impact speed is this step's new velocity, a little above the one before it
    expect(sim.v).toBeLessThan(0);
    expect(-sim.v / before).toBeGreaterThan(0.24);
    expect(-sim.v / before).toBeLessThan(0.3);
  });

  it("leaves the peg once the target moves away from it", () => {
    const sim = new NeedleSimulation();
    sim.snap(150);
    sim.u = 400;
    run(sim, 3);
    expect(sim.x).toBe(157.5);
    sim.u = 100;
    run(sim, 4);
    expect(sim.bounced).toBe(false);
    expect(Math.abs(sim.x - 100)).toBeLessThanOrEqual(0.4);
  });

  it.each<[string, Partial<NeedleParams>, number, number]>([
    // without friction the swing after one pulse peaks at half a degree, less the fixed step's loss
    ["frictionless", { staticFrictionWpm: 0, kineticFrictionWpm: 0 }, 0.47, 0.501],
    ["with friction", {}, 0.3, 0.5],
  ])("one pulse swings the needle about half a degree (%s)", (_, extra, low, high) => {
    const sim = new NeedleSimulation({ ...needleParams, ...extra });
    sim.u = 60;
    sim.snap(60);
    sim.pulse();
    let peak = 0;
    run(sim, 1, () => (peak = Math.max(peak, sim.x - 60)));
    expect(peak * 0.976).toBeGreaterThan(low);
    expect(peak * 0.976).toBeLessThan(high);
  });

  it("sizes the pulse kick from the damping", () => {
    const z = 0.62;
    const root = Math.sqrt(1 - z * z);
    expect(pulseImpulse(needleParams)).toBeCloseTo(((0.5 / 0.976) * needleParams.omega) / Math.exp((-z / root) * Math.atan2(root, z)), 9);
  });

  it("takes at most 50 ms of a long frame", () => {
    const a = new NeedleSimulation();
    const b = new NeedleSimulation();
    a.u = b.u = 80;
    a.step(5);
    b.step(0.05);
    expect(a.x).toBe(b.x);
  });

  it("eases without overshoot or pulses under reduced motion", () => {
    const sim = new NeedleSimulation({ ...needleParams, reducedMotion: true });
    sim.u = 300;
    sim.pulse();
    let previous = sim.x;
    run(sim, 2, () => {
      expect(sim.x).toBeGreaterThanOrEqual(previous);
      previous = sim.x;
    });
    expect(sim.x).toBe(157.5);
    expect(sim.atRest()).toBe(true);
    sim.u = 40;
    run(sim, 2);
    expect(sim.x).toBe(40);
  });

  it("snaps inside the pegs and clears motion", () => {
    const sim = new NeedleSimulation();
    sim.u = 100;
    run(sim, 0.2);
    sim.snap(500);
    expect([sim.x, sim.v, sim.bounced, sim.atRest()]).toEqual([157.5, 0, false, true]);
  });
});

describe("needle driver", () => {
  it("snaps to the first target and sleeps once still", () => {
    const d = new NeedleDriver();
    d.setTarget(50);
    expect(d.frame(0)).toBe(true);
    expect(d.reading.wpm).toBe(50);
    expect(d.reading.signal).toBe(50);
    let t = 0;
    let frames = 0;
    while (d.frame((t += 16)) && frames < 1000) frames++;
    expect(frames).toBeLessThan(1000);
    expect(d.reading.angle).toBeCloseTo(dialAngle(d.reading.wpm), 9);
  });

  it.each<[number]>([[80], [30], [150], [0]])("falls asleep after following the smoothed signal to %f", (target) => {
    const d = new NeedleDriver();
    d.frame(0);
    d.setTarget(target);
    let t = 0;
    let frames = 0;
    while (d.frame((t += 16)) && frames < 2000) frames++;
    expect(frames).toBeLessThan(2000);
    expect(Math.abs(d.reading.wpm - Math.max(target, 0))).toBeLessThanOrEqual(target === 0 ? 4.01 : 0.4);
  });

  it("treats a non-finite target as zero and rests on the peg", () => {
    const d = new NeedleDriver();
    d.setTarget(Number.NaN);
    d.frame(0);
    expect(d.reading.wpm).toBe(-4);
  });

  it("skips a frame time that is not a number and keeps going", () => {
    const d = new NeedleDriver();
    d.frame(0);
    d.setTarget(100);
    d.frame(Number.NaN);
    d.frame(16);
    expect(d.reading.signal).toBeCloseTo(100 * (1 - Math.exp(-16 / 250)), 6);
  });

  it("follows a new target through the smoother", () => {
    const d = new NeedleDriver();
    d.frame(0);
    d.setTarget(100);
    d.frame(16);
    expect(d.reading.signal).toBeCloseTo(100 * (1 - Math.exp(-16 / 250)), 6);
    let t = 16;
    for (let i = 0; i < 300; i++) d.frame((t += 16));
    expect(Math.abs(d.reading.wpm - 100)).toBeLessThanOrEqual(0.4);
  });
});
