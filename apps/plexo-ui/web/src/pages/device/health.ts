// The troubleshooting page's readings turned into verdicts: battery, USB power, link quality and
// the keyboard's field diagnostics.

import type { Tone } from "../../components/tone";
export type { Tone };

export interface Verdict {
  tone: Tone;
  label: string;
  note: string;
}

// "<d>d <h>h", "<h>h <m>m", "<m>m <s>s" (with seconds) or "<m>m".
export function durationText(seconds: number, withSeconds = false): string {
  const total = Math.max(0, Math.floor(seconds));
  const d = Math.floor(total / 86400);
  const h = Math.floor((total % 86400) / 3600);
  const m = Math.floor((total % 3600) / 60);
  const s = total % 60;
  if (d > 0) return `${d}d ${h}h`;
  if (h > 0) return `${h}h ${m}m`;
  if (withSeconds) return `${m}m ${s}s`;
  return `${m}m`;
}

export interface Battery {
  percent?: number | null;
  voltage_mv?: number | null;
  charging?: boolean | null;
}

const finite = (v: unknown): v is number => typeof v === "number" && Number.isFinite(v);

export function batteryVerdict(hasDevice: boolean, battery: Battery | null | undefined): Verdict {
  if (!hasDevice) return { tone: "unknown", label: "Offline", note: "Connect a Korrin over USB or Bluetooth to see its battery." };
  const pct = finite(battery?.percent) ? Math.round(battery.percent) : null;
  const mv = finite(battery?.voltage_mv) ? battery.voltage_mv : null;
  if (pct === null && mv === null) return { tone: "unknown", label: "Unknown", note: "This device doesn’t report battery state." };
  if (mv !== null && (mv < 2900 || mv > 4450)) return { tone: "warn", label: "Check the pack", note: `Cell voltage reads ${(mv / 1000).toFixed(2)} V, outside the pack’s normal 3.0–4.4 V range.` };
  if (battery?.charging === true) return { tone: "ok", label: "Charging", note: pct === null ? "Charging." : `Currently at ${pct}% and charging.` };
  if (pct === null) return { tone: "unknown", label: "Battery state unavailable", note: "Couldn’t read the charge level. Reconnect or try again." };
  if (pct < 10) return { tone: "fail", label: "Critical", note: `${pct}% remaining. Charge to avoid shutdown.` };
  if (pct < 20) return { tone: "warn", label: "Low — charge soon", note: `${pct}% remaining.` };
  return { tone: "ok", label: "Healthy", note: battery?.charging === false ? `${pct}% remaining on battery.` : `${pct}% remaining.` };
}

export interface PowerStatus {
  contract_exists?: boolean;
  pdo_voltage_mv?: number;
  pdo_max_current_ma?: number;
  operating_current_ma?: number;
  vbus_mv?: number;
  connected?: boolean;
}

const clamp = (v: unknown, hi: number) => (finite(v) ? Math.min(hi, Math.max(0, v)) : 0);

export function usbPowerText(status: PowerStatus | null): { label: string; value: string; extra: string; note: string } | null {
  if (!status) return null;
  const volts = clamp(status.pdo_voltage_mv, 48000) / 1000;
  const amps = clamp(status.pdo_max_current_ma, 5000) / 1000;
  if (status.contract_exists) {
    return {
      label: "USB-PD NEGOTIATED",
      value: `${volts.toFixed(0)} V · ${amps.toFixed(1)} A`,
      extra: `${(volts * amps).toFixed(0)} W · requested ${(clamp(status.operating_current_ma, 5000) / 1000).toFixed(2)} A`,
      note: "Negotiated PD contract, read from the sink controller’s registers.",
    };
  }
  return {
    label: "BUS POWER",
    value: `${volts.toFixed(0)} V · no PD contract`,
    extra: status.connected ? `VBUS ${(clamp(status.vbus_mv, 48000) / 1000).toFixed(0)} V` : "not connected",
    note: "Running on default bus voltage — no PD contract (e.g. a hub passing 5 V). Read live from the sink-controller registers.",
  };
}

