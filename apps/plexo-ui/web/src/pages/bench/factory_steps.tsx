// The steps of a run the operator walks: the inputs, the backlights and the ship mode, each with
// its pass and fail buttons.
import { useCallback, useEffect, useRef, useState } from "react";
import { useFrame } from "../../frame/frame_services";
import { isDrumButton, switchLabel } from "../device/keyswitch";
import { KorrinDevice, type KnobDirection } from "../keymap/KorrinDevice";
import { keyList, type KeyRecord } from "../keymap/key_table";
import { useBenchClients } from "./bench_clients";
import { BigButton, StepRow } from "./bench_pieces";
import {
  applyAuxEvent,
  applyMatrixEvent,
  AUX_CURRENT_MS,
  AUX_INPUTS,
  auxInput,
  BACKLIGHT_COLOURS,
  backlightDetail,
  CHASE_MS,
  checkRecord,
  chipOf,
  errorMessage,
  hmiSummary,
  HMI_INPUT_COUNT,
  HMI_INPUT_IDS,
  NO_HMI,
  shipNeedsConfirmation,
  stepName,
  type BacklightColour,
  type CheckRecord,
} from "./factory_model";
import { type Session } from "./factory_scan";

export type Report = (records: CheckRecord[], outcome: "next" | "fail") => Promise<void>;

function StepButtons({
  next,
  nextLabel = "Next",
  nextReason,
  onNext,
  onFail,
  onSkip,
}: {
  next?: boolean;
  nextLabel?: string;
  // Why the step cannot pass yet, or null once it can.
  nextReason: string | null;
  onNext: () => void;
  onFail: () => void;
  onSkip: () => void;
}) {
  return (
    <div className="factory-step-buttons">
      {next !== false && (
        <BigButton tone="go" reason={nextReason} onClick={onNext}>
          {nextLabel}
        </BigButton>
      )}
      <BigButton tone="stop" onClick={onFail}>
        Fail
      </BigButton>
      <BigButton onClick={onSkip}>Skip</BigButton>
    </div>
  );
}

const KNOB: Record<string, KnobDirection> = {
  "knob-cw": "cw",
  "knob-ccw": "ccw",
  "knob-press": "press",
  "tilt-up": "tilt-up",
  "tilt-down": "tilt-down",
  "tilt-left": "tilt-left",
  "tilt-right": "tilt-right",
};
const inputName = (id: string) => AUX_INPUTS.find((a) => a.id === id)?.name ?? switchLabel(id);
const isKey = (id: string) => !isDrumButton(id) && !(id in KNOB) && id !== "power";

