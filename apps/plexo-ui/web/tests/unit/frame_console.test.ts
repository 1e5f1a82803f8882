import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { ConsoleCapture, describeArgument, redact } from "../../src/frame/console_capture";

describe("console arguments as text", () => {
  const withStack = new TypeError("bad value");
  withStack.stack = "TypeError: bad value\n    at one (a.js:1:2)\n   at two (b.js:3:4)\n at three (c.js:5:6)\n at four (d.js:7:8)";
  const noStack = new RangeError("too far");
  noStack.stack = undefined;
  const circular: Record<string, unknown> = { a: 1 };
  circular.self = circular;
  const wide: Record<string, number> = {};
  for (let i = 0; i < 200; i++) wide[`key${i}`] = i;

  it.each<[string, unknown, string]>([
    ["text unchanged", "hello", "hello"],
    ["error with stack lines 2 to 4", withStack, "TypeError: bad value (at one (a.js:1:2) | at two (b.js:3:4) | at three (c.js:5:6))"],
    ["error without stack", noStack, "RangeError: too far"],
    ["undefined", undefined, "undefined"],
    ["null", null, "null"],
    ["number", 42, "42"],
    ["object as JSON", { a: 1, b: "x" }, '{"a":1,"b":"x"}'],
    ["array as JSON", [1, 2], "[1,2]"],
    ["unserialisable", circular, "[object Object]"],
    ["over budget by keys", wide, "[object Object] (too large to log)"],
    ["over budget by a text value", { k: "v".repeat(1000) }, "[object Object] (too large to log)"],
    ["long text cut", "z".repeat(5000), "z".repeat(1000) + "…"],
  ])("%s", (_n, value, text) => {
    expect(describeArgument(value)).toBe(text);
  });

  it("keeps a huge argument from costing more than the budget", () => {
    const huge = new Array(1_000_000).fill(7);
    expect(describeArgument(huge)).toBe("[object Array] (too large to log)");
  });
});

describe("redaction", () => {
  it.each<[string, string]>([
    ["GET https://api.parcelon.test/a/b?token=abc#frag failed", "GET https://api.parcelon.test/a/b?<redacted> failed"],
    ["see http://x.test/#/keymap?key=1", "see http://x.test/?<redacted>"],
    ["mail ada.l@example.com now", "mail <email> now"],
    ["/home/ada/.config/x and /Users/bob/Library", "/home/<user>/.config/x and /Users/<user>/Library"],
    ["C:\\Users\\carol\\AppData", "C:\\Users\\<user>\\AppData"],
    ["plain text", "plain text"],
  ])("%s", (input, output) => {
    expect(redact(input)).toBe(output);
  });
});

describe("rate limit", () => {
  beforeEach(() => vi.useFakeTimers({ now: 0 }));
  afterEach(() => vi.useRealTimers());

  it("forwards 120 messages a minute and reports the dropped ones in the next window", async () => {
    const sent: [string, string][] = [];
    const capture = new ConsoleCapture(async (level, message) => void sent.push([level, message]), Date.now());
    for (let i = 0; i < 121; i++) capture.capture("error", [`e${i}`]);
    expect(sent.length).toBe(120);
    vi.setSystemTime(60_000);
    capture.capture("warn", ["later"]);
    expect(sent.slice(120)).toEqual([
      ["warn", "console capture: 1 events dropped in the last minute (rate limit)"],
      ["warn", "later"],
    ]);
  });

  it("stops sending after a failed send until the next window", async () => {
    let fail = true;
    const sent: string[] = [];
    const capture = new ConsoleCapture(async (_l, message) => {
      sent.push(message);
      if (fail) throw new Error("shell gone");
    }, Date.now());
    capture.capture("error", ["first"]);
    await Promise.resolve();
    await Promise.resolve();
    capture.capture("error", ["second"]);
    expect(sent).toEqual(["first"]);
    fail = false;
    vi.setSystemTime(60_000);
    capture.capture("error", ["third"]);
    expect(sent).toEqual(["first", "console capture: 1 events dropped in the last minute (rate limit)", "third"]);
  });

  it("does not capture what forwarding itself logs", () => {
    const sent: string[] = [];
    const capture: ConsoleCapture = new ConsoleCapture(async (_l, message) => {
      sent.push(message);
      capture.capture("warn", ["from inside"]);
    }, Date.now());
    capture.capture("error", ["outer"]);
    expect(sent).toEqual(["outer"]);
  });
});
