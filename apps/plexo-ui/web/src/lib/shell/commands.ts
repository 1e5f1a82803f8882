// The shell's commands as the front-end uses them, each with the fallback it takes outside the
// desktop shell or when the shell fails.
import { invoke as shellInvoke, type Json } from "../../plexo";

// Whether this document runs inside the desktop shell (its script bridge object is present).
export function hasShell(): boolean {
  return typeof window !== "undefined" && window.__PLEXO__ !== undefined;
}

type Args = Record<string, unknown>;

// A shell command, rejecting outside the shell with the bridge's own error.
export function shellCommand<T>(command: string, args: Args = {}): Promise<T> {
  try {
    return (shellInvoke as unknown as (c: string, a: Args) => Promise<T>)(command, args);
  } catch (error) {
    return Promise.reject(error);
  }
}

async function orFallback<T>(command: string, args: Args, fallback: T): Promise<T> {
  if (!hasShell()) return fallback;
  try {
    return await shellCommand<T>(command, args);
  } catch {
    return fallback;
  }
}

export const shell = {
  hostOs: () => orFallback<string | null>("host_os", {}, null),
  installId: () => orFallback<string | null>("get_install_id", {}, null),
  uiLogsTail: (maxLines?: number) => orFallback<unknown[]>("ui_logs_tail", maxLines === undefined ? {} : { maxLines }, []),
  internalBuild: async () => (await orFallback<unknown>("internal_build", {}, false)) === true,
  factoryModeEnabled: async () => (await orFallback<unknown>("factory_mode_enabled", {}, false)) === true,
  benchPowerEnabled: async () => (await orFallback<unknown>("bench_power_enabled", {}, false)) === true,
  focusShortcutsStatus: () => orFallback("focus_shortcuts_status", {}, { on: false, off: false }),
  daemonStartupFailure: () => orFallback<unknown>("daemon_startup_failure", {}, null),
  openLoginItems: () => orFallback<unknown>("open_login_items_settings", {}, null).then(() => undefined),
  confirmAppUpdateHealthy: () => orFallback<unknown>("confirm_app_update_healthy", {}, null).then(() => undefined),
  reportUiError: (report: Args) => orFallback<unknown>("report_ui_error", { report }, null).then(() => undefined),
  uiConsoleLog: (level: "warn" | "error", message: string) => orFallback<unknown>("ui_console_log", { level, message }, null).then(() => undefined),
  // Whether to ask before installing an application update: only an exact true counts, and a
  // shell that cannot say counts as true.
  notifyBeforeInstall: async () => {
    if (!hasShell()) return true;
    try {
      const settings = await shellCommand<{ notify_before_install?: unknown }>("get_update_settings");
      return settings?.notify_before_install === true;
    } catch {
      return true;
    }
  },
  surfaceMainWindow: () => shellCommand<null>("surface_main_window"),
  telemetryDisclosure: () => shellCommand<string[]>("telemetry_disclosure"),
  hotkeysGet: () => shellCommand<unknown[]>("hotkeys_get"),
  hotkeysSet: (actionId: string, accelerator: string) => shellCommand<unknown[]>("hotkeys_set", { actionId, accelerator }),
  hotkeysReset: () => shellCommand<unknown[]>("hotkeys_reset"),
  setMenuBarWpm: (wpm: number | null) => shellCommand<null>("set_menu_bar_wpm", { wpm }),
  // Only to a path a save dialog of this run answered; the shell refuses any other.
  writeDebugFramesNdjson: (path: string, body: string) => shellCommand<null>("write_debug_frames_ndjson", { path, body }),
};

// A shell event followed until the returned function is called; outside the shell nothing is
// heard and the function does nothing.
export function shellListen(event: string, handler: (payload: unknown) => void): () => void {
  if (!hasShell()) return () => undefined;
  const bridge = window.__PLEXO__!;
  const id = bridge.listen(event, handler);
  return () => bridge.unlisten(id);
}

// A framework operation of the shell (clipboard, opener, process, HTTP, deep links), rejecting
// outside the shell.
export function shellOperation<T = unknown>(name: string, args: Args = {}): Promise<T> {
  if (!hasShell()) return Promise.reject(new Error("not running inside the Scrivanta Plexo shell"));
  try {
    return window.__PLEXO__!.operation(name, args as Record<string, Json>) as Promise<T>;
  } catch (error) {
    return Promise.reject(error);
  }
}

// Event names given with dots are listened to with ":" in their place.
export function shellEventName(name: string): string {
  return name.replace(/\./g, ":");
}