export function HmiPage({ deviceId, report }: { deviceId: string; report: Report }) {
  const frame = useFrame();
  const frameRef = useRef(frame);
  frameRef.current = frame;
  const live = frame.status?.kind === "connected";
  const [armed, setArmed] = useState<"arming" | "armed" | "failed">("arming");
  const [armError, setArmError] = useState("");
  const [attempt, setAttempt] = useState(0);
  const [hmi, setHmi] = useState(NO_HMI);

  // Typing is suspended from the keyswitch subscription on; the aux buttons follow once it holds.
  useEffect(() => {
    if (!live) return;
    let alive = true;
    let stopAux: (() => void) | null = null;
    const timers = new Set<ReturnType<typeof setTimeout>>();
    const failed = (e: unknown) => {
      if (!alive) return;
      setArmed("failed");
      setArmError(errorMessage(e));
    };
    setArmed("arming");
    const onAux = (event: unknown) => {
      if (!alive) return;
      const id = auxInput(event);
      if (!id) return;
      setHmi((s) => applyAuxEvent(s, event));
      const t = setTimeout(() => {
        timers.delete(t);
        if (alive) setHmi((s) => (s.current === id ? { ...s, current: null } : s));
      }, AUX_CURRENT_MS);
      timers.add(t);
    };
    const stopKeys = frameRef.current.follow("device.keyswitch.subscribe", (e) => alive && setHmi((s) => applyMatrixEvent(s, e)), {
      deviceId,
      onError: failed,
      onSubscribed: () => {
        if (!alive || stopAux) return;
        stopAux = frameRef.current.follow("device.auxButton.subscribe", onAux, { deviceId, onError: failed, onSubscribed: () => alive && setArmed("armed") });
      },
    });
    return () => {
      alive = false;
      for (const t of timers) clearTimeout(t);
      stopKeys();
      stopAux?.();
    };
  }, [live, deviceId, attempt, frame.epoch]);

  const remaining = HMI_INPUT_IDS.filter((id) => !hmi.registered.has(id));
  const registered = HMI_INPUT_IDS.filter((id) => hmi.registered.has(id));
  const summary = hmiSummary(hmi);
  const progress = Math.round((registered.length / HMI_INPUT_COUNT) * 100);
  const current = hmi.current;
  return (
    <section data-testid="factory-hmi">
      <h2>2. HMI inputs</h2>
      <p data-testid="factory-arm">
        {!live ? (
          "Daemon reconnecting — not armed…"
        ) : armed === "arming" ? (
          "Arming matrix mode…"
        ) : armed === "failed" ? (
          <span className="bench-error">
            ✕ NOT armed — keys will type to this computer. {armError}{" "}
            <button type="button" onClick={() => setAttempt((a) => a + 1)}>
              Retry
            </button>
          </span>
        ) : (
          "Armed"
        )}
      </p>
      <p data-testid="factory-hmi-count">
        {registered.length} / {HMI_INPUT_COUNT} registered
      </p>
      <div className="progress" role="progressbar" aria-valuemin={0} aria-valuemax={100} aria-valuenow={progress}>
        <div className="progress-fill" style={{ width: `${progress}%` }} />
      </div>
      <KorrinDevice
        hideChassis
        heldKeyIds={registered.filter(isKey)}
        heldAuxIds={registered.filter(isDrumButton)}
        heldKeyOpacity={0.3}
        selectedKeyId={current && isKey(current) ? current : null}
        selectedAuxId={current && isDrumButton(current) ? current : null}
        knobActuation={current && KNOB[current] ? KNOB[current] : null}
        knobCoverage={registered.filter((id) => KNOB[id]).map((id) => KNOB[id])}
      />
      <p className="hint">Press every key and drum button, turn the knob both ways, and press the power button. Each input moves from Remaining to Registered.</p>
      <div className="two-columns">
        <div data-testid="factory-remaining">
          <h3>Remaining</h3>
          {remaining.length === 0 ? <p>Every input registered</p> : <p>{remaining.map(inputName).join(" · ")}</p>}
        </div>
        <div data-testid="factory-registered">
          <h3>Registered</h3>
          {registered.length === 0 ? <p>None yet — start pressing</p> : <p>{registered.map(inputName).join(" · ")}</p>}
        </div>
      </div>
      <button
        type="button"
        onClick={() => {
          setHmi(NO_HMI);
          setAttempt((a) => a + 1);
        }}
      >
        Reset
      </button>
      <StepButtons
        nextReason={remaining.length === 0 ? null : "Register every input first."}
        onNext={() => void report([checkRecord("hmi", "FunctionalInputs", "pass", summary)], "next")}
        onFail={() => void report([checkRecord("hmi", "FunctionalInputs", "fail", `operator failed HMI test — ${summary}`)], "fail")}
        onSkip={() => void report([checkRecord("hmi", "FunctionalInputs", "skip", `operator skipped — ${summary}`)], "next")}
      />
    </section>
  );
}

const OFF = { h: 0, s: 0, v: 0 };
const DRUMS = ["timer", "tallyglass"] as const;

