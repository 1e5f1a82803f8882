// Which cloud surfaces (keymaps, firmware fields) the account offers per device family, and
// whether account families are online.
export const ACCOUNT_FAMILIES = ["scrivanta", "wendal", "ostrel"] as const;
export type AccountFamily = (typeof ACCOUNT_FAMILIES)[number];
export type Surface = "device_settings_firmware" | "keymaps";

// The account family a device family is registered under; the others have none.
export function accountFamilyOf(deviceFamily: string | undefined): AccountFamily | null {
  switch (deviceFamily) {
    case "sarnetor":
      return "scrivanta";
    case "wendal":
      return "wendal";
    case "ostrel":
      return "ostrel";
    default:
      return null;
  }
}
export const SURFACES: Surface[] = ["device_settings_firmware", "keymaps"];

export type Flag = boolean | null;
export interface FeatureFlags {
  device_settings_firmware: Flag;
  keymaps: Flag;
  by_family?: Record<AccountFamily, { device_settings_firmware: Flag; keymaps: Flag }>;
}

const isFlag = (v: unknown): v is Flag => v === true || v === false || v === null;

function readPair(v: unknown): { device_settings_firmware: Flag; keymaps: Flag } | undefined {
  if (typeof v !== "object" || v === null || Array.isArray(v)) return undefined;
  const r = v as Record<string, unknown>;
  const firmware = r.device_settings_firmware ?? null;
  const keymaps = r.keymaps ?? null;
  if (!isFlag(firmware) || !isFlag(keymaps)) return undefined;
  return { device_settings_firmware: firmware, keymaps };
}

// The capabilities answer's features: null without them, "invalid" when malformed.
export function parseFeatures(answer: unknown): FeatureFlags | null | "invalid" {
  if (typeof answer !== "object" || answer === null || Array.isArray(answer)) return "invalid";
  const features = (answer as Record<string, unknown>).features;
  if (features === undefined) return null;
  const top = readPair(features);
  if (!top) return "invalid";
  const byFamily = (features as Record<string, unknown>).by_family;
  if (byFamily === undefined) return top;
  if (typeof byFamily !== "object" || byFamily === null || Array.isArray(byFamily)) return "invalid";
  const families = {} as Record<AccountFamily, { device_settings_firmware: Flag; keymaps: Flag }>;
  for (const family of ACCOUNT_FAMILIES) {
    const pair = readPair((byFamily as Record<string, unknown>)[family]);
    if (!pair) return "invalid";
    families[family] = pair;
  }
  return { ...top, by_family: families };
}

export interface FlagsAnswer {
  epoch: number;
  ticket: number;
  at: number;
  flags: FeatureFlags | null;
}

export type SurfaceState = "open" | "closed" | "checking" | "unreadable";

export interface SurfaceQuestion {
  needed: boolean;
  passwordSignInNeeded: boolean;
  accountFamily: AccountFamily | null;
  answer: FlagsAnswer | null;
  refusalTicket: number | null;
}

export function surfaceState(surface: Surface, q: SurfaceQuestion): SurfaceState {
  if (!q.needed) return "closed";
  if (q.passwordSignInNeeded || q.accountFamily === null) return "closed";
  if (q.refusalTicket !== null && (q.answer === null || q.refusalTicket > q.answer.ticket)) return "closed";
  if (q.answer === null) return "checking";
  const flags = q.answer.flags;
  if (!flags) return "unreadable";
  const own = flags.by_family?.[q.accountFamily]?.[surface];
  const value = own !== undefined && own !== null ? own : flags[surface];
  if (value === null || value === undefined) return "unreadable";
  return value ? "open" : "closed";
}

// Whether a cached answer can be reused instead of asking again.
export function answerReusable(answer: FlagsAnswer | null, epoch: number, newestRefusal: number | null, now: number): boolean {
  if (!answer || answer.epoch !== epoch || !answer.flags) return false;
  if (newestRefusal !== null && newestRefusal > answer.ticket) return false;
  if (now - answer.at >= 300000) return false;
  const f = answer.flags;
  for (const s of SURFACES) {
    if (f[s] === null) return false;
    if (f.by_family) for (const fam of ACCOUNT_FAMILIES) if (f.by_family[fam][s] === null && f[s] === null) return false;
  }
  return true;
}

// A family is online when one of its devices was seen in the last 65 s and not more than 10
// minutes ahead of this computer's clock.
export function familyOnline(lastSeen: (string | null)[], now: number): boolean {
  return lastSeen.some((seen) => {
    if (seen === null) return false;
    const at = Date.parse(seen);
    if (Number.isNaN(at)) return false;
    return now - at < 65000 && at - now <= 600000;
  });
}
