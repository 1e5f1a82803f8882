// The monitor tab of the bench power page: the instruments, their live buffers and charts, the
// device's condition and the captures taken under it.
import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { ReasonButton, ReasonSelect, WAIT_REASON } from "../../components/Note";
import { useFrame } from "../../frame/frame_services";
import { errorMessage } from "../device/device_api";
import { useBenchClients } from "./bench_clients";
import { PowerChart } from "./PowerChart";
import {
  bufferPoints,
  clockText,
  conditionCalls,
  deviceLine,
  deviceName,
  deviceOption,
  devicePower,
  devicePowerLine,
  familyOf,
  figures,
  firmwareText,
  fixed,
  formatCurrent,
  formatPower,
  formatVoltage,
  initialCondition,
  instrumentLabel,
  noInstrumentText,
  powerErrorText,
  presets,
  resetZoom,
  selectRange,
  visiblePoints,
  yRange,
  zoomBy,
  type Condition,
  type DevicePower,
  type DutDevice,
  type Instrument,
  type StreamPoint,
  type StreamStats,
  type Zoom,
} from "./power_model";

export const record = (v: unknown): Record<string, unknown> => (v !== null && typeof v === "object" && !Array.isArray(v) ? (v as Record<string, unknown>) : {});

export const shownError = (error: unknown): string => powerErrorText(errorMessage(error));

export function ErrorBanner({ text, onClose }: { text: string | null; onClose: () => void }) {
  if (!text) return null;
  return (
    <div className="power-error" role="alert" data-testid="power-error">
      <span>{text}</span>
      <button type="button" aria-label="Dismiss" onClick={onClose}>
        ×
      </button>
    </div>
  );
}

export function DevicePowerCard({ power, live }: { power: DevicePower; live: boolean }) {
  return (
    <div className="power-card power-device" data-testid="device-power">
      <div className="power-card-title">{`Device power (USB − battery)${live ? " · live" : ""}`}</div>
      <div className="power-big">{`${power.powerMw.toFixed(1)} mW`}</div>
      <div className="power-sub">{devicePowerLine(power, !live)}</div>
    </div>
  );
}

export function Tile({ name, value }: { name: string; value: string }) {
  return (
    <div className="power-tile" data-testid={`tile-${name}`}>
      <div className="power-tile-name">{name}</div>
      <div className="power-tile-value">{value}</div>
    </div>
  );
}

export function DutPicker({ devices, dut, onChoose }: { devices: DutDevice[]; dut: DutDevice | null; onChoose: (id: string) => void }) {
  if (!dut) return <p className="power-dut">No device connected. Monitor works as a standalone meter.</p>;
  if (devices.length === 1)
    return (
      <p className="power-dut" data-testid="power-dut">
        {deviceLine(dut)}
      </p>
    );
  return (
    <div className="power-dut" data-testid="power-dut">
      <label>
        Device under test{" "}
        <select value={dut.device_id} onChange={(e) => onChoose(e.target.value)}>
          {devices.map((d) => (
            <option key={d.device_id} value={d.device_id}>
              {deviceOption(d)}
            </option>
          ))}
        </select>
      </label>{" "}
      <span>{firmwareText(dut)}</span>
    </div>
  );
}

interface Buffer {
  points: StreamPoint[];
  stats: StreamStats | null;
}

interface Capturing {
  captureId: string | null;
  label: string;
  durationS: number;
  startedMs: number;
  stopped: boolean;
}

const captureKinds = [
  { button: "Capture 30s (idle)", label: "Idle 30s", kind: "idle", durationS: 30 },
  { button: "Active: type for 2 min", label: "Active typing 2 min", kind: "manual-typing", durationS: 120 },
] as const;

function asInstruments(answer: unknown): Instrument[] {
  const list = record(answer).instruments;
  return Array.isArray(list)
    ? list
        .map(record)
        .filter((i) => typeof i.serial === "string")
        .map((i) => ({
          serial: i.serial as string,
          model: typeof i.model === "string" ? i.model : "",
          role: i.role === "battery-rail" || i.role === "usb-rail" ? i.role : null,
          open: i.open === true,
        }))
    : [];
}

