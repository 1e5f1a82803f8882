// The recovery fuse of a freshly updated application: when the new build cannot reach a working
// background service for long enough, it goes back to the previous signed release by itself.
import type { UpdateShell } from "./updater";
import { errorText } from "./updater";

export const FUSE_INCOMPATIBLE_MS = 60_000;
export const FUSE_OTHER_MS = 180_000;

export const ALREADY_ATTEMPTED = "The signed automatic rollback was already attempted and did not restore a healthy connection. Reinstall Plexo from the signed download. Settings are preserved.";

export function rollbackFailedText(message: string): string {
  return `Plexo couldn’t restore the last known-good signed version: ${message}. Reinstall Plexo from the signed download. Settings are preserved.`;
}

export interface RecoveryState {
  recoveryError: string | null;
  recoveryInProgress: boolean;
}

// One instance per main-window connection provider. `statusKind` is "connected",
// "incompatible-version", "disconnected" or "none".
export class RecoveryFuse {
  private state: RecoveryState = { recoveryError: null, recoveryInProgress: false };
  private run = 0;
  private timer: ReturnType<typeof setTimeout> | null = null;
  private lastKind: string | null = null;
  private readonly listeners = new Set<(s: RecoveryState) => void>();

  constructor(private readonly shell: UpdateShell) {}

  get current(): RecoveryState {
    return this.state;
  }

  subscribe(listener: (s: RecoveryState) => void): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  // Called with every status; a new run starts only when the kind changes.
  statusChanged(kind: string): void {
    if (kind === this.lastKind) return;
    this.lastKind = kind;
    void this.start(kind);
  }

  dispose(): void {
    this.run++;
    if (this.timer) clearTimeout(this.timer);
    this.timer = null;
  }

  private async start(kind: string): Promise<void> {
    const run = ++this.run;
    if (this.timer) clearTimeout(this.timer);
    this.timer = null;
    if (kind === "connected") {
      await this.shell.invoke("confirm_app_update_healthy", {}).catch(() => undefined);
      return;
    }
    let record: unknown;
    try {
      record = await this.shell.invoke("app_update_recovery_state", {});
    } catch {
      record = null;
    }
    if (run !== this.run || record === null || typeof record !== "object") return;
    if ((record as { attempted?: unknown }).attempted === true) {
      this.set({ recoveryError: ALREADY_ATTEMPTED });
      return;
    }
    this.timer = setTimeout(
      () => {
        this.timer = null;
        if (run === this.run) void this.fire();
      },
      kind === "incompatible-version" ? FUSE_INCOMPATIBLE_MS : FUSE_OTHER_MS,
    );
  }

  private async fire(): Promise<void> {
    this.set({ recoveryError: null, recoveryInProgress: true });
    try {
      await this.shell.invoke("rollback_app_update", {});
    } catch (error) {
      this.set({ recoveryInProgress: false, recoveryError: rollbackFailedText(errorText(error)) });
      return;
    }
    await this.shell.relaunch();
  }

  private set(patch: Partial<RecoveryState>): void {
    this.state = { ...this.state, ...patch };
    for (const l of Array.from(this.listeners)) l(this.state);
  }
}
