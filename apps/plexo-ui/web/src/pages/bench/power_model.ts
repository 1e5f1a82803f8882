// What the bench power page computes: unit texts, the figures of the shown window, the chart's
// ranges and zoom, device conditions and the device calls that apply them, the driver's error
// texts, and the SI export of captures and sessions.

export interface StreamPoint {
  tMs: number;
  pMinMw: number;
  pMaxMw: number;
  pMeanMw: number;
  vMeanV: number;
  iMeanA: number;
}

export interface StreamStats {
  avgPowerMw: number;
  minPowerMw: number;
  maxPowerMw: number;
  stddevPowerMw: number;
  avgVoltageV: number;
  avgCurrentA: number;
  chargeMah: number;
  energyMwh: number;
  sampleCount: number;
  durationMs: number;
}

export interface Instrument {
  serial: string;
  model: string;
  role: "battery-rail" | "usb-rail" | null;
  open: boolean;
}

export type Radio = "off" | "on-idle" | "connected";

export interface Condition {
  backlightPercent: number;
  keyLedsOn: boolean;
  drumLedsOn: boolean;
  radio: Radio;
  wifi: Radio | null;
  power: "awake" | "sleep";
  firmwareVersion: string | null;
  batteryMv: number | null;
  note: string | null;
}

export const bufferPoints = 3600;
export const defaultWindowMs = 30000;
export const minWindowMs = 2000;
export const maxWindowMs = 300000;
export const minHalfRangeMs = 50;

const finite = (v: unknown): v is number => typeof v === "number" && Number.isFinite(v);

const four = new Intl.NumberFormat("en-US", { minimumSignificantDigits: 4, maximumSignificantDigits: 4, useGrouping: false });

function scaled(value: number, steps: readonly (readonly [number, number, string])[], zero: string): string {
  if (!finite(value)) return "—";
  if (value === 0) return zero;
  const size = Math.abs(value);
  const step = steps.find(([floor]) => size >= floor) ?? steps[steps.length - 1];
  return `${four.format(value * step[1])} ${step[2]}`;
}

// Amperes in A, mA, µA or nA.
export const formatCurrent = (amps: number): string =>
  scaled(
    amps,
    [
      [1, 1, "A"],
      [0.001, 1e3, "mA"],
      [0.000001, 1e6, "µA"],
      [0, 1e9, "nA"],
    ],
    "0 A",
  );

// Milliwatts in W, mW or µW.
export const formatPower = (milliwatts: number): string =>
  scaled(
    milliwatts,
    [
      [1000, 1e-3, "W"],
      [1, 1, "mW"],
      [0, 1e3, "µW"],
    ],
    "0 mW",
  );

export const formatVoltage = (volts: number): string => scaled(volts, [[0, 1, "V"]], "0 V");

// Fixed decimals, or the dash when there is no number.
export const fixed = (value: unknown, digits: number): string => (finite(value) ? value.toFixed(digits) : "—");

export function rms(values: readonly number[]): number {
  if (values.length === 0) return NaN;
  return Math.sqrt(values.reduce((sum, v) => sum + v * v, 0) / values.length);
}

// The 95th percentile: the sorted value at index floor(n × 0.95).
export function p95(values: readonly number[]): number {
  if (values.length === 0) return NaN;
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.floor(sorted.length * 0.95))];
}

// The data's span padded by the largest of 15 % of the span, 5 % of the largest value and a
// millionth, so a flat line still gets a range.
export function yRange(values: readonly number[]): [number, number] | null {
  const shown = values.filter(finite);
  if (shown.length === 0) return null;
  const low = Math.min(...shown);
  const high = Math.max(...shown);
  const pad = Math.max(0.15 * (high - low), 0.05 * Math.max(Math.abs(low), Math.abs(high)), 0.000001);
  return [low - pad, high + pad];
}

export type Zoom = { windowMs: number } | { startMs: number; endMs: number };

export const resetZoom = (): Zoom => ({ windowMs: defaultWindowMs });

