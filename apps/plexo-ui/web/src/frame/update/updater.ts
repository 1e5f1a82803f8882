// The application's own updates as the user sees them: when to look, whether to ask or install
// quietly while the user is away, the progress notices, and nothing ever relaunching by itself.
import { updateTitle } from "./notes";

export const CHECK_INTERVAL_MS = 21_600_000;
export const CHECK_GAP_MS = 900_000;
export const IDLE_MS = 300_000;
export const PROGRESS_TOAST_MS = 1_800_000;

export interface UpdateShell {
  invoke(command: string, args?: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: (payload: unknown) => void): () => void;
  relaunch(): Promise<void>;
}

export interface ToastSpec {
  title: string;
  status: "info" | "warning" | "error" | "success";
  duration?: number;
  closable?: boolean;
  action?: { label: string; onClick: () => void };
}

export interface Toasts {
  show(toast: ToastSpec): string;
  close(id: string): void;
}

export interface ProgressPayload {
  phase?: string;
  downloadedBytes?: number | null;
  totalBytes?: number | null;
}

export interface Update {
  version: string;
  notes?: string;
  critical: boolean;
  install(onProgress?: (p: ProgressPayload) => void): Promise<void>;
}

export type Offer = { kind: "available"; update: Update } | { kind: "current" } | { kind: "internal-build" } | { kind: "error"; message: string };

export type InstallMode = "prompt-critical" | "prompt-notify" | "silent-idle";

export function errorText(error: unknown): string {
  if (error instanceof Error) return error.message;
  if (typeof error === "string") return error;
  return String(error);
}

export function installMode(critical: boolean, notifyBeforeInstall: unknown): InstallMode {
  if (critical) return "prompt-critical";
  return notifyBeforeInstall === false ? "silent-idle" : "prompt-notify";
}

const PHASE_LABELS: Record<string, string> = {
  downloading: "Downloading",
  verifying: "Verifying",
  preparing: "Safely stopping the background service",
  installing: "Installing",
};

export function progressText(version: string, p: ProgressPayload): string {
  const phase = p.phase ?? "";
  const label = PHASE_LABELS[phase] ?? phase;
  let percent = "";
  const total = p.totalBytes ?? 0;
  if (phase === "downloading" && total > 0) {
    percent = ` ${Math.min(100, Math.floor(((p.downloadedBytes ?? 0) / total) * 100 + 0.5))}%`;
  }
  return `Scrivanta Plexo ${version}: ${label}${percent}… Keep Plexo open.`;
}

export function progressKey(p: ProgressPayload): string {
  const total = p.totalBytes ?? 0;
  const tenth = total > 0 ? Math.floor(((p.downloadedBytes ?? 0) / total) * 10) : 0;
  return `${p.phase ?? ""}:${tenth}`;
}

// One check: the shell's answer as an offer, with a single-flight install operation.
export async function checkOnce(shell: UpdateShell, firmwareInFlight: () => boolean): Promise<Offer> {
  let answer: unknown;
  try {
    answer = await shell.invoke("check_app_update", {});
  } catch (error) {
    return { kind: "error", message: errorText(error) };
  }
  const a = (typeof answer === "object" && answer !== null ? answer : {}) as Record<string, unknown>;
  if (a.kind === "current" || a.kind === "internal-build") return { kind: a.kind };
  if (a.kind !== "available" || typeof a.version !== "string") return { kind: "error", message: "unexpected answer" };
  const version = a.version;
  let running: Promise<void> | null = null;
  const install = (onProgress?: (p: ProgressPayload) => void): Promise<void> => {
    if (running) return running;
    const attempt = (async () => {
      const stop = shell.listen("app-update-progress", (payload) => onProgress?.(payload ?? {}));
      try {
        await shell.invoke("install_app_update", { firmwareUpdateInFlight: firmwareInFlight() });
      } catch (error) {
        throw new Error(errorText(error), { cause: error });
      } finally {
        stop();
      }
    })();
    running = attempt;
    attempt.catch(() => {
      if (running === attempt) running = null;
    });
    return attempt;
  };
  return {
    kind: "available",
    update: { version, notes: typeof a.notes === "string" ? a.notes : undefined, critical: a.critical === true, install },
  };
}

