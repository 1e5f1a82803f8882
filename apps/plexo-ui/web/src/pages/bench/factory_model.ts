// The finished-goods test's rules, apart from the page: the station settings form, the history's
// sync line and filters, the checks a unit passes before a run, the input test's inputs and
// summary, the ship answer and the run result's texts.
import { SWITCH_IDS, switchAt } from "../device/keyswitch";
import type { ChipStatus } from "./bench_pieces";

export const errorMessage = (error: unknown): string =>
  error instanceof Error
    ? error.message
    : typeof error === "string"
      ? error
      : (error as { message?: unknown } | null)?.message
        ? String((error as { message: unknown }).message)
        : JSON.stringify(error);

// ---- Steps and records ----

const STEP_NAMES: Record<string, string> = {
  "pd-negotiation": "USB-PD negotiation",
  "serial-match": "Programmed serial",
  "firmware-version": "Firmware version",
  "battery-level": "Battery level",
  rssi: "RSSI",
  "self-test": "Internal self-test",
  "hardware-id": "Burned-in IDs",
  hmi: "HMI inputs",
  backlight: "Backlights",
  "motor-timer": "Motor — timer",
  "motor-tallyglass": "Motor — tallyglass",
  "ship-state": "Ship state",
};

export const stepName = (id: string): string => STEP_NAMES[id] ?? id;

export type StepStatus = "pass" | "fail" | "skip";

export interface CheckRecord {
  id: string;
  kind: string;
  status: StepStatus;
  attempts: 1;
  measurements: never[];
  detail: string;
}

export const checkRecord = (id: string, kind: string, status: StepStatus, detail: string): CheckRecord => ({ id, kind, status, attempts: 1, measurements: [], detail });

export interface StepResult {
  id: string;
  status: string;
  detail?: string | null;
  attempts?: number;
}

export const chipOf = (status: string): ChipStatus => (status === "pass" ? "pass" : status === "skip" ? "skip" : status === "info" ? "info" : "fail");

// A step row's detail in a finished run: a skipped step says so.
export function resultDetail(step: StepResult): string {
  const detail = step.detail ?? "";
  if (step.status !== "skip") return detail;
  return detail ? `${detail} — skipped` : "skipped";
}

// Session steps after a report: the reported ids replaced, the others kept in place.
export function withSteps(steps: StepResult[], reported: StepResult[]): StepResult[] {
  const byId = new Map(reported.map((r) => [r.id, r]));
  const kept = steps.map((s) => byId.get(s.id) ?? s);
  return [...kept, ...reported.filter((r) => !steps.some((s) => s.id === r.id))];
}

export interface RunRecord {
  runId: string;
  serial: string;
  disposition: string;
  pdWaived?: boolean;
  startedAt?: string | number | null;
  endedAt?: string | number | null;
  durationMs?: number | null;
  firmwareVersion?: string | null;
  motorFirmwareVersion?: string | null;
  bleMac?: string | null;
  nrfDeviceId?: string | null;
  failSummary?: string | null;
  steps?: StepResult[];
}

export function dispositionText(record: Pick<RunRecord, "disposition" | "pdWaived">): string {
  const base = record.disposition === "pass" ? "PASS" : record.disposition === "incomplete" ? "INCOMPLETE" : "FAIL";
  return record.pdWaived ? `${base} · PD waived (bench)` : base;
}

export function dispositionTone(record: Pick<RunRecord, "disposition" | "pdWaived">): "pass" | "waived" | "incomplete" | "fail" {
  if (record.pdWaived) return "waived";
  return record.disposition === "pass" ? "pass" : record.disposition === "incomplete" ? "incomplete" : "fail";
}

// ---- Station settings ----

export interface StationSettings {
  expectedFirmware?: string | null;
  expectedGitSha?: string | null;
  pdRequiredMv?: number | null;
  batteryMinPercent?: number | null;
  rssiMinDbm?: number | null;
  tallyglassTestJogs?: number[] | null;
  timerTestJogs?: number[] | null;
  exportDir?: string | null;
  benchWaivePd?: boolean;
  [other: string]: unknown;
}