// Zooming out doubles (factor 2) and zooming in halves (factor 0.5) the window within its limits;
// a selected range scales about its centre instead.
export function zoomBy(zoom: Zoom, factor: number): Zoom {
  if ("windowMs" in zoom) return { windowMs: Math.min(maxWindowMs, Math.max(minWindowMs, zoom.windowMs * factor)) };
  const centre = (zoom.startMs + zoom.endMs) / 2;
  const half = Math.max(minHalfRangeMs, ((zoom.endMs - zoom.startMs) / 2) * factor);
  return { startMs: centre - half, endMs: centre + half };
}

// A drag selection between two times, in either order; too narrow a one widens about its centre.
export function selectRange(aMs: number, bMs: number): Zoom {
  return zoomBy({ startMs: Math.min(aMs, bMs), endMs: Math.max(aMs, bMs) }, 1);
}

// The shown part of a buffer: the selected range, or the last window up to the newest point.
export function visiblePoints(points: readonly StreamPoint[], zoom: Zoom): StreamPoint[] {
  if (points.length === 0) return [];
  const [start, end] = "windowMs" in zoom ? [points[points.length - 1].tMs - zoom.windowMs, Infinity] : [zoom.startMs, zoom.endMs];
  return points.filter((p) => p.tMs >= start && p.tMs <= end);
}

export interface Figures {
  rmsMw: number;
  p95Mw: number;
  liveVoltageV: number;
  liveCurrentA: number;
}

function lastFinite(points: readonly StreamPoint[], pick: (p: StreamPoint) => number): number {
  for (let i = points.length - 1; i >= 0; i--) if (finite(pick(points[i]))) return pick(points[i]);
  return NaN;
}

export function figures(points: readonly StreamPoint[]): Figures {
  const means = points.map((p) => p.pMeanMw).filter(finite);
  return { rmsMw: rms(means), p95Mw: p95(means), liveVoltageV: lastFinite(points, (p) => p.vMeanV), liveCurrentA: lastFinite(points, (p) => p.iMeanA) };
}

export interface DevicePower {
  powerMw: number;
  currentA: number;
  energyMwh: number;
  usbMw: number;
  batteryMw: number;
}

const usable = (s: StreamStats | null | undefined): s is StreamStats => !!s && s.sampleCount > 0 && finite(s.avgPowerMw) && finite(s.energyMwh) && finite(s.avgCurrentA);

// What the device itself draws: the USB rail less what the battery rail takes.
export function devicePower(usb: StreamStats | null | undefined, battery: StreamStats | null | undefined): DevicePower | null {
  if (!usable(usb) || !usable(battery)) return null;
  return {
    powerMw: usb.avgPowerMw - battery.avgPowerMw,
    currentA: usb.avgCurrentA - battery.avgCurrentA,
    energyMwh: usb.energyMwh - battery.energyMwh,
    usbMw: usb.avgPowerMw,
    batteryMw: battery.avgPowerMw,
  };
}

export function devicePowerLine(d: DevicePower, withEnergy: boolean): string {
  const energy = withEnergy ? ` · ${d.energyMwh.toFixed(3)} mWh` : "";
  return `${formatCurrent(d.currentA)} avg${energy} · USB ${d.usbMw.toFixed(1)} mW − battery ${d.batteryMw.toFixed(1)} mW`;
}

// "Joulescope JS220 · 001234" for model "js-220" and serial "/dev/js220/001234".
export function instrumentLabel(i: Pick<Instrument, "model" | "serial">): string {
  const segment =
    i.serial
      .split(/[\\/]/)
      .filter((s) => s !== "")
      .pop() ?? i.serial;
  return `Joulescope ${i.model.replace(/-/g, "").toUpperCase()} · ${segment}`;
}

// The device under test as the service lists it.
export interface DutDevice {
  device_id: string;
  family?: string;
  display_name?: string;
  serial?: string | null;
  firmware_version?: string | null;
  transports?: { kind: string }[];
  [key: string]: unknown;
}

const familyLabels: Record<string, string> = { korrin: "Korrin", ostrel: "Ostrel" };
const transportNames: Record<string, string> = { usb: "USB", ble: "BLE", parcelon: "Cloud" };

