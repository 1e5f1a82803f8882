import { describe, expect, it } from "vitest";
import {
  countsKeycode,
  dialStatus,
  emptyRate,
  estimateRate,
  hasCapability,
  newPressRecord,
  PressRecords,
  prunePresses,
  recordPress,
  sessionRate,
  supportsTypingSpeed,
  type PressStreams,
  type Rate,
} from "../../src/lib/typing/rate";

const evenly = (count: number, from: number, spacing: number) => Array.from({ length: count }, (_, i) => from + i * spacing);

describe("rate estimator", () => {
  // 25 presses over 5 s (the last at 5000) read at 5000 ms: the window starts at the burst's first press.
  const even = evenly(25, 5000 / 24 - 5000 / 24, 5000 / 24);
  it.each<[string, number[], number, number, boolean]>([
    ["25 presses over 5 s while typing", even, 5000, 60, true],
    ["two presses 100 ms apart after a pause use the 1.5 s floor", [0, 10_000, 10_100], 10_100, 16, true],
    // two presses 100 ms apart read 2 s later: 2 presses over a 2100 ms window, times the decay
    ["2 s after the last press the rate decays by exp(-1000/700)", [0, 10_000, 10_100], 12_100, (((2 / 5) * 60000) / 2100) * Math.exp(-1000 / 700), false],
    ["a decayed rate just above 0.05 still shows", [0, 10_000, 10_100], 14_350, (24000 / 4350) * Math.exp(-3250 / 700), false],
    ["a decayed rate below 0.05 reads as nothing", [0, 10_000, 10_100], 14_400, 0, false],
    ["no presses", [], 1000, 0, false],
  ])("%s", (_, presses, now, wpm, typing) => {
    const estimate = estimateRate(presses, now);
    expect(estimate.wpm).toBeCloseTo(wpm, 9);
    expect(estimate.typing).toBe(typing);
  });

  it("stops typing exactly one pause after the last press", () => {
    expect(estimateRate([0, 100], 1099).typing).toBe(true);
    expect(estimateRate([0, 100], 1100).typing).toBe(false);
    expect(estimateRate([0, 100], 1100).wpm).toBeCloseTo(16, 9);
  });

  it.each<[number, number]>([
    [3000, 1],
    [2999, 4],
  ])("a gap of %i ms before the last press leaves a burst of %i", (gap, burst) => {
    const presses = [0, 100, 200, 200 + gap];
    expect(estimateRate(presses, 200 + gap).burst).toBe(burst);
  });

  it("counts only burst presses inside the last 6 s", () => {
    const presses = evenly(81, 0, 100); // 0 … 8000, one burst
    // window [2000, 8000] holds 61 presses over 6000 ms
    expect(estimateRate(presses, 8000).wpm).toBeCloseTo(((61 / 5) * 60000) / 6000, 9);
  });
});

describe("press records", () => {
  it.each<[number, number, number]>([
    [4, 0, 4],
    [5, 1, 0],
    [9, 1, 4],
    [10, 2, 0],
  ])("%i presses stamp %i words and carry %i", (presses, words, carry) => {
    const record = newPressRecord();
    for (const t of evenly(presses, 0, 100)) recordPress(record, t);
    expect(record.stamps.length).toBe(words);
    expect(record.pressCarry).toBe(carry);
    expect(record.lastPressAt).toBe((presses - 1) * 100);
  });

  it("prunes presses older than 11.6 s but always keeps the newest", () => {
    const presses = [0, 1000, 5000, 12_600];
    prunePresses(presses, 12_600);
    expect(presses).toEqual([1000, 5000, 12_600]);
    const lone = [0];
    prunePresses(lone, 1_000_000);
    expect(lone).toEqual([0]);
  });
});

describe("session rate", () => {
  const typed = (times: number[]) => {
    const record = newPressRecord();
    for (const t of times) recordPress(record, t);
    return record;
  };

  it("takes no peak from a burst of 9 presses and one from 10", () => {
    const nine = sessionRate(typed(evenly(9, 0, 100)), 800, emptyRate);
    expect(nine.typing).toBe(true);
    expect(nine.wpm).toBeGreaterThan(0);
    expect(nine.peakWpm).toBeNull();
    const ten = sessionRate(typed(evenly(10, 0, 100)), 900, emptyRate);
    expect(ten.peakWpm).toBe(ten.wpm);
  });

  it("keeps the highest peak it has seen and drops none while idle", () => {
    const record = typed(evenly(20, 0, 100));
    const first = sessionRate(record, 1900, emptyRate);
    const later = sessionRate(record, 4000, first);
    expect(later.typing).toBe(false);
    expect(later.peakWpm).toBe(first.peakWpm);
  });

  it("shows the average only from 10 s after the first word", () => {
    const record = typed(evenly(50, 0, 250)); // first word at 1000, ten words by 12 250
    expect(sessionRate(record, 10_999, emptyRate).averageWpm).toBeNull();
    const at = sessionRate(record, 11_000, emptyRate);
    expect(at.averageWpm).toBeCloseTo(record.stamps.length / (10_000 / 60000), 9);
    expect(at.sessionStartedAt).toBe(1000);
  });

  it("gives one pulse per new word and none for four presses", () => {
    const record = newPressRecord();
    let rate: Rate = { ...emptyRate, pulseToken: 7 };
    for (const t of evenly(4, 0, 100)) recordPress(record, t);
    rate = sessionRate(record, 300, rate);
    expect(rate.pulseToken).toBe(7);
    recordPress(record, 400);
    rate = sessionRate(record, 400, rate);
    expect([rate.sessionWords, rate.pulseToken]).toEqual([1, 8]);
    for (const t of evenly(10, 500, 100)) recordPress(record, t);
    rate = sessionRate(record, 1400, rate);
    expect([rate.sessionWords, rate.pulseToken]).toEqual([3, 10]);
  });

  it("keeps the pulse count when there is nothing to rate", () => {
    expect(sessionRate(undefined, 0, { ...emptyRate, pulseToken: 3, sessionWords: 9 })).toEqual({ ...emptyRate, pulseToken: 3 });
  });
});

