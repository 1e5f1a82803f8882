// @vitest-environment jsdom
// The log viewer and the report card against a fake frame and a fake report service.
import { act } from "react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import type { ReportService } from "../../src/frame/report_service";
import { LogViewer } from "../../src/pages/support/LogViewer";
import { ReportCard } from "../../src/pages/support/ReportCard";
import { SEND_FAILED, SEND_TOO_MANY } from "../../src/pages/support/problem_report";
import { buttonNamed, byTestId, click, FakeFrame, korrin, mountRoot, settle, type Mounted } from "./device_fakes";
import { appStack } from "./app_stack";

let m: Mounted;
beforeEach(() => (m = mountRoot()));
afterEach(() => m.unmount());

function render(frame: FakeFrame, node: React.ReactNode, service: ReportService = { base: "https://reports.test", post: async () => ({ status: 201, text: '{"ticket_number":42}' }) }) {
  m.render(appStack(node, { frame, reportService: service, router: true }));
}

function type(element: HTMLInputElement | HTMLTextAreaElement, value: string) {
  act(() => {
    const proto = element instanceof HTMLTextAreaElement ? HTMLTextAreaElement.prototype : HTMLInputElement.prototype;
    Object.getOwnPropertyDescriptor(proto, "value")!.set!.call(element, value);
    element.dispatchEvent(new Event("input", { bubbles: true }));
  });
}

const serviceLine = { timestamp: "2026-12-20T11:00:00Z", level: "info", target: "plexod", message: "service line", raw: "RAW service line" };

describe("the log viewer", () => {
  it("is live with both sources and notes a truncated service tail", async () => {
    const frame = new FakeFrame();
    frame.handlers["diagnostics.logs.tail"] = () => ({ entries: [serviceLine], tail_truncated: true });
    frame.shellHandlers["ui_logs_tail"] = () => [{ timestamp_ms: Date.parse("2026-12-20T11:00:01Z"), level: "warn", target: "ui", message: "app line" }];
    render(frame, <LogViewer />);
    expect(byTestId(m.host, "log-pill").textContent).toBe("Loading");
    expect(m.host.textContent).toContain("Loading logs…");
    await settle();
    expect(byTestId(m.host, "log-pill").textContent).toBe("Live");
    expect(frame.callsOf("diagnostics.logs.tail")).toEqual([{ max_lines: 500 }]);
    expect(m.host.textContent).toContain("Showing the newest 500 service-log lines. Older entries are on disk.");
    expect(byTestId(m.host, "log-counts").textContent).toBe("2 / 2");
    click(m.host.querySelector(".log-row .log-line")!);
    expect(m.host.querySelector(".log-raw")!.textContent).toBe("RAW service line");
  });

  it("falls back to the app's lines when the service's tail fails", async () => {
    const frame = new FakeFrame();
    frame.handlers["diagnostics.logs.tail"] = () => Promise.reject(new Error("not connected"));
    frame.shellHandlers["ui_logs_tail"] = () => [];
    render(frame, <LogViewer />);
    await settle();
    expect(byTestId(m.host, "log-pill").textContent).toBe("App only");
    expect(m.host.textContent).toContain("The background service isn’t reachable. Showing app logs only.");
    expect(m.host.textContent).toContain("No log entries match the current filter.");
  });
});

