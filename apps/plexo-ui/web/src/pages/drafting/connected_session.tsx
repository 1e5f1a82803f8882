// The writing session, the typing speed and the device's trust of this computer.
import { useEffect, useRef, useState } from "react";
import { useFrame } from "../../frame/frame_services";
import { dialStatus } from "../../lib/typing/rate";
import { rateFigures } from "../../lib/typing/typing_speed_texts";
import { useLiveDial } from "../../lib/typing/use_live_dial";
import { DashGauge } from "../typing/DashGauge";
import { errorMessage } from "../device/device_api";
import { pairBeginToast, pairingCard, pairingEndToast, sessionTime } from "./connected_device_rules";
import { STATS_POLL_MS, num, record, liveOf, useShowToast, usePoll, type Facts, type Streams } from "./connected_facts";
import { ReasonButton, WAIT_REASON } from "../../components/Note";

export function WritingSession({ facts: f, live }: { facts: Facts; live: ReturnType<typeof liveOf> }) {
  const { call } = useFrame();
  const pushed = f.named.has("state-push");
  const id = f.device.device_id;
  const [stats, setStats] = useState<{ words: number | null; seconds: number | null } | null>(null);
  const [error, setError] = useState<string | null>(null);
  usePoll(
    call,
    pushed ? null : "device.stats.get",
    id,
    STATS_POLL_MS,
    (a) => {
      const s = record(record(a).stats);
      setStats({ words: num(s.draft_word_count), seconds: num(s.session_seconds) });
      setError(null);
    },
    (e) => setError(errorMessage(e)),
  );
  const shown = pushed ? { words: live?.word_count ?? null, seconds: live?.session_seconds ?? null } : stats;
  const tile = (label: string, value: string) => (
    <div className="tile" aria-description={value === "—" ? `${label}: not known right now` : undefined}>
      <div className="eyebrow">{label}</div>
      <strong>{value}</strong>
    </div>
  );
  return (
    <section data-testid="device-writing-session">
      <div className="eyebrow">WRITING SESSION</div>
      {error && <p className="error">{error}</p>}
      {shown === null ? (
        !error && <p>Loading stats</p>
      ) : (
        <div className="tiles">
          {tile("Words", shown.words === null ? "—" : shown.words.toLocaleString())}
          {tile("Session time", sessionTime(shown.seconds))}
        </div>
      )}
    </section>
  );
}

export function TypingSpeed({ facts: f, streams, records }: { facts: Facts } & Required<Streams>) {
  const { epoch } = useFrame();
  const device = f.device;
  const dial = useLiveDial(device, streams, epoch, records);
  const { status, label } = dialStatus(device, dial.supported, dial.rate, dial.wpm);
  const summary = rateFigures(dial.rate);
  return (
    <section data-testid="device-typing-speed">
      <div className="eyebrow">TYPING SPEED</div>
      <DashGauge variant="mini" angle={dial.reading.angle} label={label} panel={{ live: dial.rate.typing }} />
      {/* Subdued by the muted text colour, not by opacity: a faded line would fall below the
          contrast body text needs in either theme. */}
      <p data-testid="device-typing-speed-wpm" className={dial.rate.sessionWords > 0 ? undefined : "tone-subtle"}>
        {dial.wpm} wpm
      </p>
      {summary.length > 0 && <p className="hint">{summary.join(" · ")}</p>}
      {status && <span className="status">{status}</span>}
    </section>
  );
}

export function Pairing({ facts: f, pairing, wireUnlocked }: { facts: Facts; pairing: string; wireUnlocked: boolean | null }) {
  const { call } = useFrame();
  const showToast = useShowToast();
  const id = f.device.device_id;
  const [busy, setBusy] = useState(false);
  const cancelled = useRef(false);
  const before = useRef<string>(pairing);
  useEffect(() => {
    const t = pairingEndToast(before.current, pairing, cancelled.current, f.L);
    if (before.current === "pairing" && pairing !== "pairing") cancelled.current = false;
    before.current = pairing;
    if (t) showToast(t);
  }, [pairing, f.L, showToast]);
  const card = pairingCard(pairing, wireUnlocked, f.L);
  const run = async (what: () => Promise<void>) => {
    setBusy(true);
    try {
      await what();
    } finally {
      setBusy(false);
    }
  };
  const pair = () =>
    run(async () => {
      let status: unknown;
      try {
        status = record(await call("device.pair.begin", { device_id: id })).status ?? "";
      } catch {
        status = null;
      }
      const t = pairBeginToast(status, f.L);
      if (t) showToast(t);
    });
  const forget = () =>
    run(async () => {
      try {
        await call("device.bond.forget", { device_id: id });
        showToast({ kind: "success", title: `Pairing with the ${f.L} removed from this computer.` });
      } catch {
        showToast({ kind: "error", title: `Couldn’t forget the ${f.L}` });
      }
    });
  const cancel = () => {
    cancelled.current = true;
    call("device.pair.cancel", { device_id: id }).catch(() => undefined);
  };
  const labels = { cancel: "Cancel", forget: "Forget", repair: "Re-pair", pair: "Pair with this computer" } as const;
  const actions = { cancel, forget, repair: pair, pair } as const;
  return (
    <section id="device-pairing-card" className="feature-card">
      <div className="eyebrow">PAIRING</div>
      <strong className={card.error ? "error" : undefined}>{card.title}</strong>
      <p>{card.detail}</p>
      {card.actions.map((a) => (
        <ReasonButton key={a} reason={busy && a !== "cancel" ? WAIT_REASON : null} onClick={actions[a]}>
          {labels[a]}
        </ReasonButton>
      ))}
    </section>
  );
}
