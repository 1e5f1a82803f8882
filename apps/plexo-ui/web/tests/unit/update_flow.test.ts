import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { AutomaticUpdater, progressText } from "../../src/frame/update/updater";
import { ALREADY_ATTEMPTED, RecoveryFuse, rollbackFailedText } from "../../src/frame/update/recovery";
import { FakeToasts, FakeUpdateShell } from "./update_fakes";

const MIN = 60_000;
const HOUR = 60 * MIN;

function available(version = "2.1.0", extra: Record<string, unknown> = {}) {
  return () => ({ kind: "available", version, notes: "- Better pairing", critical: false, ...extra });
}

function rig(options: { notify?: unknown; typing?: () => Promise<boolean>; check?: () => unknown } = {}) {
  const shell = new FakeUpdateShell()
    .on("check_app_update", options.check ?? available())
    .on("get_update_settings", () => (options.notify === "unreadable" ? Promise.reject("settings unreadable") : { notify_before_install: options.notify ?? true }))
    .on("install_app_update", () => null);
  const toasts = new FakeToasts();
  const typing = vi.fn(options.typing ?? (async () => false));
  const updater = new AutomaticUpdater({ shell, toasts, activelyTyping: typing, firmwareInFlight: () => false });
  const win = new EventTarget();
  const doc = Object.assign(new EventTarget(), { visibilityState: "visible" });
  return { shell, toasts, typing, updater, win, doc };
}

beforeEach(() => {
  vi.useFakeTimers({ now: new Date("2026-12-20T00:00:00Z") });
});
afterEach(() => {
  vi.useRealTimers();
});

describe("automatic checks", () => {
  it("checks at start, every 6 hours, and on focus only 15 minutes after the last check", async () => {
    const { shell, updater, win, doc } = rig({ check: () => ({ kind: "current" }) });
    updater.start(win, doc);
    await vi.advanceTimersByTimeAsync(0);
    expect(shell.count("check_app_update")).toBe(1);
    await vi.advanceTimersByTimeAsync(10 * MIN);
    win.dispatchEvent(new Event("focus"));
    doc.dispatchEvent(new Event("visibilitychange"));
    await vi.advanceTimersByTimeAsync(0);
    expect(shell.count("check_app_update")).toBe(1);
    await vi.advanceTimersByTimeAsync(6 * MIN);
    win.dispatchEvent(new Event("focus"));
    await vi.advanceTimersByTimeAsync(0);
    expect(shell.count("check_app_update")).toBe(2);
    doc.visibilityState = "hidden";
    await vi.advanceTimersByTimeAsync(20 * MIN);
    doc.dispatchEvent(new Event("visibilitychange"));
    await vi.advanceTimersByTimeAsync(0);
    expect(shell.count("check_app_update")).toBe(2);
    doc.visibilityState = "visible";
    doc.dispatchEvent(new Event("visibilitychange"));
    await vi.advanceTimersByTimeAsync(0);
    expect(shell.count("check_app_update")).toBe(3);
    // The 6-hour timer runs from the start.
    await vi.advanceTimersByTimeAsync(6 * HOUR - 36 * MIN);
    expect(shell.count("check_app_update")).toBe(4);
    updater.stop();
    await vi.advanceTimersByTimeAsync(12 * HOUR);
    expect(shell.count("check_app_update")).toBe(4);
  });

  it.each<[string, boolean, unknown, string | null, "info" | "warning" | null]>([
    ["critical prompts even with the notice off", true, false, "Critical update: Scrivanta Plexo 2.1.0 — Better pairing", "warning"],
    ["critical with the notice on", true, true, "Critical update: Scrivanta Plexo 2.1.0 — Better pairing", "warning"],
    ["notice on prompts", false, true, "Update available: Scrivanta Plexo 2.1.0 — Better pairing", "info"],
    ["unreadable setting counts as on", false, "unreadable", "Update available: Scrivanta Plexo 2.1.0 — Better pairing", "info"],
    ["only true counts as on", false, "yes", null, null],
    ["notice off waits silently", false, false, null, null],
  ])("%s", async (_n, critical, notify, title, status) => {
    const { toasts, updater, win } = rig({ notify, check: available("2.1.0", { critical }), typing: async () => true });
    updater.start(win);
    await vi.advanceTimersByTimeAsync(0);
    if (title === null) expect(toasts.shown).toEqual([]);
    else expect(toasts.shown).toMatchObject([{ title, status, closable: true, action: { label: "Install & restart" } }]);
  });

  it("offers the same version once however often the window regains focus", async () => {
    const { toasts, updater, win } = rig();
    updater.start(win);
    for (let i = 0; i < 4; i++) {
      await vi.advanceTimersByTimeAsync(16 * MIN);
      win.dispatchEvent(new Event("focus"));
    }
    await vi.advanceTimersByTimeAsync(0);
    expect(toasts.titles().filter((t) => t.startsWith("Update available"))).toHaveLength(1);
  });

  it("ignores failed, current and internal-build answers without a notice", async () => {
    for (const check of [() => Promise.reject("offline"), () => ({ kind: "current" }), () => ({ kind: "internal-build" }), () => ({ kind: "strange" })]) {
      const { toasts, updater, win } = rig({ check });
      updater.start(win);
      await vi.advanceTimersByTimeAsync(0);
      expect(toasts.shown).toEqual([]);
      updater.stop();
    }
  });
});

