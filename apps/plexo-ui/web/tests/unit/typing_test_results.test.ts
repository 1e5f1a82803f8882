import { describe, expect, it } from "vitest";
import { createSettingsStore, normalizers, type SettingsSource, type TypingTestSettings } from "../../src/lib/daemon/settings";
import { passages } from "../../src/lib/typing/passages";
import { splitWords, type StoredResult } from "../../src/lib/typing/test_engine";
import { pickPassage, playChime, recordResult, rememberPassage, type ChimeContext } from "../../src/lib/typing/test_results";
import { bestNote, durationLabel, durationWords, finishedSubline, readDurationS, readyHint, readySubline, remainingText, runningHint, shareSentence, wordsNote } from "../../src/lib/typing/test_texts";

describe("passages", () => {
  it("holds 36 passages p01 to p36 inside the length band", () => {
    expect(passages.map((p) => p.id)).toEqual(Array.from({ length: 36 }, (_, i) => `p${String(i + 1).padStart(2, "0")}`));
    for (const p of passages) {
      const words = splitWords(p.text).length;
      expect(words, p.id).toBeGreaterThanOrEqual(47);
      expect(words, p.id).toBeLessThanOrEqual(56);
      expect(p.text.length, p.id).toBeGreaterThanOrEqual(258);
      expect(p.text.length, p.id).toBeLessThanOrEqual(288);
    }
    expect(passages.some((p) => p.text.includes("é"))).toBe(true);
  });

  it.each<[string, string[], number, string]>([
    ["first of all", [], 0, "p01"],
    ["last of all for 1", [], 1, "p36"],
    ["avoids the last three used", ["p01", "p02", "p03"], 0, "p04"],
    ["only the last three count", ["p04", "p01", "p02", "p03"], 0, "p04"],
    ["garbage reads as 0", ["p01"], Number.NaN, "p02"],
    ["negative reads as 0", [], -3, "p01"],
  ])("pick: %s", (_, recent, r, id) => expect(pickPassage(recent, () => r).id).toBe(id));

  it("picks from all passages when every one was used lately", () => {
    const two = [passages[0], passages[1]];
    expect(pickPassage(["p01", "p02"], () => 0.99, two).id).toBe("p02");
  });

  it("remembers the last six ids", () => {
    let recent: string[] = [];
    for (let i = 1; i <= 8; i++) recent = rememberPassage(recent, `p0${i}`);
    expect(recent).toEqual(["p03", "p04", "p05", "p06", "p07", "p08"]);
  });
});