export const deviceLabel = (d: DutDevice): string => familyLabels[d.family ?? ""] ?? (d.display_name || d.family || d.device_id);
export const deviceName = (d: DutDevice): string => d.display_name || deviceLabel(d);

export function transportsText(d: DutDevice): string {
  const kinds = Array.isArray(d.transports) ? d.transports.map((t) => t?.kind).filter((k): k is string => typeof k === "string") : [];
  return kinds.map((k) => transportNames[k] ?? k).join(", ");
}

const serialOf = (d: DutDevice): string => (typeof d.serial === "string" && d.serial !== "" ? d.serial : "no serial");
export const firmwareText = (d: DutDevice | null): string => `firmware ${d && typeof d.firmware_version === "string" && d.firmware_version !== "" ? d.firmware_version : "unknown"}`;

export const deviceOption = (d: DutDevice): string => `${deviceLabel(d)} · ${serialOf(d)} (${transportsText(d)})`;
export const deviceLine = (d: DutDevice): string => `${deviceLabel(d)} · ${firmwareText(d)} · ${serialOf(d)} · ${transportsText(d)}`;

// Keeps the chosen device while it is listed, else the first Korrin, else the first with a
// serial, else the first.
export function pickDut(devices: readonly DutDevice[], chosen: string | null): DutDevice | null {
  return devices.find((d) => d.device_id === chosen) ?? devices.find((d) => d.family === "korrin") ?? devices.find((d) => typeof d.serial === "string" && d.serial !== "") ?? devices[0] ?? null;
}

export type Family = "korrin" | "ostrel" | "other";
export const familyOf = (d: DutDevice | null): Family | null => (d === null ? null : d.family === "korrin" ? "korrin" : d.family === "ostrel" ? "ostrel" : "other");

const condition = (c: Partial<Condition>): Condition => ({
  backlightPercent: 0,
  keyLedsOn: false,
  drumLedsOn: false,
  radio: "off",
  wifi: null,
  power: "awake",
  firmwareVersion: null,
  batteryMv: null,
  note: null,
  ...c,
});

export interface Preset {
  name: string;
  condition: Condition;
}

export const presets: Record<Family, Preset[]> = {
  korrin: [
    { name: "All off", condition: condition({}) },
    { name: "Backlight 100%", condition: condition({ backlightPercent: 100, keyLedsOn: true }) },
    { name: "LEDs on (keys + drums)", condition: condition({ backlightPercent: 100, keyLedsOn: true, drumLedsOn: true }) },
    { name: "Connected · backlight 100%", condition: condition({ backlightPercent: 100, keyLedsOn: true, drumLedsOn: true, radio: "connected" }) },
    { name: "Sleep", condition: condition({ power: "sleep" }) },
  ],
  ostrel: [
    { name: "All off", condition: condition({ wifi: "off" }) },
    { name: "Backlight 100%", condition: condition({ backlightPercent: 100, wifi: "off" }) },
    { name: "WiFi syncing", condition: condition({ wifi: "connected" }) },
    { name: "Connected · backlight 100%", condition: condition({ backlightPercent: 100, radio: "connected", wifi: "connected" }) },
    { name: "Deep sleep", condition: condition({ power: "sleep", wifi: "off" }) },
  ],
  other: [{ name: "All off", condition: condition({ wifi: "off" }) }],
};

export const initialCondition = (family: Family | null): Condition => (family ? presets[family][0].condition : condition({}));

export interface DeviceCall {
  method: string;
  params: Record<string, unknown>;
}

// The device calls that make a condition live on the device; what they cannot set is recorded only.
export function conditionCalls(family: Family | null, deviceId: string, c: Condition): DeviceCall[] {
  if (family === "korrin") {
    const v = c.keyLedsOn && c.backlightPercent > 0 ? Math.min(255, Math.max(0, Math.round((c.backlightPercent / 100) * 255))) : 0;
    const drum = c.drumLedsOn ? 200 : 0;
    return [
      { method: "device.led.setAll", params: { device_id: deviceId, h: 0, s: 0, v } },
      ...["timer", "tallyglass"].map((name) => ({ method: "device.drumLed.setAll", params: { device_id: deviceId, drum: name, h: 0, s: 0, v: drum } })),
    ];
  }
  if (family === "ostrel")
    return [
      {
        method: "device.settings.set",
        params: { device_id: deviceId, settings: { backlight_enabled: c.backlightPercent > 0, backlight_brightness: c.backlightPercent } },
      },
    ];
  return [];
}

