import { describe, expect, it } from "vitest";
import { buildReport, ErrorReporter, parseStack, type ErrorReport } from "../../src/frame/error_reports";

describe("stack frames", () => {
  it.each<[string, string, unknown[]]>([
    ["V8 call", "Error: x\n    at render (https://app/assets/index-abc.js?v=1:10:20)", [{ function: "render", file: "index-abc.js", line: 10, column: 20 }]],
    ["V8 bare", "Error: x\n    at https://app/assets/main.js:3:4", [{ function: null, file: "main.js", line: 3, column: 4 }]],
    ["WebKit with function", "go@https://app/a/b.js#h:5:6", [{ function: "go", file: "b.js", line: 5, column: 6 }]],
    ["WebKit without function needs a scheme", "@https://app/c.js:1:1\n@c.js:1:1", [{ function: null, file: "c.js", line: 1, column: 1 }]],
    [
      "native after a frame",
      "f@https://app/a.js:1:2\nmap@[native code]\n    at <anonymous>\n    at Array.map (native)",
      [{ function: "f", file: "a.js", line: 1, column: 2 }, { function: "map" }, { function: null }, { function: "Array.map" }],
    ],
    ["native before any frame is skipped", "map@[native code]\nf@https://app/a.js:1:2", [{ function: "f", file: "a.js", line: 1, column: 2 }]],
    ["file with empty last segment", "at f (https://app/:1:2)", [{ function: "f", file: null, line: 1, column: 2 }]],
  ])("%s", (_n, stack, frames) => {
    expect(parseStack(stack, "Error: x")).toEqual(frames);
  });

  it("keeps at most 64 frames", () => {
    const stack = Array.from({ length: 100 }, (_, i) => `at f${i} (https://app/a.js:${i}:1)`).join("\n");
    expect(parseStack(stack)).toHaveLength(64);
  });
});

describe("reports", () => {
  it.each<[string, unknown, Partial<ErrorReport>]>([
    [
      "error object",
      Object.assign(new TypeError("nope"), { stack: "TypeError: nope\n at f (https://app/a.js:1:2)" }),
      { kind: "TypeError", message: "nope", frames: [{ function: "f", file: "a.js", line: 1, column: 2 }] },
    ],
    ["thrown null", null, { kind: "NonErrorThrown", message: "null", frames: [] }],
    ["thrown text", "oops", { kind: "NonErrorThrown", message: "string", frames: [] }],
    ["thrown number", 3, { kind: "NonErrorThrown", message: "number", frames: [] }],
  ])("%s", (_n, thrown, expected) => {
    expect(buildReport(thrown, "onerror")).toMatchObject({ ...expected, mechanism: "onerror" });
  });

  it("sends the same error once and at most 25 distinct ones", async () => {
    const sent: ErrorReport[] = [];
    const reporter = new ErrorReporter(async (r) => void sent.push(r));
    const same = () => Object.assign(new Error("same"), { stack: "Error: same\n at f (https://app/a.js:1:2)" });
    expect(reporter.report(same(), "onerror")).toBe(true);
    expect(reporter.report(same(), "unhandledrejection")).toBe(false);
    for (let i = 0; i < 30; i++) reporter.report(new Error(`distinct ${i}`), "onerror");
    expect(sent).toHaveLength(25);
    expect(sent[24].message).toBe("distinct 23");
  });

  it("ignores a failing send", async () => {
    const reporter = new ErrorReporter(() => Promise.reject(new Error("shell gone")));
    expect(reporter.report(new Error("x"), "errorboundary")).toBe(true);
  });
});
