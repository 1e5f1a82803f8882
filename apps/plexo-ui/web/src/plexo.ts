// Typed access to the desktop shell from the front-end. The shell injects window.__PLEXO__ (see
// ../bridge.js) into the application's own top-level documents; tests and the browser build use
// a fake with the same shape (installFakeBridge).

export type Json = null | boolean | number | string | Json[] | { [key: string]: Json };

export interface PlexoBridge {
  invoke(command: string, args?: Record<string, Json>): Promise<Json>;
  operation(name: string, args?: Record<string, Json>): Promise<Json>;
  listen(event: string, handler: (payload: Json) => void): number;
  unlisten(id: number): void;
}

declare global {
  interface Window {
    __PLEXO__?: PlexoBridge;
  }
}

export interface UiLogEntry {
  timestamp_ms: number;
  level: "trace" | "debug" | "info" | "warn" | "error";
  target: string;
  message: string;
}

export interface HotkeyStatus {
  id: string;
  label: string;
  accelerator: string;
  defaultAccelerator: string;
  registered: boolean;
  error: string | null;
  withheld: boolean;
}

export interface RepairOutcome {
  ok: boolean;
  message: string;
  action: "loginItems" | "moveToApplications" | "reinstall" | null;
}

// Command name -> [arguments, result].
export interface ShellCommands {
  host_os: [{}, "linux"];
  get_install_id: [{}, string];
  telemetry_disclosure: [{}, string[]];
  factory_mode_enabled: [{}, false];
  internal_build: [{}, false];
  bench_power_enabled: [{}, false];
  get_onboarding_complete: [{}, boolean];
  set_onboarding_complete: [{ complete: boolean }, null];
  hotkeys_get: [{}, HotkeyStatus[]];
  hotkeys_set: [{ actionId: string; accelerator: string }, HotkeyStatus[]];
  hotkeys_reset: [{}, HotkeyStatus[]];
  focus_shortcuts_status: [{}, { on: boolean; off: boolean }];
  open_focus_shortcut: [{ which: "on" | "off" }, null];
  ui_logs_tail: [{ maxLines?: number | null }, UiLogEntry[]];
  ui_console_log: [{ level: UiLogEntry["level"]; message: string }, null];
  surface_main_window: [{}, null];
  set_menu_bar_wpm: [{ wpm: number | null }, null];
  daemon_ws_endpoint: [{}, { url: string; token: string | null } | null];
  restart_daemon: [{ firmwareUpdateInFlight: boolean }, null];
  repair_daemon: [{ firmwareUpdateInFlight: boolean }, RepairOutcome];
}

export type ShellEvent = "tray://action" | "hotkeys://action" | "hotkeys://status" | "deep-link://open" | "app-update-progress";

function bridge(): PlexoBridge {
  const b = window.__PLEXO__;
  if (!b) throw new Error("not running inside the Scrivanta Plexo shell");
  return b;
}

export function invoke<K extends keyof ShellCommands>(command: K, args: ShellCommands[K][0]): Promise<ShellCommands[K][1]> {
  return bridge().invoke(command, args as Record<string, Json>) as Promise<ShellCommands[K][1]>;
}

export function listen(event: ShellEvent, handler: (payload: Json) => void): () => void {
  const b = bridge();
  const id = b.listen(event, handler);
  return () => b.unlisten(id);
}

// A stand-in for pages running outside the shell: answers from a table, records emits.
export function installFakeBridge(answers: Partial<Record<string, (args: Record<string, Json>) => Json>>) {
  const listeners = new Map<number, { event: string; handler: (p: Json) => void }>();
  let next = 1;
  const fake: PlexoBridge & { emit(event: string, payload: Json): void } = {
    async invoke(command, args = {}) {
      const answer = answers[command];
      if (!answer) throw `Command ${command} not found`;
      return answer(args);
    },
    async operation(name) {
      throw `${name} not allowed on window "main"`;
    },
    listen(event, handler) {
      listeners.set(next, { event, handler });
      return next++;
    },
    unlisten(id) {
      listeners.delete(id);
    },
    emit(event, payload) {
      for (const l of listeners.values()) if (l.event === event) l.handler(payload);
    },
  };
  window.__PLEXO__ = fake;
  return fake;
}
