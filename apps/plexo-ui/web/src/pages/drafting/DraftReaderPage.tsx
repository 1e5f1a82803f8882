// One draft of an attached drafting device. While the device streams it the text fills in as it
// arrives; once read it can be copied, opened on the device, archived or shredded, kept current
// as the device's drafts change, and, with developer mode on, edited and saved back.

import { useEffect, useMemo, useRef, useState } from "react";
import { FailureText } from "../../components/ErrorDetails";
import { ReasonButton, WAIT_REASON } from "../../components/Note";
import { useRovingGroup } from "../../components/roving";
import { ModalBox } from "../../components/modal";
import { useFrame, type FrameDevice } from "../../frame/frame_services";
import type { PageProps } from "../../frame/page_props";
import { useRouter } from "../../frame/router";
import { errorToastText, TOAST_READ_MS, useToasts } from "../../frame/toasts";
import { hasErrorCode } from "../../lib/daemon/errors";
import { callChecked, systemSchemas } from "../../lib/daemon/schemas";
import { useDraftsApi } from "./drafts_api";
import { draftingSnapshot, refusalContext, type DraftingSnapshot } from "./drafting_device";
import { DraftRefresher } from "./draft_refresher";
import { DraftSaver, SAVE_BLOCKED_UNCONFIRMED, SAVED_NEW_TEXT, SAVED_TEXT, type Conflict } from "./draft_saver";
import { InkView } from "./InkView";
import { folderLabel, mutateBlockedReason, openDisabledReason, openLabel, refusalSentence, runMutation, runOpen, WORKING } from "./mutation";
import { counterText, editDisabledReason, footerText, lockState } from "./reader_model";
import { ShredConfirmDialog } from "./ShredConfirmDialog";
import { useDraftRead } from "./useDraftRead";
import "./drafting.css";

const NO_FOLDER_MOVE = "This device keeps every draft in one folder.";
const REAL_TIMERS = {
  now: () => Date.now(),
  setTimeout: (fn: () => void, ms: number) => setTimeout(fn, ms) as unknown,
  clearTimeout: (h: unknown) => clearTimeout(h as ReturnType<typeof setTimeout>),
};

export default function DraftReaderPage({ params }: PageProps) {
  const frame = useFrame();
  const device = frame.devices.find((d) => d.device_id === params.deviceId);
  if (!device) {
    return (
      <section className="feature-card" data-testid="device-disconnected">
        <p>This device is no longer attached. Reconnect it to read its drafts.</p>
      </section>
    );
  }
  return <Reader key={`${device.device_id}\n${params.slug}`} device={device} slug={params.slug ?? ""} />;
}

// Developer mode decides whether editing is offered: an internal build switches it on first. It
// is asked once per connection and on window focus, not on every device update (a new frame).
function useDeveloperMode(): boolean {
  const { call, shell, epoch } = useFrame();
  const [on, setOn] = useState(false);
  useEffect(() => {
    let live = true;
    const check = async () => {
      let internal: boolean;
      try {
        internal = (await shell("internal_build", {})) === true;
      } catch {
        internal = false;
      }
      if (internal) {
        try {
          await call("system.developerMode.set", { enabled: true });
        } catch {
          // Asking is enough; the read below says whether it took.
        }
      }
      try {
        const answer = await callChecked(call, "system.developerMode.get", {}, systemSchemas.developerMode);
        if (live) setOn(answer.enabled);
      } catch {
        if (live) setOn(false);
      }
    };
    void check();
    const onFocus = () => void check();
    window.addEventListener("focus", onFocus);
    return () => {
      live = false;
      window.removeEventListener("focus", onFocus);
    };
  }, [call, shell, epoch]);
  return on;
}

