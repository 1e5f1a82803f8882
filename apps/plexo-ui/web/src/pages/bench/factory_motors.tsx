// The motor step: the operator resets the tallyglass by hand, the run drives both drums and the
// operator judges where they ended; each drum can also be jogged by hand, and E-STOP halts both.
import { useEffect, useMemo, useRef, useState } from "react";
import { InlineDialog } from "../../components/modal";
import { ReasonButton, ReasonInput } from "../../components/Note";
import { useFrame } from "../../frame/frame_services";
import { timerText } from "../../lib/keymap/drums";
import { useDrumReadouts } from "../../lib/keymap/use_drum_readouts";
import { checkAnswer, factorySchemas } from "../../lib/daemon/schemas";
import { jogLabel, JOG_STEPS } from "../device/drum_test";
import { KorrinDevice } from "../keymap/KorrinDevice";
import { BigButton } from "./bench_pieces";
import { checkRecord, DEFAULT_TALLYGLASS_JOGS, DEFAULT_TIMER_JOGS, errorMessage, type CheckRecord, type StationSettings } from "./factory_model";
import { DRUM_ORDER, idleView, MotorRun, RUN_FAILED, TELEMETRY_NOTE, type Drum, type DrumView, type MotorView } from "./motor_run";

type Report = (records: CheckRecord[], outcome: "next" | "fail") => Promise<void>;

const TITLES: Record<Drum, string> = { timer: "Timer", tallyglass: "Tallyglass" };
const RIGHT: Record<Drum, string> = { timer: "Reads 0:00 ✓", tallyglass: "Reads 0 ✓" };
const STATE_TEXT: Record<string, string> = { running: "running…", waiting: "running…", judge: "check the display", pass: "✓ pass", fail: "✕ fail" };
// Why the motor controls are off while the run drives the drums, or while it waits for a judgement.
const MOVING_REASON = "Wait for the drums to stop moving.";
const JUDGE_REASON = "Judge each drum first.";
const sleep = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms));

function DrumPanel({ drum, view, moving, deviceId, onJudge }: { drum: Drum; view: DrumView; moving: boolean; deviceId: string; onJudge: (right: boolean) => void }) {
  const { call } = useFrame();
  const [ticks, setTicks] = useState("");
  const [manual, setManual] = useState<string | null>(null);
  const jog = async (n: number) => {
    if (!Number.isInteger(n) || n === 0) return;
    try {
      const r = checkAnswer(factorySchemas.jogAnswer, "device.drumMotor.jog", await call("device.drumMotor.jog", { device_id: deviceId, drum, ticks: n }));
      setManual(r?.stalled ? `stalled after ${r.achieved_ticks ?? 0} ticks` : null);
    } catch (e) {
      setManual(errorMessage(e));
    }
  };
  const reason = moving ? MOVING_REASON : null;
  return (
    <div className="factory-drum" data-testid={`factory-drum-${drum}`}>
      <h3>
        {TITLES[drum]} <span data-testid="factory-drum-state">{STATE_TEXT[view.state] ?? ""}</span>
      </h3>
      {view.detail && <p data-testid="factory-drum-detail">{view.detail}</p>}
      {view.state === "judge" && (
        <p>
          <button type="button" onClick={() => onJudge(true)}>
            {RIGHT[drum]}
          </button>{" "}
          <button type="button" onClick={() => onJudge(false)}>
            Wrong ✕
          </button>
        </p>
      )}
      <div className="test-actions">
        {JOG_STEPS.map((n) => (
          <ReasonButton key={n} reason={reason} onClick={() => void jog(n)}>
            {jogLabel(n)}
          </ReasonButton>
        ))}
        <ReasonInput aria-label={`${TITLES[drum]} ± ticks`} placeholder="± ticks" value={ticks} reason={reason} onChange={(e) => setTicks(e.target.value.replace(/[^0-9-]/g, ""))} />
        <ReasonButton reason={reason} onClick={() => void jog(Number(ticks))}>
          Jog
        </ReasonButton>
        {drum === "timer" && (
          <ReasonButton reason={reason} onClick={() => void call("device.drumMotor.display", { device_id: deviceId, command: { kind: "home" } }).catch((e) => setManual(errorMessage(e)))}>
            Home
          </ReasonButton>
        )}
      </div>
      {manual && <p className="bench-error">{manual}</p>}
    </div>
  );
}

