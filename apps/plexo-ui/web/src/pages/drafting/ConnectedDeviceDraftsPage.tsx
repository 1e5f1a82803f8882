// Every draft on an attached drafting device, newest first: loaded a page at a time, searchable
// down to the bodies (read from the device one at a time), filtered by month and folder, shown as
// a list, tiles or cards, and copied, archived, shredded or opened on the device from here.

import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { FailureText } from "../../components/ErrorDetails";
import { ModalBox } from "../../components/modal";
import { NoteMark, ReasonButton } from "../../components/Note";
import { useProgressWords } from "../../components/progress";
import { useRovingGroup } from "../../components/roving";
import { useFrame, type FrameDevice } from "../../frame/frame_services";
import type { PageProps } from "../../frame/page_props";
import { useRouter } from "../../frame/router";
import { errorToastText, TOAST_READ_MS, useToasts } from "../../frame/toasts";
import { BodyCache, matchesSearch } from "./body_cache";
import { useDraftsApi, type DraftsApi } from "./drafts_api";
import { draftingSnapshot, lockSentence, refusalContext, type DraftingSnapshot } from "./drafting_device";
import { DraftListLoader, EMPTY_LIST_STATE, partialLine, type DraftListState } from "./draft_list_loader";
import { DeviceDisconnected, DeviceSourceUnavailable, freshnessOf } from "./software/DeviceUnavailable";
import {
  compareEdited,
  draftMonths,
  editedLabel,
  editTimeLabel,
  folderLabel,
  hasUndated,
  inScope,
  mutateBlockedReason,
  openDisabledReason,
  openLabel,
  previewLabel,
  refusalSentence,
  resolveScope,
  runMutation,
  runOpen,
  withTimes,
  WORKING,
  type DatedDraft,
  type MonthScope,
  type MutateVerb,
} from "./mutation";
import { ShredConfirmDialog } from "./ShredConfirmDialog";
import "./drafting.css";

const SEARCH_DEBOUNCE_MS = 250;
const PREVIEW_CHARS = 400;
const COPY_SEPARATOR = "\n\n---\n\n";
const MONTHS_SHORT = ["Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"];
const MONTHS_LONG = ["January", "February", "March", "April", "May", "June", "July", "August", "September", "October", "November", "December"];
const NO_FOLDER_MOVE = "This device keeps every draft in one folder.";
const COPY_RUNNING = "Wait for the copy to finish.";
const NO_BOOKMARKS = "Bookmarks aren’t a feature on this device.";

type View = "list" | "icons" | "cards";
interface Sort {
  key: "edited" | "title";
  dir: 1 | -1;
}

const REAL_TIMERS = {
  now: () => Date.now(),
  setTimeout: (fn: () => void, ms: number) => setTimeout(fn, ms) as unknown,
  clearTimeout: (h: unknown) => clearTimeout(h as ReturnType<typeof setTimeout>),
};

const sameScope = (a: MonthScope, b: MonthScope) => (typeof a === "string" || typeof b === "string" ? a === b : a.year === b.year && a.month === b.month);
const titleOf = (d: { title: string; slug: string }) => d.title || d.slug;
const plural = (n: number, one: string, many: string) => `${n} ${n === 1 ? one : many}`;
// Words shown one after another with " · " between them; an empty one (a draft outside any
// folder) leaves no separator behind.
const joinParts = (...parts: string[]) => parts.filter((p) => p !== "").join(" · ");

const COLUMNS_NOTE = "Title, Sync, Edited — always shown\nCreated, Words, Bookmark — not stored by the device";

function useDraftList(deviceId: string, generation: unknown, retry: number, api: DraftsApi): DraftListState {
  const [state, setState] = useState<DraftListState>(EMPTY_LIST_STATE);
  const loaderRef = useRef<DraftListLoader | null>(null);
  // A new connection gives a new client, but the load under way and what it found still hold.
  const apiRef = useRef(api);
  apiRef.current = api;
  useEffect(() => {
    const loader = new DraftListLoader(deviceId, (id, offset, background) => apiRef.current.draftsList(id, offset, background), setState);
    loaderRef.current = loader;
    setState(EMPTY_LIST_STATE);
    return () => loader.close();
  }, [deviceId]);
  // Asked after every change: a generation or retry that came while a load ran is loaded once
  // that load ends (the loader skips what runs or already finished).
  useEffect(() => {
    loaderRef.current?.load(generation, retry);
  });
  return state;
}

