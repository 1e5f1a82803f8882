// The live page of one attached drafting device: who is signed in on it, its drawing with the
// writing mirror, the writing session, whether it trusts this computer, whether it shows as a USB
// drive, and its backlights. Each section shows only when the device announces what it needs.
// The connected drafting device's other pages load with this module.
import { lazy, Suspense, useCallback, useEffect, useMemo, useRef, useState, type ComponentType } from "react";
import { useFrame, type FrameDevice } from "../../frame/frame_services";
import type { PageProps } from "../../frame/page_props";
import { useRouter } from "../../frame/router";
import { useToasts } from "../../frame/toasts";
import { accountFamilyOf } from "../../lib/account/features";
import { useOptionalAccount } from "../../lib/account/AccountProvider";
import { daemonPressStreams } from "../../lib/typing/press_streams";
import { dialStatus, hasCapability, pressRecords, type PressRecords, type PressStreams } from "../../lib/typing/rate";
import { useLiveDial } from "../../lib/typing/use_live_dial";
import { DashGauge } from "../typing/DashGauge";
import { BatteryIndicator } from "../../components/BatteryIndicator";
import { errorMessage, type Call } from "../device/device_api";
import { FamilyIcon } from "../device/FeatureCard";
import { accountFamilyLabel, accountFamilyOfDevice } from "../device/families";
import type { FontSize } from "../device/screen_layout";
import {
  connectionLine,
  driveRemedy,
  driveState,
  keyLightHint,
  keyTarget,
  pairBeginToast,
  pairingCard,
  pairingEndToast,
  sessionTime,
  settingsLockout,
  sleepTimeoutToSend,
  signedInLine,
  usbDriveOutcomeToast,
  SettingsWriter,
  type BacklightSettings,
  type Connectivity,
  type DriveMode,
  type Identity,
  type LiveState,
  type Toast,
} from "./connected_device_rules";
import { useDraftsApi } from "./drafts_api";
import { DeviceDisconnected, DeviceSourceUnavailable, freshnessOf } from "./software/DeviceUnavailable";
import { SELECTOR_POSITIONS, type PanelPositions } from "./Section";
import { useKeymapsFeature } from "./keymaps_feature";
import { useWritingMirror } from "./useWritingMirror";
import { languageByCode } from "./device_languages";
import { useDeviceConfig, type ConfigField } from "../device/useDeviceConfig";

export { default as ConnectedDeviceFirmwarePage } from "./software/ConnectedDeviceFirmwarePage";
export { ConnectedDeviceDraftsPage } from "./ConnectedDeviceDraftsPage";

const STATE_POLL_MS = 2000;
const STATS_POLL_MS = 5000;
const HOLD_DELAY_MS = 400;
const HOLD_REPEAT_MS = 80;
const KEY_HELD_MAX_MS = 2000;
const KEY_SWEEP_MS = 250;
const NAMED = ["device-state", "state-push", "device-config", "device-identity", "backlight", "drafts", "keycode-stream", "dfu"] as const;

interface DrawingProps {
  ghosted: boolean;
  heldKeys?: readonly number[];
  panel?: PanelPositions;
  screen?: { wordCount: number; sessionSeconds: number };
  writing?: { text: string; size: FontSize } | null;
  style?: React.CSSProperties;
  onRemapKey?: (keycode: number) => void;
}

// The families' drawings, by "<family>-gen<generation>" first, then by family.
const VIEWS: Record<string, () => Promise<{ default: ComponentType<DrawingProps> }>> = {
  sarnetor: () => import("./SarnetorDevice"),
  wendal: () => import("./WendalDevice"),
  ostrel: () => import("./OstrelDevice"),
};
const lazyViews = new Map<string, ComponentType<DrawingProps>>();
function viewFor(family: string, generation: unknown): ComponentType<DrawingProps> | null {
  const key = [`${family}-gen${String(generation)}`, family].find((k) => k in VIEWS);
  if (!key) return null;
  let view = lazyViews.get(key);
  if (!view) lazyViews.set(key, (view = lazy(VIEWS[key])));
  return view;
}

const flag = (v: unknown) => (typeof v === "boolean" ? v : null);
const num = (v: unknown) => (typeof v === "number" && Number.isFinite(v) ? v : null);
const record = (v: unknown): Record<string, unknown> => (typeof v === "object" && v !== null ? (v as Record<string, unknown>) : {});