export interface Signal {
  bars: number;
  tone: Tone;
  label: string;
  advice: string | null;
}

export function signalQuality(dbm: number | null | undefined): Signal {
  if (!finite(dbm)) return { bars: 0, tone: "unknown", label: "—", advice: null };
  if (dbm >= -55) return { bars: 4, tone: "ok", label: "Excellent", advice: null };
  if (dbm >= -65) return { bars: 3, tone: "ok", label: "Good", advice: null };
  if (dbm >= -75) return { bars: 2, tone: "warn", label: "Fair", advice: null };
  if (dbm >= -85) return { bars: 1, tone: "warn", label: "Weak", advice: "Move the Korrin closer to this computer." };
  return { bars: 0, tone: "fail", label: "Poor", advice: "Very weak. Move closer or remove obstructions between the keyboard and this computer." };
}

export interface LinkSlot {
  slot_index: number;
  kind: string;
  state: string;
  host_name?: string | null;
  signal_dbm?: number | null;
}

const rank: Record<string, number> = { ok: 0, unknown: 0, warn: 1, fail: 2 };

export function connectionVerdict(hasDevice: boolean, slots: LinkSlot[]): { tone: Tone; label: string } {
  if (!hasDevice) return { tone: "unknown", label: "Offline" };
  const connected = slots.filter((s) => s.state === "connected");
  if (connected.length === 0) return { tone: "unknown", label: "Offline" };
  const bluetooth = connected.filter((s) => s.kind !== "usb");
  if (bluetooth.length === 0) return { tone: "ok", label: "Wired" };
  const reporting = bluetooth.filter((s) => finite(s.signal_dbm));
  if (reporting.length === 0) return { tone: "ok", label: "Connected" };
  const worst = reporting.map((s) => signalQuality(s.signal_dbm).tone).reduce((a, b) => (rank[b] > rank[a] ? b : a), "ok" as Tone);
  if (worst === "fail") return { tone: "fail", label: "Weak link" };
  if (worst === "warn") return { tone: "warn", label: "Fair" };
  return { tone: "ok", label: "Strong" };
}

export const SLOT_STATE_LABELS: Readonly<Record<string, string>> = {
  empty: "Empty",
  "paired-but-not-connected": "Paired · not connected",
  connected: "Connected",
  "pairing-in-progress": "Pairing…",
  failed: "Failed",
};

export function linkText(device: { transport?: string; ble_slot?: number | null } | null): string {
  if (!device) return "—";
  if (device.transport === "usb") return "USB";
  if (device.transport === "ble") return typeof device.ble_slot === "number" ? `BLE slot ${device.ble_slot + 1}` : "Bluetooth";
  return "Parcelon";
}

// The knob input an aux-button event lights, or null for events the knob test ignores. A
// rotation's direction comes as text ("cw"/"ccw"); a negative number also means counter-clockwise.
export function knobInput(event: unknown): string | null {
  if (event === null || typeof event !== "object") return null;
  const e = event as { kind?: unknown; direction?: unknown; dir?: unknown; pressed?: unknown };
  if (e.kind === "joystick-tilt") return typeof e.direction === "string" && ["up", "down", "left", "right"].includes(e.direction) ? `tilt-${e.direction}` : null;
  if (e.kind === "joystick-rotate") return e.dir === "ccw" || (typeof e.dir === "number" && e.dir < 0) ? "rotate-ccw" : "rotate-cw";
  if (e.kind === "joystick-click") return e.pressed === true ? "press" : null;
  return null;
}

export const KNOB_INPUTS: readonly [string, string][] = [
  ["tilt-up", "Tilt up"],
  ["tilt-down", "Tilt down"],
  ["tilt-left", "Tilt left"],
  ["tilt-right", "Tilt right"],
  ["rotate-ccw", "Rotate CCW"],
  ["rotate-cw", "Rotate CW"],
  ["press", "Press"],
];

