// The timer and Tallyglass drum tests: what each drum's page offers, and the readings and
// statuses it shows.
import type { DrumSlot } from "../../lib/keymap/drums";
import type { Tone } from "./health";

export type DrumKind = "timer" | "tallyglass";

export interface DrumWindow {
  viewBox: string;
  x: number;
  y: number;
  w: number;
  h: number;
  width: number;
}

export interface DrumTestConfig {
  kind: DrumKind;
  title: string;
  description: string;
  // The drum as the motor and backlight methods name it.
  drum: DrumKind;
  // Only the timer drum has an encoder and a home position to find.
  homing: boolean;
  tiles: readonly string[];
  // The colour mode whose saved colour the drum shows again once the page is left.
  restoreMode: DrumSlot;
  buttons: readonly { kind: string; label: string }[];
  preview: DrumWindow;
  motorHelp: string;
}

export const DRUM_TESTS: Readonly<Record<DrumKind, DrumTestConfig>> = {
  timer: {
    kind: "timer",
    title: "Timer test",
    description: "Everything for the timer drum: drive the motor and read its sensors, light its backlight, and confirm the Start/Stop and Reset buttons register.",
    drum: "timer",
    homing: true,
    tiles: ["Time", "Tick · PB14", "Drum-3 encoder"],
    restoreMode: "count-down",
    buttons: [
      { kind: "timer-toggle", label: "Start / Stop" },
      { kind: "timer-reset", label: "Reset" },
    ],
    preview: { viewBox: "779.20 422.44 289.90 120.80", x: 824, y: 466, w: 188, h: 40, width: 340 },
    motorHelp:
      "Jog moves the drum ±1/±10 ticks via the firmware’s stall-protected closed-loop tick drive. Calibrate home position re-homes the timer through its MLX90393 encoder: the drum sweeps to physical zero, then returns to the configured time. The timer value and the Reset button are unaffected.",
  },
  tallyglass: {
    kind: "tallyglass",
    title: "Tallyglass test",
    description: "Everything for the tallyglass drum: drive the motor and read its sensors, light its backlight, and confirm the Start/Stop button registers.",
    drum: "tallyglass",
    homing: false,
    tiles: ["Count", "Tick · PB13", "Reference"],
    restoreMode: "tallyglass",
    buttons: [{ kind: "tallyglass-toggle", label: "Start / Stop" }],
    preview: { viewBox: "1426.50 424.04 472.70 120.90", x: 1490, y: 466, w: 348, h: 40, width: 480 },
    motorHelp: "Jog moves the drum ±1/±10 ticks (closed-loop). This drum is mechanical with no encoder and no absolute home. Reset the count by hand.",
  },
};

export const JOG_STEPS = [-10, -1, 1, 10] as const;
export const HEALTH_POLL_MS = 1000;
export const ENCODER_POLL_MS = 2000;
export const CALIBRATION_CHECK_MS = 750;
export const CALIBRATION_SETTLE_MS = 2500;
export const CALIBRATION_LIMIT_MS = 240000;

export const NOT_CONNECTED_MOTOR = "Connect a Korrin over USB to read the motor’s live sensors and jog the drum.";
export const REHOME_REFUSED = "The device didn’t accept the re-home command. Reconnect over USB and retry; if the drum still won’t home, check the Drum-3 encoder reading above.";
export const BACKLIGHT_REFUSED = "Couldn’t set the drum backlight — the device didn’t accept the command.";

const finite = (v: unknown): v is number => typeof v === "number" && Number.isFinite(v);

export interface Tile {
  label: string;
  value: string;
  tone?: Tone;
}

export interface MotorHealthReading {
  timer_displaying?: unknown;
  timer_adopted?: unknown;
}

// Minutes and seconds of what the timer drum shows, two digits each, at most 99:59.
export function timeTileText(displaying: unknown): string {
  if (!finite(displaying)) return "—";
  const seconds = Math.min(5999, Math.max(0, Math.floor(displaying)));
  return `${String(Math.floor(seconds / 60)).padStart(2, "0")}:${String(seconds % 60).padStart(2, "0")}`;
}

export function tickTile(adopted: unknown): Pick<Tile, "value" | "tone"> {
  if (typeof adopted !== "boolean") return { value: "—" };
  return adopted ? { value: "Settled", tone: "ok" } : { value: "Advancing" };
}

export function encoderText(sector: unknown): string {
  return finite(sector) ? `sector ${sector} · ${sector * 36}°` : "—";
}

// The three sensor tiles; the Tallyglass drum takes no readings, so all three stay blank.
export function sensorTiles(config: DrumTestConfig, health: MotorHealthReading | null, sector: number | null): Tile[] {
  if (!config.homing) return config.tiles.map((label) => ({ label, value: "—" }));
  const tick = health ? tickTile(health.timer_adopted) : { value: "—" };
  return [
    { label: config.tiles[0], value: health ? timeTileText(health.timer_displaying) : "—" },
    { label: config.tiles[1], ...tick },
    { label: config.tiles[2], value: encoderText(sector) },
  ];
}

export type JogState = { phase: "ready" } | { phase: "moving" } | { phase: "jogged"; ticks: number };

export function jogStatus(state: JogState): string {
  if (state.phase === "moving") return "Moving…";
  if (state.phase === "jogged") return state.ticks < 0 ? `Jogged ${state.ticks}` : `Jogged +${state.ticks}`;
  return "Ready";
}

export const jogLabel = (ticks: number) => (ticks < 0 ? `−${-ticks}` : `+${ticks}`);

// A calibration ends once the drum has had time to start moving and no longer reports itself
// busy, or at the limit whatever the drum says.
export function calibrationOver(elapsedMs: number, motorBusy: boolean): boolean {
  return elapsedMs >= CALIBRATION_LIMIT_MS || (elapsedMs > CALIBRATION_SETTLE_MS && !motorBusy);
}

export function previewOpacity(lit: boolean, value: number): number {
  return lit ? 0.3 + (value / 100) * 0.6 : 0;
}

export type BacklightPill = "No device" | "Ready" | "Lit";
export const backlightPill = (connected: boolean, lit: boolean): BacklightPill => (!connected ? "No device" : lit ? "Lit" : "Ready");

// The button an aux event stands for on this drum's page, or none.
export function drumButton(config: DrumTestConfig, event: unknown): string | null {
  if (event === null || typeof event !== "object") return null;
  const kind = (event as { kind?: unknown }).kind;
  return config.buttons.some((b) => b.kind === kind) ? (kind as string) : null;
}
