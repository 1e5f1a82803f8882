// The list of focus profiles and the effect editor. The service owns the profiles: the panel
// sends whole profiles and takes every change from the service's "doc-changed" events.
import { useEffect, useId, useRef, useState, type FormEvent, type KeyboardEvent } from "react";
import { useFrame } from "../../frame/frame_services";
import { hasErrorCode } from "../../lib/daemon/errors";
import { numberFieldProps } from "../../components/number_field";
import { useAppOptions, type Option } from "../../lib/keymap/app_options";
import { ConfirmDialog } from "../../components/ConfirmDialog";
import { ReasonButton } from "../../components/Note";
import {
  actionErrorText,
  addedTarget,
  checkCustomTarget,
  checkLink,
  checkNewName,
  CUSTOM_TARGET,
  DEFAULT_EFFECTS,
  effectChips,
  focusDocument,
  FOCUS_BUSY_TEXT,
  isLink,
  launchTargets,
  NAME_LIMIT,
  OPEN_URL,
  timerMinutes,
  TIMER_MINUTES_MESSAGE,
  timerSeconds,
  withLaunches,
  withTallyglassReset,
  withTimer,
  type FocusDocument,
  type FocusEffects,
  type FocusProfile,
} from "./focus_rules";

const ALREADY_LISTED = "Already in the list.";

const messageOf = (error: unknown) => (error instanceof Error ? error.message : String(error));

export function FocusProfilesPanel() {
  const frame = useFrame();
  const frameRef = useRef(frame);
  frameRef.current = frame;
  const [doc, setDoc] = useState<FocusDocument | null>(null);
  const [loadError, setLoadError] = useState<string | null>(null);
  const [actionError, setActionError] = useState<string | null>(null);
  const [newName, setNewName] = useState("");
  const [editingId, setEditingId] = useState<string | null>(null);
  const [deleteId, setDeleteId] = useState<string | null>(null);
  const [testId, setTestId] = useState<string | null>(null);
  const apps = useAppOptions();

  // A new connection is a new client: the panel starts over on it.
  useEffect(() => {
    const f = frameRef.current;
    let live = true;
    setDoc(null);
    setLoadError(null);
    setActionError(null);
    f.call("focus.list").then(
      (answer) => live && setDoc(focusDocument(answer)),
      (error) => live && setLoadError(messageOf(error)),
    );
    const stop = f.follow("focus.subscribe", (event) => {
      if ((event as { kind?: unknown } | null)?.kind !== "doc-changed") return;
      if (live) setDoc(focusDocument(event));
    });
    return () => {
      live = false;
      stop();
    };
  }, [frame.epoch]);

  // Every action clears the banner, runs, and on failure shows one sentence.
  const run = async (prefix: string, action: () => Promise<unknown>, busyAlone = false): Promise<boolean> => {
    setActionError(null);
    try {
      await action();
      return true;
    } catch (error) {
      setActionError(busyAlone && hasErrorCode(error, "FOCUS_ACTIVATION_BUSY") ? FOCUS_BUSY_TEXT : actionErrorText(prefix, error));
      return false;
    }
  };
  const call = (method: string, params?: Record<string, unknown>) => frameRef.current.call(method, params);
  const update = (prefix: string, profile: FocusProfile) => run(prefix, () => call("focus.update", { id: profile.id, profile }));

  const create = (event: FormEvent) => {
    event.preventDefault();
    const { name, error } = checkNewName(newName);
    if (error) {
      setActionError(error);
      return;
    }
    void run("Couldn’t create the profile", async () => {
      await call("focus.create", { name, effects: DEFAULT_EFFECTS });
      setNewName("");
    });
  };

  if (loadError !== null)
    return (
      <div className="notice notice-error" role="alert">
        Failed to load focus profiles: {loadError}
      </div>
    );
  if (doc === null)
    return (
      <p role="status" aria-busy="true">
        <span className="status-dot pulsing" style={{ background: "currentColor" }} />
        Loading focus profiles…
      </p>
    );

  const deleting = deleteId === null ? null : (doc.profiles.find((p) => p.id === deleteId) ?? null);
  return (
    <div className="device-page" data-testid="focus-profiles">
      {actionError !== null && (
        <div className="notice notice-error" role="alert" data-testid="focus-action-error">
          <span>{actionError}</span>
          <button type="button" className="link-button" onClick={() => setActionError(null)}>
            Dismiss
          </button>
        </div>
      )}
      {doc.profiles.length === 0 ? (
        <div className="feature-card" data-testid="focus-empty">
          <h3 className="feature-card-title">No focus profiles</h3>
          <p className="feature-card-body">The DND key requires a profile. Create one below, or restore the three defaults: Quick Sprint, Deep Work, and Pomodoro.</p>
          <div className="feature-card-foot">
            <button type="button" data-testid="focus-restore-defaults" onClick={() => void run("Couldn’t restore the default profiles", () => call("focus.restoreDefaults"))}>
              Restore default profiles
            </button>
          </div>
        </div>
      ) : (
        doc.profiles.map((profile) => (
          <ProfileCard
            key={profile.id}
            profile={profile}
            active={profile.id === doc.activeId}
            editing={editingId === profile.id}
            testing={testId === profile.id}
            apps={apps}
            onToggleEditor={() => setEditingId((id) => (id === profile.id ? null : profile.id))}
            onSetActive={() => void run("Couldn’t make that profile active", () => call("focus.activate", { id: profile.id }))}
            onTry={() =>
              void run("Couldn’t start the focus session", async () => {
                await call("focus.activate", { id: profile.id });
                await call("focus.toggle");
                setTestId(profile.id);
              })
            }
            onEnd={() =>
              void run(
                "Couldn’t end the focus session",
                async () => {
                  await call("focus.toggle");
                  setTestId(null);
                },
                true,
              )
            }
            onDelete={() => setDeleteId(profile.id)}
            onRename={(name) => void update("Couldn’t rename the profile", { ...profile, name })}
            onEffects={(effects) => void update("Couldn’t save the profile", { ...profile, effects })}
          />
        ))
      )}
      <form className="section-card" onSubmit={create}>
        <label className="eyebrow" htmlFor="focus-new-name">
          NEW PROFILE NAME
        </label>
        <div className="switch-row">
          <input id="focus-new-name" aria-label="New profile name" maxLength={NAME_LIMIT} value={newName} onChange={(e) => setNewName(e.target.value)} />
          <button type="submit" className="primary">
            Create
          </button>
        </div>
      </form>
      {deleteId !== null && (
        <ConfirmDialog
          title="Delete this Focus profile?"
          confirm="Delete profile"
          danger
          onCancel={() => setDeleteId(null)}
          onConfirm={() => {
            const id = deleteId;
            setDeleteId(null);
            void run("Couldn’t delete the profile", () => call("focus.delete", { id }));
          }}
        >
          "{deleting?.name ?? "This profile"}" and its effects (timer, launches, tallyglass) will be deleted. This can’t be undone.
        </ConfirmDialog>
      )}
    </div>
  );
}