export function BacklightsPage({ deviceId, report }: { deviceId: string; report: Report }) {
  const { call } = useFrame();
  const [colour, setColour] = useState<BacklightColour | null>(null);
  const [shown, setShown] = useState<ReadonlySet<string>>(new Set());
  const [lit, setLit] = useState<ReadonlySet<string>>(new Set());
  const [drumsLit, setDrumsLit] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [chasing, setChasing] = useState(false);
  const colourRef = useRef<BacklightColour>(BACKLIGHT_COLOURS[0]);
  const callRef = useRef(call);
  callRef.current = call;

  const allOff = useCallback(async (): Promise<void> => {
    setChasing(false);
    const sent = [call("device.led.setAll", { device_id: deviceId, ...OFF }), ...DRUMS.map((drum) => call("device.drumLed.setAll", { device_id: deviceId, drum, ...OFF }))];
    const outcomes = await Promise.allSettled(sent);
    const failures = outcomes.filter((o): o is PromiseRejectedResult => o.status === "rejected").map((o) => errorMessage(o.reason));
    setLit(new Set());
    setDrumsLit(false);
    setColour(null);
    if (failures.length) {
      console.error("[factory] backlight all-off incomplete — LEDs may still be on:", failures);
      setError(`Couldn’t turn all backlights off: ${failures.join("; ")}`);
    }
  }, [call, deviceId]);

  // Leaving the page leaves the board dark.
  useEffect(
    () => () => {
      void Promise.allSettled([
        callRef.current("device.led.setAll", { device_id: deviceId, ...OFF }),
        ...DRUMS.map((drum) => callRef.current("device.drumLed.setAll", { device_id: deviceId, drum, ...OFF })),
      ]);
    },
    [deviceId],
  );

  const choose = async (c: BacklightColour) => {
    setChasing(false);
    const hsv = { h: c.h, s: c.s, v: c.v };
    try {
      await Promise.all([call("device.led.setAll", { device_id: deviceId, ...hsv }), ...DRUMS.map((drum) => call("device.drumLed.setAll", { device_id: deviceId, drum, ...hsv }))]);
      colourRef.current = c;
      setColour(c);
      setLit(new Set(keyList.map((k) => k.id)));
      setDrumsLit(true);
      setShown((s) => new Set([...s, c.id]));
      setError(null);
    } catch (e) {
      console.error("[factory] backlight command failed:", e);
      setError(errorMessage(e));
    }
  };
  const setKey = useCallback(
    async (key: KeyRecord, on: boolean) => {
      const c = colourRef.current;
      try {
        await callRef.current("device.led.set", { device_id: deviceId, row: key.row, col: key.col, ...(on ? { h: c.h, s: c.s, v: c.v } : OFF) });
        setLit((s) => (on ? new Set([...s, key.id]) : new Set([...s].filter((id) => id !== key.id))));
      } catch (e) {
        console.error("[factory] LED command failed:", e);
        setError(`Couldn’t light that LED: ${errorMessage(e)}`);
      }
    },
    [deviceId],
  );

  // One key at a time in layout order; the last one goes dark and the chase ends.
  useEffect(() => {
    if (!chasing) return;
    let step = 0;
    void setKey(keyList[0], true);
    const timer = setInterval(() => {
      void setKey(keyList[step], false);
      step += 1;
      if (step >= keyList.length) {
        clearInterval(timer);
        setChasing(false);
        return;
      }
      void setKey(keyList[step], true);
    }, CHASE_MS);
    return () => clearInterval(timer);
  }, [chasing, setKey]);

  const detail = backlightDetail(shown);
  const finish = async (records: CheckRecord[], outcome: "next" | "fail") => {
    await allOff();
    await report(records, outcome);
  };
  const tint = (colour ?? colourRef.current).css;
  return (
    <section data-testid="factory-backlights">
      <h2>3. Backlights</h2>
      <p className="hint">
        Set each color, check under every key and on the timer + tallyglass displays, then the next color. Click any key on the drawing to toggle just that LED; Chase sweeps one key at a time.
      </p>
      <div className="test-actions">
        {BACKLIGHT_COLOURS.map((c) => (
          <button key={c.id} type="button" aria-pressed={colour?.id === c.id} onClick={() => void choose(c)}>
            {c.name} <span data-testid={`factory-colour-${c.id}`}>{shown.has(c.id) ? "on" : "off"}</span>
          </button>
        ))}
        <button type="button" onClick={() => void allOff()}>
          All off
        </button>
        <button type="button" onClick={() => setChasing((c) => !c)}>
          Chase
        </button>
      </div>
      <p data-testid="factory-lit-count">
        {lit.size} / {keyList.length} key LEDs on
      </p>
      {error && (
        <p className="bench-error" role="alert">
          {error}
        </p>
      )}
      <KorrinDevice
        hideChassis
        heldKeyIds={keyList.filter((k) => lit.has(k.id)).map((k) => k.id)}
        heldKeyColor={tint}
        heldKeyOpacity={0.6}
        timerLitColor={drumsLit ? tint : null}
        tallyglassLitColor={drumsLit ? tint : null}
        onSelectKey={(key) => void setKey(key, !lit.has(key.id))}
        actionOf={(id) => (lit.has(id) ? "LED on" : "LED off")}
      />
      <StepButtons
        nextReason={shown.size === BACKLIGHT_COLOURS.length ? null : "Set each color first."}
        onNext={() => void finish([checkRecord("backlight", "FunctionalOutputs", "pass", detail)], "next")}
        onFail={() => void finish([checkRecord("backlight", "FunctionalOutputs", "fail", `operator failed backlight test — ${detail}`)], "fail")}
        onSkip={() => void finish([checkRecord("backlight", "FunctionalOutputs", "skip", `operator skipped — ${detail}`)], "next")}
      />
    </section>
  );
}

