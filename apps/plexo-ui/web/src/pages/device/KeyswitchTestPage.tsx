// Keyswitch test: every switch of the raw key matrix lights as it closes, whatever the keymap says.
// The matrix stream suspends typing on the keyboard while it lives, so the test holds it only
// while running and drops it on stop, on completion and on leaving the page.
import { useEffect, useRef, useState } from "react";
import { NOTHING_TO_RESET, ReasonButton } from "../../components/Note";
import { ModalBox } from "../../components/modal";
import { useFrame } from "../../frame/frame_services";
import type { PageProps } from "../../frame/page_props";
import { KorrinDevice } from "../keymap/KorrinDevice";
import { applySwitchEvent, isDrumButton, NO_SWITCHES, streamErrorText, SWITCH_COUNT, SWITCH_IDS, switchLabel, switchProgress, type SwitchState } from "./keyswitch";
import { DeviceGate, Pill, SectionCard, TestScreen } from "../../components/TestScreen";
import "./device.css";

type Stream = "idle" | "starting" | "listening" | "failed";

export const UNSUBSCRIBE_UNCONFIRMED = "Couldn’t confirm the test ended. If the keyboard isn’t typing, start and stop the test again, or unplug and reconnect it.";

function SwitchChips({ title, ids, empty }: { title: string; ids: readonly string[]; empty: string }) {
  return (
    <section className="switch-list" data-testid={`switches-${title.toLowerCase()}`}>
      <h3 className="eyebrow">
        {title.toUpperCase()} <span data-testid="switch-list-count">{ids.length}</span>
      </h3>
      {ids.length === 0 ? (
        <p className="hint">{empty}</p>
      ) : (
        <div className="chips">
          {ids.map((id) => (
            <span key={id} className="chip" data-switch={id}>
              {switchLabel(id)}
            </span>
          ))}
        </div>
      )}
    </section>
  );
}

