// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { ConnectionDoctor } from "../../src/components/ConnectionDoctor";
import { doctorChecks, doctorSummary, type AccessibilityState, type DoctorFacts } from "../../src/components/doctor";
import { buttonNamed, byTestId, click, FakeFrame, held, isOff, korrin, mountRoot, offReason, settle, type Mounted } from "./device_fakes";

const connected: DoctorFacts["status"] = { kind: "connected", transport: "ws", daemonVersion: "1.4.0" };
const granted: AccessibilityState = { status: "granted", needed: true, repair_url: null };
const denied: AccessibilityState = { status: "denied", needed: true, repair_url: "x-settings:a11y" };
const notNeeded: AccessibilityState = { status: "unknown", needed: false, repair_url: null };
const facts = (f: Partial<DoctorFacts>): DoctorFacts => ({ scope: "korrin", status: connected, families: ["korrin"], accessibility: notNeeded, startText: null, startBusy: false, ...f });

describe("the doctor's checks", () => {
  it.each<[string, Partial<DoctorFacts>, [string, string, string][], string]>([
    [
      "service down with the permission needed",
      { status: { kind: "disconnected" }, accessibility: granted },
      [
        ["service", "fail", "Not reachable. Start it below. A failure reports the reason and the next step."],
        ["device", "unknown", "Can’t check until the background service is connected."],
        ["accessibility", "unknown", "Can’t check until the background service is connected."],
      ],
      "fail 1 issue to fix",
    ],
    [
      "service down while the permission is still being read",
      { status: { kind: "disconnected" }, accessibility: "reading" },
      [
        ["service", "fail", "Not reachable. Start it below. A failure reports the reason and the next step."],
        ["device", "unknown", "Can’t check until the background service is connected."],
      ],
      "fail 1 issue to fix",
    ],
    [
      "no status yet",
      { status: null },
      [
        ["service", "pending", "Checking…"],
        ["device", "unknown", "Can’t check until the background service is connected."],
      ],
      "pending Running checks…",
    ],
    [
      "all clear, no permission needed",
      {},
      [
        ["service", "ok", "Connected over ws · service 1.4.0"],
        ["device", "ok", "A Korrin is connected."],
      ],
      "ok All clear",
    ],
    [
      "the service's channel",
      { status: { ...connected, channel: "beta" } },
      [
        ["service", "ok", "Connected over ws · service 1.4.0 (beta)"],
        ["device", "ok", "A Korrin is connected."],
      ],
      "ok All clear",
    ],
    [
      "incompatible versions and no Korrin",
      { status: { kind: "incompatible-version" }, families: ["ostrel"] },
      [
        ["service", "warn", "The app and the background service are on incompatible versions — restart Plexo to finish updating."],
        ["device", "unknown", "Can’t check until the background service is connected."],
      ],
      "warn 1 thing to look at",
    ],
    [
      "connected, no Korrin, permission denied",
      { families: ["ostrel"], accessibility: denied },
      [
        ["service", "ok", "Connected over ws · service 1.4.0"],
        ["device", "warn", "No Korrin detected. Plug it in over USB, or pair it over Bluetooth."],
        ["accessibility", "fail", "Off. Writer actions and per-app keymaps require this permission in System Settings."],
      ],
      "fail 1 issue to fix",
    ],
    [
      "scope any counts every device",
      { scope: "any", families: ["ostrel", "wendal", "korrin"], accessibility: granted },
      [
        ["service", "ok", "Connected over ws · service 1.4.0"],
        ["device", "ok", "3 Scrivantas are connected."],
        ["accessibility", "ok", "Granted. Writer actions and per-app keymaps are available."],
      ],
      "ok All clear",
    ],
    [
      "scope any without a device, the read failed",
      { scope: "any", families: [], accessibility: "failed" },
      [
        ["service", "ok", "Connected over ws · service 1.4.0"],
        ["device", "warn", "No Scrivanta detected. Plug it into this computer with a USB cable."],
        ["accessibility", "warn", "Couldn’t check the permission. Re-run checks to try again."],
      ],
      "warn 2 things to look at",
    ],
    [
      "a start in progress",
      { status: { kind: "disconnected" }, startText: "Starting the background service…", startBusy: true },
      [
        ["service", "pending", "Starting the background service…"],
        ["device", "unknown", "Can’t check until the background service is connected."],
      ],
      "pending Running checks…",
    ],
    [
      "a start in progress while the permission is needed",
      { status: { kind: "disconnected" }, accessibility: { ...denied }, startText: "Starting the background service…", startBusy: true },
      [
        ["service", "pending", "Starting the background service…"],
        ["device", "unknown", "Can’t check until the background service is connected."],
        ["accessibility", "unknown", "Can’t check until the background service is connected."],
      ],
      "pending Running checks…",
    ],
    [
      "a needed permission the system cannot tell",
      { accessibility: { status: "unknown", needed: true, repair_url: null } },
      [
        ["service", "ok", "Connected over ws · service 1.4.0"],
        ["device", "ok", "A Korrin is connected."],
        ["accessibility", "unknown", "Not required on this operating system."],
      ],
      "ok All clear",
    ],
  ])("%s", (_name, f, rows, summary) => {
    const checks = doctorChecks(facts(f));
    expect(checks.map((c) => [c.id, c.status, c.detail])).toEqual(rows);
    const s = doctorSummary(checks);
    expect(`${s.tone} ${s.text}`).toBe(summary);
  });

  it("gives each failing check its next step", () => {
    expect(doctorChecks(facts({ families: [] }))[1].action).toBe("go-connections");
    expect(doctorChecks(facts({ scope: "any", families: [] }))[1].action).toBe("add-device");
    expect(doctorChecks(facts({ status: { kind: "disconnected" } }))[0].action).toBe("start-service");
    expect(doctorChecks(facts({ accessibility: denied }))[2].action).toBe("open-accessibility");
  });
});

