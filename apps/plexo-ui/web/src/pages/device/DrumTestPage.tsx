// The timer and Tallyglass drum tests: jog the drum's motor and read its sensors, light the
// drum's number window, and see its buttons register. Leaving the page puts the drum's saved
// colour back.
import { useCallback, useEffect, useRef, useState } from "react";
import { useFrame } from "../../frame/frame_services";
import type { PageProps } from "../../frame/page_props";
import { deviceToEditor, editorToDevice, editorToHex, type EditorColor } from "../../lib/keymap/color_math";
import { drumDefaults, drumSlotField } from "../../lib/keymap/drums";
import { defaultSwatches } from "../../lib/keymap/swatches";
import { AuxArt } from "../keymap/KorrinKeyGlyph";
import { RichColorField } from "../keymap/RichColorField";
import {
  BACKLIGHT_REFUSED,
  CALIBRATION_CHECK_MS,
  DRUM_TESTS,
  ENCODER_POLL_MS,
  HEALTH_POLL_MS,
  JOG_STEPS,
  NOT_CONNECTED_MOTOR,
  REHOME_REFUSED,
  backlightPill,
  calibrationOver,
  drumButton,
  jogLabel,
  jogStatus,
  previewOpacity,
  sensorTiles,
  type DrumKind,
  type DrumTestConfig,
  type JogState,
  type MotorHealthReading,
} from "./drum_test";
import { DeviceGate, Pill, SectionCard, TestScreen } from "../../components/TestScreen";
import "./device.css";
import { ProgressLabel } from "../../components/progress";
import { NOTHING_TO_RESET, ReasonButton, WAIT_REASON } from "../../components/Note";

// Why a drum test's action is off: no Korrin to run it on, or the drum still moving.
const USB_FIRST = "Connect a Korrin over USB first.";
const MOTOR_BUSY = "Wait for the drum to stop moving.";
const NOT_LIT = "The backlight isn’t lit.";

const OFF = { h: 0, s: 0, v: 0 };
const record = (v: unknown): Record<string, unknown> | null => (v !== null && typeof v === "object" && !Array.isArray(v) ? (v as Record<string, unknown>) : null);
// A drum command counts only when the service says it went through.
const accepted = (answer: unknown) => record(answer)?.success !== false;

function useActiveKorrin() {
  const frame = useFrame();
  const deviceId = frame.activeDeviceId;
  const device = frame.devices.find((d) => d.device_id === deviceId) ?? null;
  const connected = device !== null && device.reachability !== "unreachable";
  return { frame, deviceId: device ? deviceId : null, device, connected };
}

// Polls the timer drum's motor health and encoder while the page shows a device; an answer that
// arrives after the page or the device changed is dropped.
function useMotorReadings(config: DrumTestConfig, deviceId: string | null) {
  const { call } = useFrame();
  const [health, setHealth] = useState<MotorHealthReading | null>(null);
  const [sector, setSector] = useState<number | null>(null);
  useEffect(() => {
    setHealth(null);
    setSector(null);
    if (!config.homing || !deviceId) return;
    let live = true;
    let healthAsked = 0;
    let healthShown = 0;
    const readHealth = () => {
      const n = ++healthAsked;
      call("device.drumMotor.health", { device_id: deviceId }).then(
        (answer) => {
          if (!live || n < healthShown) return;
          healthShown = n;
          setHealth(record(answer) ?? null);
        },
        () => {
          if (!live || n < healthShown) return;
          healthShown = n;
          setHealth(null);
        },
      );
    };
    let encoderBusy = false;
    const readEncoder = () => {
      if (encoderBusy) return;
      encoderBusy = true;
      call("device.drumMotor.encoder", { device_id: deviceId }).then(
        (answer) => {
          encoderBusy = false;
          const value = record(answer)?.sector;
          if (live) setSector(typeof value === "number" && Number.isFinite(value) ? value : null);
        },
        () => {
          encoderBusy = false;
          if (live) setSector(null);
        },
      );
    };
    readHealth();
    readEncoder();
    const healthTimer = setInterval(readHealth, HEALTH_POLL_MS);
    const encoderTimer = setInterval(readEncoder, ENCODER_POLL_MS);
    return () => {
      live = false;
      clearInterval(healthTimer);
      clearInterval(encoderTimer);
    };
  }, [call, config.homing, deviceId]);
  return { health, sector };
}

