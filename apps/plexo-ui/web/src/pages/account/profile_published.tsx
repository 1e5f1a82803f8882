// The profile's published work: books and articles in their groups, reordered by dragging, with
// the form that adds or edits a work or a group.
import { useCallback, useEffect, useId, useRef, useState, type DragEvent } from "react";
import { focusLost, useFocusWhenLost } from "../../components/focus_keep";
import { ReasonButton } from "../../components/Note";
import { useRovingGroup } from "../../components/roving";
import { isNamed, type ApiError } from "../../lib/account/errors";
import { messageOf } from "../../lib/account/messages";
import { dropItem, moveBy, MONTHS, orderOf, readPublications, workDate, type DropTarget, type Publication, type Work } from "../../lib/account/profile";
import { useApiClient } from "../../lib/account/web_client";
import { useToasts } from "../../frame/toasts";
import { WAIT_REASON } from "./AccountParts";
import { Alert } from "./Alert";
import "./account.css";
import { workBody } from "./profile_model";
import { numberFieldProps } from "../../components/number_field";
import { readWhole, writeNumber } from "../../lib/number_text";

const YEAR_MESSAGE = "Enter the year as a whole number.";

export const DRAG_TYPE = "application/x-parcelon-publication";
const WORKS = "/api/v2/users/me/publications";
const GROUPS = "/api/v2/users/me/publication-groups";

const FIRST_REASON = "Already at the top.";
const LAST_REASON = "Already at the bottom.";

type Editing = { kind: "group"; id?: string; title: string } | { kind: "work"; id?: string; group: string | null; work: Partial<Work> };