describe("the report card", () => {
  function rig(post: ReportService["post"]) {
    const frame = new FakeFrame({ devices: [korrin()], status: { kind: "connected", daemonVersion: "0.9.1", transport: "ws" } as never });
    frame.handlers["diagnostics.logs.tail"] = () => ({ entries: [serviceLine] });
    frame.shellHandlers["ui_logs_tail"] = () => [];
    frame.shellHandlers["host_os"] = () => "linux";
    frame.shellHandlers["get_install_id"] = () => Promise.reject(new Error("no id"));
    const posted: { url: string; body: string }[] = [];
    render(frame, <ReportCard />, { base: "https://reports.test", post: async (url, body) => (posted.push({ url, body }), post(url, body)) });
    return { frame, posted };
  }
  const fill = (description: string, email: string) => {
    type(m.host.querySelector("textarea")!, description);
    type(m.host.querySelector('input[type="email"]')!, email);
  };

  it.each<[string, ReportService["post"], string]>([
    ["a 500", async () => ({ status: 500, text: '{"ticket_number":1}' }), SEND_FAILED],
    ["a 429", async () => ({ status: 429, text: "" }), SEND_TOO_MANY],
    ["an answer without a ticket", async () => ({ status: 201, text: "{}" }), SEND_FAILED],
    ["a transport failure", async () => Promise.reject(new Error("offline")), SEND_FAILED],
  ])("%s leaves the form as typed and says so", async (_what, post, message) => {
    const { posted } = rig(post);
    fill("It froze", "me@x.io");
    click(buttonNamed(m.host, "Send to support"));
    await settle();
    expect(posted).toHaveLength(1);
    expect(m.host.querySelector('[role="alert"]')!.textContent).toBe(message);
    expect(m.host.querySelector("textarea")!.value).toBe("It froze");
    expect(m.host.querySelector<HTMLInputElement>('input[type="email"]')!.value).toBe("me@x.io");
    expect(m.host.querySelector('[data-testid="report-sent"]')).toBeNull();
  });

  it("sends the report with an unknown install id and shows the ticket", async () => {
    const { posted, frame } = rig(async () => ({ status: 201, text: '{"ticket_number":42}' }));
    const send = () => buttonNamed(m.host, "Send to support");
    expect([send().getAttribute("aria-disabled"), document.getElementById(send().getAttribute("aria-describedby") ?? "")?.textContent]).toEqual(["true", "Describe what happened first."]);
    fill("It froze", "me@x");
    expect([send().getAttribute("aria-disabled"), document.getElementById(send().getAttribute("aria-describedby") ?? "")?.textContent]).toEqual([
      "true",
      "The reply email’s domain needs a dot with text on both sides, as in example.com.",
    ]);
    click(send());
    await settle();
    expect(posted).toHaveLength(0);
    fill("It froze", " me@x.io ");
    click(buttonNamed(m.host, "Send to support"));
    await settle();
    expect(byTestId(m.host, "report-sent").textContent).toBe("Report sent. Ticket #42.Support replies to me@x.io, usually within one business day.");
    expect(posted[0].url).toBe("https://reports.test/api/ingest/plexo-reports");
    const body = JSON.parse(posted[0].body);
    expect(body).toMatchObject({ install_id: "unknown", os: "linux", daemon_version: "0.9.1", email: "me@x.io" });
    expect(body.devices).toEqual([{ family: "korrin", display_name: "Korrin", serial: null, firmware_version: null, connection: "usb", battery_percent: null }]);
    expect(frame.callsOf("diagnostics.logs.tail")).toEqual([{ max_age_hours: 24, min_level: "warn", max_lines: 2000, recent_lines: 500 }]);
  });

  it("previews the report and copies the previewed text", async () => {
    const { frame } = rig(async () => ({ status: 201, text: "{}" }));
    const copied: string[] = [];
    frame.services.writeClipboard = async (t) => void copied.push(t);
    click(buttonNamed(m.host, "Preview report"));
    await settle();
    const text = byTestId(m.host, "report-preview").querySelector("pre")!.textContent;
    expect(text.startsWith("── Scrivanta Plexo problem report ──")).toBe(true);
    expect(buttonNamed(m.host, "Hide preview")).toBeTruthy();
    click(buttonNamed(m.host, "Copy to clipboard"));
    await settle();
    expect(copied).toEqual([text]);
    expect(byTestId(m.host, "copy-pill").textContent).toBe("Copied to clipboard");
  });
});
