// A direct editor of the writer-action catalog: every entry's keystrokes with their source, and an
// override typed as text ("Cmd+Shift+Z") or reset to the shipped one.
import { useCallback, useEffect, useState } from "react";
import { useFrame } from "../../frame/frame_services";
import { catalogFrom, entryFrom, withEntry, type Catalog } from "../../lib/keymap/writer_catalog";
import { keystrokeText, overrideSet, type CatalogEntry, type Edit } from "../../lib/keymap/writer_actions";
import { parseKeystroke } from "./keystroke_text";
import { ReasonButton, WAIT_REASON } from "../../components/Note";

const errorText = (error: unknown) => (error instanceof Error ? error.message : typeof error === "string" ? error : JSON.stringify(error));

function EntryTable({ entry, onSend }: { entry: CatalogEntry; onSend: (edit: Edit) => Promise<void> }) {
  const [editing, setEditing] = useState<{ action: string; text: string; error: string | null } | null>(null);
  const [busy, setBusy] = useState(false);
  const actions = Object.keys(entry.actions)
    .filter((a) => entry.actions[a])
    .sort();
  const save = async () => {
    if (!editing) return;
    const parsed = parseKeystroke(editing.text);
    if (!parsed.ok) return setEditing({ ...editing, error: parsed.error });
    setBusy(true);
    try {
      await onSend({ kind: "set", action: editing.action, keystroke: parsed.keystroke });
      setEditing(null);
    } catch (error) {
      setEditing({ ...editing, error: errorText(error) });
    } finally {
      setBusy(false);
    }
  };
  return (
    <table>
      <caption>Action → keystroke</caption>
      <thead>
        <tr>
          <th>Action</th>
          <th>Keystroke</th>
          <th>Source</th>
          <th />
        </tr>
      </thead>
      <tbody>
        {actions.map((action) => {
          const overridden = entry.overridden?.[action] === true;
          const written = keystrokeText(entry.actions[action]);
          return (
            <tr key={action} data-testid="writing-app-action">
              <td>
                <code>{action}</code>
              </td>
              <td>
                {editing?.action === action ? (
                  <span>
                    <input aria-label="Override keystroke" value={editing.text} onChange={(e) => setEditing({ ...editing, text: e.target.value, error: null })} />{" "}
                    <ReasonButton reason={busy ? WAIT_REASON : null} onClick={() => void save()}>
                      Save
                    </ReasonButton>{" "}
                    <ReasonButton reason={busy ? WAIT_REASON : null} onClick={() => setEditing(null)}>
                      Cancel
                    </ReasonButton>
                    {editing.error !== null && <span role="alert"> {editing.error}</span>}
                  </span>
                ) : (
                  <code>{written}</code>
                )}
              </td>
              <td>{overridden ? "Your override" : "Shipped"}</td>
              <td>
                <button type="button" onClick={() => setEditing({ action, text: written, error: null })}>
                  Edit
                </button>
                {overridden && (
                  <>
                    {" "}
                    <button type="button" onClick={() => void onSend({ kind: "reset", action }).catch(() => undefined)}>
                      Reset
                    </button>
                  </>
                )}
              </td>
            </tr>
          );
        })}
      </tbody>
    </table>
  );
}

export function WritingAppsPanel() {
  const { call } = useFrame();
  const [catalog, setCatalog] = useState<Catalog | null>(null);
  const [selected, setSelected] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);

  const load = useCallback(
    (isLive: () => boolean = () => true) => {
      setError(null);
      call("catalog.list")
        .then(catalogFrom)
        .then(
          (next) => {
            if (!isLive()) return;
            if (!next) return setError("the catalog has no default entry");
            setCatalog(next);
            setSelected((kept) => kept ?? (next.apps[0] ?? next.default).bundle_id);
          },
          (e) => isLive() && setError(errorText(e)),
        );
    },
    [call],
  );

  useEffect(() => {
    let live = true;
    load(() => live);
    return () => {
      live = false;
    };
  }, [load]);

  if (error !== null)
    return (
      <section className="developer-section" aria-label="Writing apps" data-testid="developer-writing-apps">
        <h2>Writing apps</h2>
        <p role="alert">Catalog error: {error}</p>
        <button type="button" onClick={() => load()}>
          Retry
        </button>
      </section>
    );
  if (!catalog)
    return (
      <section className="developer-section" aria-label="Writing apps" data-testid="developer-writing-apps">
        <h2>Writing apps</h2>
        <p>Loading catalog…</p>
      </section>
    );

  const entries = [catalog.default, ...catalog.apps];
  const entry = entries.find((e) => e.bundle_id === selected) ?? catalog.default;
  // Save and reset send the entry's whole set of overrides with this one change; the answered
  // entry takes the place of the one shown. Actions the user switched off stay off.
  const send = async (edit: Edit) => {
    try {
      const answer = await call("catalog.set", { bundle_id: entry.bundle_id, ...overrideSet(entry, edit) });
      const next = entryFrom(answer);
      if (next) setCatalog((c) => (c ? withEntry({ catalog: c, provisional: [] }, entry.bundle_id, next).catalog : c));
    } catch (e) {
      if (edit.kind === "reset") setError(errorText(e));
      throw e;
    }
  };

  return (
    <section className="developer-section" aria-label="Writing apps" data-testid="developer-writing-apps">
      <h2>Writing apps</h2>
      <p>Resolving keystrokes for {catalog.os}.</p>
      <ul aria-label="Supported apps">
        {entries.map((e) => (
          <li key={e.bundle_id}>
            <button type="button" aria-pressed={e.bundle_id === entry.bundle_id} className={e.bundle_id === entry.bundle_id ? "filled" : undefined} onClick={() => setSelected(e.bundle_id)}>
              <strong>{e.name}</strong> <code>{e.bundle_id}</code> <span>{e.group ?? ""}</span>
            </button>
          </li>
        ))}
      </ul>
      <h3>
        {entry.name} <code>{entry.bundle_id}</code>
      </h3>
      <EntryTable key={entry.bundle_id} entry={entry} onSend={send} />
    </section>
  );
}
