// @vitest-environment jsdom
// The developer console's own parts: the keystroke text reader, the snapshot texts, the burst the
// gauge laboratory plays, the developer-mode switch with its quick clicks, the rollback panel and
// the writing-apps editor, each against a frame answering the service's methods.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { App } from "../../src/pages/developer/App";
import { GaugeLab, playBurst } from "../../src/pages/developer/GaugeLab";
import { parseKeystroke } from "../../src/pages/developer/keystroke_text";
import { kindChip, RollbackPanel, snapshotTime } from "../../src/pages/developer/RollbackPanel";
import { WritingAppsPanel } from "../../src/pages/developer/WritingAppsPanel";
import { act } from "react";
import { renderToStaticMarkup } from "react-dom/server";
import { pageLoader } from "../../src/frame/pages";
import { buttonNamed, byTestId, click, FakeFrame, held, isOff, korrin, mountRoot, offReason, settle, typeInto, type Mounted } from "./device_fakes";
import { appStack } from "./app_stack";

describe("keystroke text", () => {
  it.each<[string, string[], string]>([
    ["cmd+shift+z", ["cmd", "shift"], "Z"],
    ["Shift+Cmd+Z", ["cmd", "shift"], "Z"],
    ["  Command + OPTION + x ", ["cmd", "alt"], "X"],
    ["Ctrl+Control+a", ["ctrl"], "A"],
    ["meta+shift+alt+ctrl+cmd+1", ["cmd", "ctrl", "alt", "shift", "meta"], "1"],
    ["Win+Super+Windows+F5", ["meta"], "F5"],
    ["opt+Tab", ["alt"], "Tab"],
    ["z", [], "Z"],
  ])("%j reads as %j + %s", (text, modifiers, key) => expect(parseKeystroke(text)).toEqual({ ok: true, keystroke: { modifiers, key } }));

  it.each<[string, string]>([
    ["", "keystroke is empty"],
    ["   ", "keystroke is empty"],
    ["Cmd++", 'stray or doubled "+" in "Cmd++" — write modifiers as e.g. "Cmd+Shift+Z"'],
    ["+A", 'stray or doubled "+" in "+A" — write modifiers as e.g. "Cmd+Shift+Z"'],
    [" Ctrl+ +K ", 'stray or doubled "+" in "Ctrl+ +K" — write modifiers as e.g. "Cmd+Shift+Z"'],
    ["Cmd+", 'missing key after "+" in "Cmd+"'],
    ["Hyper+A", 'unknown modifier "Hyper"'],
    ["Cmd+Fn+A", 'unknown modifier "Fn"'],
  ])("%j fails with %s", (text, error) => expect(parseKeystroke(text)).toEqual({ ok: false, error }));
});

describe("the import-review harness route", () => {
  it("says it is there in dev builds only", async () => {
    const { default: Page } = await pageLoader("ImportReviewHarness")();
    expect(renderToStaticMarkup(<Page params={{}} search={{}} />)).toContain(">The import-review harness is available in dev builds only.</p>");
  });
});

describe("snapshot texts", () => {
  it.each<[number, string]>([
    [Date.UTC(2026, 0, 5, 7, 3, 59), "2026-01-05 07:03 UTC"],
    [Date.UTC(2025, 11, 31, 23, 59), "2025-12-31 23:59 UTC"],
  ])("%d is shown as %s", (ms, text) => expect(snapshotTime(ms)).toBe(text));

  it.each([
    ["pre-update", "Pre-update"],
    ["pre-restore", "Pre-restore"],
    ["manual", "Manual"],
    ["nightly", "nightly"],
  ])("kind %s has the chip %s", (kind, chip) => expect(kindChip(kind)).toBe(chip));
});

