// The rules of the connected drafting device's page that need no React: which sentence locks the
// settings, who the header says is signed in, the key-light hint, the connection line, the pairing
// card and its toasts, the USB drive outcomes, the sleep-timeout entry and the serialised writes
// of the backlight settings. Unknown values (null) never read as true or false.

import type { AccountMatch } from "./mutation";
import { readNumber } from "../../lib/number_text";

export type DriveMode = "writing" | "mass-storage" | "unknown";
export type DriveState = "none" | "off" | "on";
export type ToastKind = "success" | "warning" | "error" | "info";

export interface Toast {
  kind: ToastKind;
  title: string;
  detail?: string;
}

export interface LiveState {
  locked: boolean | null;
  wire_unlocked: boolean | null;
  signed_in: boolean | null;
  awake: boolean | null;
}

// Without the switch there is no drive setting to talk about; otherwise the last value the
// device announced (unknown reads as on, the state that keeps the drive in use).
export function driveState(hasSwitch: boolean, shown: boolean | null): DriveState {
  if (!hasSwitch) return "none";
  return shown === false ? "off" : "on";
}

export function driveRemedy(state: DriveState, L: string): string {
  if (state === "none") return `Leave drive mode on your ${L}`;
  if (state === "on") return "Turn off “Show as a USB drive”";
  return `Close anything open on your ${L}’s drive`;
}

export function settingsLockout(mode: DriveMode, live: LiveState | null, drive: DriveState, L: string): string | null {
  if (mode === "mass-storage") return `${driveRemedy(drive, L)} to change settings.`;
  if (mode === "unknown") return `Your ${L} can’t say right now whether its storage is in use as a drive. Settings can be changed once it can.`;
  if (live === null) return `Checking your ${L}…`;
  if (live.locked === true && live.wire_unlocked !== true) return `Unlock your ${L} to change settings.`;
  if (live.locked === null || live.awake === null) return `Your ${L} can’t say right now whether it’s awake and unlocked. Settings can be changed once it can.`;
  if (live.awake === false) return `Wake your ${L} to change settings.`;
  return null;
}

export interface Identity {
  signed_in: boolean | null;
  disclosed: boolean | null;
  email: string | null;
}

export interface SignedInLine {
  text: string;
  error: boolean;
}

export function signedInLine(identity: Identity | null, live: LiveState, accountMatch: AccountMatch, accountEmail: string | null): SignedInLine {
  const ok = (text: string): SignedInLine => ({ text, error: false });
  if (identity?.signed_in === true && identity.disclosed === true && identity.email) {
    const other = accountEmail !== null && accountEmail.toLowerCase() !== identity.email.toLowerCase();
    return other ? { text: `Signed in User: ${identity.email} — not your account`, error: true } : ok(`Signed in User: ${identity.email}`);
  }
  if (identity?.signed_in === true && identity.disclosed === false) return ok("Signed in User: withheld while locked — unlock the device to show");
  if (live.signed_in === null) return ok("Signed in User: the device can’t say right now");
  if (live.signed_in) {
    if (accountMatch === "mismatch") return { text: `Signed in User: a different Scrivanta account${accountEmail ? ` — not ${accountEmail}` : ""}`, error: true };
    if (accountMatch === "match" && accountEmail) return ok(`Signed in User: ${accountEmail}`);
    return ok(accountEmail ? "Signed in User: checking…" : "Signed in User: unknown — sign in to Plexo to verify");
  }
  return ok("Anonymous session — no account signed in on the device");
}

export function keyLightHint(live: LiveState, canPair: boolean, L: string): string | null {
  if (live.locked === true) return `Unlock your ${L} to see its keys light up as you type.`;
  if (live.wire_unlocked !== false) return null;
  if (live.signed_in === false) {
    return canPair
      ? `Pair this computer with your ${L}, or sign it and Plexo in to the same account, to see its keys light up as you type.`
      : `Sign your ${L} and Plexo in to the same account to see its keys light up as you type.`;
  }
  return canPair
    ? `Pair this computer with your ${L}, or sign in to Plexo with its account, to see its keys light up as you type.`
    : `Sign in to Plexo with your ${L}’s account to see its keys light up as you type.`;
}

export type Connectivity = "connected" | "unreachable" | "offline";

const TRANSPORT_NAMES: Readonly<Record<string, string>> = { usb: "USB", bluetooth: "Bluetooth", parcelon: "Parcelon" };