export const DEFAULT_TIMER_JOGS = [60, -60];
export const DEFAULT_TALLYGLASS_JOGS = [100000, -100001, 1];

export interface SettingsForm {
  expectedFirmware: string;
  expectedGitSha: string;
  pdVolts: string;
  batteryMinPercent: string;
  rssiMinDbm: string;
  tallyglassTestJogs: string;
  timerTestJogs: string;
  exportDir: string;
  benchWaivePd: boolean;
}

const numberText = (n: unknown) => (typeof n === "number" && Number.isFinite(n) ? String(n) : "");

export function formOf(s: StationSettings): SettingsForm {
  return {
    expectedFirmware: s.expectedFirmware ?? "",
    expectedGitSha: s.expectedGitSha ?? "",
    pdVolts: typeof s.pdRequiredMv === "number" ? String(s.pdRequiredMv / 1000) : "",
    batteryMinPercent: numberText(s.batteryMinPercent),
    rssiMinDbm: numberText(s.rssiMinDbm),
    tallyglassTestJogs: (s.tallyglassTestJogs ?? []).join(", "),
    timerTestJogs: (s.timerTestJogs ?? []).join(", "),
    exportDir: s.exportDir ?? "",
    benchWaivePd: s.benchWaivePd === true,
  };
}

export const JOGS_INVALID = "Jog sequences must be comma-separated nonzero integers (e.g. 100000, -100001, 1).";
export const NUMBERS_INVALID = "PD voltage must be a positive number of volts; battery floor (0–100) and RSSI floor must be whole numbers.";
export const SHA_INVALID = "Expected git SHA must be 8–40 hex characters (the firmware commit the bundle was built from).";

// Comma-separated non-zero integers, at least one; anything else is no list.
export function parseJogs(text: string): number[] | null {
  const parts = text.split(",").map((p) => p.trim());
  if (parts.length === 0 || parts.some((p) => !/^[+-]?\d+$/.test(p))) return null;
  const jogs = parts.map(Number);
  return jogs.every((j) => Number.isSafeInteger(j) && j !== 0) ? jogs : null;
}

const wholeNumber = (text: string): number | null => (/^-?\d+$/.test(text.trim()) ? Number(text.trim()) : null);

// The settings a form saves, on top of what was read (fields the form does not edit go back as
// they were), or the first rule it breaks.
export function settingsFromForm(form: SettingsForm, base: StationSettings): { settings: StationSettings } | { error: string } {
  const tally = parseJogs(form.tallyglassTestJogs);
  const timer = parseJogs(form.timerTestJogs);
  if (!tally || !timer) return { error: JOGS_INVALID };
  const volts = /^\d*\.?\d+$|^\d+\.$/.test(form.pdVolts.trim()) ? Number(form.pdVolts.trim()) : NaN;
  const battery = wholeNumber(form.batteryMinPercent);
  const rssi = wholeNumber(form.rssiMinDbm);
  if (!(volts > 0) || battery === null || battery < 0 || battery > 100 || rssi === null) return { error: NUMBERS_INVALID };
  const sha = form.expectedGitSha.trim().toLowerCase();
  if (sha && !/^[0-9a-f]{8,40}$/.test(sha)) return { error: SHA_INVALID };
  const orNull = (t: string) => (t.trim() ? t.trim() : null);
  return {
    settings: {
      ...base,
      expectedFirmware: orNull(form.expectedFirmware),
      expectedGitSha: sha || null,
      pdRequiredMv: Math.round(volts * 1000),
      batteryMinPercent: battery,
      rssiMinDbm: rssi,
      tallyglassTestJogs: tally,
      timerTestJogs: timer,
      exportDir: orNull(form.exportDir),
      benchWaivePd: form.benchWaivePd,
    },
  };
}

