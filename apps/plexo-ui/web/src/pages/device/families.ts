// Device families as the account names them, and the mappings between the service's device
// families and the account's.

export interface AccountFamilyRow {
  code: string;
  label: string;
  device: boolean;
}

// In the account's order; the last two are not devices and are never offered for adding.
export const ACCOUNT_FAMILY_TABLE: readonly AccountFamilyRow[] = [
  { code: "scrivanta", label: "Rezirivuza", device: true },
  { code: "wendal", label: "Wendal", device: true },
  { code: "ostrel", label: "Ostrel", device: true },
  { code: "web", label: "Web", device: false },
  { code: "parcelon", label: "Parcelon", device: false },
];

export function accountFamilyLabel(code: string): string {
  return ACCOUNT_FAMILY_TABLE.find((row) => row.code === code)?.label ?? code;
}

export function normalizeAccountFamily(code: string): string {
  const c = code.trim().toLowerCase();
  if (c.startsWith("ostrel")) return "ostrel";
  if (c.startsWith("wendal")) return "wendal";
  if (c.startsWith("scrivanta") || c.startsWith("sarnetor")) return "scrivanta";
  return c;
}

const DEVICE_TO_ACCOUNT: Readonly<Record<string, string>> = { sarnetor: "scrivanta", wendal: "wendal", ostrel: "ostrel" };
const TO_DEVICE: Readonly<Record<string, string>> = { korrin: "korrin", sarnetor: "sarnetor", scrivanta: "sarnetor", wendal: "wendal", ostrel: "ostrel" };

// A device family's account family; one with none keeps its own code, which matches no row.
export function accountFamilyOfDevice(deviceFamily: string): string {
  return DEVICE_TO_ACCOUNT[deviceFamily] ?? deviceFamily;
}

export function deviceFamilyOf(family: string): string | null {
  return TO_DEVICE[family] ?? null;
}

const SYNCED = "Settings and drafts, synced through Parcelon.";
const CARD_BODIES: readonly [string, string][] = [
  ["ostrel", "Plug it in with a USB cable to read and manage its drafts here. Its settings sync through your Parcelon account."],
  ["scrivanta", SYNCED],
  ["wendal", SYNCED],
];

export function familyCardBody(code: string): string {
  return CARD_BODIES.find(([c]) => c === code)?.[1] ?? SYNCED;
}

// The families offered on the add-device page: the table's order, any other after them.
export function offeredFamilies(extra: readonly string[] = []): string[] {
  const ordered = CARD_BODIES.map(([c]) => c);
  const offerable = new Set(ACCOUNT_FAMILY_TABLE.filter((r) => r.device).map((r) => r.code));
  for (const code of extra) if (offerable.has(code) && !ordered.includes(code)) ordered.push(code);
  return ordered;
}

// The owned families from the account's device-family list: those with a count above 0, as
// account family codes, each once.
export function ownedFromAnswer(answer: unknown): string[] {
  const list = (answer as { families?: unknown } | null)?.families;
  if (!Array.isArray(list)) return [];
  const owned: string[] = [];
  for (const entry of list) {
    if (entry === null || typeof entry !== "object") continue;
    const e = entry as Record<string, unknown>;
    const code = [e.family, e.code, e.id, e.name].find((v): v is string => typeof v === "string");
    if (code === undefined || typeof e.count !== "number" || !(e.count > 0)) continue;
    const normal = normalizeAccountFamily(code);
    if (!owned.includes(normal)) owned.push(normal);
  }
  return owned;
}