export function PowerMonitor({ dut, onCaptured }: { dut: DutDevice | null; onCaptured: () => void }) {
  const { power, listen } = useBenchClients();
  const { call } = useFrame();
  const [error, setError] = useState<string | null>(null);
  const [instruments, setInstruments] = useState<Instrument[]>([]);
  const [selected, setSelected] = useState<string | null>(null);
  const buffers = useRef(new Map<string, Buffer>());
  const [shown, setShown] = useState<Map<string, Buffer>>(new Map());
  const [paused, setPaused] = useState(false);
  const [zoom, setZoom] = useState<Zoom>(resetZoom());
  const family = familyOf(dut);
  const [condition, setCondition] = useState<Condition>(initialCondition(family));
  const [busy, setBusy] = useState(false);
  const [capturing, setCapturing] = useState<Capturing | null>(null);
  const capturingRef = useRef<Capturing | null>(null);
  capturingRef.current = capturing;
  const [now, setNow] = useState(Date.now());

  const fail = useCallback((e: unknown) => setError(shownError(e)), []);

  const refresh = useCallback(async () => {
    try {
      const list = asInstruments(await power.instrumentsList());
      setInstruments(list);
      setSelected((s) => (s && list.some((i) => i.serial === s) ? s : (list[0]?.serial ?? null)));
      return list;
    } catch (e) {
      fail(e);
      return null;
    }
  }, [power, fail]);

  useEffect(() => {
    void refresh();
  }, [refresh]);

  // The condition starts from the family's first preset whenever the device under test changes.
  useEffect(() => setCondition(initialCondition(family)), [family, dut?.device_id]);

  // Live points: each instrument keeps its last points and latest stats.
  useEffect(() => {
    if (!listen) return;
    const offStream = listen("power.stream", (params) => {
      const p = record(params);
      if (typeof p.serial !== "string") return;
      const b = buffers.current.get(p.serial) ?? { points: [], stats: null };
      const points = Array.isArray(p.points) ? (p.points as StreamPoint[]) : [];
      const all = b.points.concat(points);
      b.points = all.length > bufferPoints ? all.slice(all.length - bufferPoints) : all;
      if (p.stats && typeof p.stats === "object") b.stats = p.stats as StreamStats;
      buffers.current.set(p.serial, b);
      setSelected((s) => s ?? (p.serial as string));
    });
    const offComplete = listen("power.capture.complete", (params) => {
      const p = record(params);
      const c = capturingRef.current;
      if (!c || (c.captureId !== null && p.captureId !== c.captureId)) return;
      if (typeof p.error === "string" && p.error !== "" && !c.stopped) setError(`Capture failed: ${powerErrorText(p.error)}`);
      setCapturing(null);
      onCaptured();
    });
    return () => {
      offStream();
      offComplete();
    };
  }, [listen, onCaptured]);

  // What is shown is a copy taken every 100 ms; a paused display keeps its last copy.
  useEffect(() => {
    if (paused) return;
    const copy = () => setShown(new Map([...buffers.current].map(([k, b]) => [k, { points: b.points.slice(), stats: b.stats }])));
    copy();
    const timer = setInterval(copy, 100);
    return () => clearInterval(timer);
  }, [paused]);

  useEffect(() => {
    if (!capturing) return;
    const timer = setInterval(() => setNow(Date.now()), 250);
    return () => clearInterval(timer);
  }, [capturing]);

  const act = async (work: () => Promise<unknown>) => {
    try {
      await work();
    } catch (e) {
      fail(e);
    }
    await refresh();
  };

  const applyCondition = async (next: Condition) => {
    setCondition(next);
    if (!dut) return;
    try {
      for (const c of conditionCalls(family, dut.device_id, next)) await call(c.method, c.params);
    } catch (e) {
      setError(errorMessage(e));
    }
  };

  const startCapture = async (kind: (typeof captureKinds)[number]) => {
    setBusy(true);
    setError(null);
    try {
      if (!instruments.some((i) => i.open)) {
        const first = instruments.find((i) => i.role === "battery-rail") ?? instruments.find((i) => i.serial === selected) ?? instruments[0];
        if (!first) {
          setError(noInstrumentText);
          return;
        }
        await power.monitorStart(first.serial);
        await refresh();
      }
      const pending: Capturing = { captureId: null, label: kind.label, durationS: kind.durationS, startedMs: Date.now(), stopped: false };
      setCapturing(pending);
      setNow(Date.now());
      const answer = record(
        await power.captureStart({
          sessionId: null,
          label: kind.label,
          dutSerial: typeof dut?.serial === "string" ? dut.serial : null,
          conditions: { ...condition, firmwareVersion: null, batteryMv: null, note: null },
          workload: { kind: kind.kind, wpm: null, durationS: kind.durationS, text: null },
          durationS: kind.durationS,
        }),
      );
      const captureId = typeof answer.captureId === "string" ? answer.captureId : null;
      setCapturing((c) => (c === pending ? { ...pending, captureId } : c));
    } catch (e) {
      setCapturing(null);
      fail(e);
    } finally {
      setBusy(false);
    }
  };

  const stopCapture = async () => {
    const c = capturing;
    if (!c?.captureId) return;
    setCapturing({ ...c, stopped: true });
    try {
      await power.captureStop(c.captureId);
    } catch (e) {
      fail(e);
    }
  };

  const current = selected ? shown.get(selected) : undefined;
  const points = useMemo(() => visiblePoints(current?.points ?? [], zoom), [current, zoom]);
  const stats = current?.stats ?? null;
  const f = figures(points);
  const statsOf = (role: Instrument["role"]) => {
    const i = instruments.find((x) => x.role === role && x.open);
    return i ? (shown.get(i.serial)?.stats ?? null) : null;
  };
  const device = devicePower(statsOf("usb-rail"), statsOf("battery-rail"));

  const xs = points.map((p) => p.tMs / 1000);
  const lastMs = current?.points.length ? current.points[current.points.length - 1].tMs : 0;
  const xRange: [number, number] | null = points.length === 0 ? null : "windowMs" in zoom ? [(lastMs - zoom.windowMs) / 1000, lastMs / 1000] : [zoom.startMs / 1000, zoom.endMs / 1000];
  const series = [
    { title: "Power", unit: "mW", height: 260, color: undefined, ys: points.map((p) => p.pMeanMw) },
    { title: "Voltage", unit: "V", height: 160, color: "#2c6e9c", ys: points.map((p) => p.vMeanV) },
    { title: "Current", unit: "mA", height: 160, color: "#3a8f4a", ys: points.map((p) => p.iMeanA * 1000) },
  ];
  const streaming = instruments.some((i) => i.open);
  const captureReason = busy ? WAIT_REASON : capturing !== null ? "Wait for the capture to finish, or Stop it." : instruments.length === 0 ? "Attach a Joulescope and Refresh first." : null;

  return (
    <div className="power-tab" data-testid="power-monitor">
      <ErrorBanner text={error} onClose={() => setError(null)} />
      <div className="power-columns">
        <div className="power-main">
          <section className="power-section" aria-label="Instruments">
            <header className="power-section-head">
              <h2>Instruments</h2>
              <button type="button" onClick={() => void refresh()}>
                Refresh
              </button>
            </header>
            {instruments.length === 0 ? (
              <p>No Joulescope attached. Plug one in and Refresh.</p>
            ) : (
              <ul className="power-instruments">
                {instruments.map((i) => (
                  <li key={i.serial} className={i.serial === selected ? "selected" : ""} data-testid="power-instrument">
                    <button type="button" className="power-instrument-name" aria-pressed={i.serial === selected} onClick={() => setSelected(i.serial)}>
                      {instrumentLabel(i)}
                    </button>
                    <select
                      aria-label={`Role of ${instrumentLabel(i)}`}
                      value={i.role ?? ""}
                      onChange={(e) =>
                        void power.setRole(i.serial, e.target.value).then((answer) => (Array.isArray(record(answer).instruments) ? setInstruments(asInstruments(answer)) : void refresh()), fail)
                      }
                    >
                      <option value="">(no role)</option>
                      <option value="battery-rail">Battery rail</option>
                      <option value="usb-rail">USB rail</option>
                    </select>
                    <ReasonButton reason={i.open ? "The monitor is already running." : null} onClick={() => void act(() => power.monitorStart(i.serial))}>
                      Start
                    </ReasonButton>
                    <ReasonButton reason={i.open ? null : "Start the monitor first."} onClick={() => void act(() => power.monitorStop(i.serial))}>
                      Stop
                    </ReasonButton>
                  </li>
                ))}
              </ul>
            )}
          </section>

          {device && <DevicePowerCard power={device} live />}

          <section className="power-section" aria-label="Charts">
            <div className="power-toolbar">
              <button type="button" onClick={() => setZoom((z) => zoomBy(z, 2))}>
                Zoom out
              </button>
              <button type="button" onClick={() => setZoom((z) => zoomBy(z, 0.5))}>
                Zoom in
              </button>
              <button type="button" onClick={() => setZoom(resetZoom())}>
                Reset zoom
              </button>
              <button type="button" onClick={() => setPaused((p) => !p)}>
                {paused ? "Resume" : "Pause"}
              </button>
              {paused && <span className="power-frozen">frozen — recording continues</span>}
            </div>
            {points.length > 0 &&
              series.map((s) => (
                <PowerChart
                  key={s.title}
                  title={s.title}
                  unit={s.unit}
                  height={s.height}
                  color={s.color}
                  xs={xs}
                  ys={s.ys}
                  xRange={xRange}
                  yRange={yRange(s.ys)}
                  group="power-monitor"
                  onSelect={(a, b) => setZoom(selectRange(a * 1000, b * 1000))}
                  onReset={() => setZoom(resetZoom())}
                />
              ))}
          </section>

          <section className="power-section" aria-label="Figures" data-testid="power-figures">
            {!stats ? (
              <p>Waiting for stream… start the monitor.</p>
            ) : (
              <>
                <div className="power-tiles">
                  <Tile name="Avg power" value={formatPower(stats.avgPowerMw)} />
                  <Tile name="RMS power" value={formatPower(f.rmsMw)} />
                  <Tile name="P95 power" value={formatPower(f.p95Mw)} />
                  <Tile name="Std dev" value={formatPower(stats.stddevPowerMw)} />
                  <Tile name="Charge" value={`${fixed(stats.chargeMah, 3)} mAh`} />
                  <Tile name="Energy" value={`${fixed(stats.energyMwh, 3)} mWh`} />
                </div>
                <p className="power-range">{`Instantaneous range (per-sample, noise-dominated): ${fixed(stats.minPowerMw, 0)} … ${fixed(stats.maxPowerMw, 0)} mW`}</p>
                <div className="power-tiles">
                  <Tile name="Live voltage" value={formatVoltage(f.liveVoltageV)} />
                  <Tile name="Avg voltage" value={formatVoltage(stats.avgVoltageV)} />
                  <Tile name="Live current" value={formatCurrent(f.liveCurrentA)} />
                  <Tile name="Avg current" value={formatCurrent(stats.avgCurrentA)} />
                </div>
              </>
            )}
          </section>
        </div>

        <aside className="power-side">
          <ConditionPanel dut={dut} condition={condition} onApply={(c) => void applyCondition(c)} />
          <section className="power-section" aria-label="Capture" data-testid="power-capture">
            <h2>Capture</h2>
            {captureKinds.map((k) => (
              <ReasonButton key={k.button} reason={captureReason} onClick={() => void startCapture(k)}>
                {k.button}
              </ReasonButton>
            ))}
            {instruments.length > 0 && !streaming && !capturing && <p>Capturing will start the monitor automatically.</p>}
            {capturing && <CaptureProgress capturing={capturing} now={now} onStop={() => void stopCapture()} />}
          </section>
        </aside>
      </div>
    </div>
  );
}

