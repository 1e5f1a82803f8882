// @vitest-environment jsdom
// Writing statistics: ranges, buckets, the chart's scale and labels, the query caches and the
// push-driven refresh.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import {
  axisLabel,
  bucketize,
  bucketLabel,
  chartScale,
  clearStatsCache,
  labelEvery,
  queryRange,
  queryToday,
  rangeFor,
  readRange,
  readStreak,
  readToday,
  StatsPushWatch,
  todayIn,
  xLabel,
  type Grain,
} from "../../src/lib/account/stats";
import { StatsChart } from "../../src/pages/account/StatsChart";
import { useStatsRefresh } from "../../src/frame/writing_stats";
import { FakeFrame, mountRoot, type Mounted } from "./device_fakes";
import { act } from "react";
import { appStack } from "./app_stack";

describe("ranges", () => {
  it.each<[Grain, string, string]>([
    ["day", "2026-12-20", "2026-11-21"],
    // 2026-12-20 is a Sunday: its week's Monday is the 14th, minus 77 days.
    ["week", "2026-12-20", "2026-09-28"],
    ["week", "2026-12-14", "2026-09-28"],
    ["month", "2026-12-20", "2026-01-01"],
    ["month", "2026-03-31", "2025-04-01"],
    ["day", "2028-03-01", "2028-02-01"],
  ])("%s range ending %s starts %s", (grain, today, from) => expect(rangeFor(grain, today)).toEqual({ from, to: today }));

  it("starts a Sunday's week range 83 days back", () => {
    const { from } = rangeFor("week", "2026-12-20");
    expect((Date.parse("2026-12-20") - Date.parse(from)) / 86400000).toBe(83);
  });

  it("writes today in the zone's calendar", () => {
    const at = Date.parse("2026-12-20T23:30:00Z");
    expect([todayIn("UTC", at), todayIn("Asia/Tokyo", at), todayIn("America/Los_Angeles", at), todayIn("Not/AZone", at)]).toEqual(["2026-12-20", "2026-12-21", "2026-12-20", "2026-12-20"]);
  });

  // An engine whose dates come in the order and separators of United States English whatever the
  // locale asked for (as one WebKitGTK writes "01/02/2027" for Canadian English): the date is the
  // same, and the ranges built on it hold.
  describe("where dates are written month first", () => {
    const Real = Intl.DateTimeFormat;
    class MonthFirst extends Real {
      override formatToParts(date?: Date | number) {
        const parts = super.formatToParts(date);
        const of = (type: string) => parts.filter((p) => p.type === type);
        const slash = { type: "literal", value: "/" } as Intl.DateTimeFormatPart;
        return [...of("month"), slash, ...of("day"), slash, ...of("year")];
      }
      override format(date?: Date | number) {
        return this.formatToParts(date)
          .map((p) => p.value)
          .join("");
      }
    }
    beforeEach(() => vi.stubGlobal("Intl", { ...Intl, DateTimeFormat: MonthFirst }));
    afterEach(() => vi.unstubAllGlobals());

    it("still writes today in the zone's calendar", () => {
      const at = Date.parse("2027-01-02T23:30:00Z");
      expect(new Intl.DateTimeFormat("en-CA", { year: "numeric", month: "2-digit", day: "2-digit", timeZone: "UTC" }).format(at)).toBe("01/02/2027");
      expect([todayIn("UTC", at), todayIn("Asia/Tokyo", at), todayIn("America/Los_Angeles", at)]).toEqual(["2027-01-02", "2027-01-03", "2027-01-02"]);
      expect(rangeFor("week", todayIn("UTC", at))).toEqual({ from: "2026-10-12", to: "2027-01-02" });
    });
  });
});

