// Writer actions: for every writer action, the keystroke each application gets, with the user's
// changes, switched-off actions, added applications and removed catalog applications.
import { useCallback, useEffect, useId, useMemo, useRef, useState, type ReactNode } from "react";
import { ModalBox } from "../../components/modal";
import { useRovingFocus } from "../../components/roving";
import { useFrame } from "../../frame/frame_services";
import { describeError } from "../../lib/daemon/errors";
import { writerActionLabel } from "../../lib/keymap/adapt";
import { useFocusedApp } from "../../lib/keymap/focused_app";
import {
  appRows,
  catalogFrom,
  defaultActionIds,
  defaultBundleId,
  displayName,
  entryActionIds,
  entryFrom,
  identifierHint,
  installedApps,
  isCatalogApp,
  keystrokeIn,
  provisionalEntry,
  subtitleOf,
  withEntry,
  withoutEntry,
  type CatalogState,
} from "../../lib/keymap/writer_catalog";
import { defaultKeyOfAction, isSelfApp, isShellApp, keystrokeText, overrideSet, placementIndex, placementText, type CatalogEntry, type Edit, type FocusedApp } from "../../lib/keymap/writer_actions";
import { keyById } from "./key_table";
import { KorrinKeyGlyph, KorrinKeySprite } from "./KorrinKeyGlyph";
import { useHeldKeymap } from "./use_held_keymap";
import { KeystrokeEditor } from "./WriterActionInfo";
import "./writer_actions.css";
import { ReasonButton } from "../../components/Note";

// Which keys of the device's keymap send each writer action; none without a device or a keymap.
export function usePlacementIndex(deviceId: string | null) {
  const { keymap } = useHeldKeymap(deviceId);
  const index = useMemo(() => (deviceId && keymap ? placementIndex(keymap) : null), [deviceId, keymap]);
  return { index, hasDevice: !!deviceId };
}

const keyName = (key: string) => {
  const record = keyById.get(key);
  return record?.name ?? (typeof record?.legend === "string" ? record.legend : undefined) ?? key;
};

// Every row's glyph takes one box, a glyph or not and whatever its key's width (a wide key's
// glyph is scaled down into it), so that the words of every row start at one left edge.
const Glyph = ({ action, size }: { action: string; size: number }) => (
  <span className="glyph-box" style={{ width: size * 1.3, height: size }} aria-hidden="true">
    {defaultKeyOfAction[action] && <KorrinKeyGlyph keyId={defaultKeyOfAction[action]} size={size} />}
  </span>
);

type Editing = { app: string; action: string } | null;

function MappingRow({
  state,
  entry,
  action,
  head,
  editing,
  setEditing,
  send,
}: {
  state: CatalogState;
  entry: CatalogEntry;
  action: string;
  head: ReactNode;
  editing: Editing;
  setEditing: (e: Editing) => void;
  send: (entry: CatalogEntry, edit: Edit) => void;
}) {
  const off = entry.unbound.includes(action);
  const keystroke = keystrokeIn(state.catalog, entry, action);
  const changed = !!entry.overridden[action];
  const open = editing?.app === entry.bundle_id && editing.action === action;
  return (
    <li className="writer-mapping" data-testid={`mapping-${entry.bundle_id}-${action}`}>
      <div className="writer-mapping-row">
        {head}
        <span className="writer-mapping-keys" data-testid="mapping-keys">
          {off ? <em>Off — does nothing here</em> : keystroke ? keystrokeText(keystroke) : "—"}
        </span>
        {/* The tag and the buttons keep cells of their own, so that Edit and Off stand at one place
            in every row whatever the label before them. */}
        <span className="writer-mapping-tag">{changed && <span className="tag">Changed</span>}</span>
        {!open && (
          <span className="writer-mapping-buttons">
            <button type="button" onClick={() => setEditing({ app: entry.bundle_id, action })}>
              {off || !keystroke ? "Set a key" : "Edit"}
            </button>
            {!off && keystroke && (
              <button type="button" onClick={() => send(entry, { kind: "off", action })}>
                Off
              </button>
            )}
            {changed && (
              <button type="button" onClick={() => send(entry, { kind: "reset", action })}>
                Reset
              </button>
            )}
          </span>
        )}
      </div>
      {open && <KeystrokeEditor os={state.catalog.os} initial={keystroke ?? null} onCancel={() => setEditing(null)} onCommit={(k) => send(entry, { kind: "set", action, keystroke: k })} />}
    </li>
  );
}