function MotorCard({ config, deviceId, connected, motorBusy }: { config: DrumTestConfig; deviceId: string | null; connected: boolean; motorBusy: boolean }) {
  const { call } = useFrame();
  const { health, sector } = useMotorReadings(config, deviceId);
  const [jog, setJog] = useState<JogState>({ phase: "ready" });
  const [calibrating, setCalibrating] = useState(false);
  const [calibration, setCalibration] = useState<string | null>(null);
  const [failure, setFailure] = useState<string | null>(null);
  const busyRef = useRef(motorBusy);
  busyRef.current = motorBusy;
  const live = useRef(true);
  const checker = useRef<ReturnType<typeof setInterval> | null>(null);
  useEffect(() => {
    live.current = true;
    return () => {
      live.current = false;
      if (checker.current) clearInterval(checker.current);
    };
  }, []);

  const jogBy = async (ticks: number) => {
    if (!deviceId) return;
    setJog({ phase: "moving" });
    try {
      await call("device.drumMotor.jog", { device_id: deviceId, drum: config.drum, ticks });
      if (live.current) setJog({ phase: "jogged", ticks });
    } catch (e) {
      // The status only goes back to Ready; the console (and so the shell's log) keeps the reason.
      console.error("[drum-motor] jog failed:", e);
      if (live.current) setJog({ phase: "ready" });
    }
  };

  const calibrate = async () => {
    if (!deviceId) return;
    setCalibrating(true);
    setFailure(null);
    setCalibration("Calibrating… sweeps to zero, then returns");
    try {
      await call("timer.rehome", { device_id: deviceId });
    } catch (e) {
      console.error("[drum-motor] rehome failed:", e);
      if (!live.current) return;
      setFailure(REHOME_REFUSED);
      setCalibration(null);
      setCalibrating(false);
      return;
    }
    if (!live.current) return;
    // The drum reads busy only once it moves, so the first moments never end the calibration.
    const started = Date.now();
    checker.current = setInterval(() => {
      if (!calibrationOver(Date.now() - started, busyRef.current)) return;
      if (checker.current) clearInterval(checker.current);
      checker.current = null;
      setCalibrating(false);
      setCalibration("Homed ✓ · drum back at the configured time");
    }, CALIBRATION_CHECK_MS);
  };

  const tiles = sensorTiles(config, health, sector);
  const moving = jog.phase === "moving";
  const jogOff = !connected || !deviceId ? USB_FIRST : moving || calibrating ? MOTOR_BUSY : null;
  const reading = config.homing && health !== null;
  return (
    <SectionCard label="Motor" title={reading ? "Sensor readout live" : "Sensor readout"} testId="drum-motor" pill={reading ? <Pill tone="ok">Live</Pill> : <span className="hint">—</span>} main>
      <AuxArt auxId={`${config.kind}-drum-display`} size={140} />
      <dl className="diag-rows" data-testid="drum-sensors">
        {tiles.map((tile) => (
          <div key={tile.label} data-testid={`sensor-${tile.label}`}>
            <dt className="eyebrow">{tile.label.toUpperCase()}</dt>
            <dd className={tile.tone ? `tone-${tile.tone}` : undefined}>{tile.value}</dd>
          </div>
        ))}
      </dl>
      <div className="eyebrow">JOG</div>
      <div className="test-actions" role="group" aria-label="Jog">
        {JOG_STEPS.map((ticks) => (
          <ReasonButton key={ticks} reason={jogOff} onClick={() => void jogBy(ticks)}>
            {jogLabel(ticks)}
          </ReasonButton>
        ))}
        <span data-testid="jog-status">{jogStatus(jog)}</span>
      </div>
      <div className="eyebrow">MOTION SELF-TEST</div>
      {config.homing ? (
        <div>
          <ReasonButton reason={jogOff} onClick={() => void calibrate()}>
            <ProgressLabel busy={calibrating} words="Calibrating…">
              Calibrate home position
            </ProgressLabel>
          </ReasonButton>
          {calibration && <p data-testid="calibration-status">{calibration}</p>}
          {failure && (
            <p className="error" role="alert">
              {failure}
            </p>
          )}
        </div>
      ) : (
        <div>
          <strong>Mechanical — no homing</strong>
          <p className="hint">No encoder or home position — advance only; reset the counter by hand.</p>
        </div>
      )}
      <p className="hint">{connected ? config.motorHelp : NOT_CONNECTED_MOTOR}</p>
    </SectionCard>
  );
}