export function PublishedWork() {
  const api = useApiClient();
  const toasts = useToasts();
  const [list, setList] = useState<Publication[] | null>(null);
  const [readOnly, setReadOnly] = useState(false);
  const [busy, setBusy] = useState(false);
  const [editing, setEditing] = useState<Editing | null>(null);
  // The list is one Tab stop; the arrow keys move along a line and between lines.
  const rows = useRovingGroup("grid");
  // The action pressed last: a move re-renders the list (and the refresh after it replaces it),
  // and the focus stays on the same action of the same item. Where that item went (deleted), the
  // focus goes to what takes its place: the same action of the next item, else of the one before,
  // else the add control of its group or of the list.
  const pressed = useRef<string[]>([]);
  const whole = useRef<HTMLDivElement>(null);
  useEffect(() => {
    if (pressed.current.length === 0 || !focusLost()) return;
    for (const action of pressed.current) {
      const target = whole.current?.querySelector<HTMLElement>(`[data-action="${CSS.escape(action)}"]`);
      if (target) return target.focus();
    }
  });
  // The editor's opener takes the focus back when the editor goes. The editor's opening ends
  // what the action pressed before it kept: else that action, run first, would take the focus
  // the editor hands back.
  const opener = useRef<HTMLElement | null>(null);
  useFocusWhenLost(editing === null, () => (editing === null && opener.current?.isConnected ? opener.current : null));
  const edit = (next: Editing) => {
    opener.current = document.activeElement instanceof HTMLElement ? document.activeElement : null;
    pressed.current = [];
    setEditing(next);
  };
  const refresh = useCallback(async () => {
    try {
      setList(readPublications(await api.request("GET", WORKS)));
    } catch (failure) {
      if (isNamed(failure, "ApiError") && (failure as ApiError).status === 404) setReadOnly(true);
      else toasts.show({ title: "Failed to load publications.", status: "error", closable: true });
      setList((old) => old ?? []);
    }
  }, [api, toasts]);
  useEffect(() => {
    void refresh();
  }, [refresh]);

  const change = async (send: () => Promise<unknown>, failureText: string) => {
    if (busy) return;
    setBusy(true);
    try {
      await send();
    } catch {
      toasts.show({ title: failureText, status: "error", closable: true });
    }
    await refresh();
    setBusy(false);
  };
  const reorder = (next: Publication[]) => {
    if (!list || next === list) return;
    setList(next);
    void change(() => api.request("PATCH", `${WORKS}/reorder`, { body: { order: orderOf(next) } }), "Failed to reorder publications.");
  };
  const remove = (item: Publication) => void change(() => api.request("DELETE", `${WORKS}/${encodeURIComponent(item.id)}`), "Failed to delete publication.");

  if (readOnly) return <p className="hint">Your published-works gallery can't be edited here yet.</p>;
  if (list === null)
    return (
      <div aria-busy="true" aria-label="Loading publications">
        <div className="account-loading" style={{ height: 40 }} />
        <div className="account-loading" style={{ height: 40 }} />
      </div>
    );

  const onDrop = (target: DropTarget) => (event: DragEvent) => {
    const dragged = event.dataTransfer.getData(DRAG_TYPE);
    if (!dragged) return;
    event.preventDefault();
    event.stopPropagation();
    reorder(dropItem(list, dragged, target));
  };
  const allowDrop = (event: DragEvent) => {
    if (event.dataTransfer.types.includes(DRAG_TYPE)) event.preventDefault();
  };

  const row = (item: Publication, group: string | null, siblings: Publication[]) => {
    const title = item.title;
    const at = siblings.indexOf(item);
    const instead = [siblings[at + 1], siblings[at - 1]].filter((p) => p !== undefined);
    // Each action of a line: off (in reach, with its reason) while a change runs.
    const action = (name: string, label: string, text: string, run: () => void, reason: string | null = null) => (
      <ReasonButton
        aria-label={label}
        data-action={`${name}:${item.id}`}
        reason={busy ? WAIT_REASON : reason}
        onClick={() => {
          pressed.current = [`${name}:${item.id}`, ...instead.map((p) => `${name}:${p.id}`), ...(group !== null ? [`add:${group}`] : []), "add-work"];
          run();
        }}
      >
        {text}
      </ReasonButton>
    );
    return (
      <li key={item.id} className={`publication-row ${item.type}`} data-id={item.id} onDragOver={allowDrop} onDrop={onDrop(item.type === "group" ? { into: item.id } : { before: item.id })}>
        <div className="publication-line">
          <span
            className="drag-handle"
            draggable={!busy}
            aria-label={`Drag ${title}`}
            onDragStart={(event) => {
              event.dataTransfer.setData(DRAG_TYPE, item.id);
              event.dataTransfer.effectAllowed = "move";
            }}
          >
            ⋮⋮
          </span>
          <span className="publication-icon" aria-hidden="true">
            {item.type === "group" ? "▤" : item.type === "book" ? "▮" : "▭"}
          </span>
          <span className="publication-title">{title}</span>
          {item.type !== "group" && <span className="publication-detail">{[item.publisher, workDate(item)].filter((t) => t).join(" · ")}</span>}
          {action("up", `Move ${title} up`, "↑", () => reorder(moveBy(list, item.id, -1)), at === 0 ? FIRST_REASON : null)}
          {action("down", `Move ${title} down`, "↓", () => reorder(moveBy(list, item.id, 1)), at === siblings.length - 1 ? LAST_REASON : null)}
          {action("edit", `Edit ${title}`, "✎", () => edit(item.type === "group" ? { kind: "group", id: item.id, title } : { kind: "work", id: item.id, group, work: item }))}
          {item.type === "group" && action("add", `Add work to ${title}`, "+", () => edit({ kind: "work", group: item.id, work: {} }))}
          {action("delete", `Delete ${title}`, "✕", () => remove(item))}
        </div>
        {item.type === "group" && item.publications.length > 0 && <ul className="publication-group">{item.publications.map((w) => row(w, item.id, item.publications))}</ul>}
      </li>
    );
  };

  return (
    <div className="published-work" ref={whole}>
      <p className="hint">Add published works here and drag by holding icon to re-order. Create a group to associate multiple works together.</p>
      <div role="group" aria-label="Published Work" {...rows}>
        <ul className="publication-list" onDragOver={allowDrop} onDrop={onDrop({ end: true })}>
          {list.map((item) => row(item, null, list))}
        </ul>
      </div>
      <div className="confirm-actions">
        <ReasonButton reason={busy ? WAIT_REASON : null} onClick={() => edit({ kind: "group", title: "" })}>
          Add Group
        </ReasonButton>
        <ReasonButton data-action="add-work" reason={busy ? WAIT_REASON : null} onClick={() => edit({ kind: "work", group: null, work: {} })}>
          Add Work
        </ReasonButton>
      </div>
      {editing && (
        <PublicationForm
          editing={editing}
          onCancel={() => setEditing(null)}
          onDone={async () => {
            setEditing(null);
            await refresh();
          }}
        />
      )}
    </div>
  );
}

