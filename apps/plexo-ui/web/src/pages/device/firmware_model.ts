// The firmware page's rules: what a check and a pre-flight answer mean, how install events move
// the install state, and how that state reads as a headline, a percentage and a stage list.
import { channelId, type ChannelId } from "./channels";
import { bareVersion } from "../../components/versions";

const record = (value: unknown): Record<string, unknown> => (value !== null && typeof value === "object" && !Array.isArray(value) ? (value as Record<string, unknown>) : {});

// ---- check ----

export interface Release {
  version: string;
  channel: ChannelId;
  released: string;
  notes: string;
}

export type CheckState =
  { kind: "no-device" } | { kind: "loading" } | { kind: "available"; release: Release } | { kind: "up-to-date" } | { kind: "nothing-published"; channel: string } | { kind: "error"; error: string };

export const NOTES_MISSING = "See release notes on the update page.";

export function checkFromAnswer(answer: unknown): CheckState {
  const a = record(answer);
  if (typeof a.nothing_published_on === "string" && a.nothing_published_on !== "") return { kind: "nothing-published", channel: a.nothing_published_on };
  const manifest = a.manifest;
  if (a.update_available === true && manifest !== null && typeof manifest === "object" && !Array.isArray(manifest)) {
    const m = record(manifest);
    const notes = typeof m.release_notes === "string" ? m.release_notes.trim() : "";
    return {
      kind: "available",
      release: {
        version: bareVersion(typeof m.latest_version === "string" ? m.latest_version : ""),
        channel: channelId(m.channel),
        released: "Available now",
        notes: notes || NOTES_MISSING,
      },
    };
  }
  return { kind: "up-to-date" };
}

export function firstParagraph(markdown: string): string {
  return (
    markdown
      .trim()
      .split(/\n[ \t]*\n/)[0]
      ?.trim() ?? ""
  );
}

// ---- pre-flight ----

export interface PreflightCheck {
  name: string;
  passes: boolean;
  label: string;
  hint: string;
}

const CHECK_TEXTS: Record<string, [string, string]> = {
  usb_connected: ["USB or Bluetooth connected", "Signed-bundle flashing works over either link"],
  battery_over_50: ["Battery above 50%", "Above the safety floor for a flash"],
  exclusive_lock: ["Exclusive device lock", "No other client (CLI, plugin) has the device claimed"],
  free_space: ["Free space for the bundle", "Room on the host to stage the firmware bundle"],
  settings_compatible: ["Settings compatible", "Manifest version range allows this update"],
  // The service names the same check after what it compares: its version against the manifest's.
  version_compatible: ["Settings compatible", "Manifest version range allows this update"],
};

export function preflightFromAnswer(answer: unknown): PreflightCheck[] {
  const checks = record(answer).checks;
  if (!Array.isArray(checks)) throw new Error("firmware.preflightStatus: the answer has no checks");
  return checks.map((entry) => {
    const c = record(entry);
    const name = typeof c.name === "string" ? c.name : "";
    const status = record(c.status);
    const passes = status.kind === "ok";
    const known = CHECK_TEXTS[name];
    const spaced = name.replace(/_/g, " ");
    const label = known ? known[0] : spaced.charAt(0).toUpperCase() + spaced.slice(1);
    const hint = !passes ? (typeof status.reason === "string" ? status.reason : "") : known ? known[1] : "";
    return { name, passes, label, hint };
  });
}

// Why an install that was allowed a moment ago no longer is.
export function staleReason(checks: readonly PreflightCheck[]): string {
  const failing = checks.find((c) => !c.passes);
  return failing && failing.label ? `Can’t install: ${failing.label.toLowerCase()} no longer passes.` : "Can’t install: a pre-flight check no longer passes.";
}

export const RECHECK_FAILED = "Couldn’t re-check the device before installing. Try again.";
export const PREFLIGHT_UNREADABLE = "Pre-flight checks couldn’t be read from the device right now.";

// ---- install state ----

export interface InstallEvent {
  device_id?: string;
  mcu?: string;
  step?: string;
  progress_percent?: number | null;
  message?: string;
}