function BacklightCard({ config, deviceId, connected }: { config: DrumTestConfig; deviceId: string | null; connected: boolean }) {
  const { call } = useFrame();
  const [color, setColor] = useState<EditorColor>(() => ({ ...deviceToEditor(drumDefaults[config.restoreMode]), v: 100 }));
  const [lit, setLit] = useState(false);
  const [running, setRunning] = useState(false);
  const [failure, setFailure] = useState<string | null>(null);
  const saved = useRef<Record<string, unknown> | null>(null);
  const sent = useRef(false);
  const touched = useRef(false);
  const live = useRef(true);

  // The saved colours, to start the field from the drum's own colour and to put it back later.
  useEffect(() => {
    saved.current = null;
    if (!deviceId) return;
    let current = true;
    call("device.drumColors.get", { device_id: deviceId }).then(
      (answer) => {
        if (!current) return;
        saved.current = record(answer);
        const mine = record(saved.current?.[drumSlotField[config.restoreMode]]);
        if (!touched.current && mine && typeof mine.h === "number" && typeof mine.s === "number" && typeof mine.v === "number" && mine.v > 0)
          setColor(deviceToEditor({ h: mine.h, s: mine.s, v: mine.v }));
      },
      () => undefined,
    );
    return () => {
      current = false;
    };
  }, [call, config.restoreMode, deviceId]);

  // Leaving puts the saved colour of the drum's mode back, once anything was sent.
  useEffect(() => {
    live.current = true;
    return () => {
      live.current = false;
      const mine = record(saved.current?.[drumSlotField[config.restoreMode]]);
      if (sent.current && deviceId && mine) void call("device.drumColors.set", { device_id: deviceId, state: config.restoreMode, color: mine }).catch(() => undefined);
    };
  }, [call, config.restoreMode, deviceId]);

  const send = useCallback(
    (c: { h: number; s: number; v: number }) => {
      sent.current = true;
      return call("device.drumLed.setAll", { device_id: deviceId, drum: config.drum, ...c });
    },
    [call, config.drum, deviceId],
  );
  const command = async (on: boolean) => {
    if (!deviceId) return;
    setRunning(true);
    try {
      const answer = await send(on ? editorToDevice(color) : OFF);
      if (!accepted(answer)) throw new Error("the device did not accept the command");
      if (!live.current) return;
      setLit(on);
      setFailure(null);
    } catch (e) {
      console.error("[drum-backlight] command failed:", e);
      if (live.current) setFailure(BACKLIGHT_REFUSED);
    } finally {
      if (live.current) setRunning(false);
    }
  };
  const change = (next: EditorColor) => {
    touched.current = true;
    setColor(next);
    if (lit && deviceId) void send(editorToDevice(next)).catch(() => undefined);
  };

  const pill = backlightPill(connected && deviceId !== null, lit);
  const { preview } = config;
  const [, , vw, vh] = preview.viewBox.split(" ").map(Number);
  const lightOff = !connected || !deviceId ? USB_FIRST : running ? WAIT_REASON : null;
  return (
    <SectionCard label="Backlight" testId="drum-backlight" pill={<Pill tone={pill === "Lit" ? "ok" : pill === "Ready" ? "neutral" : "unknown"}>{pill}</Pill>}>
      <svg data-testid="drum-preview" viewBox={preview.viewBox} width={preview.width} height={(preview.width * vh) / vw} aria-label={`${config.title} backlight preview`}>
        <rect data-testid="drum-window" x={preview.x} y={preview.y} width={preview.w} height={preview.h} rx={4} fill={editorToHex({ ...color, v: 100 })} opacity={previewOpacity(lit, color.v)} />
        <rect x={preview.x} y={preview.y} width={preview.w} height={preview.h} rx={4} fill="none" stroke="currentColor" strokeWidth={2} />
      </svg>
      <RichColorField hsv={color} onChange={change} fixedSwatches={defaultSwatches()} />
      <div className="test-actions">
        <ReasonButton reason={lightOff} onClick={() => void command(true)}>
          Light backlight
        </ReasonButton>
        <ReasonButton reason={lightOff ?? (lit ? null : NOT_LIT)} onClick={() => void command(false)}>
          Off
        </ReasonButton>
      </div>
      {failure && (
        <p className="error" role="alert">
          {failure}
        </p>
      )}
      <p className="hint">
        {connected ? "Pick a color, then Light backlight — the drum’s number window glows in the commanded color on the device." : "Connect a Korrin over USB to test the drum backlight."}
      </p>
    </SectionCard>
  );
}

