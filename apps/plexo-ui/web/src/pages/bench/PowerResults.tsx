// The results tab of the bench power page: the sessions, their battery-life inputs, their captures
// and the review of one capture's full trace, with the JSON export of a capture or a session.
import { useCallback, useEffect, useId, useMemo, useState } from "react";
import { numberFieldProps } from "../../components/number_field";
import { readNumber, writeNumber } from "../../lib/number_text";
import { ModalBox } from "../../components/modal";
import { useBenchClients } from "./bench_clients";
import { PowerChart } from "./PowerChart";
import { DevicePowerCard, ErrorBanner, record, shownError, Tile } from "./PowerMonitor";
import {
  activityText,
  captureFileName,
  channelLabel,
  conditionText,
  defaultBatteryInputs,
  devicePower,
  exportCapture,
  exportSession,
  exportText,
  fixed,
  formatCurrent,
  formatPower,
  formatVoltage,
  mainChannel,
  sessionFileName,
  yRange,
  type Capture,
  type Session,
  type StreamPoint,
} from "./power_model";

const sessionOf = (answer: unknown): Session | null => {
  const s = record(answer).session;
  return s && typeof s === "object" && typeof (s as Session).sessionId === "string" ? (s as Session) : null;
};

function download(name: string, body: string): void {
  const url = URL.createObjectURL(new Blob([body], { type: "application/json" }));
  const a = document.createElement("a");
  a.href = url;
  a.download = name;
  document.body.appendChild(a);
  a.click();
  a.remove();
  // The browser reads the file after the click returns; the address is let go once it has.
  setTimeout(() => URL.revokeObjectURL(url), 60000);
}

const startedText = (v: unknown): string => {
  const d = typeof v === "number" || typeof v === "string" ? new Date(v) : null;
  return d && !Number.isNaN(d.getTime()) ? d.toLocaleString() : "—";
};

// A name that is edited in place and saved when the field is left or Enter is pressed.
function EditableName({ value, label, onSave, heading }: { value: string; label: string; onSave: (name: string) => void; heading?: boolean }) {
  const [text, setText] = useState(value);
  useEffect(() => setText(value), [value]);
  const save = () => {
    const name = text.trim();
    if (name !== "" && name !== value) onSave(name);
    else setText(value);
  };
  return (
    <input
      className={heading ? "power-title-input" : "power-name-input"}
      aria-label={label}
      value={text}
      onChange={(e) => setText(e.target.value)}
      onBlur={save}
      onKeyDown={(e) => e.key === "Enter" && (e.target as HTMLInputElement).blur()}
      onClick={(e) => e.stopPropagation()}
    />
  );
}