describe("installing", () => {
  it("installs from the prompt with progress toasts, one per phase and tenth, then relaunches", async () => {
    const { shell, toasts, updater, win } = rig();
    let finish: () => void = () => undefined;
    shell.on("install_app_update", () => new Promise<void>((r) => (finish = r)));
    updater.start(win);
    await vi.advanceTimersByTimeAsync(0);
    toasts.byTitle("Update available")!.action!.onClick();
    await vi.advanceTimersByTimeAsync(0);
    const payloads = [
      { phase: "downloading", downloadedBytes: 0, totalBytes: 1000 },
      { phase: "downloading", downloadedBytes: 50, totalBytes: 1000 },
      { phase: "downloading", downloadedBytes: 99, totalBytes: 1000 },
      { phase: "downloading", downloadedBytes: 100, totalBytes: 1000 },
      { phase: "downloading", downloadedBytes: 155, totalBytes: 1000 },
      { phase: "downloading", downloadedBytes: 1000, totalBytes: 1000 },
      { phase: "verifying", downloadedBytes: 1000, totalBytes: 1000 },
      { phase: "preparing" },
      { phase: "installing" },
      { phase: "installing" },
    ];
    for (const p of payloads) shell.emit("app-update-progress", p);
    expect(toasts.titles()).toEqual([
      "Update available: Scrivanta Plexo 2.1.0 — Better pairing",
      "Preparing Scrivanta Plexo 2.1.0…",
      "Scrivanta Plexo 2.1.0: Downloading 0%… Keep Plexo open.",
      "Scrivanta Plexo 2.1.0: Downloading 10%… Keep Plexo open.",
      "Scrivanta Plexo 2.1.0: Downloading 100%… Keep Plexo open.",
      "Scrivanta Plexo 2.1.0: Verifying… Keep Plexo open.",
      "Scrivanta Plexo 2.1.0: Safely stopping the background service… Keep Plexo open.",
      "Scrivanta Plexo 2.1.0: Installing… Keep Plexo open.",
    ]);
    expect(toasts.shown.slice(1).every((t) => t.duration === 1_800_000)).toBe(true);
    expect(toasts.openTitles()).toEqual(["Update available: Scrivanta Plexo 2.1.0 — Better pairing", "Scrivanta Plexo 2.1.0: Installing… Keep Plexo open."]);
    expect(shell.calls.find((c) => c.command === "install_app_update")!.args).toEqual({ firmwareUpdateInFlight: false });
    finish();
    await vi.advanceTimersByTimeAsync(0);
    expect(toasts.openTitles()).toEqual(["Update available: Scrivanta Plexo 2.1.0 — Better pairing"]);
    expect(shell.relaunches).toBe(1);
    expect(shell.listeners.size).toBe(0);
  });

  it.each<[string, unknown, string]>([
    ["with a message", "signature mismatch", "Couldn’t install the update: signature mismatch"],
    ["with an empty message", "", "Couldn’t install the update."],
    ["with undefined", undefined, "Couldn’t install the update."],
  ])("a failed prompted install shows its failure %s and does not relaunch", async (_n, rejection, title) => {
    const { shell, toasts, updater, win } = rig();
    shell.on("install_app_update", () => Promise.reject(rejection));
    updater.start(win);
    await vi.advanceTimersByTimeAsync(0);
    toasts.byTitle("Update available")!.action!.onClick();
    await vi.advanceTimersByTimeAsync(0);
    expect(toasts.shown.at(-1)).toMatchObject({ title, status: "error", closable: true });
    expect(shell.relaunches).toBe(0);
  });

  it.each<[string, number | null | undefined, number, string]>([
    ["unknown total", null, 500, "Scrivanta Plexo 1.0.0: Downloading… Keep Plexo open."],
    ["zero total", 0, 500, "Scrivanta Plexo 1.0.0: Downloading… Keep Plexo open."],
    ["more than the total", 100, 250, "Scrivanta Plexo 1.0.0: Downloading 100%… Keep Plexo open."],
    ["half rounds up", 1000, 5, "Scrivanta Plexo 1.0.0: Downloading 1%… Keep Plexo open."],
  ])("progress text with %s", (_n, total, done, text) => {
    expect(progressText("1.0.0", { phase: "downloading", downloadedBytes: done, totalBytes: total })).toBe(text);
  });
});

