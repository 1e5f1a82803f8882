// The factory page's Settings tab (the station's expectations) and History tab (past runs, their
// upload state and the summary export).
import { Fragment, useCallback, useEffect, useState } from "react";
import { ReasonButton, WAIT_REASON } from "../../components/Note";
import { useRovingGroup } from "../../components/roving";
import { chooseFolderDialog } from "../../lib/shell/dialogs";
import { useBenchClients } from "./bench_clients";
import { StepRow } from "./bench_pieces";
import {
  chipOf,
  dayBound,
  dispositionText,
  dispositionTone,
  errorMessage,
  formOf,
  HISTORY_LIMIT,
  jogTravelWarning,
  parseJogs,
  runSummaryLine,
  settingsFromForm,
  stepName,
  SYNC_POLL_MS,
  syncLine,
  type RunRecord,
  type SettingsForm,
  type StationSettings,
  type SyncStatus,
} from "./factory_model";

function Field({ label, value, onChange, placeholder, allowed }: { label: string; value: string; onChange: (v: string) => void; placeholder?: string; allowed?: RegExp }) {
  return (
    <label className="factory-field">
      {label} <input aria-label={label} value={value} placeholder={placeholder} onChange={(e) => onChange(allowed ? e.target.value.replace(allowed, "") : e.target.value)} />
    </label>
  );
}

export function FactorySettings({ onSaved }: { onSaved: (s: StationSettings) => void }) {
  const { factory } = useBenchClients();
  const [read, setRead] = useState<StationSettings | null>(null);
  const [loadError, setLoadError] = useState<string | null>(null);
  const [form, setForm] = useState<SettingsForm | null>(null);
  const [dirty, setDirty] = useState(false);
  const [saving, setSaving] = useState(false);
  const [message, setMessage] = useState<{ text: string; error: boolean } | null>(null);

  useEffect(() => {
    let live = true;
    factory.settingsGet().then(
      (answer) => {
        if (!live) return;
        const s = answer?.settings ?? {};
        setRead(s);
        setForm(formOf(s));
      },
      (e) => live && setLoadError(errorMessage(e)),
    );
    return () => {
      live = false;
    };
  }, [factory]);

  if (!form || !read)
    return (
      <section data-testid="factory-settings">
        <p className={loadError ? "bench-error" : undefined}>{loadError ?? "Loading settings…"}</p>
      </section>
    );

  const edit = (change: Partial<SettingsForm>) => {
    setForm({ ...form, ...change });
    setDirty(true);
    setMessage(null);
  };
  const save = async () => {
    const outcome = settingsFromForm(form, read);
    if ("error" in outcome) return setMessage({ text: outcome.error, error: true });
    setSaving(true);
    try {
      const answer = await factory.settingsSet(outcome.settings);
      const saved = answer?.settings ?? outcome.settings;
      setRead(saved);
      setForm(formOf(saved));
      setDirty(false);
      setMessage({ text: "Saved.", error: false });
      onSaved(saved);
    } catch (e) {
      setMessage({ text: errorMessage(e), error: true });
    } finally {
      setSaving(false);
    }
  };
  // The folder picker fills the field; a cancelled pick leaves it as it was.
  const chooseExportDir = async () => {
    try {
      const folder = await chooseFolderDialog({ title: "Records export directory", defaultPath: form.exportDir || undefined });
      if (folder) edit({ exportDir: folder });
    } catch (e) {
      setMessage({ text: errorMessage(e), error: true });
    }
  };
  const warning = jogTravelWarning(parseJogs(form.timerTestJogs));

  return (
    <section data-testid="factory-settings">
      <h2>Station settings</h2>
      <Field label="Expected firmware version" placeholder="e.g. 0.1.34" value={form.expectedFirmware} onChange={(v) => edit({ expectedFirmware: v })} />
      <p className="debug-note">Every unit in the production run must report exactly this version.</p>
      <Field label="Expected firmware git SHA" value={form.expectedGitSha} allowed={/[^0-9a-fA-F]/g} onChange={(v) => edit({ expectedGitSha: v })} />
      <Field label="Required USB-PD contract (V)" value={form.pdVolts} allowed={/[^0-9.]/g} onChange={(v) => edit({ pdVolts: v })} />
      <Field label="Battery floor (%)" value={form.batteryMinPercent} allowed={/[^0-9]/g} onChange={(v) => edit({ batteryMinPercent: v })} />
      <Field label="RSSI floor (dBm)" value={form.rssiMinDbm} allowed={/[^0-9-]/g} onChange={(v) => edit({ rssiMinDbm: v })} />
      <Field label="Tallyglass test jogs (signed ticks)" value={form.tallyglassTestJogs} onChange={(v) => edit({ tallyglassTestJogs: v })} />
      <p className="debug-note">Applied in order after the operator’s manual reset. Default 100000, -100001, 1 — up, roll under zero, roll back to 0.</p>
      <Field label="Timer test jogs (signed ticks)" value={form.timerTestJogs} onChange={(v) => edit({ timerTestJogs: v })} />
      <p className="debug-note">Run between a leading and trailing home. One tick = one displayed minute; 60, -60 is a full minutes-drum rotation and back.</p>
      {warning && (
        <p className="bench-warning" data-testid="factory-jog-warning">
          {warning}
        </p>
      )}
      <Field label="Records export directory" placeholder="(default: Desktop/Korrin Test Results)" value={form.exportDir} onChange={(v) => edit({ exportDir: v })} />
      <button type="button" onClick={() => void chooseExportDir()}>
        Choose…
      </button>
      <p className="debug-note">One CSV per run lands here; summary exports are written alongside.</p>
      <fieldset>
        <legend>BENCH ONLY</legend>
        <label>
          <input type="checkbox" role="switch" checked={form.benchWaivePd} onChange={(e) => edit({ benchWaivePd: e.target.checked })} /> Waive the USB-PD check
        </label>
      </fieldset>
      <ReasonButton reason={saving ? WAIT_REASON : null} onClick={() => void save()}>
        {saving ? "Saving…" : "Save settings"}
      </ReasonButton>
      {dirty && !message && <span className="debug-note"> Unsaved changes</span>}
      {message && (
        <p className={message.error ? "bench-error" : undefined} role={message.error ? "alert" : "status"} data-testid="factory-settings-message">
          {message.text}
        </p>
      )}
    </section>
  );
}

