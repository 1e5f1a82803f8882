// Published firmware release notes: loading them from the maker's release-notes service, the
// version list with one entry open at a time, and the single-entry view with the link to the
// public release-notes page.
import { useContext, useEffect, useState } from "react";
import { useFrame } from "../frame/frame_services";
import { ReleaseNotesContext, type FetchJson, type ReleaseNotesSettings } from "../frame/release_notes";
import { Markdown } from "./Markdown";
import { displayVersion, sameVersion } from "./versions";

export { bareVersion, displayVersion, sameVersion } from "./versions";
export { ReleaseNotesContext, RELEASE_NOTES_BASE, SUPPORT_SITE_BASE, type FetchJson, type ReleaseNotesSettings } from "../frame/release_notes";

export interface ReleaseNotesEntry {
  version: string;
  title: string;
  body_md: string;
  date: string;
}

export type ReleaseNotesProduct = "korrin" | "sarnetor" | "wendal" | "ostrel";

const PRODUCTS: Record<string, ReleaseNotesProduct> = { korrin: "korrin", sarnetor: "sarnetor", wendal: "wendal", ostrel: "ostrel" };

export function releaseNotesProduct(family: string | null | undefined): ReleaseNotesProduct | null {
  return (family && PRODUCTS[family]) || null;
}

export function releaseNotesUrl(base: string, product: ReleaseNotesProduct, channel?: string | null): string {
  const url = `${base.replace(/\/+$/, "")}/api/public/release-notes/${product}`;
  return channel ? `${url}?channel=${encodeURIComponent(channel)}` : url;
}

export function publicNotesUrl(supportBase: string, product: ReleaseNotesProduct): string {
  return `${supportBase.replace(/\/+$/, "")}/release-notes/${product}`;
}

function isEntry(value: unknown): value is ReleaseNotesEntry {
  if (value === null || typeof value !== "object" || Array.isArray(value)) return false;
  const e = value as Record<string, unknown>;
  return typeof e.version === "string" && typeof e.title === "string" && typeof e.body_md === "string" && typeof e.date === "string";
}

export async function loadReleaseNotes(fetchJson: FetchJson, base: string, product: ReleaseNotesProduct, channel?: string | null): Promise<ReleaseNotesEntry[]> {
  const answer = await fetchJson(releaseNotesUrl(base, product, channel));
  if (answer.status === 404) return [];
  if (answer.status < 200 || answer.status > 299) throw new Error(`release-notes list failed: ${answer.status}`);
  const body = await answer.json();
  const entries = body !== null && typeof body === "object" ? (body as { entries?: unknown }).entries : undefined;
  return Array.isArray(entries) ? entries.filter(isEntry) : [];
}

// One load per product and channel for the life of the document; a failed load is forgotten so
// that the next visit tries again.
const cache = new Map<string, Promise<ReleaseNotesEntry[]>>();

export function cachedReleaseNotes(settings: ReleaseNotesSettings, product: ReleaseNotesProduct, channel?: string | null): Promise<ReleaseNotesEntry[]> {
  const key = `${settings.base}\n${product}\n${channel ?? ""}`;
  let pending = cache.get(key);
  if (!pending) {
    pending = loadReleaseNotes(settings.fetch, settings.base, product, channel);
    cache.set(key, pending);
    pending.catch(() => {
      if (cache.get(key) === pending) cache.delete(key);
    });
  }
  return pending;
}

export function clearReleaseNotesCache(): void {
  cache.clear();
}

export type ReleaseNotesState = { kind: "loading" } | { kind: "fallback" } | { kind: "ready"; entries: ReleaseNotesEntry[] };

// `enabled` false holds the load back (the channel is not known yet).
export function useReleaseNotes(product: ReleaseNotesProduct | null, channel: string | null, enabled = true): ReleaseNotesState {
  const settings = useContext(ReleaseNotesContext);
  const [state, setState] = useState<ReleaseNotesState>({ kind: "loading" });
  useEffect(() => {
    if (!product) {
      setState({ kind: "fallback" });
      return;
    }
    if (!enabled) {
      setState({ kind: "loading" });
      return;
    }
    let live = true;
    setState({ kind: "loading" });
    cachedReleaseNotes(settings, product, channel).then(
      (entries) => live && setState({ kind: "ready", entries }),
      () => live && setState({ kind: "fallback" }),
    );
    return () => {
      live = false;
    };
  }, [settings, product, channel, enabled]);
  return state;
}

export function defaultExpanded(entries: readonly ReleaseNotesEntry[], installed: string | null | undefined): string | null {
  const mine = entries.find((e) => sameVersion(e.version, installed));
  return (mine ?? entries[0])?.version ?? null;
}

export function VersionList({ entries, installed, expandedByDefault }: { entries: readonly ReleaseNotesEntry[]; installed?: string | null; expandedByDefault?: string | null }) {
  const { openUrl } = useFrame();
  const [expanded, setExpanded] = useState<string | null>(expandedByDefault ?? null);
  useEffect(() => setExpanded(expandedByDefault ?? null), [expandedByDefault]);
  return (
    <ul className="version-list" data-testid="version-list">
      {entries.map((entry) => {
        const open = expanded !== null && sameVersion(expanded, entry.version);
        return (
          <li key={entry.version} className="version-row" data-testid={`version-${entry.version}`}>
            <button type="button" className="version-row-head" aria-expanded={open} onClick={() => setExpanded(open ? null : entry.version)}>
              <span className="version-number">{displayVersion(entry.version)}</span>
              {sameVersion(entry.version, installed) && <span className="pill">Installed</span>}
              <span className="version-title">{entry.title}</span>
              <span className="hint">{entry.date}</span>
              <span aria-hidden="true">{open ? "▾" : "▸"}</span>
            </button>
            {open && <Markdown source={entry.body_md} openUrl={openUrl} />}
          </li>
        );
      })}
    </ul>
  );
}

export function FullNotesLink({ product }: { product: ReleaseNotesProduct }) {
  const { openUrl } = useFrame();
  const { supportBase } = useContext(ReleaseNotesContext);
  if (!openUrl) return null;
  return (
    <button type="button" className="link-button" onClick={() => openUrl(publicNotesUrl(supportBase, product))}>
      Full release notes for every version →
    </button>
  );
}

export function EntryView({ entry, product, withDate = true }: { entry: ReleaseNotesEntry; product: ReleaseNotesProduct; withDate?: boolean }) {
  const { openUrl } = useFrame();
  return (
    <div className="release-entry" data-testid="release-entry">
      <strong>{entry.title}</strong>
      {withDate && <span className="hint">{entry.date}</span>}
      <Markdown source={entry.body_md} openUrl={openUrl} />
      <FullNotesLink product={product} />
    </div>
  );
}