interface CardProps {
  profile: FocusProfile;
  active: boolean;
  editing: boolean;
  testing: boolean;
  apps: Option[];
  onToggleEditor(): void;
  onSetActive(): void;
  onTry(): void;
  onEnd(): void;
  onDelete(): void;
  onRename(name: string): void;
  onEffects(effects: FocusEffects): void;
}

function ProfileCard(props: CardProps) {
  const { profile, active } = props;
  const name = profile.name;
  return (
    <article className={`section-card${active ? " current" : ""}`} data-testid={`focus-profile-${profile.id}`}>
      <div className="section-card-head">
        <EditableTitle name={name} onCommit={props.onRename} />
        {active ? (
          <span className="profile-active">
            <span className="status-dot" aria-hidden="true" />
            Active
          </span>
        ) : (
          <button type="button" onClick={props.onSetActive}>
            Set active
          </button>
        )}
      </div>
      <div className="chips" data-testid="focus-chips">
        {effectChips(profile.effects).map((chip) => (
          <span key={chip} className="chip">
            {chip}
          </span>
        ))}
      </div>
      <div className="test-actions">
        <button type="button" aria-label={`Edit effects for ${name}`} aria-expanded={props.editing} onClick={props.onToggleEditor}>
          Edit effects
        </button>
        {props.testing ? (
          <button type="button" aria-label={`End test — End the test session for ${name}`} onClick={props.onEnd}>
            End test
          </button>
        ) : (
          <button type="button" aria-label={`Try it — Try ${name} now`} onClick={props.onTry}>
            Try it
          </button>
        )}
        <button type="button" className="danger outlined" aria-label={`Delete ${name}`} onClick={props.onDelete}>
          Delete
        </button>
      </div>
      {props.editing && <EffectEditor profile={profile} apps={props.apps} onEffects={props.onEffects} />}
    </article>
  );
}

