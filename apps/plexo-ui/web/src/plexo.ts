// Typed access to the desktop shell from the front-end. The shell injects window.__PLEXO__ (see
// ../bridge.js) into the application's own top-level documents; tests and the browser build use
// a fake with the same shape (installFakeBridge).

export type Json = null | boolean | number | string | Json[] | { [key: string]: Json };

// What the shell tells its pages at start (missing members: the shell does not say).
export interface ShellSettings {
  parcelonApiBase?: string;
}

export interface PlexoBridge {
  settings?: ShellSettings;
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
// A command that takes no arguments.
type NoArgs = Record<string, never>;

export interface ShellCommands {
  host_os: [NoArgs, "linux"];
  get_install_id: [NoArgs, string];
  telemetry_disclosure: [NoArgs, string[]];
  factory_mode_enabled: [NoArgs, false];
  internal_build: [NoArgs, false];
  bench_power_enabled: [NoArgs, false];
  get_onboarding_complete: [NoArgs, boolean];
  set_onboarding_complete: [{ complete: boolean }, null];
  hotkeys_get: [NoArgs, HotkeyStatus[]];
  hotkeys_set: [{ actionId: string; accelerator: string }, HotkeyStatus[]];
  hotkeys_reset: [NoArgs, HotkeyStatus[]];
  focus_shortcuts_status: [NoArgs, { on: boolean; off: boolean }];
  open_focus_shortcut: [{ which: "on" | "off" }, null];
  ui_logs_tail: [{ maxLines?: number | null }, UiLogEntry[]];
  ui_console_log: [{ level: UiLogEntry["level"]; message: string }, null];
  surface_main_window: [NoArgs, null];
  set_menu_bar_wpm: [{ wpm: number | null }, null];
  daemon_ws_endpoint: [NoArgs, { url: string; token: string | null } | null];
  restart_daemon: [{ firmwareUpdateInFlight: boolean }, null];
  repair_daemon: [{ firmwareUpdateInFlight: boolean }, RepairOutcome];
  write_debug_frames_ndjson: [{ path: string; body: string }, null];
}

export type ShellEvent = "tray://action" | "hotkeys://action" | "hotkeys://status" | "deep-link://open" | "app-update-progress";

function bridge(): PlexoBridge {
  const b = window.__PLEXO__;
  if (!b) throw new Error("not running inside the Scrivanta Plexo shell");
  return b;
}

export function invoke<K extends keyof ShellCommands>(command: K, args: ShellCommands[K][0]): Promise<ShellCommands[K][1]> {
  return bridge().invoke(command, args) as Promise<ShellCommands[K][1]>;
}

export function listen(event: ShellEvent, handler: (payload: Json) => void): () => void {
  const b = bridge();
  const id = b.listen(event, handler);
  return () => b.unlisten(id);
}

export interface ShellHttpResponse {
  status: number;
  url: string; // the final URL, after the redirects the shell followed
  headers: [string, string][];
  body: Uint8Array;
}

function toBase64(bytes: Uint8Array): string {
  let text = "";
  for (let i = 0; i < bytes.length; i += 0x8000) text += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  return btoa(text);
}

function fromBase64(text: string): Uint8Array {
  const raw = atob(text);
  const bytes = new Uint8Array(raw.length);
  for (let i = 0; i < raw.length; i++) bytes[i] = raw.charCodeAt(i);
  return bytes;
}

// A request to a host of the shell's HTTP scope, sent by the shell (the page's content policy
// reaches no remote host). The shell keeps the cookies those hosts set for this run and sends
// them back; a URL or a redirect outside the scope fails before anything connects.
export async function shellFetch(url: string, init: { method?: string; headers?: [string, string][]; body?: Uint8Array | string } = {}): Promise<ShellHttpResponse> {
  const b = bridge();
  const args: Record<string, Json> = { url, method: init.method ?? "GET", headers: init.headers ?? [] };
  if (init.body !== undefined) args.body_base64 = toBase64(typeof init.body === "string" ? new TextEncoder().encode(init.body) : init.body);
  const rid = (await b.operation("http:fetch", args)) as number;
  // A failed send ends the request in the shell; nothing is left to cancel.
  const head = (await b.operation("http:fetch_send", { rid })) as { status: number; url: string; headers: [string, string][] };
  const body = (await b.operation("http:fetch_read_body", { rid })) as { body_base64: string };
  return { status: head.status, url: head.url, headers: head.headers, body: fromBase64(body.body_base64) };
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
