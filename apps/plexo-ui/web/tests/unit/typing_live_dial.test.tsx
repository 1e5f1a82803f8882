// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { PressRecords, type PressStreams } from "../../src/lib/typing/rate";
import { useLiveDial, useNeedle, type LiveDial } from "../../src/lib/typing/use_live_dial";
import type { NeedleReading } from "../../src/lib/typing/needle";
import { mountRoot, type Mounted } from "./device_fakes";

// Animation frames run only when the test says so, at times it chooses.
let frames: ((t: number) => void)[] = [];
const runFrame = (t: number) => {
  const due = frames;
  frames = [];
  for (const f of due) f(t);
};

let mounted: Mounted | null = null;
beforeEach(() => {
  frames = [];
  vi.stubGlobal("requestAnimationFrame", (f: (t: number) => void) => frames.push(f));
  vi.stubGlobal("cancelAnimationFrame", () => (frames = []));
  vi.useFakeTimers({ toFake: ["setInterval", "clearInterval", "setTimeout", "clearTimeout"] });
});
afterEach(() => {
  mounted?.unmount();
  mounted = null;
  vi.useRealTimers();
  vi.unstubAllGlobals();
});

const streams = () => {
  const log: string[] = [];
  let listener: ((e: unknown) => void) | null = null;
  const s: PressStreams = {
    subscribeKeyPresses: () => {
      throw new Error("the keycode stream was expected");
    },
    subscribeKeycodes: (id, l) => {
      log.push(`subscribe ${id}`);
      listener = l;
      return () => log.push(`end ${id}`);
    },
  };
  return { s, log, send: (e: unknown) => listener?.(e) };
};

describe("live dial", () => {
  const device = { device_id: "k1", capability_names: ["keycode-stream"] };

  function Probe(props: { device: typeof device | null; s: PressStreams; epoch: number; records: PressRecords; out: { dial?: LiveDial } }) {
    props.out.dial = useLiveDial(props.device, props.s, props.epoch, props.records);
    return null;
  }

  it("follows presses into words and pulses, and subscribes again on a new connection", async () => {
    const { act } = await import("react");
    const { s, log, send } = streams();
    let now = 1000;
    const records = new PressRecords(() => now);
    const out: { dial?: LiveDial } = {};
    mounted = mountRoot();
    mounted.render(<Probe device={device} s={s} epoch={1} records={records} out={out} />);
    expect(log).toEqual(["subscribe k1"]);
    expect(out.dial?.supported).toBe(true);
    act(() => {
      for (let i = 0; i < 5; i++) {
        now += 100;
        send({ pressed: true, code: 4 + i });
      }
      send({ pressed: true, code: 260 });
    });
    expect(out.dial?.rate).toMatchObject({ sessionWords: 1, pulseToken: 1, typing: true });
    mounted.render(<Probe device={device} s={s} epoch={2} records={records} out={out} />);
    expect(log).toEqual(["subscribe k1", "end k1", "subscribe k1"]);
    // the record survives the reconnect
    expect(out.dial?.rate.sessionWords).toBe(1);
    mounted.render(<Probe device={null} s={s} epoch={2} records={records} out={out} />);
    expect(log.at(-1)).toBe("end k1");
    expect(out.dial?.rate.sessionWords).toBe(0);
    expect(out.dial?.supported).toBe(false);
  });

  it("does not subscribe for firmware without a stream", () => {
    const { s, log } = streams();
    const out: { dial?: LiveDial } = {};
    mounted = mountRoot();
    mounted.render(<Probe device={{ device_id: "old", capability_names: ["state-push"] }} s={s} epoch={0} records={new PressRecords(() => 0)} out={out} />);
    expect(log).toEqual([]);
    expect(out.dial?.supported).toBe(false);
  });

  it("re-estimates every 100 ms while typing and stops once the rate is gone", async () => {
    const { act } = await import("react");
    const { s, send } = streams();
    let now = 0;
    const records = new PressRecords(() => now);
    const out: { dial?: LiveDial } = {};
    mounted = mountRoot();
    mounted.render(<Probe device={device} s={s} epoch={0} records={records} out={out} />);
    act(() => send({ pressed: true, code: 4 }));
    expect(out.dial?.rate.typing).toBe(true);
    now = 1000;
    act(() => void vi.advanceTimersByTime(100));
    expect(out.dial?.rate.typing).toBe(false);
    now = 10_000;
    act(() => void vi.advanceTimersByTime(100));
    expect(out.dial?.rate.wpm).toBe(0);
    expect(vi.getTimerCount()).toBe(0);
  });
});

describe("needle hook", () => {
  function Needle(props: { target: number; pulseToken?: number; out: { reading?: NeedleReading } }) {
    props.out.reading = useNeedle(props.target, { pulseToken: props.pulseToken });
    return null;
  }

  it("snaps on the first frame, moves toward a new target and sleeps at rest", async () => {
    const { act } = await import("react");
    const out: { reading?: NeedleReading } = {};
    mounted = mountRoot();
    mounted.render(<Needle target={0} out={out} />);
    act(() => runFrame(0));
    expect(out.reading?.wpm).toBe(-4);
    let t = 0;
    act(() => {
      for (let i = 0; i < 5 && frames.length > 0; i++) runFrame((t += 16));
    });
    expect(frames.length).toBe(0); // at rest: no frame asked for
    mounted.render(<Needle target={80} out={out} />);
    expect(frames.length).toBe(1);
    let count = 0;
    act(() => {
      for (; count < 1000 && frames.length > 0; count++) runFrame((t += 16));
    });
    expect(count).toBeLessThan(1000);
    expect(Math.abs((out.reading?.wpm ?? 0) - 80)).toBeLessThanOrEqual(0.4);
    expect(frames.length).toBe(0);
    mounted.render(<Needle target={80} pulseToken={1} out={out} />);
    expect(frames.length).toBe(1);
  });

  it("stops while the document is hidden", async () => {
    const { act } = await import("react");
    const out: { reading?: NeedleReading } = {};
    mounted = mountRoot();
    mounted.render(<Needle target={50} out={out} />);
    act(() => runFrame(0));
    const state = { value: "hidden" };
    Object.defineProperty(document, "visibilityState", { configurable: true, get: () => state.value });
    act(() => void document.dispatchEvent(new Event("visibilitychange")));
    mounted.render(<Needle target={90} out={out} />);
    expect(frames.length).toBe(0);
    state.value = "visible";
    act(() => void document.dispatchEvent(new Event("visibilitychange")));
    expect(frames.length).toBe(1);
    Reflect.deleteProperty(document, "visibilityState");
  });
});