export interface UpdaterDeps {
  shell: UpdateShell;
  toasts: Toasts;
  // The service's question whether someone is typing on a device right now.
  activelyTyping: () => Promise<boolean>;
  firmwareInFlight: () => boolean;
}

export class AutomaticUpdater {
  private installedVersion: string | null = null;
  private lastOffered: string | null = null;
  private lastCheck = 0;
  private lastInput = Date.now();
  private waiting: Update | null = null;
  private idleTimer: ReturnType<typeof setTimeout> | null = null;
  private intervalTimer: ReturnType<typeof setInterval> | null = null;
  private idleBusy = false;
  private installing = false;
  private promptToast: string | null = null;
  private installedToast: string | null = null;
  private manualRunning = false;
  private stopped = false;
  private readonly detach: (() => void)[] = [];

  constructor(private readonly d: UpdaterDeps) {}

  // Starts the schedule; `target` is the window whose input and focus count.
  start(target?: EventTarget, doc?: { visibilityState: string } & EventTarget): void {
    void this.check();
    this.scheduleIdle();
    this.intervalTimer = setInterval(() => void this.check(), CHECK_INTERVAL_MS);
    if (target) {
      const onInput = () => this.recordInput();
      for (const name of ["mousemove", "mousedown", "keydown", "wheel", "touchstart"]) {
        target.addEventListener(name, onInput, { passive: true, capture: true });
        this.detach.push(() => target.removeEventListener(name, onInput, { capture: true }));
      }
      const onFocus = () => void this.check();
      target.addEventListener("focus", onFocus);
      this.detach.push(() => target.removeEventListener("focus", onFocus));
    }
    if (doc) {
      const onVisible = () => {
        if (doc.visibilityState === "visible") void this.check();
      };
      doc.addEventListener("visibilitychange", onVisible);
      this.detach.push(() => doc.removeEventListener("visibilitychange", onVisible));
    }
  }

  stop(): void {
    this.stopped = true;
    if (this.idleTimer) clearTimeout(this.idleTimer);
    if (this.intervalTimer) clearInterval(this.intervalTimer);
    for (const off of this.detach.splice(0)) off();
  }

  recordInput(): void {
    this.lastInput = Date.now();
    this.scheduleIdle();
  }

  async check(): Promise<void> {
    if (this.stopped) return;
    const now = Date.now();
    if (this.lastCheck !== 0 && now - this.lastCheck < CHECK_GAP_MS) return;
    this.lastCheck = now;
    const offer = await checkOnce(this.d.shell, this.d.firmwareInFlight);
    if (offer.kind !== "available" || offer.update.version === this.installedVersion || this.stopped) return;
    const mode = installMode(offer.update.critical, await this.notifySetting());
    if (mode === "silent-idle") {
      this.waiting = offer.update;
      await this.idleAttempt();
      return;
    }
    if (this.lastOffered === offer.update.version) return;
    this.prompt(offer.update, mode);
  }

  private async notifySetting(): Promise<unknown> {
    try {
      const settings = (await this.d.shell.invoke("get_update_settings", {})) as Record<string, unknown> | null;
      return settings?.notify_before_install === true;
    } catch {
      return true;
    }
  }

  private prompt(update: Update, mode: InstallMode): void {
    this.lastOffered = update.version;
    if (this.promptToast) this.d.toasts.close(this.promptToast);
    const title = updateTitle(update.version, update.notes);
    this.promptToast = this.d.toasts.show({
      title: mode === "prompt-critical" ? `Critical update: ${title}` : `Update available: ${title}`,
      status: mode === "prompt-critical" ? "warning" : "info",
      closable: true,
      action: {
        label: "Install & restart",
        onClick: () => {
          this.promptToast = null;
          if (this.installing) return;
          void this.installWithProgress(update).then(
            () => this.d.shell.relaunch(),
            (error) => this.installFailed(error),
          );
        },
      },
    });
  }

  private installFailed(error: unknown): void {
    const message = errorText(error);
    this.d.toasts.show({
      title: message && message !== "undefined" ? `Couldn’t install the update: ${message}` : "Couldn’t install the update.",
      status: "error",
      closable: true,
    });
  }

