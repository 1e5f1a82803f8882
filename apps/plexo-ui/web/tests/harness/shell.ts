// A stand-in for the desktop shell around a page: the page gets the shell's real bridge script
// (bridge.js), whose WebKit message channel is replaced by one into this test process. Commands
// are answered by a table of handlers (daemon_ws_endpoint answers with the real service's address
// and token), every call is recorded, and the test emits shell events into the page. File dialogs
// answer what the test scripts, and write_debug_frames_ndjson writes in this process, only to a
// path the scripted save dialog answered, as the shell does.
import { readFileSync, writeFileSync } from "node:fs";
import type { Page } from "playwright-core";
import { paths } from "./paths";
import type { PlexoService } from "./service";

export type ShellHandler = (args: Record<string, unknown>) => unknown;

export interface ShellCall {
  kind: "invoke" | "operation";
  name: string;
  args: Record<string, unknown>;
}

// What the user picks in each dialog: a path, null for a cancelled dialog, or a function of the
// dialog's arguments. A dialog without an answer fails as an operation the shell does not allow.
type DialogAnswer = string | null | ((args: Record<string, unknown>) => string | null | Promise<string | null>);
export interface ScriptedDialogs {
  save?: DialogAnswer;
  open?: DialogAnswer;
  folder?: DialogAnswer;
}

export interface FakeShellOptions {
  service?: PlexoService;
  handlers?: Record<string, ShellHandler>;
  // Framework operations the shell would allow ("process:restart" ...); the rest are refused.
  operations?: Record<string, ShellHandler>;
  // The file dialogs' answers; the test may change them later through FakeShell.dialogs.
  dialogs?: ScriptedDialogs;
  // What the shell tells its pages (written into the bridge script as the shell writes it).
  settings?: Record<string, unknown>;
}

// The bridge script's mark that the shell replaces with its settings.
export const SETTINGS_MARK = "/* the shell's settings */ {}";

// What the real shell answers in this system (the build gates and the host).
export function defaultHandlers(service?: PlexoService): Record<string, ShellHandler> {
  return {
    daemon_ws_endpoint: () => service?.endpoint() ?? null,
    restart_daemon: async () => {
      await service?.restart();
      return null;
    },
    repair_daemon: async () => {
      await service?.restart();
      return { ok: true, message: "Background service restarted — reconnecting…", action: null };
    },
    host_os: () => "linux",
    internal_build: () => false,
    factory_mode_enabled: () => false,
    bench_power_enabled: () => false,
    get_onboarding_complete: () => true,
    set_onboarding_complete: () => null,
    ui_console_log: () => null,
    report_ui_error: () => null,
    confirm_app_update_healthy: () => null,
    daemon_startup_failure: () => null,
    app_update_recovery_state: () => null,
    check_app_update: () => ({ kind: "current" }),
    get_update_settings: () => ({ channel: "release", notify_before_install: true }),
  };
}

export class FakeShell {
  readonly calls: ShellCall[] = [];
  readonly handlers: Record<string, ShellHandler>;
  readonly operations: Record<string, ShellHandler>;
  readonly dialogs: ScriptedDialogs;
  // The paths the save dialog answered in this run: the only ones the write command accepts.
  readonly savedPaths = new Set<string>();

  private constructor(
    readonly page: Page,
    options: FakeShellOptions,
  ) {
    this.dialogs = options.dialogs ?? {};
    const answer = async (kind: keyof ScriptedDialogs, args: Record<string, unknown>) => {
      const scripted = this.dialogs[kind];
      if (scripted === undefined) throw new Error(`dialog:${kind === "save" ? "save" : "open"} not allowed on window "main"`);
      return typeof scripted === "function" ? await scripted(args) : scripted;
    };
    this.handlers = {
      ...defaultHandlers(options.service),
      write_debug_frames_ndjson: ({ path, body }) => {
        if (typeof path !== "string" || typeof body !== "string") throw new Error("write_debug_frames_ndjson needs a path and a body");
        if (!this.savedPaths.has(path)) throw new Error(`refusing to write ${path}: it was not chosen in a save dialog`);
        writeFileSync(path, body, { mode: 0o600 });
        return null;
      },
      ...options.handlers,
    };
    this.operations = {
      "dialog:save": async (args) => {
        const path = await answer("save", args);
        if (path !== null) this.savedPaths.add(path);
        return path;
      },
      "dialog:open": (args) => {
        if (args.multiple === true) throw new Error("dialog:open: only one file or folder can be chosen");
        return answer(args.directory === true ? "folder" : "open", args);
      },
      ...options.operations,
    };
  }

  static async attach(page: Page, options: FakeShellOptions = {}): Promise<FakeShell> {
    const shell = new FakeShell(page, options);
    await page.exposeFunction("__plexoTestShell", (text: string) => shell.answer(text));
    await page.addInitScript(() => {
      const w = window as unknown as {
        webkit?: unknown;
        __plexoTestShell: (text: string) => Promise<string>;
      };
      if (window.top !== window) return;
      w.webkit = { messageHandlers: { plexo: { postMessage: (text: string) => w.__plexoTestShell(text) } } };
    });
    await page.addInitScript({ content: readFileSync(paths.bridgeScript, "utf8").replace(SETTINGS_MARK, JSON.stringify(options.settings ?? {})) });
    return shell;
  }

  private async answer(text: string): Promise<string> {
    const message = JSON.parse(text) as { kind: "invoke" | "operation"; command?: string; operation?: string; args: Record<string, unknown> };
    const name = (message.kind === "invoke" ? message.command : message.operation) ?? "";
    this.calls.push({ kind: message.kind, name, args: message.args });
    const handler = message.kind === "invoke" ? this.handlers[name] : this.operations[name];
    if (!handler)
      return JSON.stringify({
        error: message.kind === "invoke" ? `Command ${name} not found` : `${name} not allowed on window "main"`,
      });
    try {
      const value = await handler(message.args);
      return JSON.stringify({ ok: value === undefined ? null : value });
    } catch (error) {
      return JSON.stringify({ error: error instanceof Error ? error.message : String(error) });
    }
  }

  callsOf(name: string): ShellCall[] {
    return this.calls.filter((c) => c.name === name);
  }

  // Emits a shell event to the page, as the shell does with window.__PLEXO__.__emit.
  async emit(event: string, payload: unknown): Promise<void> {
    await this.page.evaluate(([e, p]) => (window as unknown as { __PLEXO__: { __emit(e: string, p: unknown): void } }).__PLEXO__.__emit(e, p), [event, payload] as const);
  }
}