describe("silent install while idle", () => {
  it("waits for 5 minutes without input and for the service to say nobody types", async () => {
    let typing = true;
    const { shell, toasts, typing: asked, updater, win } = rig({ notify: false, typing: async () => typing });
    updater.start(win);
    await vi.advanceTimersByTimeAsync(0);
    // The first attempt right after the check: not idle yet, the service is not even asked.
    expect(asked).not.toHaveBeenCalled();
    await vi.advanceTimersByTimeAsync(4 * MIN);
    win.dispatchEvent(new Event("keydown"));
    await vi.advanceTimersByTimeAsync(4 * MIN);
    expect(asked).not.toHaveBeenCalled();
    await vi.advanceTimersByTimeAsync(1 * MIN);
    expect(asked).toHaveBeenCalledTimes(1);
    expect(shell.count("install_app_update")).toBe(0);
    typing = false;
    await vi.advanceTimersByTimeAsync(5 * MIN - 1);
    expect(shell.count("install_app_update")).toBe(0);
    await vi.advanceTimersByTimeAsync(1);
    expect(shell.count("install_app_update")).toBe(1);
    expect(toasts.shown).toMatchObject([{ title: "Scrivanta Plexo 2.1.0 — Better pairing — installed", closable: true, action: { label: "Restart now" } }]);
    expect(shell.relaunches).toBe(0);
    // Installed since start: the same version is not installed or offered again.
    await vi.advanceTimersByTimeAsync(7 * HOUR);
    expect(shell.count("install_app_update")).toBe(1);
    toasts.shown[0].action!.onClick();
    expect(shell.relaunches).toBe(1);
  });

  it.each(["mousemove", "mousedown", "keydown", "wheel", "touchstart"])("%s restarts the idle wait", async (event) => {
    const { shell, updater, win } = rig({ notify: false });
    updater.start(win);
    await vi.advanceTimersByTimeAsync(4 * MIN);
    win.dispatchEvent(new Event(event));
    await vi.advanceTimersByTimeAsync(4 * MIN);
    expect(shell.count("install_app_update")).toBe(0);
    await vi.advanceTimersByTimeAsync(1 * MIN);
    expect(shell.count("install_app_update")).toBe(1);
  });

  it("counts a failed activity question as not idle, and retries a failed install later", async () => {
    let fail = true;
    const { shell, toasts, updater, win } = rig({
      notify: false,
      typing: async () => {
        if (fail) throw new Error("service gone");
        return false;
      },
    });
    let installFails = true;
    shell.on("install_app_update", () => (installFails ? Promise.reject("disk full") : null));
    updater.start(win);
    await vi.advanceTimersByTimeAsync(5 * MIN);
    expect(shell.count("install_app_update")).toBe(0);
    fail = false;
    await vi.advanceTimersByTimeAsync(5 * MIN);
    expect(shell.count("install_app_update")).toBe(1);
    expect(toasts.shown).toEqual([]);
    installFails = false;
    await vi.advanceTimersByTimeAsync(5 * MIN);
    expect(shell.count("install_app_update")).toBe(2);
    expect(toasts.titles()).toEqual(["Scrivanta Plexo 2.1.0 — Better pairing — installed"]);
  });
});

describe("manual check", () => {
  it.each<[string, () => unknown, string]>([
    ["current", () => ({ kind: "current" }), "Plexo is up to date."],
    ["error", () => Promise.reject("offline"), "Couldn’t check for updates. Check your connection and try again."],
    [
      "internal",
      () => ({ kind: "internal-build" }),
      'Internal builds do not self-update. Download and run the latest "Scrivanta Plexo (INTERNAL)" installer from GitHub Releases. It stops and replaces the background service.',
    ],
    ["available", available(), "Update available: Scrivanta Plexo 2.1.0 — Better pairing"],
  ])("answers %s", async (_n, check, title) => {
    const { toasts, updater } = rig({ check });
    let opened = 0;
    await updater.manualCheck(true, () => opened++);
    expect(toasts.titles()).toEqual([title]);
    expect(opened).toBe(title.startsWith("Internal") ? 1 : 0);
  });

  it("says it is checking only when the check takes more than 600 ms, and not outside the shell", async () => {
    const { shell, toasts, updater } = rig();
    shell.on("check_app_update", () => new Promise((r) => setTimeout(() => r({ kind: "current" }), 700)));
    const done = updater.manualCheck(true, () => undefined);
    await vi.advanceTimersByTimeAsync(700);
    await done;
    expect(toasts.titles()).toEqual(["Checking for updates…", "Plexo is up to date."]);
    expect(toasts.openTitles()).toEqual(["Plexo is up to date."]);
    await updater.manualCheck(false, () => undefined);
    expect(toasts.titles().at(-1)).toBe("Updates are only available in the installed app.");
  });
});