describe("bucketing", () => {
  it("gives every day a bucket, zero without a point, and ignores points outside the range", () => {
    const buckets = bucketize("day", "2026-12-18", "2026-12-20", [
      { date: "2026-12-20", words: 5 },
      { date: "2026-12-17", words: 99 },
      { date: "2026-12-21", words: 99 },
      { date: "2026-12-18", words: 7 },
    ]);
    expect(buckets).toEqual([
      { date: "2026-12-18", words: 7 },
      { date: "2026-12-19", words: 0 },
      { date: "2026-12-20", words: 5 },
    ]);
  });

  it("sums days into Monday weeks and into months", () => {
    const points = [
      { date: "2026-11-29", words: 1 }, // a Sunday: the week of Monday the 23rd
      { date: "2026-11-30", words: 2 },
      { date: "2026-12-06", words: 3 },
      { date: "2026-12-07", words: 4 },
    ];
    expect(bucketize("week", "2026-11-25", "2026-12-08", points)).toEqual([
      { date: "2026-11-23", words: 1 },
      { date: "2026-11-30", words: 5 },
      { date: "2026-12-07", words: 4 },
    ]);
    expect(bucketize("month", "2026-11-01", "2026-12-08", points)).toEqual([
      { date: "2026-11-01", words: 3 },
      { date: "2026-12-01", words: 7 },
    ]);
    expect(bucketize("week", ...(Object.values(rangeFor("week", "2026-12-20")) as [string, string]), [])).toHaveLength(12);
    expect(bucketize("month", ...(Object.values(rangeFor("month", "2026-12-20")) as [string, string]), [])).toHaveLength(12);
  });

  it("reads missing or mistyped numbers as 0 and drops points without a date", () => {
    expect(readToday({ date: "2026-12-20", words: "12", minutes_writing: Number.NaN })).toEqual({ date: "2026-12-20", words: 0, minutesWriting: 0 });
    expect(readStreak({ current_days: 3, broken_at: 7 })).toEqual({ currentDays: 3, longestDays: 0, brokenAt: null });
    expect(readRange({ points: [{ date: "2026-12-20", words: 4 }, { words: 9 }, null, { date: "2026-12-19", words: Infinity }] })).toEqual([
      { date: "2026-12-20", words: 4 },
      { date: "2026-12-19", words: 0 },
    ]);
    expect(readRange("not json")).toEqual([]);
  });
});

describe("the chart's scale and labels", () => {
  it.each([
    [0, 100, 200],
    [120, 100, 200],
    [950, 300, 1200],
    [3000, 900, 3600],
    [100000, 28800, 115200],
  ])("a largest bucket of %i gives step %i and top %i", (largest, step, top) => expect(chartScale(largest)).toEqual({ step, top }));

  it.each([
    [0, "0"],
    [950, "950"],
    [1000, "1k"],
    [1250, "1.3k"],
    [12000, "12k"],
    [150000, "150k"],
    [2500000, "2.5M"],
  ])("axis value %i reads %s", (value, text) => expect(axisLabel(value)).toBe(text));

  it.each([
    [12, 1],
    [13, 3],
    [31, 3],
    [52, 5],
  ])("%i buckets label every %i", (count, every) => expect(labelEvery(count)).toBe(every));

  it.each<[Grain, string, string, string]>([
    ["day", "2026-03-04", "3/4", "Mar 4, 2026"],
    ["week", "2026-12-14", "12/14", "Week of Dec 14, 2026"],
    ["month", "2026-01-01", "Jan '26", "January 2026"],
    ["month", "2026-09-01", "Sep", "September 2026"],
  ])("a %s bucket of %s is labelled %s and named %s", (grain, date, x, name) => expect([xLabel(grain, date), bucketLabel(grain, date)]).toEqual([x, name]));
});

describe("the chart", () => {
  let m: Mounted;
  beforeEach(() => (m = mountRoot()));
  afterEach(() => m.unmount());

  it("draws five grid lines, a bar per bucket with its name, and says so when there is nothing", () => {
    m.render(
      <StatsChart
        grain="day"
        buckets={[
          { date: "2026-12-19", words: 120 },
          { date: "2026-12-20", words: 1234 },
        ]}
      />,
    );
    expect(m.host.querySelector("svg")?.getAttribute("aria-label")).toBe("Words written per day for the selected range");
    expect(Array.from(m.host.querySelectorAll(".stats-grid text")).map((t) => t.textContent)).toEqual(["0", "400", "800", "1.2k", "1.6k"]);
    expect(Array.from(m.host.querySelectorAll(".stats-day")).map((b) => b.getAttribute("aria-label"))).toEqual(["120 words, Dec 19, 2026", "1,234 words, Dec 20, 2026"]);
    expect(m.host.querySelector(".stats-day title")?.textContent).toBe("Dec 19, 2026 · 120 words");
    m.render(<StatsChart grain="day" buckets={[{ date: "2026-12-20", words: 0 }]} />);
    expect(m.host.textContent).toBe("No writing activity in this range yet.");
  });
});