// The timer drum turns about 0.1 s a tick; a long jog list is warned about before it is run.
export function jogTravelWarning(timerJogs: readonly number[] | null): string | null {
  if (!timerJogs || timerJogs.length === 0) return null;
  const max = Math.max(...timerJogs.map(Math.abs));
  if (max <= 120) return null;
  return `${max} ticks is ${(max / 60).toFixed(1)} full drum rotations — roughly ${Math.round(max * 0.1)} s of travel each way at ~0.1 s per tick. Ticks are minutes on the timer drum, not tallyglass counts; 60, -60 is the full-rotation test.`;
}

// ---- History ----

export const SYNC_POLL_MS = 15000;
export const HISTORY_LIMIT = 1000;

export interface SyncStatus {
  configured?: boolean;
  lastError?: string | null;
  pending?: number;
  ackedThisSession?: number;
}

export function syncLine(s: SyncStatus): { text: string; error: boolean } {
  const pending = s.pending ?? 0;
  if (!s.configured) return { text: `Tolvane sync off (no station key provisioned) — ${pending} record(s) queued locally`, error: false };
  if (s.lastError) return { text: `Tolvane sync error — ${pending} queued · ${s.lastError}`, error: true };
  if (pending > 0) return { text: `Tolvane: ${pending} record(s) uploading…`, error: false };
  return { text: `Tolvane: synced (${s.ackedThisSession ?? 0} uploaded this session)`, error: false };
}

// A date field's day ("2026-03-04") as the local day's first or last instant, in ISO form.
export function dayBound(day: string, end: boolean): string | undefined {
  const m = /^(\d{4})-(\d{2})-(\d{2})$/.exec(day);
  if (!m) return undefined;
  const date = end ? new Date(+m[1], +m[2] - 1, +m[3], 23, 59, 59, 999) : new Date(+m[1], +m[2] - 1, +m[3], 0, 0, 0, 0);
  return date.toISOString();
}

// The expanded history row's first line.
export function runSummaryLine(r: RunRecord, time: (t: string | number) => string): string {
  let s = `${r.startedAt != null ? time(r.startedAt) : "?"} → ${r.endedAt != null ? time(r.endedAt) : "?"}`;
  if (r.firmwareVersion) s += ` · primary fw ${r.firmwareVersion}`;
  if (r.motorFirmwareVersion) s += ` · motor fw ${r.motorFirmwareVersion}`;
  if (r.bleMac) s += ` · MAC ${r.bleMac}`;
  if (r.nrfDeviceId) s += ` · nRF ${r.nrfDeviceId}`;
  return s;
}

// ---- Before a run ----

export const SCAN_MIN_LENGTH = 8;
export const SCAN_SETTLE_MS = 350;
export const SCAN_RECHECK_MS = 2000;

export type RowStatus = "pass" | "fail" | "info";

export interface CheckRow {
  name: string;
  status: RowStatus;
  detail: string;
}

export interface UnitEntry {
  device_id: string;
  serial?: string | null;
  ble_mac?: string | null;
  nrf_device_id?: string | null;
  transport?: string | null;
  transports?: { kind?: string }[] | null;
  firmware_version?: string | null;
  motor_firmware_version?: string | null;
  battery?: { percent?: number | null } | null;
  motor_busy?: boolean;
  capabilities?: string[];
}

export const NO_UNIT = "no attached unit reports this serial";

export function findUnit(devices: readonly UnitEntry[], scan: string): UnitEntry | null {
  const wanted = scan.trim().toUpperCase();
  return devices.find((d) => typeof d.serial === "string" && d.serial.toUpperCase() === wanted) ?? null;
}

export const overBluetooth = (d: UnitEntry) => d.transport === "ble";

const NOT_REPORTED = "not reported (needs hardware_id firmware)";