function AddAppDialog({
  os,
  focused,
  installed,
  removed,
  onAdd,
  onRestore,
  onClose,
}: {
  os: string;
  focused: FocusedApp | null;
  installed: { id: string; name: string }[];
  removed: CatalogEntry[];
  onAdd: (id: string, name: string) => void;
  onRestore: (entry: CatalogEntry) => void;
  onClose: () => void;
}) {
  const [captured, setCaptured] = useState<FocusedApp | null>(null);
  const [picked, setPicked] = useState("");
  const [typed, setTyped] = useState("");
  useEffect(() => {
    if (focused && !isSelfApp(focused) && !isShellApp(focused) && (focused.bundle_id ?? "").trim() !== "") setCaptured(focused);
  }, [focused]);
  const hint = identifierHint(os);
  const capturedName = captured ? (captured.name ?? "").trim() || captured.bundle_id! : null;
  return (
    <ModalBox label="Add an app" className="dialog" onClose={onClose} onOutside={onClose}>
      <h2>Add an app</h2>
      <p>Give an app its own writer-action keystrokes. It starts from the default mapping and applies only while that app is in front.</p>
      <section data-testid="add-focused">
        <h3>Use the app in front</h3>
        <p>Switch to the target app, then return here. This captures the identity Plexo matches while typing.</p>
        <p data-testid="captured-app">{capturedName ?? "No app captured. Switch to another app and return."}</p>
        <ReasonButton reason={captured ? null : "Capture an app first."} onClick={() => captured && onAdd(captured.bundle_id!, captured.name ?? "")}>
          Add this app
        </ReasonButton>
      </section>
      {installed.length > 0 && (
        <section data-testid="add-installed">
          <h3>Or pick an installed app</h3>
          <select aria-label="Installed app" value={picked} onChange={(e) => setPicked(e.target.value)}>
            <option value="">Choose an installed app…</option>
            {installed.map((a) => (
              <option key={a.id} value={a.id}>
                {a.name}
              </option>
            ))}
          </select>
          <ReasonButton reason={picked ? null : "Choose an installed app first."} onClick={() => onAdd(picked, installed.find((a) => a.id === picked)?.name ?? picked)}>
            Add
          </ReasonButton>
        </section>
      )}
      <section data-testid="add-identifier">
        <h3>Or enter an identifier</h3>
        <p>Advanced: {hint.text}</p>
        <input
          aria-label="App identifier"
          placeholder={hint.placeholder}
          value={typed}
          onChange={(e) => setTyped(e.target.value)}
          onKeyDown={(e) => e.key === "Enter" && typed.trim() !== "" && onAdd(typed, typed)}
        />
        <ReasonButton reason={typed.trim() === "" ? "Enter an identifier first." : null} onClick={() => onAdd(typed, typed)}>
          Add
        </ReasonButton>
      </section>
      {removed.length > 0 && (
        <section data-testid="removed-apps">
          <h3>REMOVED APPS</h3>
          <p>Removed apps. Restoring returns their keystroke changes.</p>
          <ul>
            {removed.map((e) => (
              <li key={e.bundle_id}>
                {e.name.replace(/ \(default\)$/, "")}{" "}
                <button type="button" aria-label={`Restore ${e.bundle_id}`} onClick={() => onRestore(e)}>
                  Restore
                </button>
              </li>
            ))}
          </ul>
        </section>
      )}
      <button type="button" onClick={onClose}>
        Cancel
      </button>
    </ModalBox>
  );
}