describe("the query caches", () => {
  beforeEach(() => clearStatsCache());

  it("shares a request in flight, keeps today 60 s, and forgets a failure", async () => {
    const asked: string[] = [];
    let fail = false;
    const get = async (path: string, query: Record<string, string>) => {
      asked.push(`${path}?${new URLSearchParams(query)}`);
      if (fail) throw new Error("offline");
      return { date: "2026-12-20", words: 10, minutes_writing: 3 };
    };
    const t = 1_000_000;
    const [a, b] = await Promise.all([queryToday(get, "Europe/Rome", t), queryToday(get, "Europe/Rome", t + 10)]);
    expect(a).toEqual(b);
    expect(asked).toEqual(["/api/v1/stats/today?tz=Europe%2FRome"]);
    await queryToday(get, "Europe/Rome", t + 59_999);
    expect(asked).toHaveLength(1);
    fail = true;
    await expect(queryToday(get, "Europe/Rome", t + 60_000)).rejects.toThrow("offline");
    fail = false;
    await queryToday(get, "Europe/Rome", t + 60_001);
    expect(asked).toHaveLength(3);
  });

  it("keys ranges by their dates and keeps them 300 s", async () => {
    const asked: string[] = [];
    const get = async (path: string, query: Record<string, string>) => {
      asked.push(`${path}?${new URLSearchParams(query)}`);
      return { points: [] };
    };
    await queryRange(get, "2026-11-21", "2026-12-20", 0);
    await queryRange(get, "2026-11-21", "2026-12-20", 299_999);
    await queryRange(get, "2026-09-28", "2026-12-20", 299_999);
    await queryRange(get, "2026-11-21", "2026-12-20", 300_000);
    expect(asked).toEqual([
      "/api/v1/stats/range?from=2026-11-21&to=2026-12-20&grain=day",
      "/api/v1/stats/range?from=2026-09-28&to=2026-12-20&grain=day",
      "/api/v1/stats/range?from=2026-11-21&to=2026-12-20&grain=day",
    ]);
  });
});

describe("the push refresh", () => {
  it.each([
    ["a stats event", [{ event_json: '{"type":"stats.updated"}' }], [true]],
    ["another event type, bad JSON", [{ event_json: '{"type":"settings.changed"}' }, { event_json: "{nope" }], [false, false]],
    ["the stream turning live again", [{ status: { state: "live" } }, { status: { state: "connecting" } }, { status: { state: "live" } }], [false, false, true]],
    ["a text status", [{ status: "unavailable" }, { status: "live" }], [false, true]],
  ])("%s", (_name, events, expected) => {
    const watch = new StatsPushWatch();
    expect(events.map((e) => watch.matters(e))).toEqual(expected);
  });

  it("refreshes once, a second after the last of two pushes 500 ms apart, with the cache emptied", async () => {
    vi.useFakeTimers();
    const m = mountRoot();
    try {
      const frame = new FakeFrame();
      const keys: number[] = [];
      const Probe = () => {
        keys.push(useStatsRefresh().key);
        return null;
      };
      m.render(appStack(<Probe />, { frame }));
      let asked = 0;
      const get = async () => {
        asked++;
        return {};
      };
      await queryToday(get, "UTC", Date.now());
      const push = { event_json: '{"type":"stats.updated"}' };
      frame.push("parcelon.notifications.subscribe", push);
      act(() => void vi.advanceTimersByTime(500));
      frame.push("parcelon.notifications.subscribe", push);
      act(() => void vi.advanceTimersByTime(999));
      expect(keys.at(-1)).toBe(0);
      act(() => void vi.advanceTimersByTime(1));
      expect(keys.at(-1)).toBe(1);
      act(() => void vi.advanceTimersByTime(2000));
      expect(keys.at(-1)).toBe(1);
      await queryToday(get, "UTC", Date.now());
      expect(asked).toBe(2);
    } finally {
      m.unmount();
      vi.useRealTimers();
    }
  });
});