describe("the gauge laboratory's burst", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it("pulses at every fifth press, re-estimates every 50 ms and ends after 8 s keeping its input", () => {
    const start = Date.now();
    const inputs: { at: number; wpm: number }[] = [];
    const pulses: number[] = [];
    let ended = -1;
    playBurst(
      (wpm) => inputs.push({ at: Date.now() - start, wpm }),
      () => pulses.push(Date.now() - start),
      () => (ended = Date.now() - start),
      () => Date.now() - start,
    );
    vi.advanceTimersByTime(9000);
    // A press at 1 + 20·k ms; the fifth, tenth, … complete words.
    expect(pulses).toEqual(Array.from({ length: 20 }, (_, j) => 1 + 20 * (5 * j + 4)));
    expect(ended).toBe(8000);
    expect(inputs.map((i) => i.at)).toEqual(Array.from({ length: 160 }, (_, i) => 50 * (i + 1)));
    // 20 words in two seconds is 600 words per minute at the burst's end; then the rate decays.
    const atEnd = inputs.find((i) => i.at === 2000)!.wpm;
    expect(atEnd).toBeGreaterThan(570);
    expect(atEnd).toBeLessThan(630);
    // At 50 ms three presses have landed: 0.6 words over the estimate's shortest window of 1.5 s.
    expect(inputs[0].wpm).toBeCloseTo(24, 6);
    expect(inputs[inputs.length - 1].wpm).toBeLessThan(1);
  });

  it("drives the laboratory's needle from the buttons and holds the burst button while it plays", async () => {
    const ui = mountRoot();
    try {
      ui.render(<GaugeLab />);
      const line = () => byTestId(ui.host, "gauge-lab-line").textContent;
      expect(line()).toMatch(/^signal 0\.0 → driver 0\.0 → pointer -4\.00 wpm \(-77\.10°\)$/);
      click(buttonNamed(ui.host, "Ramp past full scale"));
      expect(line()).toMatch(/^signal 200\.0 → /);
      click(buttonNamed(ui.host, "Step 100→0"));
      click(buttonNamed(ui.host, "Burst: 20 words in 2 s"));
      expect(offReason(buttonNamed(ui.host, "Burst: 20 words in 2 s"))).toBe("Wait for the request to finish.");
      act(() => void vi.advanceTimersByTime(2000));
      expect(Number(/^signal (\S+)/.exec(line())![1])).toBeGreaterThan(500);
      act(() => void vi.advanceTimersByTime(6000));
      expect(isOff(buttonNamed(ui.host, "Burst: 20 words in 2 s"))).toBe(false);
      expect(ui.host.querySelector('[aria-label="Signal vs pointer, last 5 s"]')).not.toBeNull();
      expect(ui.host.textContent).toContain("Grey: signal. Ink: pointer. Dashed: redline (112.5). Window: last 5 s.");
    } finally {
      ui.unmount();
    }
  });

  it("stops everything when it is cancelled", () => {
    const calls: string[] = [];
    const stop = playBurst(
      () => calls.push("input"),
      () => calls.push("pulse"),
      () => calls.push("done"),
    );
    vi.advanceTimersByTime(120);
    stop();
    const seen = calls.length;
    vi.advanceTimersByTime(9000);
    expect(calls.length).toBe(seen);
  });
});

const catalog = () => ({
  os: "linux",
  default: {
    bundle_id: "_default",
    name: "Default",
    group: "default",
    actions: { "writer.undo": { modifiers: ["ctrl"], key: "Z" }, "writer.find": { modifiers: ["ctrl"], key: "F" } },
    unbound: [],
    overridden: {},
  },
  apps: [
    {
      bundle_id: "obsidian",
      name: "Obsidian",
      group: "notes",
      actions: { "writer.undo": { modifiers: ["ctrl", "shift"], key: "U" }, "writer.find": { modifiers: ["ctrl"], key: "F" }, "writer.redo": { modifiers: ["ctrl"], key: "Y" } },
      unbound: ["writer.print"],
      overridden: { "writer.undo": true, "writer.print": true },
    },
  ],
});