function CaptureProgress({ capturing, now, onStop }: { capturing: Capturing; now: number; onStop: () => void }) {
  const elapsed = Math.floor(Math.max(0, (now - capturing.startedMs) / 1000));
  const duration = capturing.durationS;
  return (
    <div className="power-capturing" data-testid="power-capturing">
      <p>{`Capturing "${capturing.label}"…`}</p>
      {duration > 0 ? (
        <>
          <p>{`${clockText(elapsed)} / ${clockText(duration)} · ${clockText(duration - elapsed)} left`}</p>
          <progress max={duration} value={Math.min(duration, elapsed)} />
        </>
      ) : null}
      <button type="button" onClick={onStop}>
        Stop
      </button>
      <p>{duration > 0 ? "The persisted record arrives on the Results tab when the window completes." : "Stop to finish. The record appears on the Results tab."}</p>
    </div>
  );
}

const radioChoices = [
  ["off", "Off"],
  ["on-idle", "On · advertising"],
  ["connected", "Connected"],
] as const;
const wifiChoices = [
  ["off", "Off"],
  ["on-idle", "On · idle"],
  ["connected", "Connected · syncing"],
] as const;
const sleepChoices = [
  ["awake", "Awake"],
  ["sleep", "Sleep"],
] as const;

// An axis the page cannot set is shown as a list that takes no choice: its value comes from a preset.
function Shown({ name, value, choices }: { name: string; value: string | null; choices: readonly (readonly [string, string])[] }) {
  return (
    <label className="power-control">
      {name}{" "}
      <ReasonSelect value={value ?? ""} reason="Set this on the device, then pick the matching preset." aria-label={name}>
        {choices.map(([v, text]) => (
          <option key={v} value={v}>
            {text}
          </option>
        ))}
      </ReasonSelect>
    </label>
  );
}