function Timeline({ drafts, scope, view, onChoose }: { drafts: readonly DatedDraft[]; scope: MonthScope; view: View; onChoose: (s: MonthScope) => void }) {
  const months = draftMonths(drafts);
  const undated = hasUndated(drafts);
  const withAll = view === "list";
  const choices = months.length + (undated ? 1 : 0);
  const scopes = useRovingGroup<HTMLElement>("radio");
  if (choices <= 1 && !withAll) return null;
  const years = [...new Set(months.map((m) => m.year))];
  const choice = (s: MonthScope, label: string) => {
    const chosen = sameScope(s, scope);
    return (
      <button key={typeof s === "string" ? s : `${s.year}-${s.month}`} type="button" role="radio" aria-checked={chosen} onClick={() => onChoose(s)}>
        {label}
      </button>
    );
  };
  return (
    <nav role="radiogroup" aria-label="Drafts timeline" data-testid="drafts-timeline" className="drafts-timeline" {...scopes}>
      {withAll && choice("all", "All")}
      {years.map((y) => (
        <div key={y}>
          <h3>{y}</h3>
          {months.filter((m) => m.year === y).map((m) => choice(m, MONTHS_SHORT[m.month - 1]))}
        </div>
      ))}
      {undated && choice("undated", "No date")}
    </nav>
  );
}

const SYNC_CELL: Record<string, string> = { live: "Live", synced: "Synced", unsynced: "Not synced" };

export function ConnectedDeviceDraftsPage({ params }: PageProps) {
  const frame = useFrame();
  const device = frame.devices.find((d) => d.device_id === params.deviceId);
  if (!device) return <DeviceDisconnected what="drafts" />;
  const snapshot = draftingSnapshot(device);
  const freshness = freshnessOf(frame.status);
  if (freshness !== "live") return <DeviceSourceUnavailable name={snapshot.name} what="drafts" freshness={freshness} />;
  return <DraftsBody key={device.device_id} device={device} snapshot={snapshot} />;
}

export default ConnectedDeviceDraftsPage;

function DraftsBody({ device, snapshot }: { device: FrameDevice; snapshot: DraftingSnapshot }) {
  const L = snapshot.label;
  return (
    <section className="drafts-page" data-testid="drafts-page">
      <header>
        <h1>Drafts</h1>
        <p className="hint">Everything on {device.display_name || L}, newest first.</p>
      </header>
      {snapshot.mode === "unknown" ? (
        <section>
          <div className="eyebrow">DRAFTS</div>
          <p data-testid="drive-mode-unknown">Your {L} can’t say right now whether its storage is in use as a drive, so its drafts can’t be shown here yet. They come back once it can.</p>
        </section>
      ) : snapshot.mode === "mass-storage" ? (
        <section data-testid="drafts-drive-mode">
          <div className="eyebrow">DRAFTS</div>
          <p>
            Your {L} is showing as a USB drive, so its drafts are on the drive for now.{" "}
            {snapshot.snapshotCapabilities.has("usb-drive-switch") ? "Turn off “Show as a USB drive”" : `Leave drive mode on your ${L}`} to see them here.
          </p>
        </section>
      ) : (
        <DraftsPanel snapshot={snapshot} />
      )}
    </section>
  );
}