const inUse = "The Joulescope is in use by another app. Quit the Joulescope desktop app, then Start monitor again.";

// The driver's failures in words a bench user can act on; anything else loses its method prefix.
export function powerErrorText(message: string): string {
  if (message.includes("jsdrv open")) {
    const after = message.slice(message.indexOf("jsdrv open") + "jsdrv open".length);
    const code = /(?:rc|return code|code|error)\s*[=:]?\s*\(?\s*(-?\d+)/i.exec(after) ?? /(-?\d+)/.exec(after);
    const rc = code ? Math.abs(Number(code[1])) : null;
    if (rc === 3 || rc === 17) return inUse;
    if (rc === 16) return "The Joulescope is disconnected. Reconnect it and select Refresh.";
    return "Couldn’t open the Joulescope. Quit the Joulescope desktop app or reconnect the device, then try again.";
  }
  if (message.includes("jsdrv stream_start")) return "Couldn’t start streaming from the Joulescope. Reconnect it and try again.";
  if (message.includes("jsdrv initialize")) return "The Joulescope driver couldn’t start. Reconnect the device and retry.";
  if (message.includes("no instrument available")) return noInstrumentText;
  return message.replace(/^power\.[\w.]+:\s*/, "").replace(/^backend:\s*/, "");
}

export const noInstrumentText = "No Joulescope connected. Connect one and select Refresh.";

// "42s" under a minute, else "2:05".
export function clockText(seconds: number): string {
  const s = Math.max(0, Math.floor(seconds));
  return s < 60 ? `${s}s` : `${Math.floor(s / 60)}:${String(s % 60).padStart(2, "0")}`;
}

// The stored records.
export interface Workload {
  kind: "idle" | "manual-typing" | "fixture-typing";
  wpm: number | null;
  durationS: number | null;
  text: string | null;
}

export interface Channel {
  serial: string;
  role: Instrument["role"];
  jlsRef: string | null;
  stats: StreamStats | null;
  envelope: StreamPoint[] | null;
}

export interface BatteryLife {
  usableMwh: number;
  avgPowerMw: number;
  lifeHours: number;
}

export interface Capture {
  captureId: string;
  sessionId: string;
  label: string;
  dutSerial: string | null;
  startedAt: unknown;
  endedAt: unknown;
  durationMs: number | null;
  stoppedEarly?: boolean;
  conditions: Partial<Condition> | null;
  workload: Workload | null;
  channels: Channel[];
  batteryLife: BatteryLife | null;
  schemaVersion?: number;
}

export interface BatteryInputs {
  capacityMah: number;
  nominalV: number;
  deratingFraction: number;
}

export interface Session {
  sessionId: string;
  name: string;
  dutSerial: string | null;
  createdAt: unknown;
  batteryInputs: BatteryInputs | null;
  captures: Capture[];
  schemaVersion: number;
}

export const defaultBatteryInputs: BatteryInputs = { capacityMah: 0, nominalV: 3.7, deratingFraction: 0.9 };

export function activityText(w: Workload | null | undefined): string {
  if (!w) return "—";
  const kind = w.kind === "idle" ? "idle" : w.kind === "fixture-typing" ? "typing (fixture)" : "typing";
  return `${kind}${finite(w.wpm) ? ` · ${w.wpm} wpm` : ""}${finite(w.durationS) ? ` · ${w.durationS}s` : ""}`;
}

export function conditionText(c: Partial<Condition> | null | undefined): string {
  if (!c) return "—";
  const parts: string[] = [];
  if (finite(c.backlightPercent) && c.backlightPercent > 0) parts.push(`bl ${c.backlightPercent}%`);
  if (c.keyLedsOn) parts.push("keyLED");
  if (c.drumLedsOn) parts.push("drumLED");
  if (c.radio && c.radio !== "off") parts.push(`radio ${c.radio}`);
  if (c.power) parts.push(c.power);
  return parts.length > 0 ? parts.join(" · ") : "—";
}

// The battery-rail channel, else the first.
export const mainChannel = (c: Capture): Channel | null => c.channels?.find((ch) => ch.role === "battery-rail") ?? c.channels?.[0] ?? null;

export const channelLabel = (ch: Channel): string => `${ch.role ?? "channel"} · ${ch.serial}`;

// The export, in SI base units.
export const exportUnits = "SI base units — power W, current A, voltage V, charge C, energy J, time s";

const perK = (v: unknown): number | null => (finite(v) ? v / 1000 : null);
const times36 = (v: unknown): number | null => (finite(v) ? v * 3.6 : null);

function exportConditions(c: Partial<Condition> | null): Record<string, unknown> | null {
  if (!c) return null;
  const { batteryMv, ...rest } = c;
  return { ...rest, batteryV: perK(batteryMv) };
}

function exportStats(s: StreamStats | null) {
  if (!s) return null;
  return {
    avgPowerW: perK(s.avgPowerMw),
    minPowerW: perK(s.minPowerMw),
    maxPowerW: perK(s.maxPowerMw),
    stddevPowerW: perK(s.stddevPowerMw),
    avgVoltageV: s.avgVoltageV,
    avgCurrentA: s.avgCurrentA,
    chargeC: times36(s.chargeMah),
    energyJ: times36(s.energyMwh),
    sampleCount: s.sampleCount,
    durationS: perK(s.durationMs),
  };
}

function exportCaptureBody(c: Capture) {
  return {
    schemaVersion: c.schemaVersion ?? null,
    captureId: c.captureId,
    sessionId: c.sessionId,
    label: c.label,
    dutSerial: c.dutSerial,
    startedAt: c.startedAt,
    endedAt: c.endedAt,
    durationS: perK(c.durationMs),
    stoppedEarly: c.stoppedEarly ?? false,
    conditions: exportConditions(c.conditions),
    workload: c.workload,
    channels: (c.channels ?? []).map((ch) => ({
      serial: ch.serial,
      role: ch.role,
      jlsRef: ch.jlsRef,
      stats: exportStats(ch.stats),
      envelope: (ch.envelope ?? []).map((p) => ({ tS: perK(p.tMs), pMinW: perK(p.pMinMw), pMaxW: perK(p.pMaxMw), pMeanW: perK(p.pMeanMw), vMeanV: p.vMeanV, iMeanA: p.iMeanA })),
    })),
    batteryLife: c.batteryLife
      ? { usableJ: times36(c.batteryLife.usableMwh), avgPowerW: perK(c.batteryLife.avgPowerMw), lifeS: finite(c.batteryLife.lifeHours) ? c.batteryLife.lifeHours * 3600 : null }
      : null,
  };
}

export const exportCapture = (c: Capture) => ({ units: exportUnits, ...exportCaptureBody(c) });

export function exportSession(s: Session) {
  return {
    units: exportUnits,
    schemaVersion: s.schemaVersion,
    sessionId: s.sessionId,
    name: s.name,
    dutSerial: s.dutSerial,
    createdAt: s.createdAt,
    batteryInputs: s.batteryInputs ? { capacityC: times36(s.batteryInputs.capacityMah), nominalV: s.batteryInputs.nominalV, deratingFraction: s.batteryInputs.deratingFraction } : null,
    captures: (s.captures ?? []).map(exportCapture),
  };
}

const slug = (text: string, fallback: string): string => text.replace(/[^A-Za-z0-9]+/g, "-").replace(/^-+|-+$/g, "") || fallback;

export const captureFileName = (c: Capture): string => `${slug(c.label ?? "", "capture")}-${c.captureId.slice(0, 8)}.json`;
export const sessionFileName = (s: Session): string => `${slug(s.name ?? "", "session")}.json`;

export const exportText = (value: unknown): string => JSON.stringify(value, null, 2);
