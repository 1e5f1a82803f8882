// The active Korrin's home: the keyboard drawn live, the timer and Tallyglass drums with their
// controls, the ways into the other keyboard pages, and the backlight with its idle timeouts.
import { useEffect, useRef, useState } from "react";
import { useFrame } from "../../frame/frame_services";
import type { PageProps } from "../../frame/page_props";
import { useRouter } from "../../frame/router";
import { deviceColorCss, timerModeColor, timerText } from "../../lib/keymap/drums";
import { useFocusedApp } from "../../lib/keymap/focused_app";
import { useDrumReadouts } from "../../lib/keymap/use_drum_readouts";
import { callChecked, timerSchemas } from "../../lib/daemon/schemas";
import { KorrinDevice } from "../keymap/KorrinDevice";
import type { KeyRecord } from "../keymap/key_table";
import { BatteryIndicator } from "../../components/BatteryIndicator";
import { switchAt } from "./keyswitch";
import {
  AUX_LIGHT_MS,
  auxLit,
  CHARGING_CHECK_MS,
  chargingShown,
  connectionsSummary,
  firmwareSummary,
  headerLine,
  keymapSummary,
  SLOT_KEYS,
  statusLine,
  TALLY_COLOR,
  TIMER_DOWN_COLOR,
  TIMER_UP_COLOR,
} from "./overview";
import "./device.css";
import { Snapshot } from "./overview_parts";
import { TimerCard, TallyDialog, TallyCard, paletteColor, DrumColorsDialog } from "./overview_drums";
import { BacklightSection } from "./overview_backlight";
// The charging mark stays on for a while after the snapshot stops reporting it.
function useHeldCharging(charging: boolean): boolean {
  const last = useRef<number | null>(null);
  const [, setTick] = useState(0);
  if (charging) last.current = Date.now();
  useEffect(() => {
    const timer = setInterval(() => setTick((t) => t + 1), CHARGING_CHECK_MS);
    return () => clearInterval(timer);
  }, []);
  return charging || chargingShown(last.current, Date.now());
}

// The stream follows the device and the connection only: the frame changes with every device
// update, and following it would end the stream and start it again, forgetting the held keys.
function useHeldKeys(deviceId: string | null, connected: boolean): string[] {
  const { follow, epoch } = useFrame();
  const [held, setHeld] = useState<ReadonlySet<string>>(new Set());
  useEffect(() => {
    setHeld(new Set());
    if (!deviceId || !connected) return;
    return follow(
      "device.keyPresses.subscribe",
      (event) => {
        const e = (event ?? {}) as { row?: unknown; col?: unknown; pressed?: unknown };
        const id = switchAt(e.row, e.col);
        if (!id) return;
        setHeld((set) => {
          if ((e.pressed === true) === set.has(id)) return set;
          const next = new Set(set);
          if (e.pressed === true) next.add(id);
          else next.delete(id);
          return next;
        });
      },
      { deviceId },
    );
  }, [deviceId, connected, follow, epoch]);
  return [...held];
}

function usePressedAux(deviceId: string | null, connected: boolean): string | null {
  const { follow, epoch } = useFrame();
  const [pressed, setPressed] = useState<string | null>(null);
  useEffect(() => {
    if (!deviceId || !connected) return;
    let timer: ReturnType<typeof setTimeout> | undefined;
    const stop = follow(
      "device.auxButton.subscribe",
      (event) => {
        const lit = auxLit(event);
        if (!lit) return;
        setPressed(lit);
        clearTimeout(timer);
        timer = setTimeout(() => setPressed(null), AUX_LIGHT_MS);
      },
      { deviceId },
    );
    return () => {
      clearTimeout(timer);
      stop();
    };
  }, [deviceId, connected, follow, epoch]);
  return pressed;
}

// ---- Manage cards ----

function ManageCards({ device }: { device: Snapshot | null }) {
  const { call } = useFrame();
  const { navigate, intent } = useRouter();
  const deviceId = device?.device_id ?? null;
  const [keymap, setKeymap] = useState<unknown>(null);
  const [slots, setSlots] = useState<{ state?: unknown }[] | null>(null);
  useEffect(() => {
    setKeymap(null);
    setSlots(null);
    if (!deviceId) return;
    let live = true;
    call("keymap.get", { device_id: deviceId }).then(
      (a) => live && setKeymap((a as { keymap?: unknown } | null)?.keymap ?? null),
      () => undefined,
    );
    call("device.slots.list", { device_id: deviceId }).then(
      (a) => {
        const list = (a as { slots?: unknown } | null)?.slots;
        if (live && Array.isArray(list)) setSlots(list as { state?: unknown }[]);
      },
      () => undefined,
    );
    return () => {
      live = false;
    };
  }, [deviceId, call]);
  const cards: [string, string, string][] = [
    ["Keymap", keymapSummary(keymap), "/keymap"],
    ["Connections", connectionsSummary(device, slots), "/connections"],
    ["Macros", "Record & manage", "/macros"],
    ["Firmware", firmwareSummary(device), "/firmware"],
  ];
  return (
    <section>
      <h2 className="eyebrow">MANAGE</h2>
      <div className="manage-cards">
        {cards.map(([title, summary, to]) => (
          <button key={title} type="button" className="manage-card" data-testid={`manage-${title.toLowerCase()}`} onClick={() => navigate(to)} {...intent(to)}>
            <strong>{title}</strong>
            <span className="hint">{summary}</span>
            <span>Open →</span>
          </button>
        ))}
      </div>
    </section>
  );
}

