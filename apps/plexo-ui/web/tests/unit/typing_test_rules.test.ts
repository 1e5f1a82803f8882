import { describe, expect, it } from "vitest";
import { ApiError } from "../../src/lib/account/errors";
import {
  AnswerCache,
  accuracyNote,
  paceChart,
  paceLabel,
  peakNote,
  postedBody,
  postErrorText,
  postingAdvertised,
  readCapabilities,
  readPostAnswer,
  scrolledFirstLine,
  shareOs,
  typedOn,
} from "../../src/pages/typing/typing_test_rules";

describe("typed-on verdict", () => {
  it.each([
    [9, 9, "unknown"],
    [10, 8, "korrin"],
    [10, 7, "unknown"],
    [100, 80, "korrin"],
    [100, 79, "unknown"],
    [0, 0, "unknown"],
  ] as const)("%i keystrokes, %i device presses: %s", (keys, presses, verdict) => expect(typedOn(keys, presses)).toBe(verdict));
});

describe("scorecard notes", () => {
  it.each([
    [null, "no ten-second stretch after 0:05"],
    [{ wpm: 48, atMs: null }, "your average"],
    [{ wpm: 61.4, atMs: 12_000 }, "at 0:12"],
    [{ wpm: 112.5, atMs: 65_500 }, "at 1:05, into the red"],
    [{ wpm: 112.4, atMs: 65_500 }, "at 1:05"],
  ])("peak %j: %s", (peak, note) => expect(peakNote(peak)).toBe(note));

  it.each([
    [0, 0, "0 misses · 0 corrections"],
    [1, 1, "1 miss · 1 correction"],
    [2, 5, "2 misses · 5 corrections"],
  ])("%i misses, %i corrections", (m, c, note) => expect(accuracyNote(m, c)).toBe(note));
});

describe("pace chart", () => {
  // One word every second from 1 s to 30 s of a 30 s test: a steady 60 wpm once 10 s have passed.
  const marks = Array.from({ length: 30 }, (_, i) => ({ at: (i + 1) * 1000, words: 1 }));

  it("samples every whole second and scales to a multiple of 25 of at least 50", () => {
    const chart = paceChart(marks, 30_000, 58, { wpm: 60, atMs: 10_000 });
    expect(chart.samples).toHaveLength(31);
    expect(chart.samples[0]).toBe(0);
    expect(chart.samples[2]).toBe(48); // 2 words over the 2.5 s floor
    expect(chart.samples[20]).toBe(60);
    expect(chart.top).toBe(75);
    expect(chart.y(0)).toBe(110);
    expect(chart.y(75)).toBe(14);
    expect(chart.y(500)).toBe(14);
    expect(chart.x(0)).toBe(0);
    expect(chart.x(30)).toBe(696);
    expect(chart.peak).toEqual({ x: (10 / 30) * 696, y: chart.y(60), value: 60 });
    expect(chart.xLabels).toEqual(["0:00", "0:15", "0:30"]);
  });

  it.each([
    // A grid line within 12 px of the average line loses its label.
    [10, { wpm: 10, atMs: null }, 50, [true, true]],
    [20, { wpm: 20, atMs: null }, 50, [false, true]],
    [27, { wpm: 30, atMs: 9000 }, 50, [false, true]],
    [48, { wpm: 130, atMs: 9000 }, 150, [true, true]],
    [74, null, 75, [true, false]],
  ] as const)("average %i, peak %j: top %i, labels %j", (average, peak, top, labelled) => {
    const chart = paceChart(marks, 30_000, average, peak);
    expect(chart.top).toBe(top);
    expect(chart.grid.map((g) => g.labelled)).toEqual(labelled);
    expect(chart.peak === null).toBe(peak === null || peak.atMs === null);
  });

  it.each([
    [52, { wpm: 61.6, atMs: 14_000 }, "Pace over the test: peak 62 wpm at 0:14, average 52 wpm"],
    [52, { wpm: 52, atMs: null }, "Pace over the test: peak 52 wpm, average 52 wpm"],
    [0, null, "Pace over the test: peak 0 wpm, average 0 wpm"],
  ])("label for %i, %j", (average, peak, label) => expect(paceLabel(average, peak)).toBe(label));
});

describe("passage scrolling", () => {
  it.each([
    [0, 0, 0],
    [1, 0, 0],
    [2, 0, 1],
    [3, 1, 2],
    [2, 1, 1],
    [6, 1, 5],
  ])("caret on line %i with line %i first shows line %i first", (caret, first, shown) => expect(scrolledFirstLine(caret, first)).toBe(shown));
});

