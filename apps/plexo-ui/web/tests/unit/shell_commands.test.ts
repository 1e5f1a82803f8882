import { afterEach, describe, expect, it, vi } from "vitest";
import { installFakeBridge } from "../../src/plexo";
import { shell, shellEventName } from "../../src/lib/shell/commands";
import { createSupervision } from "../../src/lib/daemon/supervision";

const g = globalThis as { window?: unknown; __PLEXO__?: unknown };
function inShell(answers: Parameters<typeof installFakeBridge>[0]) {
  g.window = globalThis;
  return installFakeBridge(answers);
}
afterEach(() => {
  delete g.__PLEXO__;
  delete g.window;
});

const failing = () => {
  throw "shell failure";
};

describe("shell command fallbacks", () => {
  it.each([
    ["hostOs", () => shell.hostOs(), "host_os", "linux", "linux", null],
    ["installId", () => shell.installId(), "get_install_id", "id-1", "id-1", null],
    ["uiLogsTail", () => shell.uiLogsTail(5), "ui_logs_tail", [{ message: "m" }], [{ message: "m" }], []],
    ["internalBuild", () => shell.internalBuild(), "internal_build", true, true, false],
    ["factoryModeEnabled", () => shell.factoryModeEnabled(), "factory_mode_enabled", true, true, false],
    ["benchPowerEnabled", () => shell.benchPowerEnabled(), "bench_power_enabled", true, true, false],
    ["focusShortcutsStatus", () => shell.focusShortcutsStatus(), "focus_shortcuts_status", { on: true, off: false }, { on: true, off: false }, { on: false, off: false }],
    ["daemonStartupFailure", () => shell.daemonStartupFailure(), "daemon_startup_failure", { reason: "x" }, { reason: "x" }, null],
    ["notifyBeforeInstall", () => shell.notifyBeforeInstall(), "get_update_settings", { notify_before_install: false }, false, true],
  ] as const)("%s: the answer in the shell, the fallback outside it or on failure", async (_name, run, command, answer, inside, fallback) => {
    expect(await run()).toEqual(fallback);
    inShell({ [command]: () => answer as never });
    expect(await run()).toEqual(inside);
    inShell({ [command]: failing });
    expect(await run()).toEqual(fallback);
  });

  it("counts only an exact true as an internal build", async () => {
    inShell({ internal_build: () => "yes" });
    expect(await shell.internalBuild()).toBe(false);
  });

  it("passes maxLines only when given", async () => {
    const seen: unknown[] = [];
    inShell({ ui_logs_tail: (args) => (seen.push(args), []) });
    await shell.uiLogsTail();
    await shell.uiLogsTail(7);
    expect(seen).toEqual([{}, { maxLines: 7 }]);
  });

  it.each([
    ["hotkeys.status", "hotkeys:status"],
    ["tray://action", "tray://action"],
  ])("listens to %s as %s", (name, event) => expect(shellEventName(name)).toBe(event));
});

describe("service supervision", () => {
  const deps = (updating = false) => ({
    updating: () => updating,
    retry: vi.fn(),
    call: vi.fn(async () => ({ trusted: true })),
    wait: vi.fn(async () => {}),
  });

  it("restarts with the updating flag and retries the connection", async () => {
    const seen: unknown[] = [];
    inShell({ restart_daemon: (args) => (seen.push(args), null) });
    const d = deps(true);
    expect(await createSupervision(d).restartDaemon()).toEqual({
      ok: true,
      message: "Background service restarted — reconnecting…",
      action: null,
    });
    expect(seen).toEqual([{ firmwareUpdateInFlight: true }]);
    expect(d.retry).toHaveBeenCalledTimes(1);
  });

  it.each([
    ["in the shell", true, { ok: false, message: "no service binary", action: null }],
    ["outside it", false, null],
  ])("a failed restart %s gives %j", async (_where, present, outcome) => {
    if (present)
      inShell({
        restart_daemon: () => {
          throw "no service binary";
        },
      });
    expect(await createSupervision(deps()).restartDaemon()).toEqual(outcome);
  });

  it("returns the repair answer as it is", async () => {
    inShell({ repair_daemon: () => ({ ok: false, message: "m", action: "reinstall" }) });
    expect(await createSupervision(deps()).repairDaemon()).toEqual({ ok: false, message: "m", action: "reinstall" });
  });

  it.each([
    ["a device is updating", true, undefined, "FirmwareUpdateInFlightError"],
    ["the shell refuses for a firmware update", false, "A Firmware Update Is In Progress", "FirmwareUpdateInFlightError"],
    ["the shell fails otherwise", false, "spawn failed", "Error"],
  ])("restart-and-check fails when %s", async (_case, updating, refusal, name) => {
    inShell({
      restart_daemon: () => {
        if (refusal) throw refusal;
        return null;
      },
    });
    const error = (await createSupervision(deps(updating))
      .restartDaemonAndCheckAccessibility()
      .catch((e) => e)) as Error;
    expect(error.name).toBe(name);
  });

  it("restart-and-check waits 1.8 s and asks for the accessibility status", async () => {
    inShell({ restart_daemon: () => null });
    const d = deps();
    expect(await createSupervision(d).restartDaemonAndCheckAccessibility()).toEqual({ trusted: true });
    expect(d.wait).toHaveBeenCalledWith(1800);
    expect(d.call).toHaveBeenCalledWith("system.accessibility.status");
  });
});