function ButtonsCard({ config, deviceId, connected }: { config: DrumTestConfig; deviceId: string | null; connected: boolean }) {
  const { follow, epoch } = useFrame();
  const [seen, setSeen] = useState<ReadonlySet<string>>(new Set());
  useEffect(() => {
    if (!connected || !deviceId) return;
    // A refused subscription lights nothing. A device update (a new frame) keeps the stream.
    return follow(
      "device.auxButton.subscribe",
      (event) => {
        const kind = drumButton(config, event);
        if (kind) setSeen((set) => (set.has(kind) ? set : new Set([...set, kind])));
      },
      { deviceId, onError: () => undefined },
    );
  }, [config, connected, deviceId, follow, epoch]);
  return (
    <SectionCard label="Buttons" title="Press each button. Plexo reads the raw button signal, independent of the binding." testId="drum-buttons">
      <DeviceGate
        connected={connected && deviceId !== null}
        note="Each press lights its label, independent of the binding. Typing continues during the test."
        reason="Plug in over USB, then press each button. Each lights its label as its raw press registers."
      >
        <div className="test-actions">
          {config.buttons.map((b) => {
            const on = seen.has(b.kind);
            return (
              <div key={b.kind} className={on ? "button-tile detected" : "button-tile"} data-testid={`button-${b.kind}`} data-detected={on}>
                <strong>{b.label}</strong>
                <span className={on ? "tone-ok" : "hint"}>{on ? "Detected" : "Waiting"}</span>
              </div>
            );
          })}
          <ReasonButton reason={seen.size === 0 ? NOTHING_TO_RESET : null} onClick={() => setSeen(new Set())}>
            Reset
          </ReasonButton>
        </div>
      </DeviceGate>
    </SectionCard>
  );
}

export function DrumTestPage({ kind }: { kind: DrumKind }) {
  const config = DRUM_TESTS[kind];
  const { deviceId, device, connected } = useActiveKorrin();
  return (
    <TestScreen title={config.title} description={config.description}>
      <div className="card-row">
        <MotorCard key={`motor-${deviceId}`} config={config} deviceId={deviceId} connected={connected} motorBusy={device?.motor_busy === true} />
        <BacklightCard key={`backlight-${deviceId}`} config={config} deviceId={deviceId} connected={connected} />
      </div>
      <ButtonsCard key={`buttons-${deviceId}`} config={config} deviceId={deviceId} connected={connected} />
    </TestScreen>
  );
}

export function TimerTestPage(_props: Partial<PageProps>) {
  return <DrumTestPage kind="timer" />;
}

export function TallyglassTestPage(_props: Partial<PageProps>) {
  return <DrumTestPage kind="tallyglass" />;
}

export default TimerTestPage;