export function MotorsPage({ deviceId, settings, report }: { deviceId: string; settings: StationSettings; report: Report }) {
  const frame = useFrame();
  const callRef = useRef(frame.call);
  callRef.current = frame.call;
  const [view, setView] = useState<MotorView>(idleView);
  const [asking, setAsking] = useState(false);
  const [estop, setEstop] = useState<string | null>(null);
  const jogs = useMemo(
    () => ({
      timer: settings.timerTestJogs?.length ? settings.timerTestJogs : DEFAULT_TIMER_JOGS,
      tallyglass: settings.tallyglassTestJogs?.length ? settings.tallyglassTestJogs : DEFAULT_TALLYGLASS_JOGS,
    }),
    [settings],
  );
  const run = useMemo(() => new MotorRun({ call: (m, p) => callRef.current(m, p), sleep, now: Date.now }, deviceId, jogs, setView), [deviceId, jogs]);

  // Leaving the page stops both drums.
  useEffect(
    () => () => {
      run.abandon();
      callRef.current("device.drumMotor.halt", { device_id: deviceId }).catch((e) => console.error("[factory] exit halt failed — drums may still be moving:", e));
    },
    [run, deviceId],
  );

  const device = frame.devices.find((d) => d.device_id === deviceId) ?? null;
  const readouts = useDrumReadouts(device);
  const { phase, drums } = view;
  const moving = phase === "running" || (phase === "settling" && DRUM_ORDER.some((d) => drums[d].state === "waiting"));
  const ended = phase === "done" || phase === "failed";
  const runLabel = phase === "running" ? "Running…" : phase === "settling" ? "Settling…" : ended ? "Run again" : "Run";
  const anyRunning = (d: Drum) => moving && ["running", "waiting"].includes(drums[d].state);
  const busyReason = moving ? MOVING_REASON : phase === "settling" ? JUDGE_REASON : null;
  const doneReason = phase === "done" ? null : (busyReason ?? (phase === "failed" ? "Both drums must pass: Run again, or Fail to record it." : "Run the motor test first."));
  const failDetail = (d: Drum) => (ended && drums[d].detail ? drums[d].detail : "operator failed motor test");

  return (
    <section data-testid="factory-motors">
      <h2>4. Motors</h2>
      <BigButton tone="go" reason={busyReason} onClick={() => setAsking(true)}>
        {runLabel}
      </BigButton>
      <BigButton tone="stop" onClick={() => void run.emergencyStop().then(setEstop)}>
        E-STOP
      </BigButton>
      {asking && (
        <InlineDialog label="Manual tallyglass reset" data-testid="factory-motor-confirm" onClose={() => setAsking(false)}>
          <p>Press the manual tallyglass reset button on the unit (make sure it clicks fully home), then confirm.</p>
          <button
            type="button"
            onClick={() => {
              setAsking(false);
              setEstop(null);
              void run.start();
            }}
          >
            Confirmed — run
          </button>
          <button type="button" onClick={() => setAsking(false)}>
            Cancel
          </button>
        </InlineDialog>
      )}
      {estop && <p role="alert">{estop}</p>}
      {view.progress && <p data-testid="factory-motor-progress">{view.progress}</p>}
      {phase === "settling" && view.telemetryNote && <p data-testid="factory-telemetry-note">{TELEMETRY_NOTE}</p>}
      {DRUM_ORDER.some((d) => drums[d].state === "judge") && <p>When each drum stops: does the timer read 0:00 and the tallyglass read exactly 0? Judge each above.</p>}
      {phase === "failed" && <p className="bench-error">{RUN_FAILED}</p>}
      <div className="two-columns">
        {DRUM_ORDER.map((d) => (
          <DrumPanel key={d} drum={d} view={drums[d]} moving={moving} deviceId={deviceId} onJudge={(right) => void run.judge(d, right)} />
        ))}
      </div>
      <KorrinDevice
        hideChassis
        timerValue={timerText(readouts.timerSeconds)}
        tallyglassValue={readouts.displayedTallyCount ?? 0}
        timerLitColor={anyRunning("timer") ? "#ff2a2a" : null}
        tallyglassLitColor={anyRunning("tallyglass") ? "#ff2a2a" : null}
      />
      <div className="factory-step-buttons">
        <BigButton
          tone="go"
          reason={doneReason}
          onClick={() =>
            void report([checkRecord("motor-timer", "MotorTimer", "pass", drums.timer.detail), checkRecord("motor-tallyglass", "MotorTallyglass", "pass", drums.tallyglass.detail)], "next")
          }
        >
          Done
        </BigButton>
        <BigButton
          tone="stop"
          reason={moving ? MOVING_REASON : null}
          onClick={() =>
            void report([checkRecord("motor-timer", "MotorTimer", "fail", failDetail("timer")), checkRecord("motor-tallyglass", "MotorTallyglass", "fail", failDetail("tallyglass"))], "fail")
          }
        >
          Fail
        </BigButton>
        <BigButton
          reason={moving ? MOVING_REASON : null}
          onClick={() => void report([checkRecord("motor-timer", "MotorTimer", "skip", "operator skipped"), checkRecord("motor-tallyglass", "MotorTallyglass", "skip", "operator skipped")], "next")}
        >
          Skip
        </BigButton>
      </div>
    </section>
  );
}
