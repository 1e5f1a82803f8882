// What the drafts pages read of a drafting device's snapshot: its capability names, its live lock
// state, how its account relates to ours and whether it can pair. Missing or malformed fields
// read as unknown.

import type { FrameDevice } from "../../frame/frame_services";
import { hasCapability } from "../../lib/typing/rate";
import { deviceLabel, type AccountMatch, type DraftingLive, type RefusalContext } from "./mutation";

export interface DraftingSnapshot {
  id: string;
  label: string;
  name: string;
  mode: "writing" | "mass-storage" | "unknown";
  generation: unknown;
  live: DraftingLive | null;
  accountMatch: AccountMatch;
  pairing: string | null;
  capabilities: ReadonlySet<string>;
  snapshotCapabilities: ReadonlySet<string>;
}

const NAMED = ["drafts", "drafts-mutate", "drafts-mutate-immediate", "drafts-open"] as const;
const flag = (v: unknown) => (typeof v === "boolean" ? v : null);

export function draftingSnapshot(device: FrameDevice): DraftingSnapshot {
  const raw = device as unknown as Record<string, unknown>;
  const label = deviceLabel(device.family);
  const live = raw.drafting_live !== null && typeof raw.drafting_live === "object" ? (raw.drafting_live as Record<string, unknown>) : null;
  const mode = raw.mode === "writing" || raw.mode === "mass-storage" ? raw.mode : "unknown";
  const match = raw.account_match === "match" || raw.account_match === "mismatch" ? raw.account_match : "unknown";
  return {
    id: device.device_id,
    label,
    name: device.display_name || label,
    mode,
    generation: raw.drafts_generation,
    live: live ? { locked: flag(live.locked), wire_unlocked: flag(live.wire_unlocked), signed_in: flag(live.signed_in) } : null,
    accountMatch: match,
    pairing: typeof raw.pairing === "string" ? raw.pairing : null,
    capabilities: new Set(NAMED.filter((n) => hasCapability(device, n))),
    snapshotCapabilities: new Set((device.capabilities ?? []).filter((c): c is string => typeof c === "string")),
  };
}

export const refusalContext = (s: DraftingSnapshot, verb: string): RefusalContext => ({ name: s.label, verb, accountMatch: s.accountMatch, canPair: s.pairing !== null });

// The sentence shown instead of the drafts while the device is locked, or null. Signing in is
// offered only when an account is signed in on the device.
export function lockSentence(s: DraftingSnapshot): string | null {
  if (s.live?.locked !== true || s.live.wire_unlocked === true) return null;
  const signedIn = s.live.signed_in === true;
  const L = s.label;
  const pair = s.pairing !== null;
  if (signedIn && pair) return `Your ${L} is locked. Unlock it, sign in to Plexo with its Scrivanta account, or pair this computer with it, to see its drafts here.`;
  if (signedIn) return `Your ${L} is locked. Unlock it, or sign in to Plexo with its Scrivanta account, to see its drafts here.`;
  if (pair) return `Your ${L} is locked. Unlock it, or pair this computer with it, to see its drafts here.`;
  return `Your ${L} is locked. Unlock it to see its drafts here.`;
}