function liveOf(v: unknown): (LiveState & { word_count: number | null; session_seconds: number | null }) | null {
  if (typeof v !== "object" || v === null) return null;
  const r = v as Record<string, unknown>;
  return { locked: flag(r.locked), wire_unlocked: flag(r.wire_unlocked), signed_in: flag(r.signed_in), awake: flag(r.awake), word_count: num(r.word_count), session_seconds: num(r.session_seconds) };
}

function backlightOf(v: unknown): BacklightSettings | null {
  const r = record(v);
  const enabled = flag(r.backlight_enabled);
  const brightness = num(r.backlight_brightness);
  if (enabled === null || brightness === null) return null;
  const out: BacklightSettings = { backlight_enabled: enabled, backlight_brightness: brightness };
  const kEnabled = flag(r.kbd_backlight_enabled);
  const kBrightness = num(r.kbd_backlight_brightness);
  if (kEnabled !== null && kBrightness !== null) Object.assign(out, { kbd_backlight_enabled: kEnabled, kbd_backlight_brightness: kBrightness });
  return out;
}

interface Facts {
  device: FrameDevice;
  L: string;
  name: string;
  mode: DriveMode;
  named: ReadonlySet<string>;
  listed: ReadonlySet<string>;
  connectivity: Connectivity;
  transports: string[];
}

function factsOf(device: FrameDevice): Facts {
  const L = accountFamilyLabel(accountFamilyOfDevice(device.family));
  const transports = Array.from(new Set((device.transports ?? []).map((t) => (t.kind === "ble" ? "bluetooth" : t.kind))));
  const connectivity: Connectivity = device.reachability === "unreachable" ? "unreachable" : transports.length > 0 || device.reachability === "connected" ? "connected" : "offline";
  return {
    device,
    L,
    name: device.display_name || L || "this device",
    mode: device.mode ?? "unknown",
    named: new Set(NAMED.filter((n) => hasCapability(device, n))),
    listed: new Set((device.capabilities ?? []).filter((c): c is string => typeof c === "string")),
    connectivity,
    transports,
  };
}

function useShowToast() {
  const toasts = useToasts();
  return useCallback((t: Toast) => toasts.show({ status: t.kind, title: t.detail ? `${t.title}. ${t.detail}` : t.title }), [toasts]);
}

interface Streams {
  streams?: PressStreams;
  records?: PressRecords;
}

export function ConnectedDevicePage({ params, streams = daemonPressStreams, records = pressRecords }: PageProps & Streams) {
  const frame = useFrame();
  const device = frame.devices.find((d) => d.device_id === params.deviceId);
  if (!device) return <DeviceDisconnected what="details" />;
  const facts = factsOf(device);
  const freshness = freshnessOf(frame.status);
  if (freshness !== "live") return <DeviceSourceUnavailable name={facts.name} what="details" freshness={freshness} />;
  return <LiveDevice key={device.device_id} facts={facts} streams={streams} records={records} />;
}

export default ConnectedDevicePage;

// Asks the device now and then every `ms` while a method is given; answers after the poll
// stopped are dropped.
function usePoll(call: Call, method: string | null, deviceId: string, ms: number, onAnswer: (a: unknown) => void, onError: (e: unknown) => void) {
  const handlers = useRef({ onAnswer, onError });
  handlers.current = { onAnswer, onError };
  useEffect(() => {
    if (method === null) return;
    let gone = false;
    const once = () =>
      call(method, { device_id: deviceId }).then(
        (a) => !gone && handlers.current.onAnswer(a),
        (e) => !gone && handlers.current.onError(e),
      );
    void once();
    const t = setInterval(() => void once(), ms);
    return () => {
      gone = true;
      clearInterval(t);
    };
  }, [call, method, deviceId, ms]);
}

// The pushed live state, or with `device-state` alone one read now and every 2 s.
function useLiveState(f: Facts) {
  const { call } = useFrame();
  const pushed = f.named.has("state-push");
  const polled = !pushed && f.named.has("device-state");
  const [read, setRead] = useState<unknown>(null);
  usePoll(
    call,
    polled ? "device.state.get" : null,
    f.device.device_id,
    STATE_POLL_MS,
    (a) => setRead(record(a).state ?? null),
    () => undefined,
  );
  return pushed ? liveOf(f.device.drafting_live) : polled ? liveOf(read) : null;
}