// ---- Field diagnostics ----

export interface DiagRow {
  label: string;
  value: string;
  warn: boolean;
}

const RESET_BITS: readonly [number, string][] = [
  [1, "pin reset"],
  [2, "watchdog"],
  [4, "soft reset"],
  [8, "CPU lockup"],
  [65536, "wake from off"],
];

export function resetReasonText(reason: number): string {
  if (reason === 0) return "Power-on / brown-out";
  const named = RESET_BITS.filter(([bit]) => (reason & bit) !== 0).map(([, name]) => name);
  return named.length > 0 ? named.join(", ") : `0x${(reason >>> 0).toString(16)}`;
}

export function motorLinkVerdict(misses: number, lastPongSeconds: number, uptimeSeconds: number): { tone: Tone; text: string } {
  if (misses > 0) return { tone: "warn", text: `${misses} missed ${misses === 1 ? "reply" : "replies"}` };
  if (lastPongSeconds <= 0) return { tone: "unknown", text: "No reply yet" };
  const age = uptimeSeconds - lastPongSeconds;
  if (age < 0) return { tone: "unknown", text: "Unknown" };
  if (age > 20) return { tone: "unknown", text: `No reply for ${age}s` };
  return { tone: "ok", text: `OK · reply ${age}s ago` };
}

const ESTOP_REASONS: Readonly<Record<number, string>> = { 1: "halt not enqueued", 2: "motor silent after halt", 3: "still moving after settle" };
const BOOT_STATES: Readonly<Record<number, string>> = { 1: "Confirmed image", 2: "First boot after update", 3: "Rolled back", 4: "DFU detach" };

// The diagnostics report as rows and a verdict; without a report the card is offline.
export function diagnostics(diag: Record<string, unknown> | null): { tone: Tone; label: string; rows: DiagRow[] } {
  if (!diag) return { tone: "unknown", label: "Offline", rows: [] };
  const n = (name: string) => (typeof diag[name] === "number" ? diag[name] : 0);
  const uptime = n("uptime_seconds");
  const motor = motorLinkVerdict(n("motor_consecutive_misses"), n("motor_last_pong_seconds"), uptime);
  const estops = n("estop_count");
  const hardReset = ESTOP_REASONS[n("estop_last_reason")];
  const estopText = estops === 0 ? "None" : `${estops}${n("escape_press_halts") > 0 ? ` · ${n("escape_press_halts")} via Escape` : ""}${hardReset ? ` · hard reset: ${hardReset}` : ""}`;
  const boot = n("boot_state");
  const rows: DiagRow[] = [
    { label: "Reset reason", value: resetReasonText(n("reset_reason")), warn: false },
    { label: "Uptime", value: durationText(uptime, true), warn: false },
    { label: "Dropped frames", value: String(n("frames_dropped")), warn: n("frames_dropped") > 0 },
    { label: "Motor link", value: motor.text, warn: motor.tone === "warn" },
    { label: "Motor resets", value: String(n("motor_resets")), warn: n("motor_resets") > 0 },
    { label: "Drum E-STOPs", value: estopText, warn: hardReset !== undefined },
    { label: "Boot state", value: BOOT_STATES[boot] ?? "Unknown", warn: boot === 3 },
    { label: "Bounce suppressed", value: String(n("bounce_edges_suppressed")), warn: false },
    { label: "Timer cmds dropped", value: String(n("timer_commands_dropped")), warn: n("timer_commands_dropped") > 0 },
  ];
  if (rows.some((r) => r.warn)) return { tone: "warn", label: "Check", rows };
  if (motor.tone === "unknown") return { tone: "unknown", label: "Not confirmed", rows };
  return { tone: "ok", label: "Healthy", rows };
}