export function PowerResults({ epoch }: { epoch: number }) {
  const { power } = useBenchClients();
  const [error, setError] = useState<string | null>(null);
  const [sessions, setSessions] = useState<Session[] | null>(null);
  const [selectedId, setSelectedId] = useState<string | null>(null);
  const [session, setSession] = useState<Session | null>(null);
  const [reviewing, setReviewing] = useState<string | null>(null);
  const [deleting, setDeleting] = useState<Capture | null>(null);
  const fail = useCallback((e: unknown) => setError(shownError(e)), []);

  const loadSessions = useCallback(async () => {
    try {
      const list = record(await power.sessionList(50)).sessions;
      const all = Array.isArray(list) ? (list as Session[]).filter((s) => s && typeof s.sessionId === "string") : [];
      setSessions(all);
      setSelectedId((id) => (id && all.some((s) => s.sessionId === id) ? id : (all[0]?.sessionId ?? null)));
    } catch (e) {
      fail(e);
    }
  }, [power, fail]);

  useEffect(() => {
    void loadSessions();
  }, [loadSessions, epoch]);

  useEffect(() => {
    setReviewing(null);
    if (!selectedId) return setSession(null);
    let live = true;
    power.sessionGet(selectedId).then(
      (answer) => live && setSession(sessionOf(answer)),
      (e) => live && fail(e),
    );
    return () => {
      live = false;
    };
  }, [power, selectedId, epoch, fail]);

  const replace = (answer: unknown) => {
    const s = sessionOf(answer);
    if (s) {
      setSession(s);
      setSessions((all) => all?.map((x) => (x.sessionId === s.sessionId ? s : x)) ?? all);
    }
    return s;
  };
  const run = (work: () => Promise<unknown>) =>
    work().then(replace, (e) => {
      fail(e);
      return null;
    });

  const confirmDelete = async () => {
    const c = deleting;
    setDeleting(null);
    if (!c || !session) return;
    try {
      const s = sessionOf(await power.captureDelete(session.sessionId, c.captureId));
      if (s) replace({ session: s });
      else await loadSessions();
    } catch (e) {
      fail(e);
    }
  };

  const review = session?.captures?.find((c) => c.captureId === reviewing) ?? null;

  return (
    <div className="power-tab" data-testid="power-results">
      <ErrorBanner text={error} onClose={() => setError(null)} />
      <section className="power-section" aria-label="Sessions">
        <header className="power-section-head">
          <h2>Sessions</h2>
          <button type="button" onClick={() => void loadSessions()}>
            Refresh
          </button>
        </header>
        {sessions !== null && sessions.length === 0 ? (
          <p>No sessions. Run a capture in the Monitor tab.</p>
        ) : (
          <div className="power-sessions">
            {(sessions ?? []).map((s) => (
              <button key={s.sessionId} type="button" aria-pressed={s.sessionId === selectedId} onClick={() => setSelectedId(s.sessionId)}>
                {`${s.name} (${Array.isArray(s.captures) ? s.captures.length : 0})`}
              </button>
            ))}
          </div>
        )}
      </section>

      {session && (
        <>
          <EditableName heading value={session.name} label="Rename session" onSave={(name) => void run(() => power.sessionRename(session.sessionId, name))} />
          {review ? (
            <CaptureReview capture={review} onBack={() => setReviewing(null)} onError={fail} />
          ) : (
            <>
              <BatteryInputs session={session} onSave={(inputs) => void run(() => power.batteryLifeSet(session.sessionId, inputs))} />
              <CapturesTable session={session} onReview={setReviewing} onRename={(c, label) => void run(() => power.captureRename(session.sessionId, c.captureId, label))} onDelete={setDeleting} />
            </>
          )}
        </>
      )}

      {deleting && (
        <ModalBox label="Delete capture?" onClose={() => setDeleting(null)}>
          <h3>Delete capture?</h3>
          <p>{`“${deleting.label}” and its full-fidelity .jls trace will be permanently removed. This can’t be undone.`}</p>
          <button type="button" onClick={() => setDeleting(null)}>
            Cancel
          </button>
          <button type="button" className="danger" onClick={() => void confirmDelete()}>
            Delete
          </button>
        </ModalBox>
      )}
    </div>
  );
}

function BatteryInputs({ session, onSave }: { session: Session; onSave: (inputs: Record<string, number>) => void }) {
  const inputs = session.batteryInputs ?? defaultBatteryInputs;
  const [capacity, setCapacity] = useState(writeNumber(inputs.capacityMah));
  const [nominal, setNominal] = useState(writeNumber(inputs.nominalV));
  const [derating, setDerating] = useState(writeNumber(Math.round(inputs.deratingFraction * 1000) / 10));
  useEffect(() => {
    setCapacity(writeNumber(inputs.capacityMah));
    setNominal(writeNumber(inputs.nominalV));
    setDerating(writeNumber(Math.round(inputs.deratingFraction * 1000) / 10));
  }, [inputs.capacityMah, inputs.nominalV, inputs.deratingFraction]);
  // Which inputs did not read as a number when Save was pressed: nothing is saved then, each says
  // what is wrong until it is changed.
  const [unread, setUnread] = useState<Partial<Record<InputName, true>>>({});
  const texts: Record<InputName, string> = { capacity, nominal, derating };
  const save = () => {
    const read = { capacity: readNumber(capacity), nominal: readNumber(nominal), derating: readNumber(derating) };
    const wrong = Object.fromEntries(INPUTS.filter((i) => read[i.name] === null).map((i) => [i.name, true]));
    setUnread(wrong);
    if (read.capacity === null || read.nominal === null || read.derating === null) return;
    onSave({ capacityMah: read.capacity, nominalV: read.nominal, deratingFraction: Math.min(100, Math.max(0, read.derating)) / 100 });
  };
  const setters: Record<InputName, (text: string) => void> = { capacity: setCapacity, nominal: setNominal, derating: setDerating };
  const lastOf: Record<InputName, number> = { capacity: inputs.capacityMah, nominal: inputs.nominalV, derating: Math.round(inputs.deratingFraction * 1000) / 10 };
  return (
    <section className="power-section" aria-label="Battery life inputs">
      <h2>Battery life inputs</h2>
      {INPUTS.map((input) => (
        <BatteryInput
          key={input.name}
          label={input.label}
          message={input.message}
          text={texts[input.name]}
          last={lastOf[input.name]}
          range={input.range}
          unread={unread[input.name] === true}
          onText={(text) => (setters[input.name](text), setUnread(({ [input.name]: _, ...rest }) => rest))}
        />
      ))}
      <button type="button" onClick={save}>
        Save + recompute
      </button>
    </section>
  );
}