function LiveDevice({ facts: f, streams, records }: { facts: Facts } & Required<Streams>) {
  const frame = useFrame();
  const account = useOptionalAccount();
  const accountEmail = account?.status === "signed-in" ? (account.profile?.email ?? null) : null;
  const raw = f.device;
  const id = f.device.device_id;
  const live = useLiveState(f);
  const accountMatch = raw.account_match ?? "unknown";
  const usb = useUsbDrive(f);
  const drive = driveState(f.listed.has("usb-drive-switch"), usb.shown);
  const lockout = settingsLockout(f.mode, live, drive, f.L);

  const [identity, setIdentity] = useState<Identity | null>(null);
  const readIdentity = f.named.has("device-identity") && live !== null;
  const { call } = frame;
  // Read again whenever the device's lock or sign-in changes.
  useEffect(() => {
    if (!readIdentity) return;
    let gone = false;
    call("device.identity.get", { device_id: id }).then(
      (a) => {
        const r = record(record(a).identity ?? a);
        if (!gone) setIdentity({ signed_in: flag(r.signed_in), disclosed: flag(r.disclosed), email: typeof r.email === "string" ? r.email : null });
      },
      () => undefined,
    );
    return () => {
      gone = true;
    };
  }, [call, id, readIdentity, live?.locked, live?.wire_unlocked, live?.signed_in]);

  const serial = typeof raw.serial === "string" ? raw.serial : null;
  const version = typeof raw.firmware_version === "string" ? raw.firmware_version : null;
  const battery = record(raw.battery);
  const line = live ? signedInLine(identity, live, accountMatch, accountEmail) : null;
  const mountPath = typeof raw.mount_path === "string" && raw.mount_path ? raw.mount_path : null;
  const showToast = useShowToast();

  return (
    <section className="connected-device-page" data-testid="connected-device-page">
      <header>
        <h1>{f.device.display_name || f.L || f.device.family}</h1>
        <p className="hint">{[serial, version !== null ? `v${version}` : null].filter(Boolean).join(" · ")}</p>
        {line && (
          <p data-testid="device-signed-in" className={line.error ? "error" : undefined} style={line.error ? { fontWeight: 700 } : undefined}>
            {line.text}
          </p>
        )}
        {raw.battery != null && <BatteryIndicator pct={num(battery.percent) ?? num(raw.battery)} charging={flag(battery.charging)} />}
      </header>
      {f.mode === "mass-storage" && (
        <div className="feature-card" data-testid="device-drive-mode">
          <p>
            {f.device.display_name || "This device"} is showing as a USB drive on this computer{mountPath ? ` at ${mountPath}` : ""}. {driveRemedy(drive, f.L)} to change settings and see your drafts
            here.
          </p>
          {mountPath && (
            <button type="button" className="link" onClick={() => frame.shell("ipc_open_path", { path: mountPath }).catch(() => showToast({ kind: "error", title: "Couldn’t open the drive" }))}>
              Open drive →
            </button>
          )}
        </div>
      )}
      {accountMatch === "mismatch" && (
        <p className="notice error" role="alert">
          This {f.L} is signed in to a different Scrivanta account.
        </p>
      )}
      <DeviceStage facts={f} live={live} signedIn={account?.status === "signed-in"} streams={streams} />
      {f.listed.has("stats") && <WritingSession facts={f} live={live} />}
      {f.named.has("keycode-stream") && <TypingSpeed facts={f} streams={streams} records={records} />}
      {typeof raw.pairing === "string" && <Pairing facts={f} pairing={raw.pairing} wireUnlocked={live?.wire_unlocked ?? null} />}
      {f.listed.has("usb-drive-switch") && <UsbDriveCard facts={f} usb={usb} />}
      {lockout && (f.named.has("backlight") || f.named.has("device-config")) && <p data-testid="settings-lockout">{lockout}</p>}
      {f.named.has("backlight") && <Backlight facts={f} locked={lockout !== null} />}
      {f.named.has("device-config") && <DeviceConfigSection facts={f} signedIn={live?.signed_in === true} locked={lockout !== null} />}
    </section>
  );
}