function DraftsPanel({ snapshot }: { snapshot: DraftingSnapshot }) {
  const frame = useFrame();
  const toasts = useToasts();
  const router = useRouter();
  const api = useDraftsApi();
  const L = snapshot.label;
  const lock = lockSentence(snapshot);
  const [retry, setRetry] = useState(0);
  const lockSeen = useRef(lock);
  useEffect(() => {
    // Once the device unlocks the list may hold what the lock hid.
    if (lockSeen.current !== null && lock === null) setRetry((r) => r + 1);
    lockSeen.current = lock;
  }, [lock]);
  const list = useDraftList(snapshot.id, snapshot.generation, retry, api);

  const [view, setView] = useState<View>("list");
  const views = useRovingGroup("radio");
  const [search, setSearch] = useState("");
  const [query, setQuery] = useState("");
  const [folder, setFolder] = useState<string | null>(null);
  const [chosenScope, setChosenScope] = useState<MonthScope | null>(null);
  const [sort, setSort] = useState<Sort>({ key: "edited", dir: -1 });
  const [selected, setSelected] = useState<ReadonlySet<string>>(new Set());
  const selectionBar = useRovingGroup("toolbar");
  // The table is one Tab stop: the arrow keys move along a row and between rows.
  const table = useRovingGroup<HTMLTableElement>("grid");
  const [dialog, setDialog] = useState<string | null>(null);
  const [copying, setCopying] = useState<ReadonlySet<string> | null>(null);
  // "Copying…" takes the place of the labels of every Copy text of the drafts being copied: told
  // once for the copy, not once for each label.
  useProgressWords(copying !== null ? "Copying…" : null);
  const [running, setRunning] = useState(false);
  const [shredTargets, setShredTargets] = useState<string[] | null>(null);
  const [, setBodies] = useState(0);

  useEffect(() => {
    const t = setTimeout(() => setQuery(search.trim().toLowerCase()), SEARCH_DEBOUNCE_MS);
    return () => clearTimeout(t);
  }, [search]);

  const now = Date.now();
  const full = list.drafts;
  const shownEntries = full ?? list.partial?.drafts ?? [];
  const drafts = useMemo(() => shownEntries.map((e) => withTimes(e, now)), [shownEntries]); // eslint-disable-line react-hooks/exhaustive-deps
  const listNewest = useMemo(() => drafts.reduce<number | null>((m, d) => (d.edited !== null && (m === null || d.edited > m) ? d.edited : m), null), [drafts]);

  const apiRef = useRef(api);
  apiRef.current = api;
  const cacheRef = useRef<BodyCache | null>(null);
  const cache = useMemo(() => {
    cacheRef.current?.close();
    const c = new BodyCache(
      (slug, background) => apiRef.current.draftGet(snapshot.id, slug, background),
      REAL_TIMERS,
      () => setBodies((n) => n + 1),
    );
    cacheRef.current = c;
    return c;
  }, [snapshot.id]);
  useEffect(() => () => cache.close(), [cache]);

  const folders = useMemo(() => [...new Set(drafts.map((d) => d.folder))].sort(), [drafts]);
  const manyFolders = folders.length > 1;
  const searching = query !== "";
  const scope = resolveScope(chosenScope, drafts);
  const inFolder = drafts.filter((d) => folder === null || d.folder === folder);
  const wanted = searching ? inFolder : inFolder.filter((d) => inScope(d, scope));
  const readsOn = searching || view !== "list";

  useEffect(() => {
    cache.update({ enabled: readsOn, wanted, listGeneration: list.generation, liveGeneration: snapshot.generation, listNewest });
  });

  const matching = searching ? wanted.filter((d) => matchesSearch(d, query, cache)) : wanted;
  const ordered = [...matching].sort((a, b) => (sort.key === "title" ? titleOf(a).localeCompare(titleOf(b)) * sort.dir : compareEdited(a, b, sort.dir)));
  const unreadable = searching ? wanted.filter((d) => cache.bodyOf(d) === null).length : 0;
  const stillReading = searching && wanted.some((d) => cache.bodyOf(d) === undefined);
  const anySync = drafts.some((d) => d.sync_state !== "unknown");

  const bySlug = useMemo(() => new Map(drafts.map((d) => [d.slug, d])), [drafts]);
  const mutateReason = running
    ? WORKING
    : mutateBlockedReason({
        capabilities: snapshot.capabilities,
        live: snapshot.live ?? { locked: null, wire_unlocked: null, signed_in: null },
        accountMatch: snapshot.accountMatch,
        pairing: snapshot.pairing,
      });
  const openReason = openDisabledReason(snapshot.capabilities, running);
  const immediate = snapshot.capabilities.has("drafts-mutate-immediate");

  const openReader = (slug: string) => router.navigate(`/device-live/${encodeURIComponent(snapshot.id)}/drafts/${encodeURIComponent(slug)}`);

  const copy = useCallback(
    async (slugs: readonly string[]) => {
      const targets = slugs.map((s) => bySlug.get(s)).filter((d): d is DatedDraft => d !== undefined);
      if (targets.length === 0) return;
      setCopying(new Set(slugs));
      const failTitle = targets.length === 1 ? "Couldn’t copy the draft" : "Couldn’t copy the drafts";
      try {
        const bodies: string[] = [];
        for (const d of targets) {
          try {
            bodies.push(await cache.request(d));
          } catch (error) {
            const sentence = refusalSentence(error, refusalContext(snapshot, "read"));
            toasts.show(sentence !== null ? { title: sentence, status: "warning" } : { title: errorToastText(failTitle, error), status: "error" });
            return;
          }
        }
        const write = frame.writeClipboard ?? ((t: string) => navigator.clipboard.writeText(t));
        try {
          await write(bodies.join(COPY_SEPARATOR));
          toasts.show({ title: targets.length === 1 ? "Draft copied to the clipboard." : `${targets.length} drafts copied to the clipboard.`, status: "success" });
        } catch (error) {
          toasts.show({ title: errorToastText(failTitle, error), status: "error" });
        }
      } finally {
        setCopying(null);
      }
    },
    [bySlug, cache, frame.writeClipboard, snapshot, toasts],
  );

  const mutate = async (verb: MutateVerb, slugs: readonly string[]) => {
    setRunning(true);
    const verbApi = verb === "archive" ? api.draftArchive : api.draftShred;
    const ctx = refusalContext(snapshot, verb);
    try {
      const outcome = await runMutation(verb, slugs, { run: (slug) => verbApi(snapshot.id, slug) }, immediate, { name: ctx.name, accountMatch: ctx.accountMatch, canPair: ctx.canPair });
      if (outcome.kind === "success") {
        toasts.show({ title: outcome.text, status: "success", duration: outcome.durationMs });
        setSelected(new Set());
        setDialog(null);
      } else if (outcome.kind === "warning") toasts.show({ title: outcome.text, status: "warning", duration: TOAST_READ_MS });
      else toasts.show({ title: errorToastText(outcome.title, outcome.error), status: "error" });
    } finally {
      setRunning(false);
      setShredTargets(null);
    }
  };

  const openOnDevice = async (slug: string) => {
    setRunning(true);
    const ctx = refusalContext(snapshot, "open");
    try {
      const outcome = await runOpen(() => api.draftOpen(snapshot.id, slug), L, { accountMatch: ctx.accountMatch, canPair: ctx.canPair });
      if (outcome.kind === "success") toasts.show({ title: outcome.text, status: "success" });
      else if (outcome.kind === "warning") toasts.show({ title: outcome.text, status: "warning", duration: TOAST_READ_MS });
      else toasts.show({ title: errorToastText(outcome.title, outcome.error), status: "error" });
    } finally {
      setRunning(false);
    }
  };

  // Errors, the lock and the first load take the whole panel.
  const failedWhole = list.error !== null && (full === null ? list.partial === null || list.partial.received === 0 : false);
  if (lock !== null || failedWhole) {
    return (
      <div role="alert" className={lock !== null ? "tone-warning" : "tone-fail"} data-testid="drafts-alert">
        {lock !== null ? <p>{lock}</p> : <FailureText error={list.error} />}
        <button type="button" onClick={() => setRetry((r) => r + 1)}>
          Retry
        </button>
      </div>
    );
  }
  if (full === null && list.partial === null) {
    return (
      <div data-testid="drafts-loading" style={{ minHeight: 320 }} aria-busy="true">
        Loading drafts
      </div>
    );
  }

  const selectedDrafts = [...selected].map((s) => bySlug.get(s)).filter((d): d is DatedDraft => d !== undefined);
  const isCopying = (slugs: readonly string[]) => copying !== null && slugs.some((s) => copying.has(s));
  const toggle = (slug: string) =>
    setSelected((prev) => {
      const next = new Set(prev);
      if (next.has(slug)) next.delete(slug);
      else next.add(slug);
      return next;
    });
  const sortBy = (key: Sort["key"]) => setSort((s) => (s.key === key ? { key, dir: s.dir === 1 ? -1 : 1 } : { key, dir: key === "title" ? 1 : -1 }));
  const arrow = (key: Sort["key"]) => (sort.key === key ? (sort.dir === -1 ? " ↓" : " ↑") : "");
  const preview = (d: DatedDraft) => {
    const body = cache.bodyOf(d);
    return body === null || body === undefined ? body : body.slice(0, PREVIEW_CHARS);
  };
  const scopeFooter = searching ? " matching the search" : scope === "all" ? " on device" : scope === "undated" ? " with no edit date" : ` in ${MONTHS_LONG[scope.month - 1]} ${scope.year}`;
  const dialogDraft = dialog !== null ? bySlug.get(dialog) : undefined;

  let empty: string | null = null;
  if (ordered.length === 0) {
    if (searching) empty = stillReading ? "Searching draft contents on the device…" : unreadable > 0 ? "No other drafts match that search." : "No drafts match that search.";
    else empty = full === null && list.error === null ? "No drafts here yet." : "No drafts here.";
  }

  return (
    <div className="drafts-panel">
      {full === null && list.partial !== null && (
        <p data-testid={list.error !== null ? "drafts-list-incomplete" : "drafts-list-loading"}>
          {partialLine(list.partial, list.error !== null)}
          {list.error !== null && (
            <>
              {" "}
              <button type="button" onClick={() => setRetry((r) => r + 1)}>
                Retry
              </button>
            </>
          )}
        </p>
      )}
      <div className="drafts-toolbar" role="toolbar">
        <label>
          <span aria-hidden="true">⌕</span>
          <input type="search" placeholder="Search drafts" aria-label="Search drafts" value={search} onChange={(e) => setSearch(e.target.value)} />
        </label>
        {manyFolders && (
          <select aria-label="Folder" value={folder ?? ""} onChange={(e) => setFolder(e.target.value === "" ? null : e.target.value)}>
            <option value="">All folders</option>
            {folders.map((f) => (
              <option key={f} value={f}>
                {folderLabel(f)}
              </option>
            ))}
          </select>
        )}
        <div role="radiogroup" aria-label="View" {...views}>
          {(["list", "icons", "cards"] as const).map((v) => (
            <button key={v} type="button" role="radio" aria-checked={view === v} onClick={() => setView(v)}>
              {v === "list" ? "List" : v === "icons" ? "Icons" : "Cards"}
            </button>
          ))}
        </div>
      </div>
      {searching && stillReading && <p data-testid="drafts-searching">Searching draft contents on the device…</p>}
      {searching && unreadable > 0 && (
        <p data-testid="drafts-search-incomplete" className="tone-warning">
          {unreadable === 1 ? "Couldn’t read 1 draft on the device, so it isn’t in these results." : `Couldn’t read ${unreadable} drafts on the device, so they aren’t in these results.`}{" "}
          <button type="button" onClick={() => cache.tryAgain()}>
            Try again
          </button>
        </p>
      )}
      {!searching && <Timeline drafts={inFolder} scope={scope} view={view} onChoose={setChosenScope} />}
      {selected.size > 0 && (
        <div className="drafts-selection" role="toolbar" aria-label="Selection" data-testid="drafts-selection" {...selectionBar}>
          <span>{selected.size} selected</span>
          {selected.size === 1 && (
            <ReasonButton reason={openReason} onClick={() => void openOnDevice([...selected][0])}>
              {openLabel(L)}
            </ReasonButton>
          )}
          <ReasonButton reason={copying !== null ? COPY_RUNNING : null} aria-busy={copying !== null || undefined} onClick={() => void copy(selectedDrafts.map((d) => d.slug))}>
            {isCopying([...selected]) ? "Copying…" : "Copy text"}
          </ReasonButton>
          <ReasonButton reason={NO_BOOKMARKS}>Bookmark</ReasonButton>
          <ReasonButton reason={NO_FOLDER_MOVE}>Move…</ReasonButton>
          <ReasonButton reason={mutateReason} onClick={() => void mutate("archive", [...selected])}>
            Archive
          </ReasonButton>
          <ReasonButton reason={mutateReason} className="tone-fail" onClick={() => setShredTargets([...selected])}>
            Shred…
          </ReasonButton>
          <button type="button" onClick={() => setSelected(new Set())}>
            Deselect
          </button>
        </div>
      )}
      {empty !== null ? (
        <p data-testid="drafts-empty">{empty}</p>
      ) : view === "list" ? (
        <table className="drafts-list" data-testid="drafts-list" role="grid" aria-label="Drafts" {...table}>
          <thead>
            <tr>
              <th>
                <input
                  type="checkbox"
                  aria-label="Select all"
                  checked={ordered.length > 0 && ordered.every((d) => selected.has(d.slug))}
                  onChange={(e) => setSelected(e.target.checked ? new Set(ordered.map((d) => d.slug)) : new Set())}
                />
              </th>
              <th>
                <button type="button" onClick={() => sortBy("title")}>
                  TITLE{arrow("title")}
                </button>
              </th>
              {manyFolders && <th>FOLDER</th>}
              {anySync && <th>SYNC</th>}
              <th>
                <button type="button" onClick={() => sortBy("edited")}>
                  EDITED{arrow("edited")}
                </button>
              </th>
              <th>
                <NoteMark note={COLUMNS_NOTE} label="Choose columns">
                  ⋮
                </NoteMark>
              </th>
            </tr>
          </thead>
          <tbody>
            {ordered.map((d) => (
              <tr key={d.slug} data-slug={d.slug}>
                <td>
                  <input type="checkbox" aria-label={`Select ${titleOf(d)}`} checked={selected.has(d.slug)} onChange={() => toggle(d.slug)} className={selected.size === 0 ? "on-hover" : undefined} />
                </td>
                <td>
                  <button type="button" className="link" onClick={() => openReader(d.slug)}>
                    {titleOf(d)}
                  </button>
                </td>
                {manyFolders && <td>{folderLabel(d.folder)}</td>}
                {anySync && (
                  <td title={d.synced !== null ? `Last synced ${editTimeLabel(d.synced, now)}` : undefined}>
                    {d.sync_state === "live" ? <span title="Streaming to Parcelon as it’s typed">Live</span> : (SYNC_CELL[d.sync_state] ?? "—")}
                  </td>
                )}
                <td>{editTimeLabel(d.edited, now)}</td>
                <td>
                  <button type="button" aria-label={`Draft actions for ${titleOf(d)}`} onClick={() => setDialog(d.slug)}>
                    ⋯
                  </button>
                </td>
              </tr>
            ))}
          </tbody>
        </table>
      ) : view === "icons" ? (
        <div className="drafts-icons" data-testid="drafts-icons">
          {ordered.map((d) => (
            <article key={d.slug} data-slug={d.slug} style={{ width: 196, height: 254, boxSizing: "border-box", overflow: "hidden", position: "relative" }} className="feature-card">
              <input type="checkbox" aria-label={`Select ${titleOf(d)}`} checked={selected.has(d.slug)} onChange={() => toggle(d.slug)} />
              <button type="button" className="link" style={{ display: "-webkit-box", WebkitLineClamp: 2, WebkitBoxOrient: "vertical", overflow: "hidden" }} onClick={() => openReader(d.slug)}>
                {titleOf(d)}
              </button>
              <p className="draft-preview">{previewLabel(preview(d))}</p>
              <p className="hint">{joinParts(folderLabel(d.folder).replace(/^Folder /, ""), editTimeLabel(d.edited, now))}</p>
            </article>
          ))}
        </div>
      ) : (
        <div className="drafts-cards" data-testid="drafts-cards">
          <header>
            <strong>{scope === "all" || searching ? "All drafts" : scope === "undated" ? "No date" : `${MONTHS_LONG[scope.month - 1]} ${scope.year}`}</strong>{" "}
            <span>{plural(ordered.length, "Draft", "Drafts")}</span>
          </header>
          {ordered.map((d) => (
            <article key={d.slug} data-slug={d.slug} className="feature-card">
              <button type="button" className="link" onClick={() => openReader(d.slug)}>
                {titleOf(d)}
              </button>
              <span className="hint">{editTimeLabel(d.edited, now)}</span> <span className="tag">{folderLabel(d.folder)}</span>
              <p className="draft-preview" style={{ display: "-webkit-box", WebkitLineClamp: 2, WebkitBoxOrient: "vertical", overflow: "hidden" }}>
                {previewLabel(preview(d))}
              </p>
              <ReasonButton reason={mutateReason} onClick={() => void mutate("archive", [d.slug])}>
                Archive
              </ReasonButton>
              <ReasonButton reason={mutateReason} className="tone-fail" onClick={() => setShredTargets([d.slug])}>
                Shred
              </ReasonButton>
              <ReasonButton reason={NO_FOLDER_MOVE}>Move</ReasonButton>
              <ReasonButton reason={copying !== null ? COPY_RUNNING : null} aria-busy={isCopying([d.slug]) || undefined} onClick={() => void copy([d.slug])}>
                {isCopying([d.slug]) ? "Copying…" : "Copy text"}
              </ReasonButton>
            </article>
          ))}
        </div>
      )}
      {view === "list" && empty === null && (
        <footer className="hint" data-testid="drafts-footer">
          {plural(ordered.length, "draft", "drafts")}
          {scopeFooter} · Sorted by {sort.key === "edited" ? "Edited" : "Title"} — click a column to sort
        </footer>
      )}
      {dialogDraft && (
        <ModalBox label="Draft actions" data-testid="draft-actions" onClose={() => setDialog(null)}>
          <h2>{titleOf(dialogDraft)}</h2>
          <p className="hint">{joinParts(folderLabel(dialogDraft.folder), editedLabel(dialogDraft.edited, now))}</p>
          <div className="modal-actions" style={{ flexDirection: "column" }}>
            {/* Off while a copy runs: it keeps the focus inside the dialog. */}
            <ReasonButton reason={copying !== null ? COPY_RUNNING : null} aria-busy={isCopying([dialogDraft.slug]) || undefined} onClick={() => void copy([dialogDraft.slug])}>
              {isCopying([dialogDraft.slug]) ? "Copying…" : "Copy text"}
            </ReasonButton>
            <ReasonButton reason={NO_BOOKMARKS}>Bookmark</ReasonButton>
            <ReasonButton reason={NO_FOLDER_MOVE}>Move to folder…</ReasonButton>
            <ReasonButton reason={mutateReason} onClick={() => void mutate("archive", [dialogDraft.slug])}>
              Archive
            </ReasonButton>
            <ReasonButton reason={mutateReason} className="tone-fail" onClick={() => setShredTargets([dialogDraft.slug])}>
              Shred permanently…
            </ReasonButton>
            <button type="button" onClick={() => setDialog(null)}>
              Cancel
            </button>
          </div>
        </ModalBox>
      )}
      {shredTargets !== null && (
        <ShredConfirmDialog
          targets={shredTargets.map((s) => bySlug.get(s)).filter((d): d is DatedDraft => d !== undefined)}
          running={running}
          onConfirm={() => void mutate("shred", shredTargets)}
          onClose={() => setShredTargets(null)}
        />
      )}
    </div>
  );
}
