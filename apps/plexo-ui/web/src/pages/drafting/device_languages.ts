// The typing languages a drafting device family can be given from the account: the catalogue's
// layouts that some family has, other than English (always offered apart) and the device-only ones.
import { KEYBOARD_LAYOUTS } from "./keyboard_layouts";

export interface DeviceLanguage {
  code: string;
  name: string;
  families: readonly string[];
}

export const DEVICE_LANGUAGES: readonly DeviceLanguage[] = KEYBOARD_LAYOUTS.filter((l) => l.families.length > 0 && l.id !== "en" && !l.deviceOnly).map((l) => ({
  code: l.id,
  name: l.name,
  families: l.families,
}));

const ACCOUNT_FAMILY: Readonly<Record<string, string>> = { sarnetor: "scrivanta", scrivanta: "scrivanta", wendal: "wendal", ostrel: "ostrel" };
const OSTREL_WITHOUT = new Set(["id", "ph", "pt_nt", "ro", "sw", "wo", "il"]);
const OTHERS_WITHOUT = new Set(["cs_qwerty", "id", "ph", "sk_qwerty", "th", "tr_f", "ur"]);

export function languagesOfFamily(family: string): DeviceLanguage[] {
  const account = ACCOUNT_FAMILY[family];
  if (!account) return [];
  const without = account === "ostrel" ? OSTREL_WITHOUT : OTHERS_WITHOUT;
  return DEVICE_LANGUAGES.filter((l) => l.families.includes(account) && !without.has(l.code));
}

export function languageByCode(code: string): DeviceLanguage | undefined {
  return DEVICE_LANGUAGES.find((l) => l.code === code);
}
