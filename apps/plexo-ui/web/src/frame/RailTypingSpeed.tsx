// The rail's typing-speed card: a toggle carrying the live reading and the dial's status word,
// and, open, the reading with the session's peak and average and a way to the full page.
import { daemonPressStreams } from "../lib/typing/press_streams";
import { dialStatus, pressRecords, type PressRecords, type PressStreams, type TypingDevice } from "../lib/typing/rate";
import { rateFigures } from "../lib/typing/typing_speed_texts";
import { useLiveDial } from "../lib/typing/use_live_dial";
import { useFrame } from "./frame_services";
import { RouteLink } from "./router";
import { ReasonButton } from "../components/Note";

export interface RailTypingSpeedProps {
  device: { device_id: string } | null;
  open: boolean;
  onToggle(): void;
  streams?: PressStreams;
  records?: PressRecords;
}

export function RailTypingSpeed({ device: shown, open, onToggle, streams = daemonPressStreams, records = pressRecords }: RailTypingSpeedProps) {
  const { epoch } = useFrame();
  const device = shown as TypingDevice | null;
  const dial = useLiveDial(device, streams, epoch, records);
  const { status } = dialStatus(device, dial.supported, dial.rate, dial.wpm);
  const reading = !device ? "—" : dial.supported && (dial.rate.sessionWords > 0 || dial.rate.typing) ? `${dial.wpm} wpm` : "";
  const figures = rateFigures(dial.rate);
  return (
    <div className="typing-speed-card" data-testid="rail-typing-speed">
      {/* The title and the open mark on the first line, the reading and the status word under
          them; the spaces keep the button's name readable. */}
      {/* Off without a device, it opens nothing, whatever the rail keeps for when one comes. */}
      <ReasonButton className="rail-typing-speed-toggle" aria-expanded={open && device !== null} reason={device ? null : "Connect a device to see your typing speed."} onClick={onToggle}>
        <span className="rail-typing-speed-title">TYPING SPEED</span>{" "}
        <span className="rail-typing-speed-line">
          <span data-testid="rail-typing-speed-reading" className="rail-typing-speed-reading">
            {reading}
          </span>
          {device && status && <span className="rail-typing-speed-status"> {status}</span>}
        </span>
        <span aria-hidden="true" className="rail-typing-speed-mark">
          {" "}
          {open ? "▾" : "▸"}
        </span>
      </ReasonButton>
      {open && device && (
        <div className="rail-typing-speed-body">
          <div data-testid="rail-typing-speed-live" className="rail-typing-speed-live">
            <strong>{dial.supported ? dial.wpm : "—"}</strong> wpm
          </div>
          {figures.length > 0 && <div className="rail-typing-speed-figures">{figures.join(" · ")}</div>}
          <RouteLink className="rail-typing-speed-full" to="/typing-speed">
            Full view →
          </RouteLink>
        </div>
      )}
    </div>
  );
}
