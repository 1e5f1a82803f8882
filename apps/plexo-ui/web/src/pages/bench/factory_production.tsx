// The production tab: scan a unit and check it, start a run, walk the input, backlight, motor and
// ship steps, and show the recorded result.
import { useRef, useState } from "react";
import { useBenchClients } from "./bench_clients";
import { BigButton, StepRow } from "./bench_pieces";
import { MotorsPage } from "./factory_motors";
import { chipOf, dispositionText, dispositionTone, errorMessage, resultDetail, resultLine, stepName, withSteps, type RunRecord, type StationSettings } from "./factory_model";
import { readUnit, ScanPage, type Session, type UnitReading } from "./factory_scan";
import { HmiPage, BacklightsPage, ShipPage, type Report } from "./factory_steps";

export { readUnit, type Session, type UnitReading };

export function RunResult({ record, onNext }: { record: RunRecord; onNext: () => void }) {
  const tone = dispositionTone(record);
  return (
    <section data-testid="factory-result">
      <p className={`factory-result-disposition disposition-${tone}`} data-testid="factory-disposition">
        {dispositionText(record)}
      </p>
      <p data-testid="factory-result-line">{resultLine(record)}</p>
      {record.disposition === "incomplete" && <p>Tests were skipped — this run proves nothing. Re-run the unit.</p>}
      {record.disposition !== "pass" && record.disposition !== "incomplete" && <p>Set this unit aside as a FAIL — record saved and queued.</p>}
      {record.pdWaived && <p>Bench run: the USB-PD check was waived, so this is not a production result. The record says so.</p>}
      <ul className="bench-steps">
        {(record.steps ?? []).map((s) => (
          <StepRow key={s.id} status={chipOf(s.status)} name={stepName(s.id)} detail={resultDetail(s)} />
        ))}
      </ul>
      <BigButton tone="go" onClick={onNext}>
        Test next unit
      </BigButton>
    </section>
  );
}

export function Production({ settings, onSession }: { settings: StationSettings; onSession: (s: Session | null) => void }) {
  const { factory } = useBenchClients();
  const [page, setPage] = useState<number>(1);
  const [session, setSessionState] = useState<Session | null>(null);
  const [result, setResult] = useState<RunRecord | null>(null);
  const [footerError, setFooterError] = useState<string | null>(null);
  const setSession = (s: Session | null) => {
    setSessionState(s);
    onSession(s);
  };
  const sessionRef = useRef(session);
  sessionRef.current = session;

  const finish = async (confirmed: boolean | null): Promise<string | null> => {
    const s = sessionRef.current;
    if (!s) return null;
    try {
      const answer = await factory.wizardFinish(s.runId, confirmed);
      setResult(answer?.record ?? { runId: s.runId, serial: s.serial, disposition: "incomplete", steps: s.steps });
      setSession(null);
      return null;
    } catch (e) {
      return errorMessage(e);
    }
  };
  const report: Report = async (records, outcome) => {
    const s = sessionRef.current;
    if (!s) return;
    setFooterError(null);
    try {
      await Promise.all(records.map((r) => factory.wizardStep(s.runId, r)));
    } catch (e) {
      setFooterError(errorMessage(e));
      return;
    }
    const next = { ...s, steps: withSteps(s.steps, records) };
    setSession(next);
    sessionRef.current = next;
    if (outcome === "fail") {
      const failure = await finish(null);
      if (failure !== null) setFooterError(failure);
    } else setPage((p) => p + 1);
  };

  if (result)
    return (
      <RunResult
        record={result}
        onNext={() => {
          setResult(null);
          setPage(1);
        }}
      />
    );
  if (!session || page === 1)
    return (
      <ScanPage
        settings={settings}
        onStarted={(s) => {
          setSession(s);
          setFooterError(null);
          setPage(2);
        }}
      />
    );
  return (
    <div data-testid="factory-run">
      {page === 2 && <HmiPage deviceId={session.deviceId} report={report} />}
      {page === 3 && <BacklightsPage deviceId={session.deviceId} report={report} />}
      {page === 4 && <MotorsPage deviceId={session.deviceId} settings={settings} report={report} />}
      {page === 5 && <ShipPage session={session} onFinish={finish} />}
      <footer className={footerError ? "bench-error" : "debug-note"} data-testid="factory-footer">
        {footerError ?? `Run ${session.runId.slice(0, 8)} · step ${page} of 5`}
      </footer>
    </div>
  );
}