// ---- The page ----

export function OverviewPage(_props: Partial<PageProps>) {
  const frame = useFrame();
  const { navigate } = useRouter();
  const device: Snapshot | null = frame.devices.find((d) => d.device_id === frame.activeDeviceId) ?? null;
  const deviceId = device?.device_id ?? null;
  const connected = device !== null && device.reachability !== "unreachable";
  const readouts = useDrumReadouts(device);
  const focused = useFocusedApp();
  const held = useHeldKeys(deviceId, connected);
  const pressedAux = usePressedAux(deviceId, connected);
  const charging = useHeldCharging(device?.battery?.charging === true);
  const [drumDialog, setDrumDialog] = useState<"timer" | "tallyglass" | null>(null);
  const [tallyDialog, setTallyDialog] = useState<TallyDialog>(null);

  const timer = readouts.timer;
  const palette = readouts.drumPalette;
  const modeColor = timer?.mode ? timerModeColor(palette, timer.mode) : null;
  const timerLit = timer?.running ? (modeColor ? deviceColorCss(modeColor) : timer.counts_down ? TIMER_DOWN_COLOR : TIMER_UP_COLOR) : null;
  const tally = readouts.tally && readouts.tally.device_id === deviceId ? readouts.tally : null;
  const tallyPalette = paletteColor(palette, "tallyglass");
  const tallyLit = tally?.running ? (tallyPalette ? deviceColorCss(tallyPalette) : TALLY_COLOR) : null;
  const status = statusLine(device, !!deviceId && (frame.updatingDeviceIds?.has(deviceId) ?? false), focused);

  const onKey = (key: KeyRecord) => navigate(SLOT_KEYS.has(key.id) ? "/connections" : "/keymap");
  const onAux = (aux: string) => {
    if (!deviceId) return;
    if (aux === "timer-start-stop")
      void callChecked(frame, timer?.running ? "timer.pause" : "timer.start", { device_id: deviceId }, timerSchemas.timerAnswer).then(
        (a) => readouts.adoptTimer(a.timer),
        () => undefined,
      );
    else if (aux === "timer-reset")
      void callChecked(frame, "timer.reset", { device_id: deviceId }, timerSchemas.timerAnswer).then(
        (a) => readouts.adoptTimer(a.timer),
        () => undefined,
      );
    else if (aux === "tallyglass-start-stop")
      void callChecked(frame, "tallyglass.setEnabled", { device_id: deviceId, enabled: !tally?.running }, timerSchemas.tallyglassAnswer).then(
        (a) => readouts.adoptTallyEnabled({ device_id: deviceId, word_count: a.word_count, running: a.running }),
        () => undefined,
      );
    else if (aux === "tallyglass-reset") setTallyDialog("reset");
    else navigate("/keymap");
  };

  return (
    <div className="device-page overview" data-testid="overview">
      <header className="overview-head">
        <div>
          <h1>{device?.display_name || "Korrin"}</h1>
          <p className="page-subtitle" data-testid="overview-subtitle">
            {headerLine(device)}
          </p>
        </div>
        {device?.battery && <BatteryIndicator pct={device.battery.percent ?? null} charging={charging} />}
      </header>
      <div className="overview-drawing" style={{ maxWidth: 760 }} data-testid="overview-drawing">
        <KorrinDevice
          width="100%"
          ghosted={!device}
          timerValue={timerText(readouts.timerSeconds)}
          tallyglassValue={readouts.displayedTallyCount ?? 0}
          timerLitColor={timerLit}
          tallyglassLitColor={tallyLit}
          heldKeyIds={held}
          heldKeyOpacity={0.3}
          pressedAuxId={pressedAux}
          onSelectKey={onKey}
          onSelectAux={onAux}
        />
      </div>
      <p className="overview-status" data-testid="overview-status">
        {status.pulse && <span className="status-dot pulse" />}
        {status.text}
      </p>
      <div className="card-row">
        <TimerCard
          deviceId={deviceId}
          timer={timer}
          absent={readouts.timerAbsent}
          seconds={readouts.timerSeconds}
          lit={timerLit}
          adopt={readouts.adoptTimer}
          onBacklight={() => setDrumDialog("timer")}
        />
        <TallyCard deviceId={deviceId} readouts={readouts} lit={tallyLit} onBacklight={() => setDrumDialog("tallyglass")} dialog={tallyDialog} setDialog={setTallyDialog} />
      </div>
      <ManageCards device={device} />
      <BacklightSection device={device} />
      {drumDialog && deviceId && <DrumColorsDialog deviceId={deviceId} kind={drumDialog} readouts={readouts} onClose={() => setDrumDialog(null)} />}
    </div>
  );
}

export default OverviewPage;
