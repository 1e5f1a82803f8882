import { describe, expect, it } from "vitest";
import { CallTimeoutError, RpcError } from "../../src/lib/daemon/errors";
import {
  applyProgress,
  byteUnits,
  counterText,
  editDisabledReason,
  EMPTY_INK,
  footerText,
  inkLayout,
  lockState,
  moreLinesText,
  placeholderWidth,
  readPhase,
  saveUnconfirmed,
  TimeLeft,
  type ProgressEvent,
} from "../../src/pages/drafting/reader_model";

const ev = (text: string, received: number, total = 100, extra: Partial<ProgressEvent> = {}): ProgressEvent => ({
  device_id: "d",
  slug: "s",
  title: "T",
  folder: "A",
  text,
  bytes_received: received,
  bytes_total: total,
  chunk_index: 1,
  chunk_count: 3,
  ...extra,
});

describe("ink from read progress", () => {
  it("appends chunks that carry on the byte count, counting UTF-8 bytes", () => {
    let ink = applyProgress(EMPTY_INK, ev("héllo ", 7));
    ink = applyProgress(ink, ev("world", 12, 100, { title: "Other", chunk_index: 2 }));
    expect(ink).toMatchObject({ title: "T", folder: "A", chunks: ["héllo ", "world"], bytesReceived: 12, bytesTotal: 100, chunkIndex: 2, broken: false });
  });

  it.each([
    ["skipped bytes", ev("more", 30)],
    ["a changed total", ev("more", 16, 200)],
    ["no byte count", ev("more", Number.NaN)],
  ])("%s freeze the ink for good", (_name, bad) => {
    const ink = applyProgress(applyProgress(EMPTY_INK, ev("hello", 5)), bad);
    expect(ink.broken).toBe(true);
    expect(ink.chunks).toEqual(["hello"]);
    expect(applyProgress(ink, ev("tail", ink.bytesReceived + 4))).toBe(ink);
  });

  it.each([
    [{ error: true, reading: true, hasDraft: true, draftArrivedAt: null, now: 0 }, "error"],
    [{ error: false, reading: true, hasDraft: false, draftArrivedAt: null, now: 100, ink: true }, "ink"],
    [{ error: false, reading: true, hasDraft: true, draftArrivedAt: 1000, now: 1239, ink: true }, "ink"],
    [{ error: false, reading: true, hasDraft: true, draftArrivedAt: 1000, now: 1240, ink: true }, "body"],
    [{ error: false, reading: true, hasDraft: false, draftArrivedAt: null, now: 399 }, "gate"],
    [{ error: false, reading: true, hasDraft: false, draftArrivedAt: null, now: 400 }, "waiting"],
  ] as const)("%j is %s", (s, phase) => {
    const ink = "ink" in s ? applyProgress(EMPTY_INK, ev("x", 1)) : null;
    expect(readPhase({ ...s, ink, startedAt: 0 })).toBe(phase);
  });

  it("does not show broken ink", () => {
    const broken = applyProgress(applyProgress(EMPTY_INK, ev("x", 1)), ev("y", 9));
    expect(readPhase({ error: false, reading: true, ink: broken, draftArrivedAt: null, hasDraft: false, startedAt: 0, now: 500 })).toBe("waiting");
  });
});

describe("ink layout", () => {
  it("expects 1412 lines for 120000 bytes at 720 px and shows 60 placeholders and the note for 952 more", () => {
    const layout = inkLayout({ width: 720, bytesTotal: 120000, text: "x", measuredHeight: 400 * 24, arrived: false });
    expect(layout).toMatchObject({ perLine: 85, expected: 1412, used: 400, remaining: 1012, more: 952 });
    expect(layout.placeholders.length).toBe(60);
    expect(layout.placeholders[0].line).toBe(399);
    expect(moreLinesText(layout.more)).toBe(`… and ${(952).toLocaleString()} more lines`);
    expect(moreLinesText(1)).toBe("… and 1 more line");
  });

  it("counts lines before measuring, keeps at least eight characters a line, and stops once the draft arrived", () => {
    expect(inkLayout({ width: 20, bytesTotal: 80, text: "", measuredHeight: null, arrived: false })).toMatchObject({ perLine: 8, expected: 10, used: 1, remaining: 9 });
    expect(inkLayout({ width: 84, bytesTotal: 100, text: "a".repeat(25) + "\n\nb", measuredHeight: null, arrived: false }).used).toBe(5);
    expect(inkLayout({ width: 720, bytesTotal: 120000, text: "x", measuredHeight: 24, arrived: true })).toMatchObject({ remaining: 0, more: 0, placeholders: [] });
  });

  it("sizes placeholders between 55% and 100% by line number", () => {
    const widths = Array.from({ length: 200 }, (_, i) => placeholderWidth(i));
    expect(Math.min(...widths)).toBeGreaterThanOrEqual(55);
    expect(Math.max(...widths)).toBeLessThanOrEqual(100);
    expect(placeholderWidth(0)).toBeCloseTo(55 + 45 * ((10000 * Math.sin(1)) % 1));
  });
});