let m: Mounted;
beforeEach(() => (m = mountRoot()));
afterEach(() => m.unmount());

function render(frame: FakeFrame) {
  m.renderInFrame(frame, <ConnectionDoctor scope="korrin" />);
}

const rows = () => Array.from(m.host.querySelectorAll(".doctor-row")).map((r) => `${r.getAttribute("data-check")}:${r.getAttribute("data-status")}`);

describe("the doctor card", () => {
  it("has two rows and the short description where the permission is not needed", async () => {
    const frame = new FakeFrame({ devices: [korrin()] });
    frame.handlers["system.accessibility.status"] = () => ({ status: "unknown", needed: false, repair_url: null });
    render(frame);
    expect(rows()).toEqual(["service:ok", "device:ok", "accessibility:pending"]);
    await settle();
    expect(rows()).toEqual(["service:ok", "device:ok"]);
    const card = byTestId(m.host, "connection-doctor");
    expect(card.textContent).toContain("The background service and your Korrin — checked in one pass.");
    expect(card.querySelector("h2")!.textContent).toBe("All clear");
    // An event replaces the state.
    frame.push("system.accessibility.subscribe", { status: "denied", needed: true, repair_url: "x-settings:a11y" });
    expect(rows()).toEqual(["service:ok", "device:ok", "accessibility:fail"]);
    expect(card.textContent).toContain("The service, your Korrin, and permissions — checked in one pass.");
  });

  it("re-runs with a denied permission by restarting the service, unless firmware is installing", async () => {
    const frame = new FakeFrame({ devices: [korrin()] });
    frame.handlers["system.accessibility.status"] = () => ({ status: "denied", needed: true, repair_url: "x-settings:a11y" });
    let restarts = 0;
    frame.with({ restart: async () => (restarts++, { ok: true, message: "", action: null }) });
    render(frame);
    await settle();
    click(buttonNamed(m.host, "Open System Settings"));
    await settle();
    expect(frame.shellCalls).toEqual([{ method: "ipc_open_settings_url", params: { url: "x-settings:a11y" } }]);
    const answer = held();
    frame.handlers["system.accessibility.status"] = () => answer.promise;
    click(buttonNamed(m.host, "Re-run checks"));
    await settle();
    expect(restarts).toBe(1);
    expect(offReason(buttonNamed(m.host, "Checking…"))).toBe("Wait for the request to finish.");
    click(buttonNamed(m.host, "Checking…"));
    await settle();
    expect(restarts).toBe(1);
    answer.resolve({ status: "granted", needed: true, repair_url: null });
    await settle();
    expect(rows()).toEqual(["service:ok", "device:ok", "accessibility:ok"]);
    expect(isOff(buttonNamed(m.host, "Re-run checks"))).toBe(false);

    frame.handlers["system.accessibility.status"] = () => ({ status: "denied", needed: true, repair_url: null });
    frame.push("system.accessibility.subscribe", { status: "denied", needed: true, repair_url: null });
    frame.with({ updatingDeviceIds: new Set(["korrin:K-1"]) });
    render(frame);
    click(buttonNamed(m.host, "Re-run checks"));
    await settle();
    expect(restarts).toBe(1);
  });

  it("shows the toast when the re-run fails and keeps the state", async () => {
    const frame = new FakeFrame({ devices: [korrin()] });
    frame.handlers["system.accessibility.status"] = () => ({ status: "denied", needed: true, repair_url: null });
    frame.with({ restart: () => Promise.reject(new Error("restart refused")) });
    render(frame);
    await settle();
    click(buttonNamed(m.host, "Re-run checks"));
    await settle();
    expect(document.querySelector(".toast")?.textContent).toContain("Couldn’t restart Plexo’s background service: restart refused.");
    expect(rows()).toEqual(["service:ok", "device:ok", "accessibility:fail"]);
  });

  it("starts the service from its row and reports a failure there", async () => {
    const frame = new FakeFrame({ status: { kind: "disconnected" } });
    frame.handlers["system.accessibility.status"] = () => Promise.reject(new Error("daemon not connected"));
    const outcome = held<{ ok: boolean; message: string; action: null }>();
    frame.with({ repair: () => outcome.promise });
    render(frame);
    await settle();
    expect(rows()).toEqual(["service:fail", "device:unknown"]);
    click(buttonNamed(m.host, "Start service"));
    await settle();
    expect(rows()[0]).toBe("service:pending");
    expect(m.host.querySelector('[data-check="service"] .doctor-detail')!.textContent).toBe("Starting the background service…");
    expect(offReason(buttonNamed(m.host, "Starting…"))).toBe("Wait for the request to finish.");
    expect(byTestId(m.host, "connection-doctor").querySelector("h2")!.textContent).toBe("Running checks…");
    outcome.resolve({ ok: false, message: "", action: null });
    await settle();
    expect(m.host.querySelector('[data-check="service"] .doctor-detail')!.textContent).toBe("Couldn’t start the background service.");
    expect(isOff(buttonNamed(m.host, "Try again"))).toBe(false);
  });
});