function Switch({ name, on, onChange }: { name: string; on: boolean; onChange: (on: boolean) => void }) {
  return (
    <label className="power-control">
      <input type="checkbox" role="switch" aria-label={name} checked={on} onChange={(e) => onChange(e.target.checked)} /> {name}
    </label>
  );
}

function ConditionPanel({ dut, condition, onApply }: { dut: DutDevice | null; condition: Condition; onApply: (c: Condition) => void }) {
  const family = familyOf(dut);
  const [brightness, setBrightness] = useState(condition.backlightPercent);
  useEffect(() => setBrightness(condition.backlightPercent), [condition.backlightPercent]);
  const name = dut ? deviceName(dut) : "";
  const lead = !dut
    ? "No device detected. Connect one to set device conditions. Captures carry a manual label only."
    : family === "korrin"
      ? `Backlight + LED axes apply live to ${name}; radio + sleep are recorded only.`
      : family === "ostrel"
        ? `Backlight applies live to ${name}; WiFi/BLE/sleep are recorded only.`
        : `${name} can’t be commanded from Plexo — these axes are recorded only.`;
  const brightnessControl = (
    <label className="power-control">
      Brightness{" "}
      <input
        type="range"
        min={0}
        max={100}
        aria-label="Brightness"
        value={brightness}
        onChange={(e) => setBrightness(Number(e.target.value))}
        onPointerUp={() => onApply({ ...condition, backlightPercent: brightness })}
        onKeyUp={() => onApply({ ...condition, backlightPercent: brightness })}
      />{" "}
      {brightness} %
    </label>
  );
  return (
    <section className="power-section" aria-label="Condition" data-testid="power-condition">
      <h2>Condition</h2>
      <p>{lead}</p>
      {family && (
        <div className="power-presets">
          {presets[family].map((p) => (
            <button key={p.name} type="button" onClick={() => onApply(p.condition)}>
              {p.name}
            </button>
          ))}
        </div>
      )}
      {family === "korrin" && (
        <>
          <Switch name="Key LEDs" on={condition.keyLedsOn} onChange={(on) => onApply({ ...condition, keyLedsOn: on })} />
          {brightnessControl}
          <Switch name="Drum LEDs" on={condition.drumLedsOn} onChange={(on) => onApply({ ...condition, drumLedsOn: on })} />
          <Shown name="Radio" value={condition.radio} choices={radioChoices} />
          <Shown name="Power" value={condition.power} choices={sleepChoices} />
          <p className="power-note">Radio + power can’t be set from Plexo yet — recorded only (set them on the device, then pick the matching value via a preset).</p>
        </>
      )}
      {family === "ostrel" && (
        <>
          {brightnessControl}
          <Shown name="WiFi" value={condition.wifi} choices={wifiChoices} />
          <Shown name="BLE" value={condition.radio} choices={radioChoices} />
          <Shown name="Sleep" value={condition.power} choices={sleepChoices} />
          <p className="power-note">Recorded only — Plexo can’t set WiFi / BLE / sleep on Ostrel yet (set them on the device, then pick the matching value via a preset).</p>
        </>
      )}
    </section>
  );
}
