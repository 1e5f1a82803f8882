import { describe, expect, it } from "vitest";
import {
  appEntry,
  canSend,
  emailLooksValid,
  filterEntries,
  mergeEntries,
  reportText,
  sendOutcome,
  SEND_FAILED,
  SEND_TOO_MANY,
  serviceEntry,
  submissionBody,
  type LogEntry,
  type ReportSnapshot,
} from "../../src/pages/support/problem_report";

const NOW = Date.parse("2026-12-20T12:00:00.000Z");
const HOUR = 3600 * 1000;

function snapshot(change: Partial<ReportSnapshot> = {}): ReportSnapshot {
  return {
    appVersion: "0.9.0",
    daemonVersion: "0.9.1",
    channel: "stable",
    hostOs: "linux",
    devices: [],
    entries: [],
    logsTruncated: false,
    warningsTruncated: false,
    failedCalls: [],
    generatedAt: NOW,
    ...change,
  };
}

const entry = (ms: number | null, level: LogEntry["level"], message: string, source: LogEntry["source"] = "service"): LogEntry => ({
  source,
  timestampMs: ms,
  level,
  target: "plexod::t",
  message,
  raw: message,
});

describe("the merged log view", () => {
  it("reads both sources, sorts by time with timeless lines first, and filters", () => {
    const merged = mergeEntries(
      [
        { timestamp: "2026-12-20T11:00:02Z", level: "warn", target: "svc", message: "late", raw: "RAW late" },
        { timestamp: "not a time", level: "error", target: "svc", message: "timeless", raw: "r" },
        "not an object",
      ],
      [{ timestamp_ms: Date.parse("2026-12-20T11:00:01Z"), level: "loud", target: "ui", message: "app line" }],
    );
    expect(merged.map((e) => [e.source, e.message, e.level])).toEqual([
      ["service", "timeless", "error"],
      ["app", "app line", "info"],
      ["service", "late", "warn"],
    ]);
    expect(merged[1].raw).toBe("app line");
    expect(filterEntries(merged, { minLevel: "warn", source: "all", search: "" }).map((e) => e.message)).toEqual(["timeless", "late"]);
    expect(filterEntries(merged, { minLevel: "trace", source: "app", search: "" }).map((e) => e.message)).toEqual(["app line"]);
    expect(filterEntries(merged, { minLevel: "trace", source: "all", search: "raw LATE" }).map((e) => e.message)).toEqual(["late"]);
    expect(filterEntries(merged, { minLevel: "trace", source: "all", search: "UI" }).map((e) => e.message)).toEqual(["app line"]);
  });

  it("keeps fields of the wrong type out", () => {
    expect(serviceEntry({ timestamp: 5, level: 3, target: null, message: {}, raw: [] })).toEqual({ source: "service", timestampMs: null, level: "info", target: "", message: "", raw: "" });
    expect(appEntry({ timestamp_ms: "1", level: "debug" })).toMatchObject({ timestampMs: null, level: "debug" });
  });
});

