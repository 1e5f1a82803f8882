// Knob test: every tilt, rotation and the press light their label as the keyboard reports them.
import { useEffect, useState } from "react";
import { NOTHING_TO_RESET, ReasonButton } from "../../components/Note";
import { useFrame } from "../../frame/frame_services";
import type { PageProps } from "../../frame/page_props";
import { KNOB_INPUTS, knobInput } from "./health";
import { DeviceGate, TestScreen } from "../../components/TestScreen";
import "./device.css";

export function KnobTestPage(_props: Partial<PageProps>) {
  const frame = useFrame();
  const deviceId = frame.activeDeviceId;
  const device = frame.devices.find((d) => d.device_id === deviceId) ?? null;
  const connected = device !== null && device.reachability !== "unreachable";
  const [lit, setLit] = useState<ReadonlySet<string>>(new Set());

  // Keyed on the connection, not the frame: a device update must not restart the stream mid-test.
  const { follow, epoch } = frame;
  useEffect(() => {
    if (!connected || !deviceId) return;
    return follow(
      "device.auxButton.subscribe",
      (event) => {
        const input = knobInput(event);
        if (input) setLit((set) => (set.has(input) ? set : new Set([...set, input])));
      },
      { deviceId },
    );
  }, [connected, deviceId, follow, epoch]);

  return (
    <TestScreen
      title="Knob test"
      description="Turn, press, and tilt the knob through every direction. Each label lights as its input registers. A label that never lights indicates a dead direction or a worn detent."
    >
      <DeviceGate
        connected={connected}
        note="Turn, press and tilt the knob: each label lights as its input registers. Typing continues during the test."
        reason="Plug in over USB, then turn, press and tilt the knob. Each input lights its label as it registers."
      >
        <div className="knob-area" data-testid="knob-test">
          <svg className="knob-disc" width={184} height={184} viewBox="0 0 184 184" aria-hidden="true">
            <circle cx={92} cy={92} r={90} fill="none" stroke="currentColor" strokeOpacity={0.3} />
            <circle cx={92} cy={92} r={75} fill="none" stroke="currentColor" strokeWidth={2} />
            <circle cx={92} cy={92} r={18} fill="none" stroke="currentColor" />
          </svg>
          {KNOB_INPUTS.map(([id, label]) => (
            <span key={id} className={`knob-label knob-${id}${lit.has(id) ? " lit" : ""}`} data-input={id} data-lit={lit.has(id)}>
              {label}
            </span>
          ))}
        </div>
        <p>
          {lit.size} / {KNOB_INPUTS.length} inputs registered{" "}
          <ReasonButton reason={lit.size === 0 ? NOTHING_TO_RESET : null} onClick={() => setLit(new Set())}>
            Reset
          </ReasonButton>
        </p>
      </DeviceGate>
    </TestScreen>
  );
}

export default KnobTestPage;