type InputName = "capacity" | "nominal" | "derating";
type Range = { min?: number; max?: number; step?: number };
const INPUTS: { name: InputName; label: string; message: string; range: Range }[] = [
  { name: "capacity", label: "Capacity (mAh)", message: "Enter the capacity in mAh, as a number.", range: {} },
  { name: "nominal", label: "Nominal voltage (V)", message: "Enter the nominal voltage in volts, as a number.", range: { step: 0.1 } },
  { name: "derating", label: "Derating (%)", message: "Enter the derating in percent, as a number.", range: { min: 0, max: 100 } },
];

function BatteryInput({
  label,
  message,
  text,
  last,
  range,
  unread,
  onText,
}: {
  label: string;
  message: string;
  text: string;
  last: number;
  range: Range;
  unread: boolean;
  onText: (text: string) => void;
}) {
  const messageId = useId();
  return (
    <label>
      {label} <input {...numberFieldProps({ text, onText, last, ...range, inputMode: "decimal" })} aria-invalid={unread || undefined} aria-describedby={unread ? messageId : undefined} />
      {unread && (
        <span className="tone-fail" id={messageId} role="alert">
          {message}
        </span>
      )}
    </label>
  );
}

function CapturesTable({ session, onReview, onRename, onDelete }: { session: Session; onReview: (id: string) => void; onRename: (c: Capture, label: string) => void; onDelete: (c: Capture) => void }) {
  const captures = Array.isArray(session.captures) ? session.captures : [];
  return (
    <section className="power-section" aria-label="Captures">
      <header className="power-section-head">
        <h2>Captures</h2>
        <button type="button" onClick={() => download(sessionFileName(session), exportText(exportSession(session)))}>
          Export JSON
        </button>
      </header>
      {captures.length === 0 ? (
        <p>No captures in this session.</p>
      ) : (
        <>
          <table className="power-captures">
            <thead>
              <tr>
                <th>Label</th>
                <th>Started</th>
                <th>Activity</th>
                <th>Condition</th>
                <th>Avg power (mW)</th>
                <th>Energy (mWh)</th>
                <th>Battery life (h)</th>
                <th />
              </tr>
            </thead>
            <tbody>
              {captures.map((c) => {
                const ch = mainChannel(c);
                return (
                  <tr key={c.captureId} data-testid="power-capture-row" onClick={() => onReview(c.captureId)}>
                    <td>
                      <EditableName value={c.label} label="Rename capture" onSave={(label) => onRename(c, label)} />
                      {c.stoppedEarly && <div className="power-early">stopped early</div>}
                    </td>
                    <td>{startedText(c.startedAt)}</td>
                    <td>{activityText(c.workload)}</td>
                    <td>{conditionText(c.conditions)}</td>
                    <td>{fixed(ch?.stats?.avgPowerMw, 2)}</td>
                    <td>{fixed(ch?.stats?.energyMwh, 3)}</td>
                    <td>{fixed(c.batteryLife?.lifeHours, 1)}</td>
                    <td onClick={(e) => e.stopPropagation()}>
                      <button type="button" onClick={() => download(captureFileName(c), exportText(exportCapture(c)))}>
                        JSON
                      </button>
                      <button type="button" onClick={() => onDelete(c)}>
                        Delete
                      </button>
                    </td>
                  </tr>
                );
              })}
            </tbody>
          </table>
          <p className="power-note">Click a capture to scrub its full-fidelity trace · JSON downloads the full record.</p>
        </>
      )}
    </section>
  );
}