// The keys held on the device as the drawing's key ids, and the panel's positions. A key whose
// release got lost is dropped after a while; a new connection forgets the panel.
function useHeldKeys(streams: PressStreams, deviceId: string, on: boolean): { held: number[]; panel: PanelPositions } {
  const { epoch } = useFrame();
  const [held, setHeld] = useState<ReadonlyMap<number, number>>(new Map());
  const [panel, setPanel] = useState<PanelPositions>({});
  useEffect(() => setPanel({}), [epoch]);
  useEffect(() => {
    if (!on) {
      setHeld(new Map());
      return;
    }
    const stop = streams.subscribeKeycodes(deviceId, (event) => {
      const r = record(event);
      if (typeof r.code !== "number") return;
      const target = keyTarget(r.code);
      if ("group" in target) {
        if (r.pressed !== true) return;
        const index = SELECTOR_POSITIONS[target.group].findIndex((p) => p.code === r.code);
        setPanel((p) => ({ ...p, [target.group]: index }));
        return;
      }
      setHeld((h) => {
        const next = new Map(h);
        if (r.pressed === true) next.set(target.key, Date.now());
        else next.delete(target.key);
        return next;
      });
    });
    const sweep = setInterval(() => {
      const now = Date.now();
      setHeld((h) => {
        const stale = [...h].filter(([, t]) => now - t > KEY_HELD_MAX_MS);
        if (stale.length === 0) return h;
        const next = new Map(h);
        for (const [k] of stale) next.delete(k);
        return next;
      });
    }, KEY_SWEEP_MS);
    return () => {
      stop();
      clearInterval(sweep);
    };
  }, [streams, deviceId, on, epoch]);
  return { held: useMemo(() => [...held.keys()], [held]), panel };
}

function DeviceStage({ facts: f, live, signedIn, streams }: { facts: Facts; live: ReturnType<typeof liveOf>; signedIn: boolean; streams: PressStreams }) {
  const api = useDraftsApi();
  const raw = f.device;
  const ghosted = f.mode === "mass-storage" || live?.awake === false || f.connectivity !== "connected";
  const View = viewFor(f.device.family, raw.hardware_generation);
  const { navigate } = useRouter();
  const remappable = f.listed.has("custom-keymaps");
  const [keymaps] = useKeymapsFeature(signedIn, accountFamilyOf(f.device.family), remappable);
  const onRemapKey = signedIn && remappable && keymaps === "open" ? (code: number) => navigate(`/device-live/${encodeURIComponent(f.device.device_id)}/keymaps?key=${code}`) : undefined;
  const [mirrorOn, setMirrorOn] = useState(false);
  const [writing, setWriting] = useState<{ text: string; size: FontSize } | null>(null);
  const mirrorDevice = useMemo(
    () => ({ device_id: f.device.device_id, drafts_generation: raw.drafts_generation, config_generation: num(raw.config_generation), capabilities: f.named }),
    [f.device.device_id, raw.drafts_generation, raw.config_generation, f.named],
  );
  useWritingMirror({ device: mirrorDevice, signedIn, on: mirrorOn, ghosted, setWriting, api });
  const keys = useHeldKeys(streams, f.device.device_id, View !== null && !ghosted && f.named.has("keycode-stream"));
  const hint = !ghosted && live !== null && f.named.has("keycode-stream") ? keyLightHint(live, typeof raw.pairing === "string", f.L) : null;
  const mirrorRuns = mirrorOn && !ghosted && f.named.has("drafts");
  const screen = !ghosted && f.named.has("state-push") && live?.word_count != null && live.session_seconds != null ? { wordCount: live.word_count, sessionSeconds: live.session_seconds } : undefined;
  const placeholder = (
    <div style={{ maxWidth: 760 }}>
      <div className="device-placeholder" data-testid="device-placeholder" style={{ position: "relative", paddingBottom: `${(2383.94 / 3370.39) * 100}%`, border: "2px dashed currentColor" }}>
        <span style={{ position: "absolute", inset: 0, display: "grid", placeItems: "center" }}>
          <FamilyIcon family={f.device.family} />
        </span>
      </div>
    </div>
  );
  return (
    <section data-testid="device-stage">
      {View ? (
        <Suspense fallback={placeholder}>
          <View ghosted={ghosted} heldKeys={keys.held} panel={keys.panel} screen={screen} writing={mirrorRuns ? writing : null} onRemapKey={onRemapKey} style={{ maxWidth: 760, width: "100%" }} />
        </Suspense>
      ) : (
        placeholder
      )}
      {hint && (
        <p className="hint" data-testid="key-light-hint">
          {hint}
        </p>
      )}
      {f.named.has("drafts") && (
        <label className="switch-row">
          <input type="checkbox" role="switch" checked={mirrorOn} onChange={(e) => setMirrorOn(e.target.checked)} />
          Show my writing on the drawing
        </label>
      )}
      <p data-testid="device-connection" data-connectivity={f.mode === "mass-storage" ? "drive" : f.connectivity}>
        {connectionLine(f.mode, f.connectivity, f.transports)}
      </p>
    </section>
  );
}

