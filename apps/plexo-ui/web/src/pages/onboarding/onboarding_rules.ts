// The wizard's steps for a host system, its welcome sentence, the progress dots and the lines of
// the host-slot rows.

export type StepKind = "welcome" | "keycaps" | "slots" | "accessibility" | "verify" | "focus" | "done";

export function stepsForOs(os: string): StepKind[] {
  return os === "macos" ? ["welcome", "keycaps", "slots", "accessibility", "verify", "focus", "done"] : ["welcome", "keycaps", "slots", "verify", "done"];
}

const phrases: Partial<Record<StepKind, string>> = {
  keycaps: "choose its keycaps",
  slots: "tell it which computers it types into",
  accessibility: "grant the keypress permission",
  focus: "configure focused writing",
};

export function welcomeText(steps: readonly StepKind[]): string {
  const list = steps.map((s) => phrases[s]).filter((p): p is string => p !== undefined);
  const joined = list.length <= 2 ? list.join(" and ") : `${list.slice(0, -1).join(", ")}, and ${list[list.length - 1]}`;
  return `Setup takes ${list.length > 3 ? "about two minutes" : "about a minute"}: ${joined}. Any step can be skipped and completed later.`;
}

export interface Progress {
  total: number;
  shown: number;
  filled: boolean[];
  label: string;
}

// Welcome and done are not counted among the steps.
export function progress(stepCount: number, index: number): Progress {
  const total = Math.max(0, stepCount - 2);
  const shown = Math.min(Math.max(index, 0), total);
  const label = index === 0 ? `${total} steps` : index > total ? "Setup complete" : `Step ${index} of ${total}`;
  return { total, shown, filled: Array.from({ length: total }, (_, i) => i < shown), label };
}

export const SYSTEMS: readonly { value: string; label: string }[] = [
  { value: "macos", label: "macOS" },
  { value: "windows", label: "Windows" },
  { value: "linux", label: "Linux" },
  { value: "ios", label: "iOS" },
  { value: "android", label: "Android" },
  { value: "unset", label: "Unset" },
];

export const systemLabel = (os: string) => SYSTEMS.find((s) => s.value === os)?.label ?? os;

const SLOT_KEYS: Record<number, string> = { 0: "`", 1: "1", 2: "2", 3: "3" };

export interface HostSlot {
  slot_index: number;
  state: string;
  host_name: string | null;
  os_profile: string;
}

// Slot rows as the service lists them; entries without a whole slot index are left out.
export function readSlots(answer: unknown): HostSlot[] | null {
  const list = (answer as { slots?: unknown } | null)?.slots;
  if (!Array.isArray(list)) return null;
  return list
    .filter((s): s is Record<string, unknown> => typeof s === "object" && s !== null && Number.isInteger((s as { slot_index?: unknown }).slot_index))
    .map((s) => ({
      slot_index: s.slot_index as number,
      state: typeof s.state === "string" ? s.state : "",
      host_name: typeof s.host_name === "string" && s.host_name ? s.host_name : null,
      os_profile: typeof s.os_profile === "string" ? s.os_profile : "unset",
    }));
}

export function slotName(slot: HostSlot): string {
  return slot.host_name ?? (slot.slot_index === 0 ? "This computer" : `Bluetooth slot ${slot.slot_index}`);
}

export function slotLine(slot: HostSlot, os: string): string {
  if (slot.slot_index === 0) return `Wired · Function + ${SLOT_KEYS[0]}${slot.os_profile === os ? ` · ${systemLabel(os)} detected` : ""}`;
  return `Bluetooth · Function + ${SLOT_KEYS[slot.slot_index] ?? String(slot.slot_index)}${slot.state === "empty" ? " · not paired yet" : ""}`;
}

export const slotGroupName = (slot: HostSlot) => `OS for ${slot.slot_index === 0 ? "USB" : `slot ${slot.slot_index}`}`;

export const slotsText = (os: string) =>
  `Korrin supports four hosts: one USB connection and three Bluetooth slots. Each slot\u2019s OS sets its modifier mapping (\u2318 vs Ctrl) and writer-action shortcuts. Plexo detected ${systemLabel(os)} for this computer.`;