function CaptureReview({ capture, onBack, onError }: { capture: Capture; onBack: () => void; onError: (e: unknown) => void }) {
  const { power } = useBenchClients();
  const channels = useMemo(() => (Array.isArray(capture.channels) ? capture.channels : []), [capture.channels]);
  const [serial, setSerial] = useState(mainChannel(capture)?.serial ?? null);
  const whole = useCallback((): [number, number] => {
    const env = channels.find((c) => c.serial === serial)?.envelope ?? [];
    const end = typeof capture.durationMs === "number" ? capture.durationMs : (env[env.length - 1]?.tMs ?? 0);
    return [0, end];
  }, [capture.durationMs, channels, serial]);
  const [windowMs, setWindowMs] = useState<[number, number]>(whole);
  const [points, setPoints] = useState<StreamPoint[]>([]);
  useEffect(() => setWindowMs(whole()), [whole]);
  useEffect(() => {
    if (!serial) return;
    let live = true;
    power.reviewWindow({ captureId: capture.captureId, serial, tStartMs: windowMs[0], tEndMs: windowMs[1], maxPoints: 2000 }).then(
      (answer) => {
        const p = record(answer).points;
        if (live) setPoints(Array.isArray(p) ? (p as StreamPoint[]) : []);
      },
      (e) => live && onError(e),
    );
    return () => {
      live = false;
    };
  }, [power, capture.captureId, serial, windowMs, onError]);

  const channel = channels.find((c) => c.serial === serial) ?? null;
  const stats = channel?.stats ?? null;
  const dp = devicePower(channels.find((c) => c.role === "usb-rail")?.stats, channels.find((c) => c.role === "battery-rail")?.stats);
  const life = capture.batteryLife;
  const ys = points.map((p) => p.pMeanMw);
  return (
    <section className="power-section" aria-label="Capture review" data-testid="power-review">
      <div className="power-toolbar">
        <button type="button" onClick={onBack}>
          ← Back to captures
        </button>
        <h2>{capture.label}</h2>
        {channels.length > 1 && (
          <select aria-label="Channel" value={serial ?? ""} onChange={(e) => setSerial(e.target.value)}>
            {channels.map((c) => (
              <option key={c.serial} value={c.serial}>
                {channelLabel(c)}
              </option>
            ))}
          </select>
        )}
        <button type="button" onClick={() => setWindowMs(whole())}>
          Reset zoom
        </button>
      </div>
      {dp && <DevicePowerCard power={dp} live={false} />}
      <div className="power-tiles">
        <Tile name="Avg power" value={formatPower(stats?.avgPowerMw ?? NaN)} />
        <Tile name="Avg current" value={formatCurrent(stats?.avgCurrentA ?? NaN)} />
        <Tile name="Avg voltage" value={formatVoltage(stats?.avgVoltageV ?? NaN)} />
        <Tile name="Energy" value={`${fixed(stats?.energyMwh, 3)} mWh`} />
        <Tile name="Charge" value={`${fixed(stats?.chargeMah, 3)} mAh`} />
        <Tile name="Duration" value={`${fixed(typeof capture.durationMs === "number" ? capture.durationMs / 1000 : NaN, 1)} s`} />
      </div>
      <div className="power-card" data-testid="battery-life">
        <div className="power-card-title">Estimated battery life</div>
        {life ? (
          <>
            <div className="power-big">{`${fixed(life.lifeHours, 1)} h`}</div>
            <div className="power-sub">{`${fixed(life.usableMwh, 0)} mWh usable · ${fixed(life.avgPowerMw, 1)} mW avg draw`}</div>
          </>
        ) : (
          <p>No battery-life estimate — set the session’s capacity inputs and assign a battery-rail channel to compute it.</p>
        )}
      </div>
      <p className="power-note">Drag-select on the chart to zoom in.</p>
      <PowerChart
        title="Power"
        unit="mW"
        height={300}
        xs={points.map((p) => p.tMs / 1000)}
        ys={ys}
        xRange={[windowMs[0] / 1000, windowMs[1] / 1000]}
        yRange={yRange(ys)}
        group="power-review"
        onSelect={(a, b) => setWindowMs([Math.max(0, Math.min(a, b) * 1000), Math.max(a, b) * 1000])}
        onReset={() => setWindowMs(whole())}
      />
      <p>{`Window: ${(windowMs[0] / 1000).toFixed(2)}s – ${(windowMs[1] / 1000).toFixed(2)}s · ${points.length} points`}</p>
    </section>
  );
}