function PublicationForm({ editing, onCancel, onDone }: { editing: Editing; onCancel(): void; onDone(): Promise<void> }) {
  const api = useApiClient();
  const toasts = useToasts();
  const work = editing.kind === "work" ? editing.work : {};
  const [title, setTitle] = useState(editing.kind === "group" ? editing.title : (work.title ?? ""));
  const [type, setType] = useState<"book" | "article">(work.type ?? "book");
  const [publisher, setPublisher] = useState(work.publisher ?? "");
  const [year, setYear] = useState(work.publish_year != null ? writeNumber(work.publish_year) : "");
  const [month, setMonth] = useState(work.publish_month != null ? String(work.publish_month) : "");
  const [titleError, setTitleError] = useState<string | null>(null);
  const [yearError, setYearError] = useState<string | null>(null);
  const yearErrorId = useId();
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const isNew = editing.id === undefined;
  // Opened below the list, maybe below the window's edge: the editor comes into view whole (its
  // top first where it is taller than the window) and its first field takes the focus.
  const box = useRef<HTMLFormElement>(null);
  useEffect(() => {
    const form = box.current;
    if (!form) return;
    form.scrollIntoView({ block: "nearest" });
    form.querySelector<HTMLElement>("input, select, textarea")?.focus({ preventScroll: true });
  }, []);
  const submit = async () => {
    if (editing.kind === "work" && title.trim() === "") {
      setTitleError("Title is required.");
      return;
    }
    // A year that is no number is never sent as none: the form keeps it and says so.
    if (editing.kind === "work" && year.trim() !== "" && readWhole(year) === null) {
      setYearError(YEAR_MESSAGE);
      return;
    }
    setBusy(true);
    setError(null);
    try {
      if (editing.kind === "group") {
        const body = { type: "group", title: title.trim() };
        await (isNew ? api.request("POST", GROUPS, { body }) : api.request("PATCH", `${GROUPS}/${encodeURIComponent(editing.id!)}`, { body }));
      } else {
        const body = workBody({ type, title, publisher, year, month }, editing.group, isNew ? undefined : editing.work);
        await (isNew ? api.request("POST", WORKS, { body }) : api.request("PATCH", `${WORKS}/${encodeURIComponent(editing.id!)}`, { body }));
      }
      await onDone();
    } catch (failure) {
      setError(messageOf(failure, "Something went wrong."));
      toasts.show({ title: isNew ? "Failed to create publication." : "Failed to update publication.", status: "error", closable: true });
    } finally {
      setBusy(false);
    }
  };
  return (
    <form
      ref={box}
      className="account-form publication-form"
      onSubmit={(e) => {
        e.preventDefault();
        void submit();
      }}
      noValidate
    >
      {editing.kind === "group" ? (
        <label className="account-field">
          <span>Content Group Name</span>
          <input type="text" value={title} onChange={(e) => setTitle(e.target.value)} />
        </label>
      ) : (
        <>
          <label className="account-field">
            <span>Type</span>
            <select value={type} onChange={(e) => setType(e.target.value as "book" | "article")}>
              <option value="book">Book</option>
              <option value="article">Article</option>
            </select>
          </label>
          <label className="account-field">
            <span>Publication Title</span>
            <input type="text" value={title} onChange={(e) => setTitle(e.target.value)} aria-invalid={titleError ? true : undefined} />
            {titleError && <span className="field-error">{titleError}</span>}
          </label>
          <label className="account-field">
            <span>Publisher</span>
            <input type="text" value={publisher} onChange={(e) => setPublisher(e.target.value)} />
          </label>
          <label className="account-field">
            <span>Year</span>
            {/* A year has no range: it steps from the one it stands for, and Home and End take nothing. */}
            <input
              {...numberFieldProps({ text: year, onText: (text) => (setYear(text), setYearError(null)), last: work.publish_year ?? null, read: (text) => readWhole(text) })}
              aria-invalid={yearError ? true : undefined}
              aria-describedby={yearError ? yearErrorId : undefined}
            />
            {yearError && (
              <span className="field-error" id={yearErrorId} role="alert">
                {yearError}
              </span>
            )}
          </label>
          <label className="account-field">
            <span>Month</span>
            <select value={month} onChange={(e) => setMonth(e.target.value)}>
              <option value="">Not selected</option>
              {MONTHS.map((m, i) => (
                <option key={m} value={String(i + 1)}>
                  {m}
                </option>
              ))}
            </select>
          </label>
        </>
      )}
      {error && <Alert tone="error">{error}</Alert>}
      <div className="confirm-actions">
        <ReasonButton reason={busy ? WAIT_REASON : null} onClick={onCancel}>
          Cancel
        </ReasonButton>
        <ReasonButton type="submit" className="primary" reason={busy ? WAIT_REASON : null} aria-busy={busy || undefined}>
          {isNew ? "Add" : "Save"}
        </ReasonButton>
      </div>
    </form>
  );
}