export function identityRows(d: UnitEntry): CheckRow[] {
  const mac = d.ble_mac ?? "";
  const nrf = d.nrf_device_id ?? "";
  return [
    { name: "Programmed serial", status: "pass", detail: `${d.serial} = scan` },
    { name: "BLE MAC", status: /^[0-9A-F]{2}(:[0-9A-F]{2}){5}$/.test(mac) ? "pass" : "fail", detail: mac || NOT_REPORTED },
    { name: "nRF device ID", status: /^[0-9A-F]{16}$/.test(nrf) ? "pass" : "fail", detail: nrf || NOT_REPORTED },
  ];
}

export type Fetched<T> = { ok: true; value: T } | { ok: false; error: unknown };

export interface VerifyAnswer {
  pdGate?: { status?: string; detail?: string } | null;
  firmwareVersion?: string | null;
  buildInfo?: { major: number; minor: number; patch: number; channel: string; git_short_hash?: string | null; signed?: boolean } | null;
  matches?: boolean;
  mismatches?: string[];
}

export function pdRow(verify: Fetched<VerifyAnswer>): CheckRow {
  const name = "USB-PD negotiation";
  if (!verify.ok) return { name, status: "fail", detail: `unreadable: ${errorMessage(verify.error)}` };
  const gate = verify.value?.pdGate;
  if (!gate) return { name, status: "fail", detail: "unreadable: the service returned no USB-PD gate for this unit" };
  return { name, status: gate.status === "pass" ? "pass" : gate.status === "skip" ? "info" : "fail", detail: gate.detail ?? "" };
}

export function firmwareRow(settings: StationSettings, d: UnitEntry, verify: Fetched<VerifyAnswer>): CheckRow {
  const name = "Firmware build";
  const expected = settings.expectedFirmware;
  if (!expected) return { name, status: "fail", detail: "expected version not set (Factory Settings)" };
  if (!settings.expectedGitSha) return { name, status: "fail", detail: "expected git SHA not set (Factory Settings) — BuildInfo hash cannot be verified" };
  if (!verify.ok) return { name, status: "fail", detail: `verify failed: ${errorMessage(verify.error)}` };
  const v = verify.value ?? {};
  const b = v.buildInfo;
  let detail = b
    ? `primary ${b.major}.${b.minor}.${b.patch} ${b.channel} ${b.git_short_hash || "unknown"} ${b.signed ? "signed" : "UNSIGNED"}`
    : `primary ${v.firmwareVersion ?? d.firmware_version ?? "?"} (BuildInfo unreadable)`;
  const motor = d.motor_firmware_version;
  detail += ` · motor ${motor ?? "?"}`;
  if (motor !== expected) detail += ` (need ${expected})`;
  const pass = v.matches === true && motor === expected;
  if (v.matches !== true) detail += ` — ${(v.mismatches ?? []).join("; ")}`;
  return { name, status: pass ? "pass" : "fail", detail };
}

export function batteryRow(d: UnitEntry, floor: number): CheckRow {
  const p = d.battery?.percent;
  if (typeof p !== "number") return { name: "Battery level", status: "fail", detail: "unreadable" };
  return { name: "Battery level", status: p >= floor ? "pass" : "fail", detail: `${p}% (≥${floor}%)` };
}

export interface RadioAnswer {
  status?: { slots?: { connected?: boolean; rssi_dbm?: number | null }[] } | null;
}

export function rssiRow(d: UnitEntry, radio: Fetched<RadioAnswer> | null, floor: number): CheckRow {
  const name = "RSSI";
  if (!overBluetooth(d) || radio === null) return { name, status: "info", detail: "USB — n/a" };
  if (!radio.ok) return { name, status: "fail", detail: `unreadable: ${errorMessage(radio.error)}` };
  const readings = (radio.value?.status?.slots ?? []).filter((s) => s.connected && typeof s.rssi_dbm === "number").map((s) => s.rssi_dbm as number);
  if (readings.length === 0) return { name, status: "fail", detail: "radio status read, but no connected slot reported an RSSI" };
  const best = Math.max(...readings);
  return { name, status: best >= floor ? "pass" : "fail", detail: `${best} dBm (≥${floor})` };
}