function Reader({ device, slug }: { device: FrameDevice; slug: string }) {
  const frame = useFrame();
  const toasts = useToasts();
  const router = useRouter();
  const api = useDraftsApi();
  const snapshot: DraftingSnapshot = draftingSnapshot(device);
  const L = snapshot.label;
  const read = useDraftRead(snapshot.id, slug, api.draftGet, frame.follow);
  const developer = useDeveloperMode();
  const listPath = `/device-live/${encodeURIComponent(snapshot.id)}/drafts`;

  // The action bar is one Tab stop; the arrow keys move along it, to the actions that are off as well.
  const actionBar = useRovingGroup("toolbar");
  const [running, setRunning] = useState(false);
  const [shredding, setShredding] = useState(false);
  const [editing, setEditing] = useState(false);
  const [text, setText] = useState("");
  const [saving, setSaving] = useState(false);
  const [saverState, setSaverState] = useState<{ baseline: string; conflict: Conflict; error: string | null; unconfirmed: boolean } | null>(null);
  const [editGeneration, setEditGeneration] = useState<unknown>(undefined);
  const [confirmCancel, setConfirmCancel] = useState<null | (() => void)>(null);
  const saverRef = useRef<DraftSaver | null>(null);
  const savedAsNew = useRef(false);

  const draft = read.draft;
  const lock = lockState(snapshot.live);
  const replace = snapshot.snapshotCapabilities.has("draft-replace");
  const dirty = editing && saverState !== null && text !== saverState.baseline;
  const conflict = saverState?.conflict ?? { kind: "none" };

  // Keeps the shown draft current while it is only being read.
  const refresher = useMemo(() => new DraftRefresher({ draftGet: api.draftGet, draftHead: api.draftHead }, REAL_TIMERS, read.setDraft), [api, read.setDraft]);
  useEffect(() => () => refresher.update({ deviceId: snapshot.id, slug: null, generation: undefined, draft: null, active: false, background: false }), [refresher, snapshot.id]);
  useEffect(() => {
    refresher.update({ deviceId: snapshot.id, slug, generation: snapshot.generation, draft, active: read.phase === "body" && !editing, background: false });
  });

  // While editing, a new drafts generation may mean the device's copy moved on.
  const checking = useRef(false);
  useEffect(() => {
    if (!editing || !replace || !draft || checking.current || Object.is(snapshot.generation, editGeneration)) return;
    checking.current = true;
    const generation = snapshot.generation;
    api.draftGet(snapshot.id, slug, false).then(
      (current) => {
        checking.current = false;
        setEditGeneration(generation);
        const saver = saverRef.current;
        if (!saver) return;
        saver.state = { ...saver.state, conflict: current.body !== saver.state.baseline ? { kind: "changed", body: current.body, revision: current.revision } : { kind: "none" } };
        setSaverState(saver.state);
      },
      (error) => {
        checking.current = false;
        setEditGeneration(generation);
        const saver = saverRef.current;
        if (saver && hasErrorCode(error, "DRAFT_REFUSED")?.data?.refusal === "not_found") {
          saver.state = { ...saver.state, conflict: { kind: "missing" } };
          setSaverState(saver.state);
        }
      },
    );
  }, [editing, replace, draft, snapshot.generation, editGeneration, api, snapshot.id, slug]);

  // Leaving with unsaved edits asks first.
  useEffect(() => {
    if (!dirty || savedAsNew.current) return;
    const onLeave = (e: BeforeUnloadEvent) => e.preventDefault();
    window.addEventListener("beforeunload", onLeave);
    return () => window.removeEventListener("beforeunload", onLeave);
  }, [dirty]);

  const beginEdit = () => {
    if (!draft) return;
    const ctx = refusalContext(snapshot, "save");
    saverRef.current = new DraftSaver({ draftGet: api.draftGet, draftPut: api.draftPut }, snapshot.id, draft, { name: ctx.name, accountMatch: ctx.accountMatch, canPair: ctx.canPair });
    setSaverState(saverRef.current.state);
    setText(draft.body);
    setEditGeneration(snapshot.generation);
    savedAsNew.current = false;
    setEditing(true);
  };
  const endEdit = () => {
    setEditing(false);
    setConfirmCancel(null);
  };

  const save = async (mode: "auto" | "overwrite" | "new") => {
    const saver = saverRef.current;
    if (!saver || saving || saver.state.unconfirmed) return;
    setSaving(true);
    try {
      const result = mode === "new" || !replace ? await saver.saveAsNew(text) : await saver.save(text, mode === "overwrite");
      setSaverState(saver.state);
      if (result.kind === "saved" && draft) {
        read.setDraft({ ...draft, body: result.body, revision: null });
        toasts.show({ title: SAVED_TEXT, status: "success" });
        setEditing(false);
      } else if (result.kind === "savedNew") {
        savedAsNew.current = true;
        toasts.show({ title: SAVED_NEW_TEXT, status: "success" });
        setEditing(false);
        router.navigate(`${listPath}/${encodeURIComponent(result.slug)}`, { replace: true });
      }
    } finally {
      setSaving(false);
    }
  };

  const discardToDevice = () => {
    const saver = saverRef.current;
    if (!saver || conflict.kind !== "changed" || !draft) return;
    saver.state = { ...saver.state, baseline: conflict.body, conflict: { kind: "none" }, error: null };
    setSaverState(saver.state);
    setText(conflict.body);
    read.setDraft({ ...draft, body: conflict.body, revision: conflict.revision });
  };

  const askCancel = () => {
    if (dirty) setConfirmCancel(() => endEdit);
    else endEdit();
  };

  useEffect(() => {
    if (!editing) return;
    const onKey = (e: KeyboardEvent) => {
      if ((e.ctrlKey || e.metaKey) && !e.altKey && e.key.toLowerCase() === "s") {
        e.preventDefault();
        if (!saving && conflict.kind !== "missing") void save("auto");
      } else if (e.key === "Escape" && confirmCancel === null) askCancel();
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  });

  const back = () => {
    if (dirty && !savedAsNew.current) setConfirmCancel(() => () => router.navigate(listPath));
    else router.navigate(listPath);
  };

  const copy = async () => {
    if (!draft) return;
    const write = frame.writeClipboard ?? ((t: string) => navigator.clipboard.writeText(t));
    try {
      await write(draft.body);
      toasts.show({ title: "Draft copied to the clipboard.", status: "success" });
    } catch (error) {
      toasts.show({ title: errorToastText("Couldn’t copy the draft", error), status: "error" });
    }
  };

  const openOnDevice = async () => {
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

  const mutate = async (verb: "archive" | "shred") => {
    setRunning(true);
    const ctx = refusalContext(snapshot, verb);
    const run = verb === "archive" ? api.draftArchive : api.draftShred;
    try {
      const outcome = await runMutation(verb, [slug], { run: (s) => run(snapshot.id, s) }, snapshot.capabilities.has("drafts-mutate-immediate"), {
        name: ctx.name,
        accountMatch: ctx.accountMatch,
        canPair: ctx.canPair,
      });
      if (outcome.kind === "success") {
        toasts.show({ title: outcome.text, status: "success", duration: outcome.durationMs });
        if (verb === "shred") router.navigate(listPath);
      } else if (outcome.kind === "warning") toasts.show({ title: outcome.text, status: "warning", duration: TOAST_READ_MS });
      else toasts.show({ title: errorToastText(outcome.title, outcome.error), status: "error" });
    } finally {
      setRunning(false);
      setShredding(false);
    }
  };

  const mutateReason = running
    ? WORKING
    : mutateBlockedReason({
        capabilities: snapshot.capabilities,
        live: snapshot.live ?? { locked: null, wire_unlocked: null, signed_in: null },
        accountMatch: snapshot.accountMatch,
        pairing: snapshot.pairing,
      });
  const editReason = draft === null ? "Loading draft…" : editDisabledReason(snapshot.capabilities.has("drafts"), lock);
  const saveLabel = saving ? "Saving…" : conflict.kind === "changed" ? "Overwrite device copy" : replace ? "Save" : "Save as a new draft";
  const saveReason = saving
    ? WORKING
    : saverState?.unconfirmed
      ? SAVE_BLOCKED_UNCONFIRMED
      : lock === "unknown"
        ? editDisabledReason(true, lock)
        : conflict.kind === "missing"
          ? "The draft is no longer on the device."
          : null;

  const header = draft
    ? { title: draft.title || draft.slug, folder: draft.folder }
    : read.ink.chunks.length > 0 && !read.ink.broken
      ? { title: read.ink.title || slug, folder: read.ink.folder ?? "" }
      : null;
  const shownText = editing ? text : (draft?.body ?? read.ink.chunks.join(""));
  const refusal = read.phase === "error" ? refusalSentence(read.error, refusalContext(snapshot, "read")) : null;

  return (
    <section className="draft-reader" data-testid="draft-reader">
      <button type="button" className="link" onClick={back}>
        ‹ Back
      </button>
      <div className="draft-actions" role="toolbar" aria-label="Draft actions" {...actionBar}>
        {!editing ? (
          <>
            <ReasonButton reason={openDisabledReason(snapshot.capabilities, running)} onClick={() => void openOnDevice()}>
              {openLabel(L)}
            </ReasonButton>
            {developer && (
              <ReasonButton reason={editReason} onClick={beginEdit}>
                Edit
              </ReasonButton>
            )}
            <ReasonButton reason={mutateReason} onClick={() => void mutate("archive")}>
              Archive
            </ReasonButton>
            <ReasonButton reason={mutateReason} className="tone-fail" onClick={() => setShredding(true)}>
              Shred
            </ReasonButton>
            <ReasonButton reason={NO_FOLDER_MOVE}>Move</ReasonButton>
            <ReasonButton reason={draft ? null : "Loading draft…"} onClick={() => void copy()}>
              Copy text
            </ReasonButton>
          </>
        ) : (
          <>
            <ReasonButton
              reason={saveReason}
              className={conflict.kind === "changed" ? "tone-fail" : undefined}
              style={dirty ? { fontWeight: 700 } : undefined}
              onClick={() => void save(conflict.kind === "changed" ? "overwrite" : "auto")}
            >
              {saveLabel}
            </ReasonButton>
            <button type="button" onClick={askCancel}>
              Cancel
            </button>
            <span className="hint">{replace ? "Saving replaces the device’s copy of this draft." : "Saving creates a new draft on the device. This one stays as it is."}</span>
          </>
        )}
      </div>
      {editing && (
        <div className="editor-notices">
          {lock === "unknown" && <p className="tone-warning">Your edits are kept. The device can’t say right now whether it’s locked, so saving waits until it can.</p>}
          {conflict.kind === "changed" && (
            <p className="tone-warning" data-testid="edit-conflict-changed">
              This draft changed on the device during editing. Saving now replaces the device’s newer copy.{" "}
              <button type="button" onClick={discardToDevice}>
                Discard edits and load the device version
              </button>
            </p>
          )}
          {conflict.kind === "missing" && (
            <p className="tone-warning" data-testid="edit-conflict-missing">
              This draft is no longer on the device. It was archived or shredded. The edited text can be saved as a new draft.{" "}
              <ReasonButton reason={saving ? WAIT_REASON : saverState?.unconfirmed ? SAVE_BLOCKED_UNCONFIRMED : null} onClick={() => void save("new")}>
                {saving ? "Saving…" : "Save as a new draft"}
              </ReasonButton>
            </p>
          )}
          {saverState?.error && (
            <p role="alert" className="tone-fail" data-testid="edit-save-error">
              {saverState.error}
              {saverState.unconfirmed && (
                <>
                  {" "}
                  <button
                    type="button"
                    onClick={() => {
                      saverRef.current?.acknowledgeUnconfirmed();
                      if (saverRef.current) setSaverState(saverRef.current.state);
                    }}
                  >
                    I’ve checked the device. Allow saving again
                  </button>
                </>
              )}
            </p>
          )}
        </div>
      )}
      {read.phase === "error" ? (
        <div role="alert" className="tone-fail" data-testid="draft-read-error">
          {refusal !== null ? <p>{refusal}</p> : <FailureText error={read.error} />}
          <button type="button" onClick={() => window.location.reload()}>
            Retry
          </button>
        </div>
      ) : header === null ? (
        read.phase === "waiting" ? (
          <p data-testid="draft-loading">Loading draft…</p>
        ) : null
      ) : (
        <article>
          <header>
            <h1>{header.title}</h1>
            {read.phase === "ink" && <span data-testid="ink-counter">{counterText(read.ink, read.secondsLeft)}</span>}
            {header.folder && <span className="tag">{folderLabel(header.folder)}</span>}
          </header>
          <hr />
          {read.phase === "ink" ? (
            <InkView ink={read.ink} arrived={draft !== null} />
          ) : editing ? (
            <textarea aria-label="Draft text" spellCheck={false} autoFocus style={{ minHeight: 320, width: "100%" }} value={text} onChange={(e) => setText(e.target.value)} />
          ) : (
            <pre data-testid="draft-body">{draft?.body}</pre>
          )}
          <footer className="hint draft-footer" data-testid="draft-footer">
            <span>{footerText(shownText, dirty)}</span> <span>On {device.display_name || "device"}</span>
          </footer>
        </article>
      )}
      {shredding && draft && (
        <ShredConfirmDialog
          targets={[{ slug, title: draft.title, sync_state: "unknown", last_synced_at: "" }]}
          running={running}
          onConfirm={() => void mutate("shred")}
          onClose={() => setShredding(false)}
        />
      )}
      {confirmCancel !== null && (
        <ModalBox role="alertdialog" label="Discard unsaved edits?" onClose={() => setConfirmCancel(null)}>
          <h2>Discard unsaved edits?</h2>
          <p>This draft has edits that haven’t been saved to the device. Leaving the editor discards them.</p>
          <div className="modal-actions">
            <button type="button" onClick={() => setConfirmCancel(null)}>
              Keep editing
            </button>
            <button
              type="button"
              className="danger"
              onClick={() => {
                const go = confirmCancel;
                endEdit();
                go();
              }}
            >
              Discard edits
            </button>
          </div>
        </ModalBox>
      )}
    </section>
  );
}