  async installWithProgress(update: Update): Promise<void> {
    this.installing = true;
    let showing: string | null = this.d.toasts.show({
      title: `Preparing Scrivanta Plexo ${update.version}…`,
      status: "info",
      duration: PROGRESS_TOAST_MS,
    });
    let lastKey: string | null = null;
    try {
      await update.install((p) => {
        const key = progressKey(p);
        if (key === lastKey) return;
        lastKey = key;
        if (showing) this.d.toasts.close(showing);
        showing = this.d.toasts.show({ title: progressText(update.version, p), status: "info", duration: PROGRESS_TOAST_MS });
      });
    } finally {
      if (showing) this.d.toasts.close(showing);
      showing = null;
      this.installing = false;
    }
  }

  private scheduleIdle(): void {
    if (this.stopped) return;
    if (this.idleTimer) clearTimeout(this.idleTimer);
    this.idleTimer = setTimeout(() => void this.idleAttempt(), IDLE_MS);
  }

  private async userIdle(): Promise<boolean> {
    if (Date.now() - this.lastInput < IDLE_MS) return false;
    try {
      return (await this.d.activelyTyping()) === false;
    } catch {
      return false;
    }
  }

  async idleAttempt(): Promise<void> {
    if (!this.waiting || this.idleBusy) return;
    if (this.waiting.version === this.installedVersion) {
      this.waiting = null;
      return;
    }
    this.idleBusy = true;
    try {
      if (!(await this.userIdle())) {
        this.scheduleIdle();
        return;
      }
      const update = this.waiting;
      this.waiting = null;
      if (!update) return;
      if (this.installing) {
        if (update.version !== this.installedVersion) this.waiting = update;
        this.scheduleIdle();
        return;
      }
      this.installing = true;
      try {
        await update.install();
      } catch {
        this.waiting = update;
        this.scheduleIdle();
        return;
      } finally {
        this.installing = false;
      }
      this.showInstalled(update);
    } finally {
      this.idleBusy = false;
    }
  }

  private showInstalled(update: Update): void {
    this.installedVersion = update.version;
    if (this.installedToast) this.d.toasts.close(this.installedToast);
    this.installedToast = this.d.toasts.show({
      title: `${updateTitle(update.version, update.notes)} — installed`,
      status: "info",
      closable: true,
      action: { label: "Restart now", onClick: () => void this.d.shell.relaunch() },
    });
  }

  // The user's own "check for updates".
  async manualCheck(insideShell: boolean, openInternalReleases: () => void): Promise<void> {
    if (!insideShell) {
      this.d.toasts.show({ title: "Updates are only available in the installed app.", status: "info" });
      return;
    }
    if (this.manualRunning) return;
    this.manualRunning = true;
    let checking: string | null = null;
    const slow = setTimeout(() => {
      checking = this.d.toasts.show({ title: "Checking for updates…", status: "info" });
    }, 600);
    try {
      const offer = await checkOnce(this.d.shell, this.d.firmwareInFlight);
      clearTimeout(slow);
      if (checking) this.d.toasts.close(checking);
      if (offer.kind === "internal-build") {
        this.d.toasts.show({
          title: 'Internal builds do not self-update. Download and run the latest "Scrivanta Plexo (INTERNAL)" installer from GitHub Releases. It stops and replaces the background service.',
          status: "info",
        });
        openInternalReleases();
        return;
      }
      if (offer.kind === "error") {
        this.d.toasts.show({ title: "Couldn’t check for updates. Check your connection and try again.", status: "error" });
        return;
      }
      if (offer.kind === "current") {
        this.d.toasts.show({ title: "Plexo is up to date.", status: "info", duration: 4000 });
        return;
      }
      const update = offer.update;
      if (update.version === this.installedVersion) {
        this.d.toasts.show({
          title: `${updateTitle(update.version, update.notes)} — already installed`,
          status: "info",
          closable: true,
          action: { label: "Restart now", onClick: () => void this.d.shell.relaunch() },
        });
        return;
      }
      const mode = installMode(update.critical, await this.notifySetting());
      if (mode === "silent-idle") {
        if (this.installing) return;
        try {
          await this.installWithProgress(update);
        } catch (error) {
          this.installFailed(error);
          return;
        }
        this.showInstalled(update);
        return;
      }
      this.prompt(update, mode);
    } finally {
      clearTimeout(slow);
      this.manualRunning = false;
    }
  }
}
