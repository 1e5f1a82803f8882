import { describe, expect, it } from "vitest";
import {
  accuracy,
  appendPassage,
  backspace,
  commitWord,
  createTest,
  elapsedMs,
  foldChar,
  misses,
  needsMorePassage,
  netCredit,
  netWpm,
  paceBuckets,
  paceMarks,
  paceShape,
  pause,
  peakOf,
  remainingMs,
  resume,
  rollingWpm,
  roundSummary,
  splitWords,
  storedResult,
  summarize,
  tick,
  typeChar,
  visibleWordEnd,
  wordsMatch,
  type PaceMark,
  type TestState,
} from "../../src/lib/typing/test_engine";

const typeWord = (state: TestState, word: string, now: number) => {
  let s = state;
  for (const c of Array.from(word)) s = typeChar(s, c, now);
  return commitWord(s, now);
};

const start = (text: string, durationMs = 60_000) => createTest(durationMs, { id: "t", text });

describe("folding and matching", () => {
  it.each<[string, string]>([
    ["\u2018", "'"],
    ["\u2019", "'"],
    ["\u201A", "'"],
    ["\u201C", '"'],
    ["\u201D", '"'],
    ["\u201E", '"'],
    ["\u2013", "-"],
    ["\u2014", "-"],
    ["\u2212", "-"],
    ["\u2026", "..."],
    ["\u00A0", " "],
    ["é", "e"],
    ["Å", "A"],
    ["ß", "ß"],
    ["\u0301", "\u0301"],
    ["q", "q"],
  ])("%s folds to %s", (c, folded) => expect(foldChar(c)).toBe(folded));

  it.each<[string, string, boolean]>([
    ["café", "cafe", true],
    ["don\u2019t", "don't", true],
    ["\u201Cyes\u201D", '"yes"', true],
    ["wait\u2026", "wait...", true],
    ["Cafe", "cafe", false],
    ["the", "teh", false],
  ])("%s matches %s: %s", (expected, typed, match) => expect(wordsMatch(expected, typed)).toBe(match));

  it.each<[string, string, number]>([
    ["the", "teh", 1],
    ["the", "the", 4],
    ["café", "cafe", 5],
    ["cats", "cat", 3],
    ["cat", "cats", 3],
    ["", "x", 0],
  ])("net credit of %s typed as %s is %i", (expected, typed, credit) => expect(netCredit(expected, typed)).toBe(credit));

  it("splits on runs of white space", () => expect(splitWords("  one\t two\n\nthree ")).toEqual(["one", "two", "three"]));
});

describe("typing, committing and correcting", () => {
  it("starts on the first character and counts correct characters", () => {
    let s = start("café au lait");
    s = typeChar(s, "c", 1000);
    expect([s.phase, s.runningSince]).toEqual(["running", 1000]);
    s = typeWord(s, "afe", 1500);
    expect(s.committed[0]).toEqual({ expected: "café", typed: "cafe", missed: false, committedAt: 500 });
    expect([s.typedChars, s.correctChars, s.netCorrectChars]).toEqual([5, 5, 5]);
  });

  it("keeps a word missed once it was committed wrong", () => {
    let s = typeWord(start("the cat"), "teh", 0);
    expect(s.committed[0].missed).toBe(true);
    expect(s.netCorrectChars).toBe(1);
    s = backspace(s); // back into the word
    expect([s.current, s.corrections, s.netCorrectChars, s.committed.length]).toEqual(["teh", 1, 0, 0]);
    s = backspace(backspace(s));
    s = typeWord(s, "he", 100);
    expect(s.committed[0]).toMatchObject({ typed: "the", missed: true });
    expect(s.netCorrectChars).toBe(4);
    expect(misses(s)).toBe(1);
    // typed and correct counts never go down: t, the committing space of the right word and the
    // retyped h and e count as correct
    expect([s.typedChars, s.correctChars]).toEqual([7, 4]);
  });

  it.each<[string, string, number]>([
    ["a wrong letter", "thx", 1],
    ["a right letter", "th", 0],
  ])("backspacing %s counts %i corrections", (_, typed, corrections) => {
    let s = start("the");
    for (const c of typed) s = typeChar(s, c, 0);
    expect(backspace(s).corrections).toBe(corrections);
  });

  it("commits nothing when empty, past the last word or not running", () => {
    const ready = start("one");
    expect(commitWord(ready, 0)).toBe(ready);
    const running = typeChar(ready, "o", 0);
    expect(commitWord(backspace(running), 0).committed).toEqual([]);
    const done = typeWord(typeWord(running, "ne", 0), "x", 0);
    expect(done.committed.length).toBe(1);
    expect(done.current).toBe("x");
    expect(commitWord(done, 0)).toBe(done);
  });

  it.each<[string, string]>([
    ["a paste", "hello"],
    ["a control code", "\u0007"],
    ["an empty key", ""],
  ])("ignores %s", (_, input) => {
    const s = typeChar(start("hello"), "h", 0);
    expect(typeChar(s, input, 10)).toBe(s);
  });

  it("takes accented letters typed whole", () => {
    const s = typeWord(start("café"), "café", 0);
    expect(s.committed[0].missed).toBe(false);
    expect(s.correctChars).toBe(5);
  });
});