function WritingSession({ facts: f, live }: { facts: Facts; live: ReturnType<typeof liveOf> }) {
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

function TypingSpeed({ facts: f, streams, records }: { facts: Facts } & Required<Streams>) {
  const { epoch } = useFrame();
  const device = f.device;
  const dial = useLiveDial(device, streams, epoch, records);
  const { status, label } = dialStatus(device, dial.supported, dial.rate, dial.wpm);
  const summary = [dial.rate.peakWpm !== null ? `peak ${Math.round(dial.rate.peakWpm)}` : "", dial.rate.averageWpm !== null ? `average ${Math.round(dial.rate.averageWpm)}` : ""].filter(Boolean);
  return (
    <section data-testid="device-typing-speed">
      <div className="eyebrow">TYPING SPEED</div>
      <DashGauge variant="mini" angle={dial.reading.angle} label={label} panel={{ live: dial.rate.typing }} />
      <p data-testid="device-typing-speed-wpm" style={dial.rate.sessionWords > 0 ? undefined : { opacity: 0.5 }}>
        {dial.wpm} wpm
      </p>
      {summary.length > 0 && <p className="hint">{summary.join(" · ")}</p>}
      {status && <span className="status">{status}</span>}
    </section>
  );
}

function Pairing({ facts: f, pairing, wireUnlocked }: { facts: Facts; pairing: string; wireUnlocked: boolean | null }) {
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
        <button key={a} type="button" disabled={busy && a !== "cancel"} onClick={actions[a]}>
          {labels[a]}
        </button>
      ))}
    </section>
  );
}

interface UsbDrive {
  shown: boolean | null;
  removalFailed: boolean;
  error: string | null;
  retry(): void;
}

function useUsbDrive(f: Facts): UsbDrive {
  const { follow, epoch } = useFrame();
  const on = f.listed.has("usb-drive-switch");
  const id = f.device.device_id;
  const [value, setValue] = useState<{ shown: boolean; removalFailed: boolean } | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [again, setAgain] = useState(0);
  useEffect(() => {
    if (!on) return;
    setError(null);
    return follow(
      "device.usbDrive.subscribe",
      (v) => {
        const r = record(v);
        const shown = flag(r.shown);
        if (shown === null) return;
        setValue({ shown, removalFailed: r.removal_failed === true });
        setError(null);
      },
      { deviceId: id, params: { device_id: id }, onError: (e) => setError(errorMessage(e)) },
    );
  }, [follow, epoch, id, on, again]);
  return { shown: value?.shown ?? null, removalFailed: value?.removalFailed ?? false, error: value === null ? error : null, retry: () => setAgain((n) => n + 1) };
}