function inputNamed(host: ParentNode, label: string): HTMLInputElement {
  const found = host.querySelector<HTMLInputElement>(`input[aria-label="${label}"]`);
  if (!found) throw new Error(`no input ${label}`);
  return found;
}

const rows = (host: ParentNode) => [...host.querySelectorAll('[data-testid="writing-app-action"]')].map((r) => [...r.querySelectorAll("td")].slice(0, 3).map((c) => c.textContent));

describe("the writing-apps panel", () => {
  let ui: Mounted;
  beforeEach(() => (ui = mountRoot()));
  afterEach(() => ui.unmount());

  const render = (frame: FakeFrame) => ui.render(appStack(<WritingAppsPanel />, { frame }));

  it("shows the first app's keystrokes by action id with their source", async () => {
    const frame = new FakeFrame();
    frame.handlers["catalog.list"] = catalog;
    render(frame);
    expect(ui.host.textContent).toContain("Loading catalog…");
    await settle();
    expect(ui.host.textContent).toContain("Resolving keystrokes for linux.");
    const apps = ui.host.querySelector('[aria-label="Supported apps"]')!;
    expect([...apps.querySelectorAll("button")].map((b) => [b.textContent, b.getAttribute("aria-pressed")])).toEqual([
      ["Default _default default", "false"],
      ["Obsidian obsidian notes", "true"],
    ]);
    expect(rows(ui.host)).toEqual([
      ["writer.find", "Ctrl+F", "Shipped"],
      ["writer.redo", "Ctrl+Y", "Shipped"],
      ["writer.undo", "Ctrl+Shift+U", "Your override"],
    ]);
    click(buttonNamed(apps, "Default _default default"));
    expect(rows(ui.host).map((r) => r[0])).toEqual(["writer.find", "writer.undo"]);
  });

  it("saves an override with the entry's other overrides, and resets one without it", async () => {
    const frame = new FakeFrame();
    frame.handlers["catalog.list"] = catalog;
    const app = catalog().apps[0];
    frame.handlers["catalog.set"] = (p) => ({
      entry: {
        ...app,
        actions: { ...app.actions, ...(p.overrides as object) },
        overridden: Object.fromEntries([...Object.keys(p.overrides as object), ...(p.unbound as string[])].map((a) => [a, true])),
      },
    });
    render(frame);
    await settle();
    const redo = [...ui.host.querySelectorAll('[data-testid="writing-app-action"]')][1];
    click(buttonNamed(redo, "Edit"));
    expect(inputNamed(ui.host, "Override keystroke").value).toBe("Ctrl+Y");
    typeInto(inputNamed(ui.host, "Override keystroke"), "Cmd++");
    click(buttonNamed(ui.host, "Save"));
    expect(ui.host.querySelector('[role="alert"]')!.textContent).toContain('stray or doubled "+" in "Cmd++"');
    expect(frame.callsOf("catalog.set")).toEqual([]);

    typeInto(inputNamed(ui.host, "Override keystroke"), "shift+ctrl+r");
    click(buttonNamed(ui.host, "Save"));
    await settle();
    expect(frame.callsOf("catalog.set")).toEqual([
      { bundle_id: "obsidian", overrides: { "writer.undo": { modifiers: ["ctrl", "shift"], key: "U" }, "writer.redo": { modifiers: ["ctrl", "shift"], key: "R" } }, unbound: ["writer.print"] },
    ]);
    expect(ui.host.querySelector('input[aria-label="Override keystroke"]')).toBeNull();
    expect(rows(ui.host)[1]).toEqual(["writer.redo", "Ctrl+Shift+R", "Your override"]);

    const undo = [...ui.host.querySelectorAll('[data-testid="writing-app-action"]')][2];
    click(buttonNamed(undo, "Reset"));
    await settle();
    expect(frame.callsOf("catalog.set")[1]).toEqual({
      bundle_id: "obsidian",
      overrides: { "writer.redo": { modifiers: ["ctrl", "shift"], key: "R" } },
      unbound: ["writer.print"],
    });
  });

  it("keeps the editor on a refused save, and shows the panel error on a refused reset with a retry that keeps the choice", async () => {
    const frame = new FakeFrame();
    frame.handlers["catalog.list"] = catalog;
    frame.handlers["catalog.set"] = () => {
      throw new Error("catalog is read-only");
    };
    render(frame);
    await settle();
    const find = [...ui.host.querySelectorAll('[data-testid="writing-app-action"]')][0];
    click(buttonNamed(find, "Edit"));
    typeInto(inputNamed(ui.host, "Override keystroke"), "Ctrl+G");
    click(buttonNamed(ui.host, "Save"));
    await settle();
    expect(inputNamed(ui.host, "Override keystroke").value).toBe("Ctrl+G");
    expect(ui.host.querySelector('[role="alert"]')!.textContent).toContain("catalog is read-only");
    click(buttonNamed(ui.host, "Cancel"));

    click(buttonNamed(ui.host, "Default _default default"));
    click(buttonNamed(ui.host, "Obsidian obsidian notes"));
    click(buttonNamed([...ui.host.querySelectorAll('[data-testid="writing-app-action"]')][2], "Reset"));
    await settle();
    expect(ui.host.textContent).toContain("Catalog error: catalog is read-only");
    click(buttonNamed(ui.host, "Retry"));
    await settle();
    expect(frame.callsOf("catalog.list").length).toBe(2);
    expect(buttonNamed(ui.host, "Obsidian obsidian notes").getAttribute("aria-pressed")).toBe("true");
  });

  it("replaces the panel with the listing's error and lists again on retry", async () => {
    const frame = new FakeFrame();
    let fail = true;
    frame.handlers["catalog.list"] = () => {
      if (fail) throw new Error("service busy");
      return catalog();
    };
    render(frame);
    await settle();
    expect(ui.host.querySelector('[role="alert"]')!.textContent).toBe("Catalog error: service busy");
    fail = false;
    click(buttonNamed(ui.host, "Retry"));
    await settle();
    expect(ui.host.textContent).toContain("Resolving keystrokes for linux.");
  });
});

