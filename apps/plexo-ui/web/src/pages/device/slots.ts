// The connections page's model of the keyboard's four host slots: slot 0 is the USB connection,
// slots 1 to 3 are Bluetooth hosts.

export type ServiceSlotState = "connected" | "paired-but-not-connected" | "pairing-in-progress" | "failed" | "empty";

export interface Slot {
  slot_index: number;
  kind: string;
  state: string;
  active: boolean;
  likely_forgotten: boolean;
  host_name: string | null;
  os_profile: string;
  signal_dbm: number | null;
  last_seen_ms: number | null;
  peer_addr: string | null;
}

export type DisplayState = "active" | "forgotten" | "connected" | "paired" | "pairing" | "failed" | "empty";

const str = (v: unknown): string | null => (typeof v === "string" ? v : null);
const num = (v: unknown): number | null => (typeof v === "number" && Number.isFinite(v) ? v : null);

// Slots as the service sent them, each field checked; entries without an index are dropped.
export function readSlots(value: unknown): Slot[] {
  if (!Array.isArray(value)) return [];
  const slots: Slot[] = [];
  for (const raw of value) {
    if (raw === null || typeof raw !== "object") continue;
    const r = raw as Record<string, unknown>;
    const index = num(r.slot_index);
    if (index === null || !Number.isInteger(index) || index < 0) continue;
    slots.push({
      slot_index: index,
      kind: str(r.kind) ?? (index === 0 ? "usb" : "ble"),
      state: str(r.state) ?? "empty",
      active: r.active === true,
      likely_forgotten: r.likely_forgotten === true,
      host_name: str(r.host_name),
      os_profile: str(r.os_profile) ?? "unset",
      signal_dbm: num(r.signal_dbm),
      last_seen_ms: num(r.last_seen_ms),
      peer_addr: str(r.peer_addr),
    });
  }
  return slots.sort((a, b) => a.slot_index - b.slot_index);
}

export function displayState(slot: Slot, cancelled: number | null = null): DisplayState {
  if (slot.active) return "active";
  if (slot.likely_forgotten) return "forgotten";
  switch (slot.state) {
    case "connected":
      return "connected";
    case "paired-but-not-connected":
      return "paired";
    case "pairing-in-progress":
      return cancelled === slot.slot_index ? "empty" : "pairing";
    case "failed":
      return "failed";
    default:
      return "empty";
  }
}

const LEGENDS: Readonly<Record<number, [string, string]>> = { 0: ["~", "`"], 1: ["!", "1"], 2: ["@", "2"], 3: ["#", "3"] };

// The keycap's two-line label, or the index alone where there is none.
export function slotLegend(index: number): string[] {
  return LEGENDS[index] ? [...LEGENDS[index]] : [String(index)];
}

// The key the slot's eyebrow names: the lower character of the legend.
export function slotKey(index: number): string {
  const legend = slotLegend(index);
  return legend[legend.length - 1];
}

export function slotLabel(slot: Slot): string {
  return slot.kind === "usb" ? "USB" : `Bluetooth ${slot.slot_index}`;
}

export function hostLine(slot: Slot, state: DisplayState): string {
  if (slot.host_name) return slot.host_name;
  if (state === "empty" || state === "pairing") return "Empty";
  if (slot.kind === "usb") return "This computer";
  return "Paired host";
}

export function hasDetails(state: DisplayState): boolean {
  return state !== "empty" && state !== "pairing";
}

export function statusLine(slot: Slot, state: DisplayState, now: number): string | null {
  switch (state) {
    case "active":
      return "Active";
    case "connected":
      return "Connected";
    case "paired":
      return `Paired · ${relativeTime(slot.last_seen_ms, now)}`;
    case "pairing":
      return "Pairing…";
    case "forgotten":
      return "Host may have removed the pairing. Re-pair.";
    case "failed":
      return "Pairing failed";
    default:
      return null;
  }
}