describe("texts", () => {
  it.each<[number, string, string]>([
    [30, "30 s", "Thirty seconds"],
    [60, "1 min", "One minute"],
    [180, "3 min", "Three minutes"],
    [45, "1 min", "One minute"],
  ])("duration %i is %s, %s", (s, label, words) => {
    expect(durationLabel(s)).toBe(label);
    expect(durationWords(s)).toBe(words);
  });

  it("reads an unknown stored length as one minute", () => {
    expect(readDurationS(45)).toBe(60);
    expect(normalizers.typing_test({ duration_s: 45 }).duration_s).toBe(60);
    expect(normalizers.typing_test({ duration_s: 180 }).duration_s).toBe(180);
  });

  it.each<[string, string]>([
    [readySubline(30, true), "Thirty seconds on your Korrin. The clock starts with your first key."],
    [readySubline(60, false), "One minute on any keyboard. The clock starts with your first key."],
    [readyHint(180, true), "Start typing on your Korrin to begin. Backspace corrects a word. The test ends when the three minutes do."],
    [readyHint(60, false), "Start typing to begin. Backspace corrects a word. The test ends when the minute does."],
    [finishedSubline(60, new Date(2026, 11, 20, 9, 5)), "Finished. One minute, Sunday 20 December at 09:05."],
    [finishedSubline(30, new Date(2026, 0, 1, 23, 59)), "Finished. Thirty seconds, Thursday 1 January at 23:59."],
  ])("%s", (got, want) => expect(got).toBe(want));

  it.each<[number, string]>([
    [0, ""],
    [-2, ""],
    [1, "One slip. Backspace to correct it. The needle shows the last ten seconds."],
    [2, "Two slips. Backspace to correct them. The needle shows the last ten seconds."],
    [10, "Ten slips. Backspace to correct them. The needle shows the last ten seconds."],
    [11, "11 slips. Backspace to correct them. The needle shows the last ten seconds."],
  ])("running hint for %i", (m, text) => expect(runningHint(m)).toBe(text));

  it.each<[number, string]>([
    [60_000, "1:00"],
    [59_001, "1:00"],
    [59_000, "0:59"],
    [0, "0:00"],
    [-5, "0:00"],
    [3_600_000, "1:00:00"],
    [3_725_000, "1:02:05"],
    [Number.NaN, "0:00"],
  ])("remaining %i ms reads %s", (ms, text) => expect(remainingText(ms)).toBe(text));

  it.each<[number, number, string]>([
    [5, 0, ""],
    [0, 50, "nothing committed"],
    [24, 50, "under half a passage"],
    [25, 50, "most of a passage"],
    [48, 50, "about one passage"],
    [62, 50, "about one passage"],
    [63, 50, "passage and a half"],
    [112, 50, "two passages"],
    [113, 50, "2.5 passages"],
    [150, 50, "3 passages"],
  ])("%i words of a %i-word passage: %s", (w, p, text) => expect(wordsNote(w, p)).toBe(text));

  it.each<[number, number | null | "unreadable", string, boolean]>([
    [50, "unreadable", "past results couldn\u2019t be read", false],
    [50, null, "first result at this length", false],
    [51, 50, "New best", true],
    [50, 50, "matches your best", false],
    [44, 50, "6 under your best", false],
  ])("best note for %i against %s", (a, b, text, best) => expect(bestNote(a, b)).toEqual({ text, best }));

  it.each<[Parameters<typeof shareSentence>[0], string]>([
    [
      { average: 62, peak: 71, accuracyPct: 97, durationS: 60, onKorrin: true, webAddress: "https://example.test" },
      "I just typed 62 wpm on my Korrin \u2014 one minute typing test, 71 wpm peak, 97% accuracy. Scrivanta Plexo \u00B7 https://example.test",
    ],
    [{ average: 40, peak: null, accuracyPct: 90, durationS: 30, onKorrin: false, webAddress: "w" }, "I just typed 40 wpm \u2014 thirty seconds typing test, 90% accuracy. Scrivanta Plexo \u00B7 w"],
    [{ average: 40, peak: null, accuracyPct: null, durationS: 180, onKorrin: false, webAddress: "w" }, "I just typed 40 wpm \u2014 three minutes typing test. Scrivanta Plexo \u00B7 w"],
  ])("share sentence %#", (figures, text) => expect(shareSentence(figures)).toBe(text));
});