// The profile's name, edited in place: Enter or leaving the field commits a changed, non-empty
// name; Escape cancels.
function EditableTitle({ name, onCommit }: { name: string; onCommit(name: string): void }) {
  const [editing, setEditing] = useState(false);
  const [text, setText] = useState(name);
  const done = useRef(false);
  const begin = () => {
    done.current = false;
    setText(name);
    setEditing(true);
  };
  const finish = (commit: boolean) => {
    if (done.current) return;
    done.current = true;
    setEditing(false);
    const next = text.trim();
    if (commit && next !== "" && next !== name) onCommit(next);
  };
  if (editing)
    return (
      <input
        autoFocus
        aria-label={`Rename ${name}`}
        maxLength={NAME_LIMIT}
        value={text}
        onChange={(e) => setText(e.target.value)}
        onBlur={() => finish(true)}
        onKeyDown={(e: KeyboardEvent) => {
          if (e.key === "Enter") finish(true);
          else if (e.key === "Escape") finish(false);
        }}
      />
    );
  return (
    <h3 className="feature-card-title">
      <button type="button" className="link-button" style={{ textDecoration: "none" }} onClick={begin}>
        {name}
      </button>{" "}
      <button type="button" className="link-button" aria-label={`Rename ${name}`} onClick={begin}>
        ✎
      </button>
    </h3>
  );
}

function EffectEditor({ profile, apps, onEffects }: { profile: FocusProfile; apps: Option[]; onEffects(effects: FocusEffects): void }) {
  const { effects, name } = profile;
  const secs = timerSeconds(effects);
  const shownMinutes = secs > 0 ? String(Math.round(secs / 60)) : "";
  const [minutes, setMinutes] = useState(shownMinutes);
  // A text that is no number keeps the timer as saved and says so until the field reads again.
  const [unread, setUnread] = useState(false);
  const messageId = useId();
  // The minutes last sent, so that Enter followed by leaving the field saves once.
  const sent = useRef<number | null>(null);
  useEffect(() => {
    setMinutes(shownMinutes);
    setUnread(false);
    sent.current = null;
  }, [shownMinutes]);
  const targets = launchTargets(effects);

  const commitTimer = () => {
    const next = timerMinutes(minutes);
    setUnread(next === null);
    if (next === null) return;
    if (next * 60 === secs) {
      setMinutes(shownMinutes);
      return;
    }
    if (sent.current === next) return;
    sent.current = next;
    onEffects(withTimer(effects, next));
  };
  const save = (list: string[]) => onEffects(withLaunches(effects, list));
  const labelOf = (target: string) => apps.find((a) => a.value === target)?.label ?? target;

  return (
    <div className="mode-editor" data-testid="focus-effect-editor">
      <div className="eyebrow">TIMER</div>
      <div className="switch-row">
        <input
          {...numberFieldProps({
            text: minutes,
            onText: setMinutes,
            last: Math.round(secs / 60),
            min: 0,
            read: timerMinutes,
            onKeyDown: (e) => e.key === "Enter" && commitTimer(),
          })}
          placeholder="0"
          aria-label={`Timer minutes for ${name}`}
          aria-invalid={unread || undefined}
          aria-describedby={unread ? messageId : undefined}
          onBlur={commitTimer}
        />
        <span>minutes on activate</span>
        {secs === 0 && <span className="feature-card-note">(0 = no timer)</span>}
      </div>
      {unread && (
        <p className="feature-card-note tone-fail" id={messageId} role="alert">
          {TIMER_MINUTES_MESSAGE}
        </p>
      )}
      <label className="switch-row" style={{ flexDirection: "row", justifyContent: "flex-start" }}>
        <input
          type="checkbox"
          style={{ width: "auto" }}
          aria-label={`Reset tallyglass for ${name}`}
          checked={(effects.tallyglass as { reset?: unknown } | undefined)?.reset === true}
          onChange={(e) => onEffects(withTallyglassReset(effects, e.target.checked))}
        />
        Reset the tallyglass when this profile activates
      </label>
      <div className="eyebrow">APPS &amp; LINKS TO OPEN</div>
      {targets.length === 0 ? (
        <p className="feature-card-note">Nothing yet. Add an app or link to open when this profile activates.</p>
      ) : (
        <ul className="diag-rows" style={{ display: "flex", flexDirection: "column", listStyle: "none", padding: 0 }}>
          {targets.map((target) => (
            <li key={target} className="switch-row" data-testid="focus-target">
              <span className="pill">{isLink(target) ? "Link" : "App"}</span>
              <span>{isLink(target) ? target : labelOf(target)}</span>
              <button type="button" aria-label={`Remove ${target}`} onClick={() => save(targets.filter((t) => t !== target))}>
                Remove
              </button>
            </li>
          ))}
        </ul>
      )}
      <AddTarget name={name} apps={apps} targets={targets} onAdd={(target) => save(addedTarget(targets, target))} />
    </div>
  );
}

