// The words and numbers around the typing-speed dial: the page's subtitle, header and stats line,
// the odometer and timer panel, and the widget's status. Pure, so every case runs in a table.
import type { Rate } from "./rate";
import { dialStatus, type TypingDevice } from "./rate";

export interface SpeedDevice extends TypingDevice {
  display_name?: unknown;
  transport?: unknown;
  ble_slot?: unknown;
  serial?: unknown;
  firmware_version?: unknown;
  motor_firmware_version?: unknown;
}

const text = (v: unknown): string => (typeof v === "string" ? v : "");
const pad2 = (n: number) => String(n).padStart(2, "0");

export const deviceName = (device: SpeedDevice): string => text(device.display_name) || "Korrin";

// m:ss under an hour, h:mm:ss from one; negative or broken spans read as nothing elapsed.
export function sessionAge(ms: number): string {
  const total = Number.isFinite(ms) && ms > 0 ? Math.floor(ms / 1000) : 0;
  const h = Math.floor(total / 3600);
  const m = Math.floor((total % 3600) / 60);
  const s = total % 60;
  return h > 0 ? `${h}:${pad2(m)}:${pad2(s)}` : `${m}:${pad2(s)}`;
}

export interface SubtitleInput {
  device: SpeedDevice | null;
  supported: boolean;
  rate: Rate;
  now: number;
  // Whether the word counter runs, or null when the keyboard reported no counter.
  counterRunning: boolean | null;
}

export function speedSubtitle({ device, supported, rate, now, counterRunning }: SubtitleInput): string {
  if (!device) return "Not connected. The dial follows the Korrin while typing.";
  const items = [deviceName(device)];
  if (supported) items.push(rate.sessionStartedAt !== null ? `session started ${sessionAge(now - rate.sessionStartedAt)} ago` : "nothing typed yet this session");
  else items.push("this firmware can\u2019t stream key presses, update it to see typing speed");
  if (counterRunning !== null) items.push(counterRunning ? "word counter running" : "word counter paused");
  return items.filter(Boolean).join(" · ");
}

export function transportText(device: SpeedDevice): string {
  if (device.transport === "usb") return "USB";
  if (device.transport === "ble") return typeof device.ble_slot === "number" && Number.isInteger(device.ble_slot) ? `BLE slot ${device.ble_slot + 1}` : "Bluetooth";
  return "Parcelon";
}

export function versionsLine(device: SpeedDevice): string {
  const fw = text(device.firmware_version);
  const motor = text(device.motor_firmware_version);
  return [text(device.serial), fw && `primary v${fw}`, motor && `motor v${motor}`].filter(Boolean).join(" · ");
}

// Eight digits grouped 2,3,3: the drum's own odometer wraps at a hundred million.
export function odometerText(count: number | null | undefined): string | undefined {
  if (count === null || count === undefined || !Number.isFinite(count)) return undefined;
  const digits = String(Math.max(0, Math.floor(count)) % 100_000_000).padStart(8, "0");
  return `${digits.slice(0, 2)},${digits.slice(2, 5)},${digits.slice(5)}`;
}

export function timerText(seconds: number | null | undefined): string | undefined {
  if (seconds === null || seconds === undefined || !Number.isFinite(seconds)) return undefined;
  const total = Math.max(0, Math.floor(seconds));
  return `${Math.floor(total / 3600)}:${pad2(Math.floor((total % 3600) / 60))}`;
}

const grouped = (n: number) => Math.round(n).toLocaleString("en-US");

// The session's peak and average as every view words them (the page, the rail's card, a drafting
// device's page), so that views of one session never round or leave out a figure differently.
export function rateFigures(rate: Rate): string[] {
  return [rate.peakWpm !== null ? `peak ${Math.round(rate.peakWpm)}` : "", rate.averageWpm !== null ? `average ${Math.round(rate.averageWpm)}` : ""].filter(Boolean);
}

export function statsLine(device: SpeedDevice | null, rate: Rate): string {
  if (!device) return "no device";
  return ["now", ...rateFigures(rate), `${grouped(rate.sessionWords)} words this session`].join(" · ");
}

export interface WidgetStatusInput {
  connection: string | null;
  live: boolean;
  serviceBuildId: string | null | undefined;
  appBuildId: string | null | undefined;
  device: TypingDevice | null;
  supported: boolean;
  rate: Rate;
  wpm: number;
}

// The widget's one status line: the connection's trouble first, then the dial's own status.
export function widgetStatus(s: WidgetStatusInput): string | null {
  if (s.connection === "connected" && s.live) {
    if (s.serviceBuildId && s.appBuildId && s.serviceBuildId !== s.appBuildId) return "Different build";
    return dialStatus(s.device, s.supported, s.rate, s.wpm).status;
  }
  if (s.connection === "incompatible-version") return "Restart Plexo";
  if (s.connection === "connected") return "Reconnecting…";
  return "Connecting…";
}