export type InstallState =
  | { kind: "idle" }
  | { kind: "running"; step: string; chip: string; percent: number | null; message: string; motorSeen: boolean; startedAt: number }
  | { kind: "done"; message: string; motorSeen: boolean }
  | { kind: "failed"; message: string; chip: string; lastStep: string | null; motorSeen: boolean };

export const IDLE: InstallState = { kind: "idle" };

export function startedInstall(now: number): InstallState {
  return { kind: "running", step: "verifying", chip: "primary", percent: null, message: "", motorSeen: false, startedAt: now };
}

export function applyInstallEvent(state: InstallState, raw: unknown, now: number): InstallState {
  const event = record(raw) as InstallEvent;
  const chip = typeof event.mcu === "string" && event.mcu !== "" ? event.mcu : null;
  const motorSeen = (state.kind !== "idle" && state.motorSeen) || chip === "motor";
  const message = typeof event.message === "string" ? event.message : "";
  const step = typeof event.step === "string" ? event.step : "";
  if (step === "done") return { kind: "done", message, motorSeen };
  if (step === "failed")
    return {
      kind: "failed",
      message: message || "install failed",
      chip: chip ?? (state.kind === "running" || state.kind === "failed" ? state.chip : "primary"),
      lastStep: state.kind === "running" ? state.step : state.kind === "failed" ? state.lastStep : null,
      motorSeen,
    };
  const percent = typeof event.progress_percent === "number" && Number.isFinite(event.progress_percent) ? event.progress_percent : null;
  return {
    kind: "running",
    step,
    chip: chip ?? (state.kind === "running" ? state.chip : "primary"),
    percent,
    message,
    motorSeen,
    startedAt: state.kind === "running" ? state.startedAt : now,
  };
}

export function isTerminalStep(step: unknown): boolean {
  return step === "done" || step === "failed";
}

// A start refusal without the method's own prefix.
export function startFailureText(error: unknown): string {
  const text = error instanceof Error ? error.message : typeof error === "string" ? error : String(record(error).message ?? "");
  const stripped = text
    .replace(/^firmware\.update refused: /, "")
    .replace(/^firmware\.update: /, "")
    .trim();
  return stripped || "The update couldn’t be started. See the log for details.";
}

// ---- progress display ----

export type Stage = "verify" | "motor" | "primary" | "restart";

export function stageOf(step: string, chip: string): Stage {
  if (step === "verifying") return "verify";
  if (chip === "motor") return "motor";
  if (step === "activating") return "restart";
  return "primary";
}

export function stagesFor(motorSeen: boolean): Stage[] {
  return motorSeen ? ["verify", "motor", "primary", "restart"] : ["verify", "primary", "restart"];
}

type Range = [number, number];

function rangeOf(stage: Stage, step: string, motor: boolean): Range | null {
  if (stage === "verify") return motor ? [0, 4] : [0, 6];
  if (stage === "restart") return motor ? [86, 98] : [82, 98];
  if (stage === "motor") {
    if (!motor) return null;
    if (step === "erasing") return [4, 6];
    if (step === "writing") return [6, 30];
    if (step === "activating") return [30, 38];
    return null;
  }
  if (step === "erasing") return motor ? [38, 42] : [6, 12];
  if (step === "writing") return motor ? [42, 86] : [12, 82];
  return null;
}

// The place of a step within the whole bar: its range scaled by the step's own percentage, or
// the middle of the range when the step reports none.
export function overallPercent(step: string, chip: string, percent: number | null, motorSeen: boolean): number {
  const range = rangeOf(stageOf(step, chip), step, motorSeen);
  if (!range) return 0;
  const [start, end] = range;
  if (percent === null) return Math.round((start + end) / 2);
  const clamped = Math.min(100, Math.max(0, percent));
  return start + Math.round((clamped * (end - start)) / 100);
}

export function statePercent(state: InstallState): number {
  if (state.kind === "done") return 100;
  if (state.kind === "running") return overallPercent(state.step, state.chip, state.percent, state.motorSeen);
  if (state.kind === "failed") return overallPercent(state.lastStep ?? "verifying", state.chip, null, state.motorSeen);
  return 0;
}