describe("posting", () => {
  const result = { finished_at_ms: 1_766_224_800_000, duration_s: 60, average_wpm: 52, peak_wpm: 61, accuracy_pct: 97, words: 52, misses: 1, corrections: 3 };

  it("posts whole, non-negative numbers with the keyboard's family", () => {
    expect(postedBody(result, "korrin")).toEqual({
      finished_at: "2025-12-20T10:00:00.000Z",
      duration_s: 60,
      average_wpm: 52,
      peak_wpm: 61,
      accuracy_pct: 97,
      words: 52,
      misses: 1,
      corrections: 3,
      device_family: "korrin",
    });
    const broken = postedBody({ ...result, average_wpm: Number.NaN, peak_wpm: -4, words: 12.6, misses: Number.POSITIVE_INFINITY }, null);
    expect(broken).toMatchObject({ average_wpm: 0, peak_wpm: 0, words: 13, misses: 0, device_family: null });
    expect(postedBody({ ...result, finished_at_ms: Number.NaN }, "").finished_at).toBe("1970-01-01T00:00:00.000Z");
  });

  it.each([
    [
      { show_on_profile: true, profile_url: "https://parcelon.example/@me", summary: { count: 3 } },
      { showOnProfile: true, profileUrl: "https://parcelon.example/@me", count: 3 },
    ],
    [
      { show_on_profile: "yes", profile_url: "http://parcelon.example/@me" },
      { showOnProfile: false, profileUrl: null, count: 0 },
    ],
    [
      { profile_url: "javascript:alert(1)", summary: { count: "3" } },
      { showOnProfile: false, profileUrl: null, count: 0 },
    ],
    [{ profile_url: `https://p.example/${"a".repeat(2048)}` }, { showOnProfile: false, profileUrl: null, count: 0 }],
    [{ profile_url: "not a url" }, { showOnProfile: false, profileUrl: null, count: 0 }],
    [null, { showOnProfile: false, profileUrl: null, count: 0 }],
  ])("reads %j", (answer, read) => expect(readPostAnswer(answer)).toEqual(read));

  it.each([
    [new ApiError(400, { error_description: "  duration out of range " }), "Parcelon couldn’t accept this result: duration out of range"],
    [new ApiError(400, { error_description: "   " }), "Parcelon couldn’t accept this result."],
    [new ApiError(400, null), "Parcelon couldn’t accept this result."],
    [new ApiError(401, {}), "Your Parcelon session has expired. Sign in again, then post."],
    [new ApiError(403, { error: "plus_required" }), "Posting to your profile needs Scrivanta Plus."],
    [new ApiError(403, { error: "insufficient_scope" }), "This sign-in can’t post to your profile. Sign out and back in from Plexo, then try again."],
    [new ApiError(403, { error: "banned" }), "Parcelon refused this post."],
    [new ApiError(503, {}), "Parcelon returned HTTP 503. Try again."],
    [new TypeError("Failed to fetch"), "Couldn’t reach Parcelon. Check your connection and try again."],
  ])("%s", (error, text) => expect(postErrorText(error)).toBe(text));
});

describe("capabilities", () => {
  it.each([
    [{ methods: ["typing_tests.post", "typing_tests.get"] }, true],
    [{ methods: ["typing_tests.post"] }, false],
    [{ methods: ["typing_tests.post", 7, "typing_tests.get"] }, true],
    [{ methods: "typing_tests.post typing_tests.get" }, false],
    [null, false],
  ])("%j advertises posting: %s", (answer, shown) => expect(postingAdvertised(readCapabilities(answer))).toBe(shown));

  it("keeps an answer five minutes and forgets a failed question", async () => {
    let now = 0;
    const cache = new AnswerCache(() => now);
    let asked = 0;
    const ask = () => (++asked, Promise.resolve({ methods: [] }));
    await cache.get("k", 300_000, ask);
    now = 299_999;
    await cache.get("k", 300_000, ask);
    expect(asked).toBe(1);
    now = 300_000;
    await cache.get("k", 300_000, ask);
    expect(asked).toBe(2);
    const failing = () => (++asked, Promise.reject(new Error("offline")));
    const other = new AnswerCache(() => now);
    await expect(other.get("k", 300_000, failing)).rejects.toThrow("offline");
    await other.get("k", 300_000, ask);
    expect(asked).toBe(4);
  });

  it.each([
    ["Mozilla/5.0 (X11; Linux x86_64)", true, "other"],
    ["Mozilla/5.0 (Macintosh; Intel Mac OS X 14_0)", true, "macos"],
    ["Mozilla/5.0 (Windows NT 10.0; Win64; x64)", true, "windows"],
    ["Mozilla/5.0 (Windows NT 10.0; Win64; x64)", false, "other"],
  ] as const)("%s inside the shell %s shares as %s", (ua, inside, os) => expect(shareOs(ua, inside)).toBe(os));
});
