// The family-wide settings of a drafting device family as the account keeps them: which fields a
// family has, their defaults, the notices, the registered devices' online marks, the rules of the
// keyboard-layout picker and the queue that sends one change after another.
import type { AccountDevice } from "../../lib/account/account_client";
import { languageByCode, languagesOfFamily } from "../drafting/device_languages";
import { ACCOUNT_FAMILY_TABLE, normalizeAccountFamily } from "./families";

export type FieldControl =
  | { kind: "select"; options: readonly { value: string; label: string }[] }
  | { kind: "boolean" }
  | { kind: "number"; min?: number; max?: number; step?: number }
  | { kind: "text" }
  | { kind: "languages" };

export interface FieldDescription {
  key: string;
  label: string;
  help?: string;
  control: FieldControl;
}

export type SettingValue = string | number | boolean | string[];
export type SettingValues = Record<string, SettingValue>;

const FONT_SIZE: FieldDescription = {
  key: "font_size",
  label: "Font size",
  control: {
    kind: "select",
    options: [
      { value: "small", label: "Small" },
      { value: "medium", label: "Medium" },
      { value: "large", label: "Large" },
    ],
  },
};
const LOCK_SCREEN: FieldDescription = {
  key: "require_password_on_resume",
  label: "Enable Lockscreen",
  help: "Require the use of a password to unlock your Scrivanta when turning it on.",
  control: { kind: "boolean" },
};
const SCREENSAVER: FieldDescription = {
  key: "blank_screensaver",
  label: "Enable Simple Screensaver",
  help: "Use a simpler screensaver on your Scrivanta which only includes the Scrivanta logo.",
  control: { kind: "boolean" },
};
const LANGUAGES: FieldDescription = {
  key: "languages",
  label: "Keyboard Layout",
  help: "Add additional typing languages to your device. Type your desired language below.",
  control: { kind: "languages" },
};

export const ENGLISH_FLAG = "english_keyboard_layout";

// The account's device families; any other code has no page.
export function isSettingsFamily(family: string): boolean {
  return ACCOUNT_FAMILY_TABLE.some((row) => row.device && row.code === family);
}

export function fieldsOf(family: string): FieldDescription[] {
  if (family === "scrivanta" || family === "wendal") return [FONT_SIZE, LOCK_SCREEN, SCREENSAVER, LANGUAGES];
  if (family === "ostrel") return [FONT_SIZE, LOCK_SCREEN, LANGUAGES];
  return [];
}

export function defaultsOf(family: string): SettingValues {
  const values: SettingValues = { font_size: "large", require_password_on_resume: false, [ENGLISH_FLAG]: true, languages: [] };
  if (family !== "ostrel") values.blank_screensaver = false;
  return values;
}

// The defaults with the account's values laid over them. A value of another kind than the
// default's (a list where a switch is, a number in the languages) is left out, so the controls
// only ever show what they can edit.
export function overlaySettings(defaults: SettingValues, answer: unknown): SettingValues {
  const values = { ...defaults };
  if (typeof answer !== "object" || answer === null || Array.isArray(answer)) return values;
  for (const [key, value] of Object.entries(answer as Record<string, unknown>)) {
    const base = defaults[key];
    if (base === undefined) {
      if (typeof value === "string" || typeof value === "boolean" || (typeof value === "number" && Number.isFinite(value))) values[key] = value;
    } else if (Array.isArray(base)) {
      if (Array.isArray(value)) values[key] = value.filter((v): v is string => typeof v === "string");
    } else if (typeof value === typeof base) values[key] = value as SettingValue;
  }
  return values;
}

export type SettingsNote = "synced" | "not-set-up" | "load-error" | "signed-out";

export interface NoticeText {
  tone: "info" | "error";
  title: string;
  body: string;
}

export function noticeOf(note: SettingsNote, label: string): NoticeText {
  switch (note) {
    case "synced":
      return {
        tone: "info",
        title: `Applies to all your ${label}s`,
        body: `These settings are family-wide. Saving updates your Parcelon account, and every registered ${label} uses them. Each device applies changes on its next sync.`,
      };
    case "not-set-up":
      return {
        tone: "info",
        title: "Read-only until a device is registered",
        body: `This device family has no settings on your account. Fields show defaults and are read-only until a ${label} is registered.`,
      };
    case "load-error":
      return { tone: "error", title: "Saved settings unavailable", body: "Couldn’t load saved settings. The defaults below are read-only." };
    case "signed-out":
      return {
        tone: "info",
        title: "Sign in to see your settings",
        body: `Sign in to Parcelon to see and change the settings for your ${label}s. The defaults below are read-only.`,
      };
  }
}

export function passwordNoticeText(label: string): string {
  return `Your ${label} settings are stored on your Scrivanta account, and reading them needs a sign-in with your email and password. The defaults below are read-only until then.`;
}

export const READ_ONLY_REFUSAL = "These settings save once a device of this family is registered to your account.";

// Why the form's controls are off while it is read-only (the notice above it says more), or null.
export function readOnlyReason(note: SettingsNote): string | null {
  switch (note) {
    case "synced":
      return null;
    case "not-set-up":
      return READ_ONLY_REFUSAL;
    case "load-error":
      return "Your saved settings couldn’t be loaded.";
    case "signed-out":
      return "Sign in to change these settings.";
  }
}
export const NOT_AVAILABLE_YET = "This setting isn’t available yet.";
export const SAVED_TOAST = "Device settings saved.";
export const SAVE_FAILED = "Failed to save settings.";