export interface Diagnostics {
  reset_reason?: number;
  uptime_seconds?: number;
  motor_consecutive_misses?: number;
  motor_last_pong_seconds?: number;
  motor_resets?: number;
}

const WATCHDOG_RESET = 2;

export function selfTestRow(diag: Fetched<{ diag?: Diagnostics | null }>): CheckRow {
  const name = "Internal self-test";
  if (!diag.ok) return { name, status: "fail", detail: `unreadable: ${errorMessage(diag.error)}` };
  const g = diag.value?.diag;
  if (!g) return { name, status: "fail", detail: "unreadable: device returned no diagnostics" };
  const uptime = g.uptime_seconds ?? 0;
  const pong = g.motor_last_pong_seconds ?? 0;
  const age = Math.max(0, uptime - pong);
  const ponged = pong > 0;
  const alive = ponged && age <= 15;
  const watchdog = ((g.reset_reason ?? 0) & WATCHDOG_RESET) !== 0;
  const misses = g.motor_consecutive_misses ?? 0;
  const problems: string[] = [];
  if (!ponged) problems.push(uptime <= 15 ? `no motor pong yet (uptime ${uptime} s — still booting?)` : `motor never ponged (uptime ${uptime} s)`);
  else if (!alive) problems.push(`motor link stale — last pong ${age} s ago`);
  if (misses > 0) problems.push(`${misses} active motor miss(es)`);
  if (watchdog) problems.push("last reset was a watchdog — power-cycle the keyboard to clear");
  const pass = alive && !watchdog && misses === 0;
  let detail = pass ? `motor link alive (pong ${age} s ago)` : problems.join("; ");
  if ((g.motor_resets ?? 0) > 0) detail += ` · ${g.motor_resets} wedge-recovery reset(s) since power-on (recorded, not gated)`;
  return { name, status: pass ? "pass" : "fail", detail };
}

export const canStart = (rows: readonly CheckRow[]) => rows.length > 0 && rows.every((r) => r.status !== "fail");

// ---- HMI inputs ----

export const AUX_INPUTS = [
  { id: "knob-cw", name: "Knob CW" },
  { id: "knob-ccw", name: "Knob CCW" },
  { id: "tilt-up", name: "Knob tilt ↑" },
  { id: "tilt-down", name: "Knob tilt ↓" },
  { id: "tilt-left", name: "Knob tilt ←" },
  { id: "tilt-right", name: "Knob tilt →" },
  { id: "knob-press", name: "Knob press" },
  { id: "power", name: "Power" },
] as const;

export const HMI_INPUT_IDS: readonly string[] = [...AUX_INPUTS.map((a) => a.id), ...SWITCH_IDS];
export const HMI_INPUT_COUNT = HMI_INPUT_IDS.length;
export const AUX_CURRENT_MS = 350;

// The joystick sits on the matrix too: row 5 from column 12, and column 5 from row 12.
const JOYSTICK_ORDER = ["tilt-down", "tilt-right", "tilt-up", "tilt-left", "knob-press"] as const;

export function joystickAt(row: number, col: number): string | null {
  if (row === 5 && col >= 12 && col <= 16) return JOYSTICK_ORDER[col - 12];
  if (col === 5 && row >= 12 && row <= 16) return JOYSTICK_ORDER[row - 12];
  return null;
}

export interface HmiState {
  registered: ReadonlySet<string>;
  current: string | null;
  pressAt: [number, number] | null;
}

export const NO_HMI: HmiState = { registered: new Set(), current: null, pressAt: null };

const register = (state: HmiState, id: string, extra: Partial<HmiState> = {}): HmiState => ({
  ...state,
  ...extra,
  registered: state.registered.has(id) ? state.registered : new Set([...state.registered, id]),
  current: id,
});

