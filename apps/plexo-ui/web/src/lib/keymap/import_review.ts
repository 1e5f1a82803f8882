// Keymap export text and the review of an imported keymap: flags grouped per location, the items
// that are blocked or suspicious, the summary texts and the candidate with skipped items removed.
import type { Answer } from "../daemon/schemas/check";
import type { reviewFlag, reviewImportAnswer } from "../daemon/schemas/keymap";
import { layerLabel, positionLabel } from "./adapt";

export type ReviewFlag = Answer<typeof reviewFlag>;
export type ReviewResult = Answer<typeof reviewImportAnswer>;

export interface ReviewItem {
  key: string;
  location: ReviewFlag["location"];
  flags: ReviewFlag[];
  suspicious: boolean;
  blocked: boolean;
}

export const count = (n: number, word: string) => `${n} ${word}${n === 1 ? "" : "s"}`;

export function exportText(keymap: unknown): string {
  return JSON.stringify({ ...(keymap as Record<string, unknown>), device_id: "", version: 0 }, null, 2);
}

export type Candidate = { schema_version: number; layers: unknown[]; [key: string]: unknown };

export function readCandidate(text: string): { candidate: Candidate } | { error: string } {
  let parsed: unknown;
  try {
    parsed = JSON.parse(text);
  } catch {
    return { error: "That isn’t valid JSON." };
  }
  const value = parsed as { schema_version?: unknown; layers?: unknown } | null;
  if (!value || typeof value !== "object" || Array.isArray(value) || typeof value.schema_version !== "number" || !Array.isArray(value.layers))
    return { error: "That JSON isn’t a keymap export (missing schema_version / layers)." };
  return { candidate: value as Candidate };
}

const locationKey = (location: ReviewFlag["location"]) => (location.kind === "macro" ? `macro:${location.macro_id}` : `binding:${location.layer_index}:${location.position}`);

export function reviewItems(flags: readonly ReviewFlag[]): ReviewItem[] {
  const items = new Map<string, ReviewItem>();
  for (const flag of flags) {
    if (!flag || typeof flag !== "object" || !flag.location) continue;
    const key = locationKey(flag.location);
    let item = items.get(key);
    if (!item) items.set(key, (item = { key, location: flag.location, flags: [], suspicious: false, blocked: false }));
    item.flags.push(flag);
    if (flag.severity === "suspicious") item.suspicious = true;
    if (flag.kind?.kind === "url-scheme-outside-allowlist" && flag.kind.denied === true) item.blocked = true;
  }
  return [...items.values()];
}

export function locationText(location: ReviewFlag["location"]): string {
  return location.kind === "macro" ? `Macro “${location.macro_id}”` : `${positionLabel(location.position)} · ${layerLabel(location.layer_index)}`;
}

export function boundKeyCount(candidate: Candidate): number {
  let n = 0;
  for (const layer of candidate.layers as { bindings?: { chain?: { primary?: unknown } }[] }[]) for (const binding of layer?.bindings ?? []) if (binding?.chain?.primary) n += 1;
  return n;
}

export function readyText(candidate: Candidate): string {
  const macros = Array.isArray(candidate.macros) ? candidate.macros.length : 0;
  return `Ready to import: ${count(candidate.layers.length, "layer")}, ${count(macros, "macro")} and ${count(boundKeyCount(candidate), "bound key")}. This replaces the current keymap.`;
}

export function reviewSummary(result: ReviewResult, items: readonly ReviewItem[]): string {
  const blocked = items.filter((i) => i.blocked).length;
  const suspicious = items.filter((i) => i.suspicious && !i.blocked).length;
  let text = `This import contains ${count(result.layer_count, "layer")}, ${count(result.macro_count, "macro")} and ${count(result.bound_key_count, "bound key")}. `;
  if (blocked > 0) text += `${count(blocked, "item")} can’t be imported and will be left out. `;
  if (suspicious > 0) text += `${count(suspicious, "item")} ${suspicious === 1 ? "matches" : "match"} patterns that need review before running. `;
  text += blocked > 0 ? "Review the remaining items. Skip any item, or cancel the import." : "No items are blocked. Review each item, skip any item, or cancel the import.";
  return text;
}

export function skipSet(items: readonly ReviewItem[], ticked: ReadonlySet<string>): Set<string> {
  return new Set([...items.filter((i) => i.blocked).map((i) => i.key), ...ticked]);
}

function chainRuns(chain: unknown, macros: ReadonlySet<string>): boolean {
  const c = (chain ?? {}) as { pre?: unknown; primary?: unknown; post?: unknown };
  const runs = (action: unknown) => {
    const a = action as { kind?: unknown; macro_id?: unknown } | null;
    return !!a && a.kind === "macro" && typeof a.macro_id === "string" && macros.has(a.macro_id);
  };
  const list = (x: unknown) => (Array.isArray(x) ? x.map((s) => (s as { action?: unknown })?.action) : []);
  return [...list(c.pre), c.primary, ...list(c.post)].some(runs);
}

export function withoutSkipped(candidate: Candidate, skip: ReadonlySet<string>): Candidate {
  if (skip.size === 0) return candidate;
  const macros = new Set([...skip].filter((k) => k.startsWith("macro:")).map((k) => k.slice("macro:".length)));
  return {
    ...candidate,
    ...(Array.isArray(candidate.macros) ? { macros: (candidate.macros as { id?: unknown }[]).filter((m) => !(typeof m?.id === "string" && macros.has(m.id))) } : {}),
    layers: (candidate.layers as { index?: number; bindings?: { position?: string; chain?: unknown }[] }[]).map((layer) =>
      Array.isArray(layer?.bindings) ? { ...layer, bindings: layer.bindings.filter((b) => !skip.has(`binding:${layer.index}:${b?.position}`) && !chainRuns(b?.chain, macros)) } : layer,
    ),
  };
}
