// The replica's status chip in the top bar and the settings-sync conflict prompt.
import { useEffect, useRef, useState } from "react";
import { applyChoices, applyLabel, CHANGED_AGAIN, conflictsShown, replicaChip, type Conflict, type ReplicaStatus } from "../lib/account/sync";
import { checkEvent, syncSchemas } from "../lib/daemon/schemas";
import { useFrame } from "./frame_services";
import { useRouter } from "./router";
import { ReasonButton, WAIT_REASON } from "../components/Note";

const UNDECIDED = "Decide each section to apply";

// The replica status as the service pushes it; nothing while the connection is down.
export function useReplicaStatus(): ReplicaStatus | null {
  const frame = useFrame();
  const [status, setStatus] = useState<ReplicaStatus | null>(null);
  const connected = frame.status?.kind === "connected";
  // On the connection, not the frame: the frame changes with every device update.
  const { follow, epoch } = frame;
  useEffect(() => {
    if (!connected) {
      setStatus(null);
      return;
    }
    return follow("parcelon.replica.subscribe", (event) => setStatus(checkEvent(syncSchemas.replicaEvent, "parcelon.replica.event", event)?.status ?? null));
  }, [follow, epoch, connected]);
  return status;
}

export function ReplicaChip() {
  const chip = replicaChip(useReplicaStatus());
  const { navigate, intent } = useRouter();
  if (!chip) return null;
  return (
    <button type="button" className={`replica-chip tone-${chip.tone}`} title={chip.detail} aria-label={chip.label} onClick={() => navigate("/account")} {...intent("/account")}>
      <span className="dot" aria-hidden="true" />
      {chip.label}
    </button>
  );
}

export function ConflictPrompt() {
  const frame = useFrame();
  const replica = useReplicaStatus();
  const [sync, setSync] = useState<{ conflicts?: Conflict[] } | null>(null);
  const [picks, setPicks] = useState<Record<string, Record<string, "local" | "remote">>>({});
  const [notes, setNotes] = useState<Record<string, string | null>>({});
  const [applying, setApplying] = useState<string | null>(null);
  const [hidden, setHidden] = useState(false);
  const reopen = useRef<HTMLButtonElement>(null);
  const lastSync = useRef(0);
  const connected = frame.status?.kind === "connected";
  // A device update gives a new frame; it must not ask for a sync or subscribe again.
  const { call, follow, epoch } = frame;

  useEffect(() => {
    if (!connected) return;
    const now = () => {
      if (Date.now() - lastSync.current < 30000 && lastSync.current !== 0) return;
      lastSync.current = Date.now();
      call("parcelon.sync.now").catch(() => undefined);
    };
    lastSync.current = 0;
    now();
    window.addEventListener("focus", now);
    const off = follow("parcelon.sync.subscribe", (event) => setSync(checkEvent(syncSchemas.syncEvent, "parcelon.sync.event", event)?.status ?? null));
    return () => {
      window.removeEventListener("focus", now);
      off();
    };
  }, [call, follow, epoch, connected]);

  const conflicts = conflictsShown(sync, replica);
  if (conflicts.length === 0) return null;
  if (hidden)
    return (
      <button ref={reopen} type="button" className="conflict-reopen" onClick={() => setHidden(false)}>
        Settings changed on another machine — review
      </button>
    );
  return (
    <section
      className="conflict-prompt"
      aria-label="Settings sync conflict"
      onKeyDown={(e) => {
        if (e.key === "Escape") {
          setHidden(true);
          setTimeout(() => reopen.current?.focus(), 0);
        }
      }}
    >
      <div role="alert" className="visually-hidden">
        Settings on another machine changed. Review the sync prompt at the bottom left of the window. Press Escape inside the prompt to set it aside without losing your choices.
      </div>
      <header>
        <h2>Settings on another machine changed</h2>
        <p>Both machines edited the same settings since the last sync. Pick which version to keep — nothing is overwritten until you decide.</p>
        <button type="button" aria-label="Collapse" onClick={() => setHidden(true)}>
          –
        </button>
      </header>
      {conflicts.map((c) => {
        const chosen = picks[c.id] ?? {};
        const complete = c.items.every((i) => chosen[i.key]);
        const note = notes[c.id] ?? (c.changed_again ? CHANGED_AGAIN : c.resolve_error && applying !== c.id ? `Couldn’t apply: ${c.resolve_error}` : null);
        return (
          <div key={c.id} className="conflict">
            <h3>{c.label}</h3>
            {c.items.map((item) => (
              <div key={item.key} role="radiogroup" aria-label={item.label ?? item.key}>
                <span>{item.label ?? item.key}</span>
                {(["local", "remote"] as const).map((pick) => (
                  <label key={pick}>
                    <input
                      type="radio"
                      name={`${c.id}:${item.key}`}
                      checked={chosen[item.key] === pick}
                      onChange={() => setPicks((p) => ({ ...p, [c.id]: { ...(p[c.id] ?? {}), [item.key]: pick } }))}
                    />
                    {pick === "local" ? "Keep this machine" : "Use other machine"}
                  </label>
                ))}
              </div>
            ))}
            <ReasonButton
              // Undecided, the line beside it says why it is off.
              reason={applying === c.id || c.resolving === true ? WAIT_REASON : !complete ? UNDECIDED : null}
              shownIn={applying !== c.id && c.resolving !== true && !complete ? `conflict-undecided-${c.id}` : undefined}
              onClick={async () => {
                setApplying(c.id);
                const text = await applyChoices((m, p) => frame.call(m, p), c, chosen);
                setNotes((n) => ({ ...n, [c.id]: text }));
                setApplying(null);
              }}
            >
              {applyLabel(c, applying === c.id)}
            </ReasonButton>
            {!complete && <span id={`conflict-undecided-${c.id}`}>{UNDECIDED}</span>}
            {note && <p role="status">{note}</p>}
          </div>
        );
      })}
    </section>
  );
}