export function connectionLine(mode: DriveMode, connectivity: Connectivity, transports: readonly string[]): string {
  if (mode === "mass-storage") return "Showing as a USB drive on this computer";
  if (connectivity === "connected") {
    const names = transports.map((t) => TRANSPORT_NAMES[t.toLowerCase()] ?? t);
    return names.length ? `Connected over ${names.join(" and ")}` : "Connected";
  }
  return connectivity === "unreachable" ? "Not responding — check the connection" : "Offline";
}

// The drawing's key id of a key code, or the panel group and position the code sets.
export type PanelGroup = "folder" | "wifi";
export type KeyTarget = { key: number } | { group: PanelGroup; position: string };

const PANEL: Readonly<Record<number, { group: PanelGroup; position: string }>> = {
  256: { group: "wifi", position: "off" },
  257: { group: "wifi", position: "on" },
  258: { group: "wifi", position: "new" },
  259: { group: "folder", position: "A" },
  260: { group: "folder", position: "B" },
  261: { group: "folder", position: "C" },
};

export const keyTarget = (code: number): KeyTarget => PANEL[code] ?? { key: code + 8 };

export interface PairingCard {
  title: string;
  detail: string;
  error: boolean;
  actions: readonly ("cancel" | "forget" | "repair" | "pair")[];
}

export function pairingCard(pairing: string, wireUnlocked: boolean | null, L: string): PairingCard {
  if (pairing === "pairing") return { title: `Confirm on your ${L}`, detail: `Press Allow on the ${L} to trust this computer.`, error: false, actions: ["cancel"] };
  if (pairing === "paired") {
    const detail =
      wireUnlocked === true
        ? `Paired with the ${L}. The link is unlocked for this session.`
        : wireUnlocked === false
          ? `Paired with the ${L}. The bond is verified on each connection.`
          : `Paired with the ${L}.`;
    return { title: "Paired with this computer", detail, error: false, actions: ["forget"] };
  }
  if (pairing === "stale-bond") {
    return {
      title: "Pairing is stale",
      detail: `The ${L} no longer has a pairing with this computer (it may have been reset). Re-pair to restore the bond.`,
      error: true,
      actions: ["repair", "forget"],
    };
  }
  return { title: "Not paired", detail: `Pairing lets the ${L} trust this computer without an account sign-in. Confirm on the device.`, error: false, actions: ["pair"] };
}

// The toast for `device.pair.begin`'s answer; a failed call passes null.
export function pairBeginToast(status: unknown, L: string): Toast | null {
  if (status === null) return { kind: "error", title: "Couldn’t start pairing" };
  if (status === "pending") return null;
  if (status === "busy") return { kind: "warning", title: `The ${L} is busy. Try again in a moment.` };
  if (status === "refused") return { kind: "warning", title: `The ${L} declined the pairing request.` };
  return { kind: "error", title: "Pairing didn’t start", detail: `The ${L} answered “${String(status)}”. Try again.` };
}

// The toast when the snapshot's pairing moves on from a request; cancelled is whether the user
// pressed Cancel during it.
export function pairingEndToast(before: string | null, after: string | null, cancelled: boolean, L: string): Toast | null {
  if (before !== "pairing" || after === null || after === "pairing") return null;
  if (after === "paired") return { kind: "success", title: `${L} paired with this computer.` };
  return cancelled ? null : { kind: "warning", title: `Pairing ended without confirmation on the ${L}. Try again.` };
}

export function usbDriveOutcomeToast(outcome: unknown, L: string): Toast | null {
  switch (outcome) {
    case "done":
    case "plexo_ejects":
      return null;
    case "pending":
      return { kind: "success", title: `Your ${L} shows up as a USB drive once it’s awake and unlocked.` };
    case "no_host":
      return { kind: "warning", title: `Your ${L} is on a charger, not a computer’s USB port, so there’s nothing to show it on.` };
    case "replug":
      return { kind: "warning", title: `Unplug your ${L} and plug it back in to see it as a USB drive.` };
    case "not_attached":
      return { kind: "success", title: `Saved. Your ${L} follows it the next time it’s plugged in.` };
    case "unsupported":
      return { kind: "warning", title: `This ${L} can’t change whether it shows as a USB drive.` };
    case "failed":
      return { kind: "warning", title: `Your ${L} didn’t take the change. Plexo asks it again shortly.` };
    case "in_use":
      return {
        kind: "warning",
        title: `This computer is still using your ${L}’s drive, so it’s still showing. Close anything open on it, and Plexo hides it the next time your ${L} is plugged in.`,
      };
    default:
      // An outcome this build does not know is not reported as done.
      return { kind: "warning", title: `Your ${L} didn’t take the change. Plexo asks it again shortly.` };
  }
}