describe("the rollback panel", () => {
  let ui: Mounted;
  beforeEach(() => (ui = mountRoot()));
  afterEach(() => ui.unmount());

  const older = Date.UTC(2026, 2, 1, 9, 5);
  const newer = Date.UTC(2026, 2, 4, 18, 30);
  const snapshots = [
    { timestamp_ms: newer, kind: "pre-update", summary: "Before 1.4.0" },
    { timestamp_ms: older, kind: "nightly", summary: "Scheduled" },
  ];
  const render = (frame: FakeFrame, deviceId = "korrin:A") => ui.render(appStack(<RollbackPanel deviceId={deviceId} />, { frame }));
  const dialog = () => ui.host.querySelector('[role="alertdialog"]');

  it("lists the device's snapshots with their times, chips and labels", async () => {
    const frame = new FakeFrame();
    frame.handlers["device.rollback.list"] = () => ({ snapshots });
    render(frame);
    expect(ui.host.textContent).toContain("Loading snapshots…");
    await settle();
    expect(frame.callsOf("device.rollback.list")).toEqual([{ device_id: "korrin:A" }]);
    const list = ui.host.querySelector('[aria-label="Rollback snapshots"]')!;
    expect([...list.querySelectorAll("li")].map((li) => li.textContent)).toEqual(["2026-03-04 18:30 UTC Pre-update Before 1.4.0 Restore", "2026-03-01 09:05 UTC nightly Scheduled Restore"]);
    expect(list.querySelector('[aria-label="Snapshot kind: Pre-update"]')).not.toBeNull();
    expect(list.querySelector('[aria-label="Restore snapshot from 2026-03-01 09:05 UTC"]')).not.toBeNull();

    render(frame, "korrin:B");
    await settle();
    expect(frame.callsOf("device.rollback.list")).toEqual([{ device_id: "korrin:A" }, { device_id: "korrin:B" }]);
  });

  it.each([
    ["an empty list", () => ({ snapshots: [] }), "No snapshots yet. Snapshots are saved automatically before firmware updates."],
    [
      "a failed list",
      () => {
        throw new Error("no such device");
      },
      "Couldn’t load snapshots. Try again in a moment.",
    ],
    ["a list with a snapshot of no time", () => ({ snapshots: [...snapshots, { kind: "manual", summary: "x" }] }), "Couldn’t load snapshots. Try again in a moment."],
  ])("shows %s", async (_what, answer, text) => {
    const frame = new FakeFrame();
    frame.handlers["device.rollback.list"] = answer;
    render(frame);
    await settle();
    expect(ui.host.textContent).toContain(text);
  });

  it("restores after the confirmation, busy while it runs, then lists again", async () => {
    const frame = new FakeFrame();
    frame.handlers["device.rollback.list"] = () => ({ snapshots });
    const answer = held();
    frame.handlers["device.rollback.restore"] = () => answer.promise;
    render(frame);
    await settle();
    click(ui.host.querySelector('[aria-label="Restore snapshot from 2026-03-01 09:05 UTC"]')!);
    expect(dialog()!.getAttribute("aria-label")).toBe("Restore snapshot?");
    expect(dialog()!.textContent).toContain("This will replace your current settings with the snapshot from 2026-03-01 09:05 UTC (Scheduled).");
    expect(dialog()!.textContent).toContain("Current settings are saved as a new snapshot before the restore.");
    click(buttonNamed(dialog()!, "Cancel"));
    expect(dialog()).toBeNull();

    click(ui.host.querySelector('[aria-label="Restore snapshot from 2026-03-01 09:05 UTC"]')!);
    click(buttonNamed(dialog()!, "Confirm restore"));
    expect(frame.callsOf("device.rollback.restore")).toEqual([{ device_id: "korrin:A", timestamp_ms: older }]);
    const confirm = buttonNamed(dialog()!, "Confirm restore");
    expect([confirm.textContent, offReason(confirm), offReason(buttonNamed(dialog()!, "Cancel"))]).toEqual(["Restoring…", "Wait for the request to finish.", "Wait for the request to finish."]);
    // Pressed while the restore runs, neither asks again nor closes the confirmation.
    click(confirm);
    click(buttonNamed(dialog()!, "Cancel"));
    expect([frame.callsOf("device.rollback.restore").length, dialog() !== null]).toEqual([1, true]);
    await act(async () => answer.resolve({ restored_timestamp_ms: older }));
    await settle();
    expect(dialog()).toBeNull();
    expect(ui.host.textContent).toContain("Restored snapshot from 2026-03-01 09:05 UTC (previous state saved as snapshot)");
    expect(frame.callsOf("device.rollback.list").length).toBe(2);
  });

  it("says a failed restore left the settings alone and closes the confirmation", async () => {
    const frame = new FakeFrame();
    frame.handlers["device.rollback.list"] = () => ({ snapshots });
    frame.handlers["device.rollback.restore"] = () => {
      throw new Error("keymap busy");
    };
    render(frame);
    await settle();
    click(ui.host.querySelector('[aria-label="Restore snapshot from 2026-03-04 18:30 UTC"]')!);
    click(buttonNamed(dialog()!, "Confirm restore"));
    await settle();
    expect(dialog()).toBeNull();
    expect(ui.host.querySelector('[role="alert"]')!.textContent).toBe("Couldn’t restore that snapshot. Your current settings are unchanged.");
    expect(frame.callsOf("device.rollback.list").length).toBe(1);
  });
});