export function ShipPage({ session, onFinish }: { session: Session; onFinish: (confirmed: boolean | null) => Promise<string | null> }) {
  const { factory } = useBenchClients();
  const [phase, setPhase] = useState<"ready" | "sending" | "confirm" | "recording" | "failed">("ready");
  const [detail, setDetail] = useState<string | null>(null);
  const [confirmation, setConfirmation] = useState<boolean | null>(null);
  const [error, setError] = useState<string | null>(null);
  const u = session.unit;
  const finish = async (confirmed: boolean | null) => {
    setConfirmation(confirmed);
    setPhase("recording");
    const failure = await onFinish(confirmed);
    if (failure !== null) {
      setError(failure);
      setPhase("failed");
    }
  };
  const ship = async () => {
    setPhase("sending");
    setError(null);
    try {
      const answer = await factory.wizardShip(session.runId);
      if (shipNeedsConfirmation(answer ?? null)) {
        setDetail(answer?.detail ?? "");
        setPhase("confirm");
      } else await finish(null);
    } catch (e) {
      setError(errorMessage(e));
      setPhase("ready");
    }
  };
  return (
    <section data-testid="factory-ship">
      <h2>5. Ship</h2>
      <dl className="factory-unit">
        <dt>Serial</dt>
        <dd>{session.serial}</dd>
        <dt>BLE MAC</dt>
        <dd>{u.ble_mac ?? "—"}</dd>
        <dt>nRF device ID</dt>
        <dd>{u.nrf_device_id ?? "—"}</dd>
        <dt>Firmware</dt>
        <dd>{`primary ${u.firmware_version ?? "?"} · motor ${u.motor_firmware_version ?? "?"}`}</dd>
      </dl>
      <ul className="bench-steps">
        {session.steps.map((s) => (
          <StepRow key={s.id} status={chipOf(s.status)} name={stepName(s.id)} detail={s.detail ?? ""} />
        ))}
      </ul>
      <p className="hint">
        Factory reset (clears bonds + settings, serial preserved), hardware ship mode, power off. Over Bluetooth the link drops when the unit sleeps — you’ll confirm the power-off. Skip records the
        run as Incomplete (never a PASS).
      </p>
      {phase === "sending" && <p>Sending ship command…</p>}
      {phase === "recording" && <p>Recording…</p>}
      {phase === "confirm" && (
        <div data-testid="factory-ship-confirm">
          <p>{detail}</p>
          <p>Did the unit power off (display dark, no response)?</p>
          <BigButton tone="go" onClick={() => void finish(true)}>
            Yes — powered off
          </BigButton>
          <BigButton tone="stop" onClick={() => void finish(false)}>
            No — still on
          </BigButton>
        </div>
      )}
      {error && <p className="bench-error">{error}</p>}
      {phase === "failed" ? (
        <BigButton tone="go" onClick={() => void finish(confirmation)}>
          Retry save
        </BigButton>
      ) : (
        phase === "ready" && (
          <>
            <BigButton tone="go" onClick={() => void ship()}>
              Ship it
            </BigButton>
            <BigButton onClick={() => void finish(null)}>Skip</BigButton>
          </>
        )
      )}
    </section>
  );
}