describe("result history", () => {
  const result = (finished: number, average: number, duration = 60): StoredResult => ({
    finished_at_ms: finished,
    duration_s: duration,
    average_wpm: average,
    peak_wpm: average,
    accuracy_pct: 95,
    words: 40,
    misses: 1,
    corrections: 1,
  });

  // A preferences section whose reads wait for the test to answer them.
  const gatedSource = (initial: unknown) => {
    const patches: Partial<TypingTestSettings>[] = [];
    let answer: (v: unknown) => void = () => undefined;
    let refuse: () => void = () => undefined;
    const source: SettingsSource<TypingTestSettings> = {
      read: () =>
        new Promise((resolve, reject) => {
          answer = (v) => resolve(v as TypingTestSettings);
          refuse = () => reject(new Error("unreadable"));
        }),
      patch: async (p) => {
        patches.push(p);
      },
    };
    return { source, patches, answer: () => answer(initial), refuse: () => refuse() };
  };
  // lets the store's queued write run
  const settle = () => new Promise((resolve) => setTimeout(resolve, 0));
  const storeOf = (source: SettingsSource<TypingTestSettings>) => createSettingsStore(source, { fallback: normalizers.typing_test({}), normalize: normalizers.typing_test });

  it("keeps the ten newest when an eleventh arrives", async () => {
    const ten = Array.from({ length: 10 }, (_, i) => result(1000 + i, 40 + i));
    const gate = gatedSource({ duration_s: 60, history: ten, chime: true });
    const store = storeOf(gate.source);
    const loading = store.load();
    gate.answer();
    await loading;
    const bests: (number | null)[] = [];
    recordResult(store, result(5000, 30), (b) => bests.push(b));
    await settle();
    expect(bests).toEqual([49]);
    const history = store.value.history;
    expect(history.map((e) => e.finished_at_ms)).toEqual([5000, 1009, 1008, 1007, 1006, 1005, 1004, 1003, 1002, 1001]);
    expect(gate.patches.length).toBe(1);
    expect(gate.patches[0].history?.length).toBe(10);
  });

  it("waits for the history, then records in finishing order comparing by length", async () => {
    const gate = gatedSource({ history: [result(100, 55, 30), result(200, 45), { finished_at_ms: "x", average_wpm: 99 }] });
    const store = storeOf(gate.source);
    const loading = store.load();
    const bests: (number | null)[] = [];
    recordResult(store, result(300, 60), (b) => bests.push(b));
    recordResult(store, result(400, 50), (b) => bests.push(b));
    recordResult(store, result(500, 20, 180), (b) => bests.push(b));
    expect(bests).toEqual([]);
    gate.answer();
    await loading;
    expect(bests).toEqual([45, 60, null]);
    expect(store.value.history.map((e) => e.finished_at_ms)).toEqual([500, 400, 300, 200, 100]);
    await settle();
    expect(gate.patches.length).toBe(1);
  });

  it("keeps results queued while the history cannot be read", async () => {
    const gate = gatedSource({ history: [] });
    const store = storeOf(gate.source);
    const loading = store.load();
    const bests: (number | null)[] = [];
    recordResult(store, result(300, 60), (b) => bests.push(b));
    gate.refuse();
    await loading;
    expect(store.status).toBe("failed");
    expect(bests).toEqual([]);
    expect(gate.patches).toEqual([]);
    const retrying = store.retry();
    gate.answer();
    await retrying;
    expect(bests).toEqual([null]);
    expect(store.value.history.map((e) => e.finished_at_ms)).toEqual([300]);
  });
});

describe("chime", () => {
  const fakeContext = () => {
    const log: string[] = [];
    const param = (name: string) => ({
      setValueAtTime: (v: number, t: number) => log.push(`${name} set ${v} @${t.toFixed(3)}`),
      linearRampToValueAtTime: (v: number, t: number) => log.push(`${name} lin ${v.toFixed(4)} @${t.toFixed(3)}`),
      exponentialRampToValueAtTime: (v: number, t: number) => log.push(`${name} exp ${v} @${t.toFixed(3)}`),
    });
    const context: ChimeContext & { closed: boolean } = {
      currentTime: 2,
      destination: "out",
      closed: false,
      createOscillator: () => ({
        type: "",
        frequency: param("freq"),
        connect: () => undefined,
        start: (t: number) => log.push(`start @${t.toFixed(3)}`),
        stop: (t: number) => log.push(`stop @${t.toFixed(3)}`),
      }),
      createGain: () => ({ gain: param("gain"), connect: () => undefined }),
      close() {
        context.closed = true;
      },
    };
    return { context, log };
  };

  it("schedules two notes of two partials and closes afterwards", () => {
    const { context, log } = fakeContext();
    let closeAfter = 0;
    let closeNow: () => void = () => undefined;
    expect(
      playChime(
        () => context,
        (run, ms) => {
          closeAfter = ms;
          closeNow = run;
        },
      ),
    ).toBe(true);
    expect(log.filter((l) => l.startsWith("freq"))).toEqual(["freq set 880 @2.000", "freq set 1760 @2.000", "freq set 1318.5 @2.140", "freq set 2637 @2.140"]);
    expect(log.filter((l) => l.startsWith("gain lin"))).toEqual(["gain lin 0.1200 @2.008", "gain lin 0.0420 @2.008", "gain lin 0.1200 @2.148", "gain lin 0.0420 @2.148"]);
    expect(log.filter((l) => l.startsWith("stop"))).toEqual(["stop @2.900", "stop @2.900", "stop @3.040", "stop @3.040"]);
    expect(closeAfter).toBeCloseTo(1140, 6);
    closeNow();
    expect(context.closed).toBe(true);
  });

  it.each<[string, () => ChimeContext | null]>([
    ["no audio", () => null],
    [
      "a failing context",
      () => {
        throw new Error("blocked");
      },
    ],
  ])("plays nothing with %s", (_, make) => expect(playChime(make, () => undefined)).toBe(false));
});