// A sleep timeout as typed: a number's whole minutes clamped to 1..120, or null when nothing is to
// be sent (a text that is no number, "20m" included, or the same as now).
export const SLEEP_TIMEOUT_MIN = 1;
export const SLEEP_TIMEOUT_MAX = 120;
export const SLEEP_TIMEOUT_MESSAGE = "Enter the timeout in minutes, as a number (1–120).";

export function sleepTimeoutToSend(entry: string, current: number | null): number | null {
  const n = readNumber(entry);
  if (n === null) return null;
  const clamped = Math.min(SLEEP_TIMEOUT_MAX, Math.max(SLEEP_TIMEOUT_MIN, Math.trunc(n)));
  return clamped === current ? null : clamped;
}

export function sessionTime(seconds: number | null): string {
  if (seconds === null || !Number.isFinite(seconds) || seconds < 0) return "—";
  const s = Math.floor(seconds);
  const two = (n: number) => String(n).padStart(2, "0");
  const h = Math.floor(s / 3600);
  const m = Math.floor((s % 3600) / 60);
  return h > 0 ? `${h}:${two(m)}:${two(s % 60)}` : `${m}:${two(s % 60)}`;
}

export interface BacklightSettings {
  backlight_enabled: boolean;
  backlight_brightness: number;
  kbd_backlight_enabled?: boolean;
  kbd_backlight_brightness?: number;
}

// The info toast when the device lowered a brightness it was asked for, the flag unchanged.
export function brightnessLimitToasts(asked: BacklightSettings, got: BacklightSettings): string[] {
  const out: string[] = [];
  if (got.backlight_enabled === asked.backlight_enabled && got.backlight_brightness < asked.backlight_brightness) {
    out.push(`Brightness set to ${got.backlight_brightness}, the device’s limit.`);
  }
  if (
    asked.kbd_backlight_brightness !== undefined &&
    got.kbd_backlight_brightness !== undefined &&
    got.kbd_backlight_enabled === asked.kbd_backlight_enabled &&
    got.kbd_backlight_brightness < asked.kbd_backlight_brightness
  ) {
    out.push(`Keyboard brightness set to ${got.kbd_backlight_brightness}, the device’s limit.`);
  }
  return out;
}

export type SettingsWriteResult = { ok: true; settings: BacklightSettings } | { ok: false; message: string };

export interface SettingsWriterEvents {
  // The answer of the latest change: replaces the settings and clears the pending marks.
  settled(settings: BacklightSettings, limitToasts: string[]): void;
  // A failed write; latest says whether it was the latest change (then the marks clear and the
  // settings are read again).
  failed(message: string, latest: boolean): void;
}

// Keeps one `device.settings.set` in flight; a change made meanwhile replaces any write still
// waiting, so the device only ever gets whole settings objects, the newest last.
export class SettingsWriter {
  private inFlight = false;
  private waiting: BacklightSettings | null = null;
  private latest = 0;

  constructor(
    private readonly write: (s: BacklightSettings) => Promise<SettingsWriteResult>,
    private readonly events: SettingsWriterEvents,
  ) {}

  get pending(): boolean {
    return this.inFlight || this.waiting !== null;
  }

  change(settings: BacklightSettings): void {
    this.latest += 1;
    this.waiting = settings;
    if (!this.inFlight) void this.pump();
  }

  private async pump(): Promise<void> {
    while (this.waiting !== null) {
      const asked = this.waiting;
      const seq = this.latest;
      this.waiting = null;
      this.inFlight = true;
      let result: SettingsWriteResult;
      try {
        result = await this.write(asked);
      } catch (e) {
        result = { ok: false, message: e instanceof Error ? e.message : String(e) };
      }
      this.inFlight = false;
      const isLatest = seq === this.latest;
      if (result.ok) {
        if (isLatest) this.events.settled(result.settings, brightnessLimitToasts(asked, result.settings));
      } else {
        this.events.failed(result.message, isLatest);
      }
    }
  }
}