export function eyebrow(state: InstallState): string {
  return state.kind === "failed" ? "UPDATE STOPPED" : state.kind === "done" ? "UPDATE COMPLETE" : "INSTALLING UPDATE";
}

export function headline(state: InstallState, version: string): string {
  if (state.kind === "done") return `Installed ${version}`;
  if (state.kind === "failed") return "Install failed";
  if (state.kind !== "running") return "";
  const motor = state.chip === "motor";
  switch (state.step) {
    case "verifying":
      return "Verifying signed bundle…";
    case "erasing":
      return motor ? "Erasing motor staging partition…" : "Erasing keyboard staging partition…";
    case "writing":
      return motor ? "Writing motor firmware…" : "Writing keyboard firmware…";
    case "activating":
      return motor ? "Restarting motor MCU…" : "Restarting Korrin…";
    default:
      return "Installing…";
  }
}

export function elapsedText(ms: number): string {
  const seconds = Math.max(0, Math.floor(ms / 1000));
  if (seconds < 60) return `${seconds}s`;
  return `${Math.floor(seconds / 60)}m ${String(seconds % 60).padStart(2, "0")}s`;
}

export type StageStatus = "done" | "active" | "failed" | "pending";

export interface StageRow {
  stage: Stage;
  name: string;
  status: StageStatus;
  description: string;
}

const STAGE_NAMES: Record<Stage, string> = {
  verify: "Verify signed bundle",
  motor: "Motor firmware",
  primary: "Keyboard firmware",
  restart: "Restart & verify",
};

const PENDING: Record<Stage, string> = {
  verify: "Ed25519 signature + image hashes, before any byte reaches the device",
  motor: "Motor MCU image (flashed first, over the keyboard’s bridge)",
  primary: "Main keyboard MCU image",
  restart: "Reboot, version check, settings restore",
};

const DONE: Record<Stage, string> = {
  verify: "Signature and image hashes verified",
  motor: "Motor image written, rebooted, and answering",
  primary: "Keyboard image written and committed",
  restart: "Rebooted on the new firmware",
};

function activeDescription(stage: Stage, step: string, percent: number | null): string {
  const streaming = (what: string) => (percent === null ? `Streaming the ${what} image…` : `Streaming the ${what} image (${Math.round(percent)}%)`);
  switch (stage) {
    case "verify":
      return PENDING.verify;
    case "motor":
      if (step === "writing") return streaming("motor");
      if (step === "activating") return "Motor MCU rebooting onto the new image (up to 30 s)";
      return "Erasing the motor staging partition";
    case "primary":
      return step === "writing" ? streaming("keyboard") : "Erasing the keyboard staging partition";
    case "restart":
      return "Korrin reboots onto the new firmware; Plexo waits for it to come back (up to 45 s), confirms the version, and restores settings if the update cleared them";
  }
}

export function stageRows(state: InstallState): StageRow[] {
  if (state.kind === "idle") return [];
  const stages = stagesFor(state.motorSeen);
  if (state.kind === "done") return stages.map((stage) => ({ stage, name: STAGE_NAMES[stage], status: "done", description: DONE[stage] }));
  const step = state.kind === "running" ? state.step : (state.lastStep ?? "verifying");
  const percent = state.kind === "running" ? state.percent : null;
  const current = stages.indexOf(stageOf(step, state.chip));
  return stages.map((stage, i) => {
    if (i < current) return { stage, name: STAGE_NAMES[stage], status: "done", description: DONE[stage] };
    if (i === current) return { stage, name: STAGE_NAMES[stage], status: state.kind === "failed" ? "failed" : "active", description: activeDescription(stage, step, percent) };
    return { stage, name: STAGE_NAMES[stage], status: "pending", description: PENDING[stage] };
  });
}

export const BLE_NOTE = "Flashing over Bluetooth is slower than USB. Keep the keyboard awake and in range. The A/B bootloader keeps the current firmware until the new image verifies.";
export const USB_NOTE = "The A/B bootloader keeps the current firmware until the new image verifies. An interrupted install falls back to it.";
