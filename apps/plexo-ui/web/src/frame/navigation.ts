// The shape of the device shell: sections, application pages, landing targets and the texts of
// the rail's entries.
export interface Section {
  label: string;
  path: string;
  requiresKorrin: boolean;
}

export const SECTIONS: Section[] = [
  { label: "Overview", path: "/overview", requiresKorrin: true },
  { label: "Connections", path: "/connections", requiresKorrin: false },
  { label: "Writer Actions", path: "/writer-actions", requiresKorrin: true },
  { label: "Keymap", path: "/keymap", requiresKorrin: true },
  { label: "Macros", path: "/macros", requiresKorrin: true },
  { label: "Focus", path: "/focus", requiresKorrin: true },
  { label: "Firmware", path: "/firmware", requiresKorrin: true },
  { label: "Troubleshooting", path: "/troubleshooting", requiresKorrin: false },
];

export interface AppPage {
  path: string;
  label: string;
  menuGroup: "places" | "app";
  deepLink?: string;
  nativeMenu?: string;
}

export const APP_PAGES: AppPage[] = [
  { path: "/typing-test", label: "Typing test", menuGroup: "places", deepLink: "typing-test" },
  { path: "/preferences", label: "Preferences", menuGroup: "app", nativeMenu: "preferences" },
  { path: "/diagnostics", label: "Diagnostics", menuGroup: "app", nativeMenu: "diagnostics" },
  { path: "/about", label: "About Plexo", menuGroup: "app", nativeMenu: "about" },
];

export function sectionOf(path: string): Section | undefined {
  return SECTIONS.find((s) => path.startsWith(s.path));
}

export interface DeviceLike {
  device_id: string;
  family?: string;
  kind?: string;
}

export function isKorrin(device: DeviceLike): boolean {
  return (device.family ?? device.kind ?? "").toLowerCase() === "korrin";
}

export function landingTarget(devices: DeviceLike[]): string {
  if (devices.some(isKorrin)) return "/overview";
  const first = devices[0];
  if (first) return `/device-live/${encodeURIComponent(first.device_id)}`;
  return "/home";
}

// Where the device shell sends the user on a path or device change; null to stay.
export function landingCorrection(path: string, devices: DeviceLike[], connected: boolean, loaded: boolean): string | null {
  const target = landingTarget(devices);
  if (path === "/home") return target === "/home" ? null : target;
  const section = sectionOf(path);
  if (section?.requiresKorrin && connected && loaded && !devices.some(isKorrin)) return target;
  return null;
}

export function showsRail(path: string): boolean {
  if (APP_PAGES.some((p) => p.path === path)) return false;
  if (path === "/account" || path.startsWith("/account/")) return false;
  return path !== "/signin";
}

// Search parameters the routes keep.
export const searchRules = {
  slot: (v: unknown): number | undefined => {
    const n = typeof v === "number" ? v : typeof v === "string" && /^\d+$/.test(v) ? Number(v) : NaN;
    return Number.isInteger(n) && n >= 0 ? n : undefined;
  },
  text: (v: unknown): string | undefined => (typeof v === "string" && v !== "" ? v : undefined),
  positive: (v: unknown): number | undefined => {
    const n = typeof v === "number" ? v : typeof v === "string" && /^\d+$/.test(v) ? Number(v) : NaN;
    return Number.isInteger(n) && n > 0 ? n : undefined;
  },
  signinMode: (v: unknown): "password" | undefined => (v === "password" ? "password" : undefined),
};

export interface EntryFacts {
  live: boolean;
  reconnecting: boolean;
  motorBusy?: boolean;
  updating?: boolean;
  unreachable?: boolean;
  serviceConnected: boolean;
  present: boolean;
  korrin: boolean;
  transport?: "usb" | "ble" | "bluetooth" | null;
  bleSlot?: number | null;
  transports?: ("usb" | "bluetooth" | "parcelon")[];
}

// The status line under a rail entry.
export function entryStatus(f: EntryFacts): string {
  if (!f.live) return f.reconnecting ? "Reconnecting…" : "Data unavailable";
  if (f.motorBusy && !f.updating) return "Working…";
  if (f.updating) return "Updating…";
  if (f.unreachable) return "Not responding";
  if (!f.present) return f.korrin && f.serviceConnected ? "Searching…" : "Offline";
  if (f.korrin) {
    const t = f.transport === "usb" ? "USB" : f.transport === "ble" && typeof f.bleSlot === "number" ? `BLE slot ${f.bleSlot + 1}` : "Bluetooth";
    return `Active on ${t}`;
  }
  const names = { usb: "USB", bluetooth: "Bluetooth", parcelon: "Parcelon" } as const;
  return `Connected · ${(f.transports ?? []).map((t) => names[t]).join(" + ")}`;
}

// Outdated-device notices, keyed by the words the service sends. The older key of the same
// Sarnetor/Wendal notice is read as that notice.
export interface OutdatedNotice {
  family: string;
  name: string;
  status: string;
  text: string;
}

const SARNETOR: OutdatedNotice = {
  family: "wendal",
  name: "Sarnetor or Wendal",
  status: "Older firmware",
  text: "This Sarnetor or Wendal is on firmware Plexo can’t connect to. Plexo connects from firmware 4.0, on the models that get it. To look for an update, hold its power button to open Settings, then choose Firmware Update.",
};

export const OUTDATED_NOTICES: Record<string, OutdatedNotice> = {
  ostrel: {
    family: "ostrel",
    name: "Ostrel",
    status: "Needs firmware 2.0",
    text: "This Ostrel needs firmware 2.0 to connect to Plexo. Update it over Wi-Fi: hold its power button to open the menu, then choose Firmware Update.",
  },
  sarnetor: SARNETOR,
  rezirivuza: SARNETOR,
};

// The notices to show for the outdated-devices document's `units`, one per notice.
export function outdatedNotices(units: unknown): OutdatedNotice[] {
  const keys = Array.isArray(units)
    ? units.map((u) => (typeof u === "string" ? u : typeof u === "object" && u !== null ? ((u as { key?: unknown; family?: unknown }).key ?? (u as { family?: unknown }).family) : undefined))
    : typeof units === "object" && units !== null
      ? Object.entries(units as Record<string, unknown>)
          .filter(([, v]) => v !== false && v !== null && v !== 0)
          .map(([k]) => k)
      : [];
  const out: OutdatedNotice[] = [];
  for (const key of keys) {
    const notice = typeof key === "string" ? OUTDATED_NOTICES[key] : undefined;
    if (notice && !out.includes(notice)) out.push(notice);
  }
  return out;
}

// The links of a device that is not a Korrin under its live pages: "Drafts" with the drafts
// capability, "Keymaps" with the custom-keymaps capability when the account allows keymaps for
// the device's family.
export function deviceLinks(device: { device_id: string; capabilities?: string[] }, keymapsAllowed: boolean): [string, string][] {
  const base = `/device-live/${encodeURIComponent(device.device_id)}`;
  const links: [string, string][] = [["Overview", base]];
  if (device.capabilities?.includes("drafts")) links.push(["Drafts", `${base}/drafts`]);
  if (keymapsAllowed && device.capabilities?.includes("custom-keymaps")) links.push(["Keymaps", `${base}/keymaps`]);
  links.push(["Firmware", `${base}/firmware`]);
  return links;
}