function UsbDriveCard({ facts: f, usb }: { facts: Facts; usb: UsbDrive }) {
  const { call } = useFrame();
  const showToast = useShowToast();
  const id = f.device.device_id;
  const [asked, setAsked] = useState<boolean | null>(null);
  const set = async (shown: boolean) => {
    setAsked(shown);
    try {
      const t = usbDriveOutcomeToast(record(await call("device.usbDrive.set", { device_id: id, shown })).outcome, f.L);
      if (t) showToast(t);
    } catch {
      showToast({ kind: "error", title: "Couldn’t change whether it shows as a USB drive" });
    } finally {
      setAsked(null);
    }
  };
  let body;
  if (usb.error !== null) {
    body = (
      <p className="notice error" role="alert">
        Couldn’t read whether your {f.L} shows as a USB drive. {usb.error}{" "}
        <button type="button" onClick={usb.retry}>
          Retry
        </button>
      </p>
    );
  } else if (usb.shown === null) {
    body = <p>Loading the USB drive setting</p>;
  } else {
    const showing = asked ?? usb.shown;
    body = (
      <>
        <label className="switch-row">
          <span>Show as a USB drive</span>
          <input type="checkbox" role="switch" data-testid="usb-drive-switch" checked={showing} disabled={asked !== null} onChange={(e) => void set(e.target.checked)} />
        </label>
        <p className="hint">Lets you open your {f.L}’s files on this computer, like a USB stick. While they’re open, Plexo can’t show your drafts or change settings.</p>
        {usb.removalFailed && !usb.shown && f.mode === "mass-storage" && asked === null && (
          <p className="notice warning" role="status">
            Plexo couldn’t remove your {f.L}’s drive. Close anything open on it, then try again.{" "}
            <button type="button" onClick={() => void set(false)}>
              Try again
            </button>
          </p>
        )}
      </>
    );
  }
  return (
    <section data-testid="device-usb-drive">
      <div className="eyebrow">USB DRIVE</div>
      {body}
    </section>
  );
}

// A − or + button that steps once when pressed and then repeats while held.
function HoldButton({ label, text, disabled, onStep }: { label: string; text: string; disabled: boolean; onStep: () => void }) {
  const timers = useRef<{ delay?: ReturnType<typeof setTimeout>; repeat?: ReturnType<typeof setInterval> }>({});
  const step = useRef(onStep);
  step.current = onStep;
  const stop = () => {
    clearTimeout(timers.current.delay);
    clearInterval(timers.current.repeat);
    timers.current = {};
  };
  useEffect(() => stop, []);
  useEffect(() => {
    if (disabled) stop();
  }, [disabled]);
  return (
    <button
      type="button"
      aria-label={label}
      disabled={disabled}
      onPointerDown={() => {
        stop();
        step.current();
        timers.current.delay = setTimeout(() => (timers.current.repeat = setInterval(() => step.current(), HOLD_REPEAT_MS)), HOLD_DELAY_MS);
      }}
      onPointerUp={stop}
      onPointerLeave={stop}
      onKeyDown={(e) => {
        if (e.key === "Enter" || e.key === " ") {
          e.preventDefault();
          step.current();
        }
      }}
    >
      {text}
    </button>
  );
}