describe("clock", () => {
  it("banks time over a pause and finishes at the duration", () => {
    let s = typeChar(start("a b c", 30_000), "a", 1000);
    expect(elapsedMs(s, 11_000)).toBe(10_000);
    s = pause(s, 11_000);
    expect(typeChar(s, "x", 12_000)).toBe(s);
    expect(elapsedMs(s, 99_000)).toBe(10_000);
    s = resume(s, 50_000);
    expect(elapsedMs(s, 49_000)).toBe(10_000); // a clock behind the resume counts as nothing
    expect(tick(s, 69_999)).toBe(s);
    s = tick(s, 70_000);
    expect([s.phase, s.bankedMs, s.runningSince, s.finishedAt]).toEqual(["finished", 30_000, null, 70_000]);
    expect(remainingMs(s, 100_000)).toBe(0);
    expect(typeChar(s, "b", 80_000)).toBe(s);
    expect(backspace(s)).toBe(s);
  });

  it("ignores clock readings that are not finite numbers", () => {
    const ready = start("ab cd");
    expect(typeChar(ready, "a", Number.NaN)).toBe(ready);
    const running = typeChar(typeChar(ready, "a", 0), "b", 0);
    for (const bad of [Number.NaN, Infinity]) {
      expect(commitWord(running, bad)).toBe(running);
      expect(tick(running, bad)).toBe(running);
      expect(pause(running, bad)).toBe(running);
      expect(resume(pause(running, 10), bad).phase).toBe("paused");
    }
    expect(elapsedMs(commitWord(running, 500), 500)).toBe(500);
  });

  it("appends passages as the words run low and shows only the passages reached", () => {
    const nine = "a b c d e f g h i";
    let s = createTest(60_000, { id: "p01", text: nine });
    expect(needsMorePassage(s)).toBe(false);
    s = typeWord(s, "a", 0);
    expect(needsMorePassage(s)).toBe(true);
    s = appendPassage(s, { id: "p02", text: nine });
    expect([s.passageIds, s.passageBounds, s.words.length]).toEqual([["p01", "p02"], [9, 18], 18]);
    expect(visibleWordEnd(s)).toBe(9);
    for (const w of "b c d e f g h i j".split(" ")) s = typeWord(s, w, 0);
    expect(visibleWordEnd(s)).toBe(18);
  });
});

