// The device list as the provider keeps it: the service's list plus its events, the active
// Korrin keyboard, and the automatic repair of a service that stays away.
import { checkAnswer, firmwareSchemas } from "./schemas";

export interface DeviceEntry {
  device_id: string;
  family?: string;
  display_name?: string;
  [key: string]: unknown;
}

export interface DevicesEvent<D extends DeviceEntry = DeviceEntry> {
  kind?: unknown;
  device?: D;
  device_id?: unknown;
}

// One event applied to the list: attached appends or replaces, updated replaces an existing entry
// only, detached removes, except while the device installs firmware.
export function applyDevicesEvent<D extends DeviceEntry>(list: D[], event: DevicesEvent<D>, updating: ReadonlySet<string>): D[] {
  const id = event.device?.device_id ?? (typeof event.device_id === "string" ? event.device_id : undefined);
  if (!id) return list;
  switch (event.kind) {
    case "attached":
      if (!event.device) return list;
      return list.some((d) => d.device_id === id) ? list.map((d) => (d.device_id === id ? event.device! : d)) : [...list, event.device];
    case "updated":
      return event.device && list.some((d) => d.device_id === id) ? list.map((d) => (d.device_id === id ? event.device! : d)) : list;
    case "detached":
      return updating.has(id) ? list : list.filter((d) => d.device_id !== id);
    default:
      return list;
  }
}

function isKorrin(d: DeviceEntry): boolean {
  return d.family === "korrin" || d.device_id.startsWith("korrin:");
}

// Among the listed Korrin devices: the first present of (chosen, active), else the one with the
// smallest id, else none.
export function pickActiveDevice(devices: DeviceEntry[], snapshot: { chosen?: string | null; active?: string | null } | null): string | null {
  const korrin = devices.filter(isKorrin);
  for (const id of [snapshot?.chosen, snapshot?.active]) if (id && korrin.some((d) => d.device_id === id)) return id;
  if (korrin.length === 0) return null;
  return korrin.map((d) => d.device_id).sort()[0];
}

export const repairAfterLossMs = 5000;
export const repairColdMs = 20000;
export const repairSpacingMs = 60000;

// Runs a repair some time after the service went away: never while firmware is being installed
// (it waits the same delay again), and not twice within a minute. One timer at a time.
export class RepairScheduler {
  private timer: ReturnType<typeof setTimeout> | null = null;
  private lastStart = -Infinity;

  constructor(
    private readonly repair: () => Promise<unknown>,
    private readonly updating: () => boolean,
  ) {}

  schedule(delayMs: number): void {
    if (this.timer !== null) return;
    this.timer = setTimeout(() => {
      this.timer = null;
      if (this.updating()) return this.schedule(delayMs);
      if (Date.now() - this.lastStart < repairSpacingMs) return;
      this.lastStart = Date.now();
      this.repair().catch(() => {});
    }, delayMs);
  }

  cancel(): void {
    if (this.timer !== null) clearTimeout(this.timer);
    this.timer = null;
  }
}

// The devices with a firmware install in flight after a new connection: every listed device and
// every device already counted is asked (`firmware.activeInstall`); an install whose event exists
// and has not reached "done" or "failed" counts. A failed question keeps the device as it was.
export async function reconcileUpdating(listed: string[], current: ReadonlySet<string>, activeInstall: (deviceId: string) => Promise<unknown>): Promise<Set<string>> {
  const ids = Array.from(new Set([...listed, ...current]));
  const answers = await Promise.all(
    ids.map((id) =>
      activeInstall(id)
        .then((answer) => checkAnswer(firmwareSchemas.activeInstallAnswer, "firmware.activeInstall", answer)?.event)
        .then(
          (event) => event != null && event.step !== "done" && event.step !== "failed",
          () => current.has(id),
        ),
    ),
  );
  return new Set(ids.filter((_, i) => answers[i]));
}