function Backlight({ facts: f, locked }: { facts: Facts; locked: boolean }) {
  const { call } = useFrame();
  const toasts = useToasts();
  const id = f.device.device_id;
  const [stored, setStored] = useState<BacklightSettings | null>(null);
  const [shown, setShown] = useState<BacklightSettings | null>(null);
  const [pending, setPending] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [reads, setReads] = useState(0);
  useEffect(() => {
    let gone = false;
    call("device.settings.get", { device_id: id }).then(
      (a) => {
        const s = backlightOf(record(a).settings);
        if (gone || !s) return;
        setStored(s);
        setShown(s);
      },
      (e) => !gone && setError(errorMessage(e)),
    );
    return () => {
      gone = true;
    };
  }, [call, id, reads]);
  const writer = useMemo(
    () =>
      new SettingsWriter(
        async (s) => {
          try {
            const got = backlightOf(record(await call("device.settings.set", { device_id: id, settings: s })).settings);
            return got ? { ok: true, settings: got } : { ok: false, message: "The device gave no settings back." };
          } catch (e) {
            return { ok: false, message: errorMessage(e) };
          }
        },
        {
          settled: (s, limits) => {
            setStored(s);
            setShown(s);
            setPending(false);
            setError(null);
            for (const title of limits) toasts.show({ status: "info", title, duration: 8000, closable: true });
          },
          failed: (message, latest) => {
            setError(message);
            if (latest) {
              setPending(false);
              setReads((n) => n + 1);
            }
          },
        },
      ),
    [call, id, toasts],
  );
  const shownRef = useRef(shown);
  shownRef.current = shown;
  const change = (patch: Partial<BacklightSettings>) => {
    const base = shownRef.current;
    if (!base) return;
    const next = { ...base, ...patch };
    shownRef.current = next;
    setShown(next);
    setPending(true);
    writer.change(next);
  };
  const sending = (k: keyof BacklightSettings) => (pending && stored && shown && stored[k] !== shown[k] ? <span className="hint">Sending…</span> : null);
  if (shown === null) {
    return (
      <section data-testid="device-settings">
        <div className="eyebrow">SETTINGS</div>
        {error ? <p className="error">{error}</p> : <p>Loading settings</p>}
      </section>
    );
  }
  const rows: [string, "backlight_enabled" | "kbd_backlight_enabled", "backlight_brightness" | "kbd_backlight_brightness", string][] = [["Backlight", "backlight_enabled", "backlight_brightness", ""]];
  if (shown.kbd_backlight_enabled !== undefined) rows.push(["Keyboard backlight", "kbd_backlight_enabled", "kbd_backlight_brightness", " keyboard"]);
  return (
    <section data-testid="device-settings" style={locked ? { opacity: 0.5 } : undefined}>
      <div className="eyebrow">SETTINGS</div>
      {error && <p className="error">{error}</p>}
      {rows.map(([label, on, level, word]) => {
        const value = shown[level] ?? 0;
        const off = locked || !shown[on];
        return (
          <div key={on}>
            <label className="switch-row">
              <span>{label}</span>
              <input type="checkbox" role="switch" checked={shown[on] === true} disabled={locked} onChange={(e) => change({ [on]: e.target.checked })} />
              {sending(on)}
            </label>
            <div className="row">
              <span>{word ? "Keyboard brightness" : "Brightness"}</span>
              <HoldButton label={`Decrease${word} brightness`} text="−" disabled={off || value <= 0} onStep={() => change({ [level]: Math.max(0, (shownRef.current?.[level] ?? 0) - 1) })} />
              <output data-testid={`${level}`}>{value}</output>
              <HoldButton label={`Increase${word} brightness`} text="+" disabled={off} onStep={() => change({ [level]: (shownRef.current?.[level] ?? 0) + 1 })} />
              {sending(level)}
            </div>
          </div>
        );
      })}
    </section>
  );
}

const FONTS = ["Small", "Medium", "Large"] as const;
// The sleep timeouts; the connected one means nothing while the device stays awake when connected.
const TIMEOUTS = [
  {
    field: "timeout-connected-min",
    key: "timeout_connected_min",
    label: "Sleep timeout (connected)",
    description: "Sleep timeout while connected, in minutes",
    what: "connected sleep timeout",
    whileAwake: true,
  },
  {
    field: "timeout-disconnected-min",
    key: "timeout_disconnected_min",
    label: "Sleep timeout (on battery)",
    description: "Sleep timeout on battery, in minutes",
    what: "battery sleep timeout",
    whileAwake: false,
  },
] as const;
const layoutName = (code: string) => (code === "en" ? "English" : (languageByCode(code)?.name ?? code));

function utcOffset(zone: string): string {
  try {
    const part = new Intl.DateTimeFormat("en-US", { timeZone: zone, timeZoneName: "shortOffset" }).formatToParts(new Date()).find((p) => p.type === "timeZoneName");
    return (part?.value ?? "GMT").replace(/^GMT/, "UTC");
  } catch {
    return "UTC";
  }
}

function knownZones(current: string | undefined): string[] {
  const all = typeof Intl.supportedValuesOf === "function" ? Intl.supportedValuesOf("timeZone") : [];
  return current && !all.includes(current) ? [current, ...all] : [...all];
}

// A minute count committed when the field loses focus; Enter leaves the field.
function MinutesField({ label, description, value, disabled, onCommit }: { label: string; description: string; value: number | null; disabled: boolean; onCommit: (n: number) => void }) {
  const [entry, setEntry] = useState(value === null ? "" : String(value));
  useEffect(() => setEntry(value === null ? "" : String(value)), [value]);
  return (
    <label className="row">
      <span>{label}</span>
      <input
        type="number"
        min={1}
        max={120}
        aria-description={description}
        value={entry}
        disabled={disabled}
        onChange={(e) => setEntry(e.target.value)}
        onKeyDown={(e) => e.key === "Enter" && e.currentTarget.blur()}
        onBlur={() => {
          const n = sleepTimeoutToSend(entry, value);
          if (n === null) setEntry(value === null ? "" : String(value));
          else {
            setEntry(String(n));
            onCommit(n);
          }
        }}
      />
    </label>
  );
}