export function dotColor(slot: Slot, state: DisplayState): string {
  switch (state) {
    case "active":
      return "#2FA84F";
    case "connected":
      return slot.slot_index === 0 ? "#E6E1D3" : "#3B82F6";
    case "paired":
      return "#E0A23C";
    case "pairing":
      return "#22D3EE";
    default:
      return "#DA231B";
  }
}

export function strongKeycap(state: DisplayState): boolean {
  return state === "active" || state === "connected" || state === "paired" || state === "pairing";
}

export const OS_PROFILES: readonly [string, string][] = [
  ["macOS", "macos"],
  ["Windows", "windows"],
  ["Linux", "linux"],
  ["iOS", "ios"],
  ["Android", "android"],
  ["Unset", "unset"],
];

export interface SlotDetails {
  nickname: string;
  osProfile: string;
  signal: string;
  lastSeen: string;
  bondMode: string;
  address: string;
}

export function slotDetails(slot: Slot, state: DisplayState): SlotDetails | null {
  if (!hasDetails(state)) return null;
  return {
    nickname: slot.host_name || slotLabel(slot),
    osProfile: slot.os_profile,
    signal: slot.signal_dbm === null ? "—" : `${slot.signal_dbm} dBm`,
    lastSeen: absoluteTime(slot.last_seen_ms),
    bondMode: "Just Works (HID)",
    address: slot.peer_addr ?? "—",
  };
}

// The slot shown first: the first with details, else the first, else 0.
export function initialSelection(slots: Slot[], cancelled: number | null = null): number {
  const withDetails = slots.find((s) => hasDetails(displayState(s, cancelled)));
  return (withDetails ?? slots[0])?.slot_index ?? 0;
}

// The slot a pairing request opens a window on: the first Bluetooth slot the service reports empty.
export function pairTarget(slots: Slot[]): number | null {
  return slots.find((s) => s.slot_index !== 0 && s.state === "empty")?.slot_index ?? null;
}

// Whether a pairing window closed without a bond between two lists of slots.
export function pairingClosedWithoutBond(previous: Slot[], next: Slot[], cancelled: number | null): boolean {
  if (next.some((s) => s.state === "pairing-in-progress")) return false;
  return previous.some((before) => {
    if (before.state !== "pairing-in-progress" || before.slot_index === cancelled) return false;
    const now = next.find((s) => s.slot_index === before.slot_index);
    return !now || (now.state !== "connected" && now.state !== "paired-but-not-connected");
  });
}

const pad = (n: number) => String(n).padStart(2, "0");

function validTime(ms: number | null | undefined): ms is number {
  return typeof ms === "number" && Number.isFinite(ms) && !Number.isNaN(new Date(ms).getTime());
}

// "YYYY-MM-DD HH:MM" in local time and the local zone's short name.
export function absoluteTime(ms: number | null | undefined): string {
  if (!validTime(ms)) return "—";
  const d = new Date(ms);
  const zone = new Intl.DateTimeFormat(undefined, { timeZoneName: "short" }).formatToParts(d).find((p) => p.type === "timeZoneName")?.value ?? "";
  const text = `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())} ${pad(d.getHours())}:${pad(d.getMinutes())}`;
  return zone ? `${text} ${zone}` : text;
}

export function relativeTime(ms: number | null | undefined, now: number): string {
  if (!validTime(ms)) return "—";
  const diff = Math.max(0, now - ms);
  const minutes = Math.round(diff / 60000);
  if (minutes < 1) return "just now";
  if (minutes < 60) return `${minutes} min ago`;
  const hours = Math.round(diff / 3600000);
  if (hours < 24) return `${hours} h ago`;
  const days = Math.max(1, Math.floor(diff / 86400000));
  if (days === 1) return "yesterday";
  if (days < 14) return `${days} days ago`;
  return new Date(ms).toLocaleDateString("en-US", { month: "short", day: "numeric" });
}

// The host system's address of its Bluetooth settings; Linux has none.
export function bluetoothSettingsUrl(platform: string): string | null {
  if (/mac/i.test(platform)) return "x-apple.systempreferences:com.apple.BluetoothSettings";
  if (/win/i.test(platform)) return "ms-settings:bluetooth";
  return null;
}
