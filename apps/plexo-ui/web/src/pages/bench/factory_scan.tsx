// The scan of a unit before a run: what the service and the station know of it, each check a
// row, and Start once every row passes.
import { useEffect, useRef, useState } from "react";
import { useFrame, type FrameServices } from "../../frame/frame_services";
import { useBenchClients } from "./bench_clients";
import { checkAnswer, factorySchemas } from "../../lib/daemon/schemas";
import { BigButton, StepRow } from "./bench_pieces";
import { WAIT_REASON } from "../../components/Note";
import {
  batteryRow,
  canStart,
  errorMessage,
  findUnit,
  firmwareRow,
  identityRows,
  NO_UNIT,
  overBluetooth,
  pdRow,
  rssiRow,
  SCAN_MIN_LENGTH,
  SCAN_RECHECK_MS,
  SCAN_SETTLE_MS,
  selfTestRow,
  stepName,
  type CheckRow,
  type Fetched,
  type StationSettings,
  type StepResult,
  type UnitEntry,
} from "./factory_model";

export interface Session {
  runId: string;
  serial: string;
  deviceId: string;
  steps: StepResult[];
  startedAtMs: number;
  unit: UnitEntry;
}

const settle = async <T,>(p: Promise<T>): Promise<Fetched<T>> =>
  p.then(
    (value) => ({ ok: true as const, value }),
    (error: unknown) => ({ ok: false as const, error }),
  );

export interface UnitReading {
  unit: UnitEntry | null;
  rows: CheckRow[];
}

// Everything the page knows of a scanned unit before a run: no further check once no unit
// reports the serial.
export async function readUnit(call: FrameServices["call"], factory: { verify: (serial: string) => Promise<unknown> }, settings: StationSettings, scan: string): Promise<UnitReading> {
  let devices: UnitEntry[];
  try {
    devices = checkAnswer(factorySchemas.unitListAnswer, "devices.list", await call("devices.list", {}))?.devices ?? [];
  } catch (e) {
    return { unit: null, rows: [{ name: "Programmed serial", status: "fail", detail: `devices.list failed: ${errorMessage(e)}` }] };
  }
  const unit = findUnit(devices, scan);
  if (!unit) return { unit: null, rows: [{ name: "Programmed serial", status: "fail", detail: NO_UNIT }] };
  const [radio, diag, verify] = await Promise.all([
    overBluetooth(unit) ? settle(call("device.bleRadioStatus", { device_id: unit.device_id })) : Promise.resolve(null),
    settle(call("device.diag", { device_id: unit.device_id })),
    settle(factory.verify(scan.trim().toUpperCase())),
  ]);
  return {
    unit,
    rows: [
      ...identityRows(unit),
      pdRow(verify as Fetched<never>),
      firmwareRow(settings, unit, verify as Fetched<never>),
      batteryRow(unit, settings.batteryMinPercent ?? 0),
      rssiRow(unit, radio as Fetched<never> | null, settings.rssiMinDbm ?? -127),
      selfTestRow(diag as Fetched<never>),
    ],
  };
}

export function ScanPage({ settings, onStarted }: { settings: StationSettings; onStarted: (s: Session) => void }) {
  const frame = useFrame();
  const { factory } = useBenchClients();
  const [scan, setScan] = useState("");
  const [reading, setReading] = useState<UnitReading | null>(null);
  const [starting, setStarting] = useState(false);
  const [refused, setRefused] = useState<StepResult[] | null>(null);
  const [error, setError] = useState<string | null>(null);
  const serial = scan.trim().toUpperCase();
  const settingsRef = useRef(settings);
  settingsRef.current = settings;
  const callRef = useRef(frame.call);
  callRef.current = frame.call;

  // The scanner types fast: the unit is read once typing pauses, then again while the scan stays.
  // The next read starts a pause after the last one ends: reads started on a clock would pile up
  // behind a slow service, and each would be stale by the time it ended, so none would show.
  useEffect(() => {
    setReading(null);
    setRefused(null);
    setError(null);
    if (serial.length < SCAN_MIN_LENGTH) return;
    let live = true;
    let timer: ReturnType<typeof setTimeout> | undefined;
    const check = async () => {
      try {
        const r = await readUnit(callRef.current, factory, settingsRef.current, serial);
        if (live) setReading(r);
      } finally {
        if (live) timer = setTimeout(() => void check(), SCAN_RECHECK_MS);
      }
    };
    timer = setTimeout(() => void check(), SCAN_SETTLE_MS);
    return () => {
      live = false;
      clearTimeout(timer);
    };
  }, [serial, factory]);

  const ready = reading !== null && reading.unit !== null && canStart(reading.rows) && !starting;
  const startReason = starting ? WAIT_REASON : ready ? null : "Every check must pass before a run starts.";
  const start = async () => {
    if (!ready || !reading?.unit) return;
    setStarting(true);
    setError(null);
    try {
      const r = await factory.wizardStart(serial);
      if (r?.accepted && r.runId) onStarted({ runId: r.runId, serial, deviceId: reading.unit.device_id, steps: r.gates ?? [], startedAtMs: Date.now(), unit: reading.unit });
      else setRefused((r?.gates ?? []).filter((g) => g.status === "fail"));
    } catch (e) {
      setError(errorMessage(e));
    } finally {
      setStarting(false);
    }
  };

  return (
    <section data-testid="factory-scan">
      <h2>1. Scan unit</h2>
      <input
        aria-label="Serial"
        autoFocus
        value={scan}
        onChange={(e) => setScan(e.target.value.toUpperCase())}
        onKeyDown={(e) => {
          if (e.key === "Enter") void start();
        }}
      />
      {serial.length >= SCAN_MIN_LENGTH && reading === null && <p>Reading unit…</p>}
      {reading && (
        <ul className="bench-steps" data-testid="factory-checks">
          {reading.rows.map((r) => (
            <StepRow key={r.name} status={r.status} name={r.name} detail={r.detail} />
          ))}
        </ul>
      )}
      {reading && reading.unit === null && (
        <p>
          <button type="button" onClick={() => void frame.call("devices.rescan", {}).catch(() => undefined)}>
            Rescan Bluetooth
          </button>{" "}
          Clears the daemon’s Bluetooth back-offs and re-probes within ~10 s. Use when a powered-on keyboard isn’t being detected — no need to restart Plexo.
        </p>
      )}
      {reading && reading.unit !== null && (
        <BigButton tone="go" reason={startReason} onClick={() => void start()}>
          {starting ? "Starting…" : "Start"}
        </BigButton>
      )}
      {error && <p className="bench-error">{error}</p>}
      {refused && (
        <div className="bench-error" role="alert" data-testid="factory-refused">
          <p>Start refused — the daemon’s authoritative gate check failed:</p>
          {refused.map((g) => (
            <p key={g.id}>
              {stepName(g.id)}: {g.detail ?? ""}
            </p>
          ))}
          <p>This refusal was saved to Run History (and queued to Tolvane) with the details above.</p>
        </div>
      )}
    </section>
  );
}