describe("the report text", () => {
  it("writes the head, the devices, the window's logs and failed calls", () => {
    const text = reportText(
      snapshot({
        daemonVersion: null,
        channel: null,
        hostOs: null,
        devices: [
          { family: "korrin", display_name: "Desk", serial: "BV25010001", firmware_version: "1.2.0", transport: "usb", battery: { percent: 80 } },
          { family: "ostrel", display_name: "Pad" },
        ],
        entries: [entry(NOW - 25 * HOUR, "error", "too old"), entry(null, "error", "no time"), entry(NOW - HOUR, "info", "kept", "app")],
        failedCalls: [
          { method: "device.led.setAll", code: -32000, trace: "abc", atMs: NOW - 2 * HOUR },
          { method: "old.call", code: 1, trace: "x", atMs: NOW - 30 * HOUR },
        ],
      }),
    );
    expect(text.split("\n")).toEqual([
      "── Scrivanta Plexo problem report ──",
      "Generated: 2026-12-20T12:00:00.000Z",
      "Assembled locally; nothing was uploaded automatically.",
      "",
      "[Versions]",
      "Plexo app: 0.9.0",
      "Background service: not reachable",
      "Update channel: unknown",
      "OS: unknown",
      "",
      "[Connected devices]",
      '- korrin "Desk" serial=BV25010001 firmware=1.2.0 transport=usb battery=80%',
      '- ostrel "Pad" serial=unset firmware=unknown transport=unknown battery=n/a',
      "",
      "[Logs — last 24 h, 1 entries, scrubbed]",
      "2026-12-20T11:00:00.000Z [app] INFO plexod::t: kept",
      "",
      "[Recent failed service requests — 1; name, error code and trace id only]",
      "2026-12-20T10:00:00.000Z device.led.setAll code=-32000 trace=abc",
    ]);
  });

  it("says when nothing was kept", () => {
    const lines = reportText(snapshot()).split("\n");
    expect(lines).toContain("- none connected");
    expect(lines).toContain("(no recent log entries)");
    expect(lines.at(-1)).toBe("(none)");
  });

  it("keeps the newest warnings that fit the 256 KiB budget and says how many were left out", () => {
    const filler = "x".repeat(120);
    const warnings = Array.from({ length: 3000 }, (_, i) => entry(NOW - HOUR + i, "warn", `w${i} ${filler}`));
    const infos = [entry(NOW - 10, "info", "newest info")];
    const text = reportText(snapshot({ entries: [...warnings, ...infos], logsTruncated: true, warningsTruncated: true }));
    expect(new TextEncoder().encode(text).length).toBeLessThanOrEqual(262144);
    const header = text.split("\n").find((l) => l.startsWith("[Logs"))!;
    const kept = Number(/, (\d+) entries/.exec(header)![1]);
    expect(kept).toBeGreaterThan(1000);
    expect(kept).toBeLessThan(3000);
    const left = 3001 - kept;
    expect(header).toBe(
      `[Logs — last 24 h, ${kept} entries, scrubbed; some older warnings and errors not read; other activity capped at the newest 500 service-log lines; ${left} older entries left out to fit the 256 KB report limit — older entries remain on disk]`,
    );
    // The newest warning is kept and the oldest is not; the short info line, ranked after every
    // warning, still fits in the room the first warning that did not fit left over.
    expect(text).toContain(`w2999 ${filler}`);
    expect(text).not.toContain(`w0 ${filler}`);
    expect(text).toContain("newest info");
  });

  it("counts one left-out entry in the singular", () => {
    const big = "y".repeat(300000);
    const header = reportText(snapshot({ entries: [entry(NOW - 1, "error", big), entry(NOW - 2, "info", "small")] }))
      .split("\n")
      .find((l) => l.startsWith("[Logs"))!;
    expect(header).toBe("[Logs — last 24 h, 1 entries, scrubbed; 1 older entry left out to fit the 256 KB report limit — older entries remain on disk]");
  });
});

describe("sending", () => {
  it.each<[string, boolean]>([
    ["a@b.co", true],
    ["  a@b.co  ", true],
    ["a b@c.de", false],
    ["a@bco", false],
    ["@b.co", false],
    ["a@b.co@d.e", false],
    ["", false],
  ])("the address %j passes: %s", (email, ok) => expect(emailLooksValid(email)).toBe(ok));

  it("needs a description, an address and no send in flight", () => {
    expect(canSend({ description: "  ", email: "a@b.co" }, false)).toBe(false);
    expect(canSend({ description: "broken", email: "a@b.co" }, true)).toBe(false);
    expect(canSend({ description: "broken", email: "a@b.co" }, false)).toBe(true);
  });

  it.each<[number, string, ReturnType<typeof sendOutcome>]>([
    [201, '{"ticket_number":42}', { ok: true, ticket: 42 }],
    [200, '{"ticket_number":7}', { ok: true, ticket: 7 }],
    [201, '{"ticket_number":"42"}', { ok: false, message: SEND_FAILED }],
    [201, "{}", { ok: false, message: SEND_FAILED }],
    [201, "<html>", { ok: false, message: SEND_FAILED }],
    [201, "null", { ok: false, message: SEND_FAILED }],
    [429, "", { ok: false, message: SEND_TOO_MANY }],
    [500, '{"ticket_number":1}', { ok: false, message: SEND_FAILED }],
    [204, "", { ok: false, message: SEND_FAILED }],
  ])("status %s with %j", (status, body, outcome) => expect(sendOutcome(status, body)).toEqual(outcome));

  it("builds the body from the form, the snapshot and the install id", () => {
    const s = snapshot({ devices: [{ family: "korrin", display_name: "Desk", serial: "BV1", transport: "ble", battery: { percent: 50 } }] });
    expect(submissionBody({ description: " It froze \n", email: " me@x.io " }, s, null, "REPORT")).toEqual({
      description: "It froze",
      email: "me@x.io",
      install_id: "unknown",
      app_version: "0.9.0",
      daemon_version: "0.9.1",
      channel: "stable",
      os: "linux",
      devices: [{ family: "korrin", display_name: "Desk", serial: "BV1", firmware_version: null, connection: "ble", battery_percent: 50 }],
      report_text: "REPORT",
    });
  });
});