describe("capabilities and status", () => {
  it.each<[string, Record<string, unknown>, string, boolean]>([
    ["listed name", { capability_names: ["keycode-stream"] }, "keycode-stream", true],
    ["names list wins over firmware list", { capability_names: [], firmware_capabilities: ["keycode_stream"] }, "keycode-stream", false],
    ["firmware form with underscores", { firmware_capabilities: ["matrix_subscribe"] }, "matrix-subscribe", true],
    ["state push is device_state", { firmware_capabilities: ["device_state"] }, "state-push", true],
    ["device-state never matches", { firmware_capabilities: ["device_state", "device-state"] }, "device-state", false],
    ["nothing listed", {}, "matrix-subscribe", false],
  ])("%s", (_, record, name, expected) => expect(hasCapability({ device_id: "k", ...record }, name)).toBe(expected));

  it("supports typing speed with either stream", () => {
    expect(supportsTypingSpeed({ device_id: "a", capability_names: ["matrix-subscribe"] })).toBe(true);
    expect(supportsTypingSpeed({ device_id: "b", firmware_capabilities: ["keycode_stream"] })).toBe(true);
    expect(supportsTypingSpeed({ device_id: "c", capability_names: ["state-push"] })).toBe(false);
  });

  it.each<[string, boolean, Partial<Rate>, string | null, string]>([
    ["none", false, {}, "No Korrin", "No Korrin connected"],
    ["old", false, {}, "Needs newer firmware", "Typing speed needs newer firmware"],
    ["live", true, { typing: true }, "Live", "42 words per minute"],
    ["idle", true, { sessionWords: 3 }, "Idle", "42 words per minute"],
    ["fresh", true, {}, null, "42 words per minute"],
  ])("dial status %s", (kind, supported, rate, status, label) => {
    const device = kind === "none" ? null : { device_id: "k" };
    expect(dialStatus(device, supported, { ...emptyRate, ...rate }, 42)).toEqual({ status, label });
  });
});

describe("press sources", () => {
  const streams = () => {
    const calls: string[] = [];
    const listeners = new Map<string, (e: unknown) => void>();
    const s: PressStreams = {
      subscribeKeyPresses(id, l) {
        calls.push(`presses ${id}`);
        listeners.set(id, l);
        return () => calls.push(`end presses ${id}`);
      },
      subscribeKeycodes(id, l) {
        calls.push(`codes ${id}`);
        listeners.set(id, l);
        return () => calls.push(`end codes ${id}`);
      },
    };
    return { s, calls, send: (id: string, e: unknown) => listeners.get(id)?.(e) };
  };

  it.each<[number, boolean]>([
    [256, false],
    [257, false],
    [258, false],
    [259, false],
    [260, false],
    [261, false],
    [255, true],
    [262, true],
    [4, true],
  ])("keycode %i counts: %s", (code, counts) => expect(countsKeycode({ pressed: true, code })).toBe(counts));

  it("ignores releases and selector codes on the keycode stream", () => {
    let now = 0;
    const records = new PressRecords(() => now);
    const { s, send } = streams();
    records.follow({ device_id: "k", capability_names: ["keycode-stream"] }, s);
    const events = [
      { pressed: true, code: 4 },
      { pressed: false, code: 4 },
      { pressed: true, code: 256 },
      { pressed: true, code: 261 },
      { pressed: "yes", code: 5 },
      { pressed: true, code: 5 },
    ];
    for (const e of events) {
      now += 10;
      send("k", e);
    }
    expect(records.record("k")?.presses).toEqual([10, 60]);
  });

  it("runs one subscription for all followers and ends it with the last", () => {
    const records = new PressRecords(() => 0);
    const { s, calls } = streams();
    const device = { device_id: "k", capability_names: ["matrix-subscribe", "keycode-stream"] };
    const a = records.follow(device, s);
    const b = records.follow(device, s);
    a();
    a();
    expect(calls).toEqual(["presses k"]);
    b();
    expect(calls).toEqual(["presses k", "end presses k"]);
  });

  it.each<[number, number]>([
    [1_800_000, 1],
    [1_800_001, 0],
  ])("a record idle for %i ms keeps %i words when followed again", (idle, words) => {
    let now = 0;
    const records = new PressRecords(() => now);
    const { s, send } = streams();
    const device = { device_id: "k", capability_names: ["matrix-subscribe"] };
    const leave = records.follow(device, s);
    for (let i = 0; i < 5; i++) send("k", { pressed: true });
    leave();
    now = idle;
    records.follow(device, s);
    expect(records.record("k")?.stamps.length ?? 0).toBe(words);
  });

  it("drops a press stamped with a broken clock", () => {
    const records = new PressRecords(() => Number.NaN);
    records.press("k");
    records.press("k", 100);
    expect(records.record("k")?.presses).toEqual([100]);
  });

  it("tells listeners about counted presses only", () => {
    const records = new PressRecords(() => 5);
    const { s, send } = streams();
    records.follow({ device_id: "k", capability_names: ["matrix-subscribe"] }, s);
    let heard = 0;
    const stop = records.listen("k", () => heard++);
    send("k", { pressed: true });
    send("k", { pressed: false });
    stop();
    send("k", { pressed: true });
    expect(heard).toBe(1);
  });
});