function DeviceConfigSection({ facts: f, signedIn, locked }: { facts: Facts; signedIn: boolean; locked: boolean }) {
  const showToast = useShowToast();
  const { config, error, saving, apply } = useDeviceConfig(f.device.device_id, { signedIn, configGeneration: num(f.device.config_generation) });
  const [zoneSearch, setZoneSearch] = useState("");
  const zones = useMemo(() => knownZones(config?.timezone), [config?.timezone]);
  const change = (field: ConfigField, value: string, what: string) =>
    void apply(field, value, { refused: (reason) => showToast({ kind: "warning", title: reason ? `The device declined the ${what} change: ${reason}.` : `The device declined the ${what} change.` }) });
  const off = saving || locked;
  let body;
  if (error && !config) body = <p className="error">{error}</p>;
  else if (!config) body = <p>Loading settings</p>;
  else {
    const layouts = config.keyboard_layouts ?? [];
    const q = zoneSearch.trim().toLowerCase();
    const shownZones = q ? zones.filter((z) => z.toLowerCase().includes(q) || z.split("/")[0].toLowerCase().startsWith(q)) : zones;
    const lockDisabled = off || (!config.lock_enabled && config.lock_can_enable === false);
    body = (
      <>
        {error && <p className="error">{error}</p>}
        <label className="row">
          <span>Keyboard layout</span>
          <select value={config.active_keyboard_layout ?? ""} disabled={off || layouts.length === 0} onChange={(e) => change("active-keyboard-layout", e.target.value, "keyboard layout")}>
            {layouts.map((code) => (
              <option key={code} value={code}>
                {layoutName(code)}
              </option>
            ))}
          </select>
        </label>
        <div className="row" role="radiogroup" aria-label="Font">
          <span>Font</span>
          {FONTS.map((name, i) => (
            <label key={name} style={{ fontSize: `${0.8 + i * 0.25}em` }}>
              <input type="radio" name="device-font" checked={config.font === i} disabled={off} onChange={() => change("font", String(i), "font")} />
              {name}
            </label>
          ))}
        </div>
        <div className="row">
          <span>Timezone</span>
          <input type="search" aria-label="Search time zones" value={zoneSearch} disabled={off} onChange={(e) => setZoneSearch(e.target.value)} />
          <select aria-label="Timezone" value={config.timezone ?? ""} disabled={off} onChange={(e) => change("timezone", e.target.value, "timezone")}>
            {shownZones.map((z) => (
              <option key={z} value={z}>
                {z} ({utcOffset(z)})
              </option>
            ))}
          </select>
        </div>
        <label className="switch-row" title={!config.lock_enabled && config.lock_can_enable === false ? "Set a lockscreen password on the device (or via Parcelon) first" : undefined}>
          <span>Lockscreen</span>
          <input type="checkbox" role="switch" checked={config.lock_enabled === true} disabled={lockDisabled} onChange={(e) => change("lock-enabled", e.target.checked ? "1" : "0", "lockscreen")} />
        </label>
        {config.power_policy_supported !== false && (
          <>
            <div className="eyebrow">POWER</div>
            <label className="switch-row">
              <span>Stay awake while connected</span>
              <input
                type="checkbox"
                role="switch"
                checked={config.stay_awake_connected === true}
                disabled={off}
                onChange={(e) => change("stay-awake-connected", e.target.checked ? "1" : "0", "stay-awake")}
              />
            </label>
            {TIMEOUTS.filter((t) => !t.whileAwake || config.stay_awake_connected !== true).map((t) => (
              <MinutesField key={t.field} label={t.label} description={t.description} value={num(config[t.key])} disabled={off} onCommit={(n) => change(t.field, String(n), t.what)} />
            ))}
          </>
        )}
      </>
    );
  }
  return (
    <section data-testid="device-config" style={locked ? { opacity: 0.5 } : undefined}>
      <div className="eyebrow">DEVICE CONFIG</div>
      {body}
    </section>
  );
}