export function KeyswitchTestPage(_props: Partial<PageProps>) {
  const frame = useFrame();
  const deviceId = frame.activeDeviceId;
  const device = frame.devices.find((d) => d.device_id === deviceId) ?? null;
  const connected = device !== null && device.reachability !== "unreachable";
  const [running, setRunning] = useState(false);
  const [everRun, setEverRun] = useState(false);
  const [stream, setStream] = useState<Stream>("idle");
  const [streamError, setStreamError] = useState<string | null>(null);
  const [endError, setEndError] = useState<string | null>(null);
  const [switches, setSwitches] = useState<SwitchState>(NO_SWITCHES);
  const [complete, setComplete] = useState(false);
  const count = switches.registered.size;
  const allRegistered = count === SWITCH_COUNT;

  // The stream follows the run, the keyboard and the connection only: the frame changes with
  // every device update (a new battery reading), and following it would end the keyboard's
  // matrix mode and enter it again mid-run, giving typing back for a moment each time.
  const frameRef = useRef(frame);
  frameRef.current = frame;
  const epoch = frame.epoch;
  useEffect(() => {
    if (!running || !connected || !deviceId) return;
    let live = true;
    setStream("starting");
    setStreamError(null);
    const stop = frameRef.current.follow("device.keyswitch.subscribe", (event) => live && setSwitches((state) => applySwitchEvent(state, event)), {
      deviceId,
      onSubscribed: () => live && setStream("listening"),
      onError: (error) => {
        if (!live) return;
        setStream("failed");
        setStreamError(streamErrorText(error));
      },
      onUnsubscribeError: () => setEndError(UNSUBSCRIBE_UNCONFIRMED),
    });
    return () => {
      live = false;
      stop();
    };
  }, [running, connected, deviceId, epoch]);

  // The last switch closing ends the run, which drops the stream and gives typing back.
  useEffect(() => {
    if (running && allRegistered) {
      setRunning(false);
      setStream("idle");
      setComplete(true);
    }
  }, [running, allRegistered]);

  const start = (clear: boolean) => {
    if (clear) setSwitches(NO_SWITCHES);
    setEndError(null);
    setComplete(false);
    setEverRun(true);
    setRunning(true);
  };
  const stop = () => {
    setRunning(false);
    setStream("idle");
    setSwitches((state) => ({ ...state, closing: null }));
  };

  const pill =
    running && stream === "failed" ? (
      <Pill tone="fail">Stream error</Pill>
    ) : running && stream === "listening" ? (
      <Pill tone="pending">Listening</Pill>
    ) : running ? (
      <Pill tone="pending">Starting…</Pill>
    ) : allRegistered ? (
      <Pill tone="ok">All registered</Pill>
    ) : (
      <Pill tone="unknown">Idle</Pill>
    );

  const registered = SWITCH_IDS.filter((id) => switches.registered.has(id));
  const remaining = SWITCH_IDS.filter((id) => !switches.registered.has(id));
  const progress = switchProgress(count);
  const closing = switches.closing;

  return (
    <TestScreen
      title="Keyswitch test"
      description="Press every switch on your Korrin once. It reads the raw key matrix — physical switch positions, independent of your keymap — so each switch lights up when it closes. A switch that never lights may have a fault."
    >
      <DeviceGate
        connected={connected}
        note="The test reads each switch by its physical position, independent of the keymap. Typing is suspended until the test stops."
        reason="Plug in over USB to run the switch test. It reads each switch by its physical position, independent of your keymap."
      >
        <SectionCard label="Raw key matrix" testId="keyswitch-test" pill={pill} main>
          <div className="test-actions">
            {running ? (
              <button type="button" onClick={stop}>
                Stop test
              </button>
            ) : (
              <ReasonButton reason={connected ? null : "Connect a Korrin over USB first."} onClick={() => start(false)}>
                {count > 0 ? "Resume test" : "Start test"}
              </ReasonButton>
            )}
            <ReasonButton reason={count === 0 ? NOTHING_TO_RESET : null} onClick={() => setSwitches(NO_SWITCHES)}>
              Reset
            </ReasonButton>
          </div>
          <p className={allRegistered ? "switch-count tone-ok" : "switch-count"} data-testid="switch-count">
            <strong>{count}</strong> / {SWITCH_COUNT} switches registered
          </p>
          <div className="progress" role="progressbar" aria-valuemin={0} aria-valuemax={100} aria-valuenow={progress} aria-label={`${progress}% of switches registered`}>
            <div className="progress-fill" style={{ width: `${progress}%` }} />
          </div>
          {streamError && running && (
            <p className="error" role="alert">
              {streamError}
            </p>
          )}
          {endError && (
            <p className="error" role="alert">
              {endError}
            </p>
          )}
          <div className="keyswitch-drawing" data-testid="keyswitch-drawing" data-ghosted={!everRun}>
            <KorrinDevice
              hideChassis
              ghosted={!everRun}
              heldKeyIds={registered.filter((id) => !isDrumButton(id))}
              heldAuxIds={registered.filter(isDrumButton)}
              heldKeyOpacity={0.3}
              selectedKeyId={closing && !isDrumButton(closing) ? closing : null}
              selectedAuxId={closing && isDrumButton(closing) ? closing : null}
            />
          </div>
          <div className="legend-row" aria-label="Legend">
            <span className="legend-item untested">Untested</span>
            <span className="legend-item registered">Registered</span>
            <span className="legend-item closing">Closing now</span>
          </div>
          {running && (
            <>
              <p className="hint">Press every switch on your Korrin — typing is suspended while the test runs.</p>
              <div className="two-columns">
                <SwitchChips title="Remaining" ids={remaining} empty="Every switch registered" />
                <SwitchChips title="Registered" ids={registered} empty="None yet — start pressing keys" />
              </div>
            </>
          )}
        </SectionCard>
      </DeviceGate>
      {complete && (
        <ModalBox label="Every switch registered" onClose={() => setComplete(false)}>
          <h2>Every switch registered</h2>
          <div className="modal-body">All {SWITCH_COUNT} switches registered. The test is complete and typing is restored.</div>
          <div className="modal-actions">
            <button type="button" onClick={() => start(true)}>
              Test again
            </button>
            <button type="button" onClick={() => setComplete(false)}>
              Done
            </button>
          </div>
        </ModalBox>
      )}
    </TestScreen>
  );
}

export default KeyswitchTestPage;