// Registered devices.

export const DEVICES_POLL_MS = 15000;

export function devicesOfFamily(devices: readonly AccountDevice[], family: string): AccountDevice[] {
  return devices.filter((d) => normalizeAccountFamily(d.family) === family);
}

export function sameDevices(a: readonly AccountDevice[], b: readonly AccountDevice[]): boolean {
  return (
    a.length === b.length &&
    a.every((d, i) => {
      const o = b[i];
      return (
        d.id === o.id &&
        d.family === o.family &&
        d.serial === o.serial &&
        d.displayName === o.displayName &&
        d.firstSeen === o.firstSeen &&
        d.lastSeen === o.lastSeen &&
        d.firmwareVersion === o.firmwareVersion
      );
    })
  );
}

export function devicesTexts(label: string) {
  return {
    signedOut: `Sign in to your Parcelon account to see which ${label}s these settings will reach.`,
    unknown: "Couldn’t load the devices on your account right now, so this list is unknown — not necessarily empty.",
    empty: `No ${label} is registered to your account yet. Devices appear here after they first sync with Parcelon.`,
    stale: "Couldn’t refresh this list — showing the last loaded state.",
  };
}

export function firmwareText(version: string | null): string {
  return version ? `Firmware ${version}` : "Firmware unknown";
}

const plural = (n: number, unit: string) => `Last synced ${n} ${unit}${n === 1 ? "" : "s"} ago`;

// The mark beside a registered device, for a list read at `readAt`.
export function onlineMark(lastSeen: string | null, readAt: number): { online: boolean; text: string } {
  const at = lastSeen === null ? NaN : Date.parse(lastSeen);
  if (Number.isNaN(at)) return { online: false, text: "Never synced" };
  const ago = readAt - at;
  if (ago < 65000 && -ago <= 600000) return { online: true, text: "Online now" };
  if (ago < 90000) return { online: false, text: "Last synced just now" };
  const minutes = Math.floor(ago / 60000);
  if (minutes < 60) return { online: false, text: plural(minutes, "minute") };
  const hours = Math.floor(ago / 3600000);
  if (hours < 24) return { online: false, text: plural(hours, "hour") };
  const days = Math.floor(ago / 86400000);
  if (days < 31) return { online: false, text: plural(days, "day") };
  const date = new Date(at).toLocaleDateString("en-US", { month: "short", day: "numeric", year: "numeric" });
  return { online: false, text: `Last synced ${date}` };
}

// The keyboard-layout picker.

export interface Layout {
  code: string;
  name: string;
}

export const ENGLISH: Layout = { code: "en", name: "English" };

const layoutOf = (code: string): Layout => ({ code, name: languageByCode(code)?.name ?? code });

export function chosenLayouts(values: SettingValues): Layout[] {
  const list = Array.isArray(values.languages) ? values.languages : [];
  const chosen = Array.from(new Set(list)).map(layoutOf);
  return values[ENGLISH_FLAG] === true ? [ENGLISH, ...chosen] : chosen;
}

export const LAST_LAYOUT_TOOLTIP = "A device needs at least one keyboard layout.";

export function canRemoveLayout(chosen: readonly Layout[]): boolean {
  return chosen.length > 1;
}

export function englishList(names: readonly string[]): string {
  if (names.length <= 1) return names.join("");
  return `${names.slice(0, -1).join(", ")} and ${names[names.length - 1]}`;
}

export function englishRemovalText(others: readonly Layout[]): string {
  const verb = others.length === 1 ? "stays" : "stay";
  return `Your devices stop offering the English keyboard layout. ${englishList(others.map((l) => l.name))} ${verb}. You can add English back here any time.`;
}

export function availableLayouts(family: string, values: SettingValues, typed: string): Layout[] {
  const chosen = new Set(chosenLayouts(values).map((l) => l.code));
  const offered: Layout[] = [];
  if (values[ENGLISH_FLAG] !== true) offered.push(ENGLISH);
  for (const language of languagesOfFamily(family)) if (!chosen.has(language.code)) offered.push({ code: language.code, name: language.name });
  const needle = typed.trim().toLowerCase();
  return needle ? offered.filter((l) => l.name.toLowerCase().includes(needle)) : offered;
}

// The change that choosing or removing a layout makes: one key and its value.
export function addLayoutChange(values: SettingValues, code: string): [string, SettingValue] {
  if (code === ENGLISH.code) return [ENGLISH_FLAG, true];
  const list = Array.isArray(values.languages) ? Array.from(new Set(values.languages)) : [];
  return ["languages", [...list, code]];
}

export function removeLayoutChange(values: SettingValues, code: string): [string, SettingValue] {
  if (code === ENGLISH.code) return [ENGLISH_FLAG, false];
  const list = Array.isArray(values.languages) ? Array.from(new Set(values.languages)) : [];
  return ["languages", list.filter((c) => c !== code)];
}

// Runs tasks one after another: each starts once the previous one has settled, whatever its
// outcome, and its own outcome goes to its caller.
export class SerialQueue {
  private tail: Promise<unknown> = Promise.resolve();

  run<T>(task: () => Promise<T>): Promise<T> {
    const result = this.tail.then(task, task);
    this.tail = result.catch(() => undefined);
    return result;
  }
}