describe("speeds", () => {
  it("averages 50 wpm from 250 net characters in a minute", () => {
    expect(netWpm(250, 60_000)).toBe(50);
    expect(netWpm(250, 0)).toBe(0);
    // 50 words of four letters, each committed right: 5 credits a word
    let s = start(Array(60).fill("word").join(" "));
    for (let i = 0; i < 50; i++) s = typeWord(s, "word", 1000 * (i + 1));
    // the clock started with the first key at 1000
    expect(tick(s, 60_999).phase).toBe("running");
    s = tick(s, 61_000);
    const summary = summarize(s, 61_000);
    expect(summary.averageWpm).toBe(50);
    expect(summary.durationS).toBe(60);
    expect(roundSummary(summary)).toMatchObject({ average: 50, accuracyPct: 100, words: 50 });
  });

  it.each<[string, PaceMark[], number, number]>([
    ["nothing at 0", [{ at: 0, words: 1 }], 0, 0],
    ["floor of 2.5 s early on", [{ at: 1000, words: 1 }], 1000, 24],
    [
      "window of 10 s",
      [
        { at: 1000, words: 5 },
        { at: 15_000, words: 5 },
      ],
      15_000,
      30,
    ],
    [
      "window start is open",
      [
        { at: 5000, words: 5 },
        { at: 15_000, words: 5 },
      ],
      15_000,
      30,
    ],
  ])("rolling wpm: %s", (_, marks, t, wpm) => expect(rollingWpm(marks, t)).toBeCloseTo(wpm, 9));

  it("finds the peak from 5 s on, the earliest of equals", () => {
    const marks = [
      { at: 1000, words: 10 },
      { at: 6000, words: 1 },
      { at: 7000, words: 0 },
    ];
    expect(peakOf(marks, 4000)).toBeNull();
    expect(peakOf(marks, 8000)).toEqual({ wpm: (11 / 6000) * 60000, atMs: 6000 });
  });

  it("reports a peak below the average as the average with no time", () => {
    // Forty words typed in the first second and nothing after: every rolling value from 5 s on
    // sits under the average over the whole run.
    let s = start(Array(60).fill("aaaa").join(" "), 30_000);
    for (let i = 0; i < 40; i++) s = typeWord(s, "aaaa", 0);
    s = tick(s, 30_000);
    const summary = summarize(s, 30_000);
    expect(summary.peak).toEqual({ wpm: summary.averageWpm, atMs: null });
  });

  it("buckets words by ten seconds in words per minute", () => {
    const marks = [
      { at: 0, words: 1 },
      { at: 9999, words: 1 },
      { at: 10_000, words: 2 },
      { at: 70_000, words: 1 },
    ];
    expect(paceBuckets(marks, 60_000)).toEqual([12, 12, 0, 0, 0, 6]);
    expect(paceBuckets([], 4000)).toEqual([0]);
  });

  it.each<[number[], string]>([
    [[30, 30, 31, 29, 30, 30], "even"],
    [[50], "even"],
    [[0, 0, 0], "even"],
    [[10, 40, 41, 39, 40, 40], "steady after the first ten seconds"],
    [[40, 40, 40, 40, 20, 20], "faded in the last twenty seconds"],
    [[40, 40, 20], "faded in the last ten seconds"],
    [[20, 24, 28, 32], "built as it went"],
    [[20, 40, 30, 60, 10, 50], "uneven"],
  ])("pace %j is %s", (buckets, shape) => expect(paceShape(buckets)).toBe(shape));

  it("marks each word with its net credit in words", () => {
    const s = typeWord(typeWord(typeChar(start("the cat"), "t", 0), "eh", 2000), "cat", 3000);
    expect(paceMarks(s)).toEqual([
      { at: 2000, words: 0.2 },
      { at: 3000, words: 0.8 },
    ]);
    expect(accuracy(s)).toBeCloseTo(5 / 8, 9);
    expect(accuracy(start("x"))).toBeNull();
  });

  it("stores whole numbers only", () => {
    const stored = storedResult({ durationS: 60, average: 51, peak: null, accuracyPct: null, words: 10, misses: 1, corrections: 2, paceShape: "even" }, 1700000000123.6);
    expect(stored).toEqual({
      finished_at_ms: 1700000000124,
      duration_s: 60,
      average_wpm: 51,
      peak_wpm: 51,
      accuracy_pct: 0,
      words: 10,
      misses: 1,
      corrections: 2,
    });
  });
});