const DISPOSITIONS = [
  { label: "All", value: "" },
  { label: "Pass", value: "pass" },
  { label: "Fail", value: "rework" },
  { label: "Incomplete", value: "incomplete" },
];

const localTime = (t: string | number) => new Date(t).toLocaleTimeString(undefined, { timeStyle: "long" } as Intl.DateTimeFormatOptions);
const finishedText = (t: string | number | null | undefined) => (t == null ? "" : `${new Date(t).toLocaleDateString(undefined, { dateStyle: "short" } as Intl.DateTimeFormatOptions)} ${localTime(t)}`);

export function FactoryHistory() {
  const { factory } = useBenchClients();
  const [sync, setSync] = useState<SyncStatus | null>(null);
  const [serial, setSerial] = useState("");
  const [disposition, setDisposition] = useState("");
  const dispositions = useRovingGroup<HTMLSpanElement>("radio");
  const [from, setFrom] = useState("");
  const [to, setTo] = useState("");
  const [records, setRecords] = useState<RunRecord[] | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [exported, setExported] = useState<string | null>(null);
  const [open, setOpen] = useState<string | null>(null);

  useEffect(() => {
    let live = true;
    const poll = () =>
      factory.syncStatus().then(
        (s) => live && setSync(s),
        (e) => live && setSync({ configured: true, lastError: errorMessage(e), pending: 0 }),
      );
    void poll();
    const timer = setInterval(() => void poll(), SYNC_POLL_MS);
    return () => {
      live = false;
      clearInterval(timer);
    };
  }, [factory]);

  const filter = useCallback(
    () => ({ serial: serial.trim() || undefined, disposition: disposition || undefined, from: dayBound(from, false), to: dayBound(to, true) }),
    [serial, disposition, from, to],
  );
  useEffect(() => {
    let live = true;
    factory.recordsListFiltered(HISTORY_LIMIT, filter()).then(
      (answer) => {
        if (!live) return;
        setRecords(answer?.records ?? []);
        setError(null);
      },
      (e) => live && setError(errorMessage(e)),
    );
    return () => {
      live = false;
    };
  }, [factory, filter]);

  const exportSummary = async () => {
    try {
      const r = await factory.exportSummary(filter());
      setExported(`Written: ${r.rows ?? 0} run(s) → ${r.path ?? ""}`);
    } catch (e) {
      setExported(errorMessage(e));
    }
  };
  const line = sync ? syncLine(sync) : null;

  return (
    <section data-testid="factory-history">
      <h2>Run history</h2>
      <p className="debug-note">Every finished-goods-test run and its result. Click a row for the full step report. Read-only.</p>
      {line && (
        <p className={line.error ? "bench-error" : undefined} data-testid="factory-sync">
          {line.text}
        </p>
      )}
      <div className="factory-filters">
        <label>
          Serial <input aria-label="Serial" placeholder="Search serial…" value={serial} onChange={(e) => setSerial(e.target.value)} />
        </label>
        {/* Laid out as the filter row's own items: the group only gathers them for the keyboard. */}
        <span role="radiogroup" aria-label="Disposition" style={{ display: "contents" }} {...dispositions}>
          {DISPOSITIONS.map((d) => (
            <button key={d.label} type="button" role="radio" aria-checked={disposition === d.value} onClick={() => setDisposition(d.value)}>
              {d.label}
            </button>
          ))}
        </span>
        <label>
          From <input aria-label="From" type="date" value={from} onChange={(e) => setFrom(e.target.value)} />
        </label>
        <label>
          To <input aria-label="To" type="date" value={to} onChange={(e) => setTo(e.target.value)} />
        </label>
        <button type="button" onClick={() => void exportSummary()}>
          Export summary CSV
        </button>
      </div>
      {exported && <p data-testid="factory-exported">{exported}</p>}
      {error && <p className="bench-error">{error}</p>}
      {records && records.length === 0 && !error && <p>No runs recorded yet. Completed FGT runs land here (and queue to Tolvane).</p>}
      {records && records.length > 0 && (
        <table data-testid="factory-records">
          <thead>
            <tr>
              <th>Serial</th>
              <th>Result</th>
              <th>Finished</th>
            </tr>
          </thead>
          <tbody>
            {records.map((r) => (
              <Fragment key={r.runId}>
                <tr data-testid="factory-record" onClick={() => setOpen(open === r.runId ? null : r.runId)}>
                  <td>{r.serial}</td>
                  <td className={`disposition-${dispositionTone(r)}`}>{dispositionText(r)}</td>
                  <td>{finishedText(r.endedAt)}</td>
                </tr>
                {open === r.runId && (
                  <tr data-testid="factory-record-detail">
                    <td colSpan={3}>
                      <div>{runSummaryLine(r, localTime)}</div>
                      {r.failSummary && <div className="bench-error">{r.failSummary}</div>}
                      <ul className="bench-steps">
                        {(r.steps ?? []).map((s) => (
                          <StepRow key={s.id} status={chipOf(s.status)} name={stepName(s.id)} detail={`${s.detail ?? ""}${(s.attempts ?? 1) > 1 ? ` (${s.attempts} attempts)` : ""}`} />
                        ))}
                      </ul>
                    </td>
                  </tr>
                )}
              </Fragment>
            ))}
          </tbody>
        </table>
      )}
    </section>
  );
}
