// Restarting and repairing the service through the shell, for banners and pages; the connection
// retries afterwards.
import { FirmwareUpdateInFlightError } from "./errors";
import { hasShell, shellCommand } from "../shell/commands";

export interface RepairOutcome {
  ok: boolean;
  message: string;
  action: "loginItems" | "moveToApplications" | "reinstall" | null;
}

export interface SupervisionDeps {
  updating: () => boolean; // whether any device is installing firmware
  retry: () => void;
  call: (method: string, params?: unknown) => Promise<unknown>;
  wait: (ms: number) => Promise<void>;
}

function text(error: unknown): string {
  return error instanceof Error ? error.message : String(error);
}

export function createSupervision(deps: SupervisionDeps) {
  return {
    async restartDaemon(): Promise<RepairOutcome | null> {
      try {
        await shellCommand("restart_daemon", { firmwareUpdateInFlight: deps.updating() });
        return { ok: true, message: "Background service restarted — reconnecting…", action: null };
      } catch (error) {
        return hasShell() ? { ok: false, message: text(error), action: null } : null;
      } finally {
        deps.retry();
      }
    },
    async repairDaemon(): Promise<RepairOutcome | null> {
      try {
        return await shellCommand<RepairOutcome>("repair_daemon", { firmwareUpdateInFlight: deps.updating() });
      } catch (error) {
        return hasShell() ? { ok: false, message: text(error), action: null } : null;
      } finally {
        deps.retry();
      }
    },
    async restartDaemonAndCheckAccessibility(): Promise<unknown> {
      if (deps.updating()) throw new FirmwareUpdateInFlightError();
      try {
        await shellCommand("restart_daemon", { firmwareUpdateInFlight: false });
      } catch (error) {
        if (hasShell() && /firmware update is in progress/i.test(text(error))) throw new FirmwareUpdateInFlightError();
        throw new Error(text(error), { cause: error });
      }
      await deps.wait(1800);
      return deps.call("system.accessibility.status");
    },
  };
}