export function WriterActionsPanel({ deviceId }: { deviceId: string | null }) {
  const { call } = useFrame();
  const focused = useFocusedApp();
  const { index } = usePlacementIndex(deviceId);
  const [state, setState] = useState<CatalogState | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [attempt, setAttempt] = useState(0);
  const [installed, setInstalled] = useState<{ id: string; name: string }[]>([]);
  const [view, setView] = useState<"action" | "app">("action");
  const [filter, setFilter] = useState("");
  const [selectedApp, setSelectedApp] = useState(defaultBundleId);
  const [selectedAction, setSelectedAction] = useState<string | null>(null);
  const [editing, setEditing] = useState<Editing>(null);
  const [adding, setAdding] = useState(false);
  const loaded = useRef(false);
  const viewTabs = useRef<HTMLDivElement>(null);
  const onViewTabsKey = useRovingFocus(viewTabs, "tab");
  // The list of actions or of apps the view shows: one Tab stop, the arrow keys choose.
  const choices = useRef<HTMLUListElement>(null);
  const onChoicesKey = useRovingFocus(choices, "option");
  const ids = useId();

  useEffect(() => {
    let live = true;
    call("catalog.list")
      .then(catalogFrom)
      .then(
        (catalog) => {
          if (!live) return;
          if (!catalog) return setError("Error: the catalog answer has no default mapping");
          if (!loaded.current) {
            loaded.current = true;
            setSelectedApp(catalog.apps.find((e) => !e.hidden)?.bundle_id ?? defaultBundleId);
            setSelectedAction(defaultActionIds(catalog)[0] ?? null);
          }
          setState((s) => ({ catalog, provisional: s?.provisional ?? [] }));
        },
        (e) => live && setError(describeError(e)),
      );
    return () => {
      live = false;
    };
  }, [call, attempt]);

  useEffect(() => {
    let live = true;
    call("apps.list")
      .then(installedApps)
      .then(
        (apps) => live && setInstalled(apps),
        () => undefined,
      );
    return () => {
      live = false;
    };
  }, [call]);
  const installedNames = useMemo(() => new Map(installed.map((a) => [a.id, a.name])), [installed]);

  const adopt = useCallback((sentId: string, next: CatalogEntry) => {
    setState((s) => (s ? withEntry(s, sentId, next) : s));
    if (next.bundle_id !== sentId) {
      setSelectedApp((a) => (a === sentId ? next.bundle_id : a));
      setEditing((e) => (e && e.app === sentId ? { ...e, app: next.bundle_id } : e));
    }
  }, []);

  const set = async (entry: CatalogEntry, params: Record<string, unknown>): Promise<CatalogEntry | null> => {
    try {
      const next = entryFrom(await call("catalog.set", { bundle_id: entry.bundle_id, ...params }));
      if (!next) throw new Error("the catalog answer has no entry");
      adopt(entry.bundle_id, next);
      return next;
    } catch (e) {
      setError(describeError(e));
      return null;
    }
  };

  const send = async (entry: CatalogEntry, edit: Edit) => {
    if ((await set(entry, overrideSet(entry, edit))) && edit.kind !== "reset") setEditing(null);
  };

  const remove = async (entry: CatalogEntry) => {
    if (isCatalogApp(entry)) {
      if (!(await set(entry, { ...overrideSet(entry), hidden: true }))) return;
    } else {
      try {
        await call("catalog.set", { bundle_id: entry.bundle_id, overrides: {}, unbound: [] });
      } catch (e) {
        setError(describeError(e));
        return;
      }
      setState((s) => (s ? withoutEntry(s, entry.bundle_id) : s));
    }
    setSelectedApp(defaultBundleId);
    setEditing(null);
  };

  const restore = async (entry: CatalogEntry) => {
    const next = await set(entry, { ...overrideSet(entry), hidden: false });
    if (next) setSelectedApp(next.bundle_id);
  };

  const add = async (rawId: string, rawName: string) => {
    const id = rawId.trim();
    const name = rawName.trim() || id;
    setAdding(false);
    if (!id || !state) return;
    let answer: CatalogEntry | null;
    try {
      answer = entryFrom(await call("catalog.getApp", { bundle_id: id }), "catalog.getApp");
      if (!answer) throw new Error("the catalog answer has no entry");
    } catch (e) {
      setError(describeError(e));
      return;
    }
    const resolved = answer.bundle_id;
    const hidden = state.catalog.apps.find((e) => e.hidden && e.bundle_id === resolved);
    switchView("app");
    if (hidden) return void restore(hidden);
    const shownName = resolved === id ? name : answer.name.replace(/ \(default\)$/, "");
    setState((s) => {
      if (!s || s.catalog.apps.some((e) => e.bundle_id === resolved) || s.provisional.some((e) => e.bundle_id === resolved) || resolved === defaultBundleId) return s;
      return { ...s, provisional: [...s.provisional, provisionalEntry(s.catalog, resolved, shownName)] };
    });
    setSelectedApp(resolved);
  };

  const switchView = (next: "action" | "app") => {
    setView(next);
    setEditing(null);
    setFilter("");
  };

  if (error)
    return (
      <div role="alert" className="writer-actions-error" data-testid="writer-actions-error">
        <p>Couldn’t load the writer-action catalog: {error}</p>
        <button
          type="button"
          onClick={() => {
            setError(null);
            setAttempt((n) => n + 1);
          }}
        >
          Retry
        </button>
      </div>
    );
  if (!state) return <p role="status">Loading the writer-action catalog…</p>;

  const { catalog } = state;
  const rows = appRows(state);
  const needle = filter.trim().toLowerCase();
  const rowProps = { state, editing, setEditing, send: (e: CatalogEntry, edit: Edit) => void send(e, edit) };

  let body: ReactNode;
  if (view === "action") {
    const actions = defaultActionIds(catalog).filter((a) => writerActionLabel(a).toLowerCase().includes(needle));
    const action = selectedAction;
    body = (
      <div className="writer-actions-split">
        <aside>
          <h2>Writer actions</h2>
          <input aria-label="Filter actions" placeholder="Filter actions…" value={filter} onChange={(e) => setFilter(e.target.value)} />
          {actions.length === 0 ? (
            <p>No actions match “{filter}”.</p>
          ) : (
            <ul role="listbox" aria-label="Writer actions" ref={choices} onKeyDown={onChoicesKey}>
              {actions.map((a) => (
                <li
                  key={a}
                  role="option"
                  aria-selected={a === action}
                  onClick={() => (setSelectedAction(a), setEditing(null))}
                  onKeyDown={(e) => e.key === "Enter" && (setSelectedAction(a), setEditing(null))}
                >
                  <Glyph action={a} size={30} />
                  {writerActionLabel(a)}
                </li>
              ))}
            </ul>
          )}
        </aside>
        {action && (
          <section className="writer-action-detail" data-testid="writer-action-detail">
            <header>
              {/* The heading starts at the header's edge where the action has no glyph. */}
              {defaultKeyOfAction[action] && <Glyph action={action} size={44} />}
              <h2>{writerActionLabel(action)}</h2>
              <p data-testid="placement">{placementText(action, index, keyName, false)}</p>
            </header>
            <p>What this sends in each app:</p>
            <ul>
              {rows.map((entry) => (
                <MappingRow key={entry.bundle_id} {...rowProps} entry={entry} action={action} head={<span className="writer-mapping-app">{displayName(entry, installedNames)}</span>} />
              ))}
            </ul>
          </section>
        )}
      </div>
    );
  } else {
    const shown = rows.filter((e) => displayName(e, installedNames).toLowerCase().includes(needle) || e.bundle_id.toLowerCase().includes(needle));
    const entry = rows.find((e) => e.bundle_id === selectedApp) ?? catalog.default;
    const focusedId = focused?.bundle_id ?? "";
    body = (
      <div className="writer-actions-split">
        <aside>
          <h2>Apps</h2>
          <input aria-label="Filter apps" placeholder="Filter apps…" value={filter} onChange={(e) => setFilter(e.target.value)} />
          {shown.length === 0 ? (
            <p>No apps match “{filter}”.</p>
          ) : (
            <ul role="listbox" aria-label="Apps" ref={choices} onKeyDown={onChoicesKey}>
              {shown.map((e) => (
                <li
                  key={e.bundle_id}
                  role="option"
                  aria-selected={e.bundle_id === entry.bundle_id}
                  data-app={e.bundle_id}
                  onClick={() => (setSelectedApp(e.bundle_id), setEditing(null))}
                  onKeyDown={(k) => k.key === "Enter" && (setSelectedApp(e.bundle_id), setEditing(null))}
                >
                  <span>{displayName(e, installedNames)}</span>
                  {e.bundle_id !== defaultBundleId && <small>{e.bundle_id}</small>}
                  {e.bundle_id !== defaultBundleId && focusedId !== "" && focusedId.toLowerCase() === e.bundle_id.toLowerCase() && <span className="focused-dot"> ● focused</span>}
                </li>
              ))}
            </ul>
          )}
          <button type="button" className="dashed" style={{ borderStyle: "dashed" }} onClick={() => setAdding(true)}>
            + Add app
          </button>
        </aside>
        <section data-testid="writer-app-detail">
          <header>
            <h2>{displayName(entry, installedNames)}</h2>
            <p>{subtitleOf(entry)}</p>
            {entry.bundle_id !== defaultBundleId && (
              <button type="button" onClick={() => void remove(entry)}>
                Remove app
              </button>
            )}
          </header>
          <ul>
            {entryActionIds(catalog, entry).map((action) => (
              <MappingRow
                key={action}
                {...rowProps}
                entry={entry}
                action={action}
                head={
                  <span className="writer-mapping-action">
                    <Glyph action={action} size={38} />
                    <span>{writerActionLabel(action)}</span> <small>{placementText(action, index, keyName, true)}</small>
                  </span>
                }
              />
            ))}
          </ul>
        </section>
      </div>
    );
  }

  return (
    <div className="writer-actions-panel" data-testid="writer-actions-panel" data-view={view}>
      <KorrinKeySprite />
      <div role="tablist" aria-label="Writer-action views" ref={viewTabs} onKeyDown={onViewTabsKey}>
        {(
          [
            ["action", "By action"],
            ["app", "By app"],
          ] as const
        ).map(([id, label]) => (
          <button key={id} type="button" role="tab" id={`${ids}-${id}`} aria-controls={`${ids}-panel`} aria-selected={view === id} onClick={() => view !== id && switchView(id)}>
            {label}
          </button>
        ))}
      </div>
      <div role="tabpanel" id={`${ids}-panel`} aria-labelledby={`${ids}-${view}`}>
        {body}
      </div>
      {adding && (
        <AddAppDialog
          os={catalog.os}
          focused={focused}
          installed={installed}
          removed={catalog.apps.filter((e) => e.hidden)}
          onAdd={(id, name) => void add(id, name)}
          onRestore={(e) => {
            setAdding(false);
            switchView("app");
            void restore(e);
          }}
          onClose={() => setAdding(false)}
        />
      )}
    </div>
  );
}

export default function WriterActionsPage() {
  const frame = useFrame();
  const reachable = !frame.status || frame.status.kind === "connected";
  return (
    <section className="writer-actions-page" data-testid="writer-actions-page">
      <h1>Writer Actions</h1>
      <p>Plexo translates Undo, Find, Bold, and other writer-action keys to each app’s shortcut. Review mappings, add an app, or change a keystroke.</p>
      {reachable ? (
        <WriterActionsPanel deviceId={frame.activeDeviceId} />
      ) : (
        <div className="empty-state" data-testid="writer-actions-offline">
          <h2>Writer actions are resolved by Plexo’s background service</h2>
          <p>Per-app mappings appear when Plexo reconnects.</p>
        </div>
      )}
    </section>
  );
}