describe("counter and time left", () => {
  it.each([
    [0, "0 B"],
    [999, "999 B"],
    [1000, "1 KB"],
    [1234, "1.23 KB"],
    [12345, "12.3 KB"],
    [123456, "123 KB"],
    [120000, "120 KB"],
    [1500000, "1.5 MB"],
    [2e15, "2 PB"],
  ])("%d bytes read %s", (n, text) => expect(byteUnits(n)).toBe(text));

  it("names the chunk when the count is known, else the bytes", () => {
    const ink = applyProgress(EMPTY_INK, ev("x", 1));
    expect(counterText(ink, 12)).toBe("Filling in… chunk 1 of 3 · about 12 s left");
    expect(counterText({ ...ink, chunkCount: null, bytesReceived: 2500, bytesTotal: 120000 }, null)).toBe("Filling in… 2.5 KB of 120 KB");
  });

  it("estimates from the last two seconds and only over a second or more of progress", () => {
    const t = new TimeLeft();
    t.add(0, 0);
    expect(t.estimate(1000)).toBeNull();
    t.add(500, 100);
    expect(t.estimate(1000)).toBeNull();
    t.add(1000, 200);
    expect(t.estimate(1000)).toBe(4);
    t.add(4000, 200);
    t.add(4500, 200);
    expect(t.estimate(1000)).toBeNull();
    t.add(5500, 700);
    expect(t.estimate(1000)).toBe(1);
    expect(t.estimate(null)).toBeNull();
  });
});

describe("footer and editing", () => {
  it.each([
    ["", false, "0 words · a few seconds to read"],
    ["one", false, "1 word · a few seconds to read"],
    ["w ".repeat(59), true, "59 words · a few seconds to read · unsaved edits"],
    ["w ".repeat(60), false, "60 words · 1 minute to read"],
    ["w\n".repeat(500), false, "500 words · 3 minutes to read"],
  ])("%j", (text, dirty, footer) => expect(footerText(text, dirty)).toBe(footer));

  it.each([
    [null, "allowed"],
    [{ locked: false, wire_unlocked: null }, "allowed"],
    [{ locked: true, wire_unlocked: true }, "allowed"],
    [{ locked: true, wire_unlocked: false }, "blocked"],
    [{ locked: null, wire_unlocked: false }, "unknown"],
    [{ locked: true, wire_unlocked: null }, "unknown"],
  ] as const)("lock %j is %s", (live, state) => expect(lockState(live)).toBe(state));

  it("gives each reason editing is off", () => {
    expect(editDisabledReason(false, "allowed")).toBe("Requires firmware support. Do this on the device.");
    expect(editDisabledReason(true, "unknown")).toBe("The device can’t say right now whether it’s locked, so edits can’t be saved from here until it can.");
    expect(editDisabledReason(true, "blocked")).toBe("The device is locked — unlock it, or sign in to Plexo with its account.");
    expect(editDisabledReason(true, "allowed")).toBeNull();
  });

  it("treats an unconfirmed put and a time-out as saves that may have landed", () => {
    expect(saveUnconfirmed(new RpcError("x", -32030, null, "t"))).toBe(true);
    expect(saveUnconfirmed(new CallTimeoutError("device.drafts.put", "t"))).toBe(true);
    expect(saveUnconfirmed(new RpcError("x", -32031, { refusal: "busy" }, "t"))).toBe(false);
  });
});