describe("recovery fuse", () => {
  function fuseRig(record: unknown, rollback: () => unknown = () => null) {
    const shell = new FakeUpdateShell()
      .on("app_update_recovery_state", () => record)
      .on("confirm_app_update_healthy", () => null)
      .on("rollback_app_update", rollback);
    const fuse = new RecoveryFuse(shell);
    const states: unknown[] = [];
    fuse.subscribe((s) => states.push(s));
    return { shell, fuse, states };
  }

  it.each<[string, number]>([
    ["incompatible-version", 60_000],
    ["disconnected", 180_000],
    ["none", 180_000],
  ])("rolls back after %s lasts %i ms, then relaunches", async (kind, ms) => {
    const { shell, fuse, states } = fuseRig({ attempted: false, previous_version: "2.0.0" });
    fuse.statusChanged(kind);
    await vi.advanceTimersByTimeAsync(ms - 1);
    expect(shell.count("rollback_app_update")).toBe(0);
    await vi.advanceTimersByTimeAsync(1);
    expect(shell.count("rollback_app_update")).toBe(1);
    expect(states[0]).toEqual({ recoveryError: null, recoveryInProgress: true });
    expect(shell.relaunches).toBe(1);
  });

  it("restarts the wait when the status kind changes and confirms once connected", async () => {
    const { shell, fuse } = fuseRig({ attempted: false });
    fuse.statusChanged("disconnected");
    await vi.advanceTimersByTimeAsync(170_000);
    fuse.statusChanged("disconnected"); // same kind: the wait goes on
    fuse.statusChanged("incompatible-version");
    await vi.advanceTimersByTimeAsync(59_000);
    fuse.statusChanged("connected");
    await vi.advanceTimersByTimeAsync(600_000);
    expect(shell.count("rollback_app_update")).toBe(0);
    expect(shell.count("confirm_app_update_healthy")).toBe(1);
  });

  it.each<[string, unknown]>([
    ["no record", null],
    ["unreadable record", "throws"],
  ])("does nothing with %s", async (_n, record) => {
    const shell = new FakeUpdateShell().on("app_update_recovery_state", () => (record === "throws" ? Promise.reject("x") : record));
    const fuse = new RecoveryFuse(shell);
    fuse.statusChanged("disconnected");
    await vi.advanceTimersByTimeAsync(600_000);
    expect(shell.count("rollback_app_update")).toBe(0);
    expect(fuse.current).toEqual({ recoveryError: null, recoveryInProgress: false });
  });

  it("shows the already-attempted text and arms nothing", async () => {
    const { shell, fuse } = fuseRig({ attempted: true });
    fuse.statusChanged("incompatible-version");
    await vi.advanceTimersByTimeAsync(600_000);
    expect(fuse.current.recoveryError).toBe(ALREADY_ATTEMPTED);
    expect(shell.count("rollback_app_update")).toBe(0);
  });

  it("a failed rollback keeps the failure and does not relaunch", async () => {
    const { shell, fuse } = fuseRig({ attempted: false }, () => Promise.reject("release check failed"));
    fuse.statusChanged("incompatible-version");
    await vi.advanceTimersByTimeAsync(60_000);
    expect(fuse.current).toEqual({ recoveryError: rollbackFailedText("release check failed"), recoveryInProgress: false });
    expect(fuse.current.recoveryError).toBe("Plexo couldn’t restore the last known-good signed version: release check failed. Reinstall Plexo from the signed download. Settings are preserved.");
    expect(shell.relaunches).toBe(0);
  });

  it("a disposed fuse never fires", async () => {
    const { shell, fuse } = fuseRig({ attempted: false });
    fuse.statusChanged("incompatible-version");
    await vi.advanceTimersByTimeAsync(1000);
    fuse.dispose();
    await vi.advanceTimersByTimeAsync(600_000);
    expect(shell.count("rollback_app_update")).toBe(0);
  });
});