// A keyswitch event: the joystick's positions count only on press; a key or drum button
// registers on press and stops being current on its release.
export function applyMatrixEvent(state: HmiState, event: unknown, warn: (text: string) => void = console.warn): HmiState {
  const e = event as { row?: unknown; col?: unknown; pressed?: unknown } | null;
  if (!e || typeof e.row !== "number" || typeof e.col !== "number") return state;
  const joystick = joystickAt(e.row, e.col);
  const id = joystick ?? switchAt(e.row, e.col);
  if (e.pressed === true) {
    if (!id) {
      warn(`[factory] unmapped matrix position (${e.row},${e.col})`);
      return state;
    }
    return register(state, id, id === "knob-press" ? { pressAt: [e.row, e.col] } : {});
  }
  if (e.pressed === false && id && state.current === id) return { ...state, current: null };
  return state;
}

// An aux-button event; the page clears `current` after a moment.
export function auxInput(event: unknown): string | null {
  const e = event as { kind?: unknown; dir?: unknown; direction?: unknown; pressed?: unknown } | null;
  if (!e) return null;
  switch (e.kind) {
    case "joystick-rotate":
      return e.dir === "cw" || (typeof e.dir === "number" && e.dir > 0) ? "knob-cw" : "knob-ccw";
    case "power-button":
      return "power";
    case "joystick-click":
      return e.pressed === false ? null : "knob-press";
    case "joystick-tilt":
      return typeof e.direction === "string" && ["up", "down", "left", "right"].includes(e.direction) ? `tilt-${e.direction}` : null;
    default:
      return null;
  }
}

export const applyAuxEvent = (state: HmiState, event: unknown): HmiState => {
  const id = auxInput(event);
  return id ? register(state, id) : state;
};

export function hmiSummary(state: HmiState): string {
  const has = (id: string) => (state.registered.has(id) ? "✓" : "✕");
  const switches = SWITCH_IDS.filter((id) => state.registered.has(id)).length;
  const at = state.registered.has("knob-press") && state.pressAt ? ` (matrix ${state.pressAt[0]},${state.pressAt[1]})` : "";
  return (
    `${switches}/${SWITCH_IDS.length} matrix switches; knob cw${has("knob-cw")}/ccw${has("knob-ccw")}; ` +
    `tilt up${has("tilt-up")}/down${has("tilt-down")}/left${has("tilt-left")}/right${has("tilt-right")}; power ${has("power")}; press ${has("knob-press")}${at}`
  );
}

// ---- Backlights ----

export const BACKLIGHT_COLOURS = [
  { id: "red", name: "Red", h: 0, s: 255, v: 255, css: "#ff2a2a" },
  { id: "green", name: "Green", h: 512, s: 255, v: 255, css: "#2aff4a" },
  { id: "blue", name: "Blue", h: 1024, s: 255, v: 255, css: "#2a5cff" },
  { id: "white", name: "White", h: 0, s: 0, v: 255, css: "#ffffff" },
] as const;
export type BacklightColour = (typeof BACKLIGHT_COLOURS)[number];
export const CHASE_MS = 90;

export function backlightDetail(shown: ReadonlySet<string>): string {
  const names = BACKLIGHT_COLOURS.filter((c) => shown.has(c.id)).map((c) => c.id);
  return `colors shown board-wide: ${names.length ? names.join(", ") : "none"} (keys + timer + tallyglass drums, full brightness)`;
}

// ---- Ship ----

// An answer that is acknowledged, or that does not ask the operator to confirm, ends the run;
// otherwise the operator says whether the unit powered off.
export function shipNeedsConfirmation(answer: { acked?: boolean; detail?: string | null } | null): boolean {
  if (!answer || answer.acked === true) return false;
  return /confirm/i.test(answer.detail ?? "");
}

// ---- Result ----

export function resultLine(r: RunRecord): string {
  const seconds = ((r.durationMs ?? 0) / 1000).toFixed(1);
  return `${r.serial} · ${seconds} s${r.failSummary ? ` — ${r.failSummary}` : ""}`;
}
