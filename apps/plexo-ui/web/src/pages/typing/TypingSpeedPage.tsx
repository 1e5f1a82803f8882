// The typing-speed page: the active keyboard's live rate on the full dial, with the drum's word
// count and timer in the dial's panel and the session's figures underneath.
import { useEffect, useState } from "react";
import { useFrame } from "../../frame/frame_services";
import type { PageProps } from "../../frame/page_props";
import { useDrumReadouts } from "../../lib/keymap/use_drum_readouts";
import { daemonPressStreams } from "../../lib/typing/press_streams";
import { pressRecords, type PressRecords, type PressStreams } from "../../lib/typing/rate";
import { useActiveKorrin } from "../../lib/typing/use_active_korrin";
import { odometerText, speedSubtitle, statsLine, timerText, transportText, versionsLine } from "../../lib/typing/typing_speed_texts";
import { useLiveDial } from "../../lib/typing/use_live_dial";
import "../device/device.css";
import { DashGauge } from "./DashGauge";

export interface TypingSpeedPageProps extends Partial<PageProps> {
  streams?: PressStreams;
  records?: PressRecords;
  now?: () => number;
}

function useSecondClock(now: () => number): number {
  const [t, setT] = useState(now);
  useEffect(() => {
    const timer = setInterval(() => setT(now()), 1000);
    return () => clearInterval(timer);
  }, [now]);
  return t;
}

export function TypingSpeedPage(props: TypingSpeedPageProps) {
  const frame = useFrame();
  const now = props.now ?? (props.records ?? pressRecords).now;
  const device = useActiveKorrin();
  const readouts = useDrumReadouts(device, now);
  const dial = useLiveDial(device, props.streams ?? daemonPressStreams, frame.epoch, props.records ?? pressRecords);
  const clock = useSecondClock(now);
  const t = Math.max(clock, now());
  const counterRunning = readouts.tally && readouts.tally.device_id === device?.device_id ? readouts.tally.running : null;
  const label = device ? `${dial.wpm} words per minute` : "No Korrin connected";
  const versions = device ? versionsLine(device) : "";

  return (
    <section className="device-page typing-speed-page" data-testid="typing-speed" style={{ maxWidth: 760 }}>
      <header style={{ display: "flex", justifyContent: "space-between", gap: 16 }}>
        <div>
          <h1>Typing speed</h1>
          <p className="page-subtitle" data-testid="typing-speed-subtitle">
            {speedSubtitle({ device, supported: dial.supported, rate: dial.rate, now: t, counterRunning })}
          </p>
        </div>
        {device && (
          <div style={{ textAlign: "right" }} data-testid="typing-speed-device">
            <div>
              <span className="status-dot" style={{ background: "var(--color-success, #2fa84f)" }} aria-hidden="true" />
              Active · {transportText(device)}
            </div>
            {versions && <div className="feature-card-note">{versions}</div>}
          </div>
        )}
      </header>
      <DashGauge
        variant="full"
        angle={dial.reading.angle}
        label={label}
        panel={{ odometer: odometerText(readouts.displayedTallyCount), timer: timerText(readouts.timerSeconds), live: dial.rate.typing }}
      />
      <div style={{ textAlign: "center" }}>
        <p data-testid="typing-speed-wpm" style={{ fontSize: 40, fontWeight: 700, margin: 0 }}>
          {device ? `${dial.wpm} wpm` : "—"}
        </p>
        <p data-testid="typing-speed-stats" className="page-subtitle">
          {statsLine(device, dial.rate)}
        </p>
      </div>
    </section>
  );
}

export default TypingSpeedPage;