describe("developer mode on the console", () => {
  let ui: Mounted;
  beforeEach(() => (ui = mountRoot()));
  afterEach(() => {
    ui.unmount();
    vi.useRealTimers();
  });

  function frameWith({ internal = false, enabled = false, setFails = false } = {}) {
    const frame = new FakeFrame({ devices: [korrin("korrin:A")], activeDeviceId: null });
    frame.shellHandlers.internal_build = () => internal;
    frame.handlers["system.developerMode.get"] = () => ({ enabled });
    frame.handlers["system.developerMode.set"] = (p) => {
      if (setFails) throw new Error("refused");
      return { enabled: p.enabled };
    };
    frame.handlers["catalog.list"] = catalog;
    frame.handlers["focus.list"] = () => ({ profiles: [] });
    frame.handlers["apps.list"] = () => ({ apps: [] });
    return frame;
  }
  const render = (frame: FakeFrame) => ui.render(appStack(<App />, { frame }));
  const checkbox = () => inputNamed(ui.host, "Enable Developer Mode");
  const tagline = () => byTestId(ui.host, "developer-tagline");
  const tabs = () => ui.host.querySelector('[role="tablist"][aria-label="Sections"]');

  it("switches the mode on in an internal build and shows the Debug tab with the frame stream", async () => {
    const frame = frameWith({ internal: true });
    frame.handlers["system.developerMode.get"] = () => {
      throw new Error("not yet");
    };
    render(frame);
    await settle();
    expect(frame.callsOf("system.developerMode.set")).toEqual([{ enabled: true }]);
    expect(checkbox().checked).toBe(true);
    expect(ui.host.querySelector("h1")!.textContent).toBe("Scrivanta Plexo Developer Mode");
    expect(tagline().getAttribute("title")).toBe("Developer Mode is on");
    expect(buttonNamed(tabs()!, "Settings").getAttribute("aria-selected")).toBe("true");
    click(buttonNamed(tabs()!, "Debug"));
    expect(buttonNamed(tabs()!, "Debug").getAttribute("aria-selected")).toBe("true");
    expect(frame.following("debug.frames.subscribe")).toBe(1);
    expect(ui.host.querySelector('[data-testid="developer-settings"]')).toBeNull();
  });

  it("shows the mode the service answers and puts it back when a change is refused", async () => {
    const frame = frameWith({ enabled: true, setFails: true });
    render(frame);
    await settle();
    expect(frame.callsOf("system.developerMode.set")).toEqual([]);
    expect(checkbox().checked).toBe(true);
    click(checkbox());
    await settle();
    expect(frame.callsOf("system.developerMode.set")).toEqual([{ enabled: false }]);
    expect(checkbox().checked).toBe(true);
    expect(tabs()).not.toBeNull();
  });

  it("turns the mode off from the checkbox and drops the tabs", async () => {
    const frame = frameWith({ enabled: true });
    render(frame);
    await settle();
    click(checkbox());
    await settle();
    expect(checkbox().checked).toBe(false);
    expect(tabs()).toBeNull();
    expect(ui.host.querySelector("h1")!.textContent).toBe("Scrivanta Plexo");
    expect(tagline().hasAttribute("title")).toBe(false);
  });

  it("turns the mode on at the seventh quick click on the tagline, counting again after a 5 s pause", async () => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
    const frame = frameWith();
    render(frame);
    await settle();
    for (let i = 0; i < 6; i++) click(tagline());
    act(() => void vi.advanceTimersByTime(5000));
    click(tagline());
    expect(frame.callsOf("system.developerMode.set")).toEqual([]);
    for (let i = 0; i < 5; i++) {
      act(() => void vi.advanceTimersByTime(4999));
      click(tagline());
    }
    expect(frame.callsOf("system.developerMode.set")).toEqual([]);
    expect(checkbox().checked).toBe(false);
    click(tagline());
    await settle();
    expect(frame.callsOf("system.developerMode.set")).toEqual([{ enabled: true }]);
    expect(checkbox().checked).toBe(true);
  });
});