type Mode = "pick" | "url" | "custom";

function AddTarget({ name, apps, targets, onAdd }: { name: string; apps: Option[]; targets: string[]; onAdd(target: string): void }) {
  const hasApps = apps.length > 0;
  const [mode, setMode] = useState<Mode>(hasApps ? "pick" : "custom");
  const [text, setText] = useState("");
  // Without applications the control stays in the typed form; once they arrive it offers them.
  useEffect(() => {
    setMode((m) => (!hasApps ? "custom" : m === "custom" && text === "" ? "pick" : m));
    // only when the applications come or go
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [hasApps]);
  const remaining = apps.filter((a) => !targets.includes(a.value));

  let candidate: string | null = null;
  let error: string | null = null;
  let hint: string | null = null;
  if (mode === "url") {
    const checked = checkLink(text);
    if (checked.valid) {
      candidate = checked.link;
      if (checked.link !== text.trim()) hint = `Will open ${checked.link}`;
    } else error = checked.error;
  } else if (mode === "custom") {
    const checked = checkCustomTarget(text);
    candidate = checked.target;
    error = checked.error;
  }
  const duplicate = candidate !== null && targets.includes(candidate);
  // Why Add is off: the note under the field says so when it is a duplicate or a refused entry;
  // an empty field has a note of its own.
  const noteId = useId();
  const shownReason = duplicate || (candidate === null && error !== null);
  const addReason = duplicate ? ALREADY_LISTED : candidate !== null ? null : (error ?? (mode === "url" ? "Type the link to open first." : "Type the app’s desktop id first."));

  const back = () => {
    setText("");
    setMode("pick");
  };
  const submit = (event: FormEvent) => {
    event.preventDefault();
    if (candidate === null || duplicate) return;
    onAdd(candidate);
    setText("");
    if (hasApps) setMode("pick");
  };

  if (mode === "pick")
    return (
      <select
        aria-label={`Add an app or link to ${name}`}
        value=""
        onChange={(e) => {
          const value = e.target.value;
          if (value === OPEN_URL) setMode("url");
          else if (value === CUSTOM_TARGET) setMode("custom");
          else if (value !== "") onAdd(value);
        }}
      >
        <option value="">{remaining.length > 0 ? "Choose an app…" : "All discovered apps added"}</option>
        {remaining.map((a) => (
          <option key={a.value} value={a.value}>
            {a.label}
          </option>
        ))}
        <option value={OPEN_URL}>Open a link (URL)…</option>
        <option value={CUSTOM_TARGET}>Something else (bundle id / command)…</option>
      </select>
    );

  return (
    <form aria-label={`Add an app or link to ${name}`} onSubmit={submit} className="idle-timeouts" style={{ maxWidth: "none" }}>
      <div className="switch-row">
        {mode === "url" ? (
          <input aria-label="Link to open" placeholder="https://… or docs.example.com" value={text} onChange={(e) => setText(e.target.value)} />
        ) : (
          <input aria-label="App target to launch" placeholder="Bundle id or executable name" value={text} onChange={(e) => setText(e.target.value)} />
        )}
        <ReasonButton type="submit" reason={addReason} shownIn={shownReason ? noteId : undefined}>
          Add
        </ReasonButton>
        {hasApps && (
          <button type="button" onClick={back}>
            Back
          </button>
        )}
      </div>
      {duplicate ? (
        <p className="feature-card-note" id={noteId}>
          {ALREADY_LISTED}
        </p>
      ) : error !== null ? (
        <p className="feature-card-note tone-fail" id={noteId}>
          {error}
        </p>
      ) : hint !== null ? (
        <p className="feature-card-note">{hint}</p>
      ) : null}
    </form>
  );
}
