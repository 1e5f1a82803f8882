// The health of the active Korrin in one place, and the way into its hardware tests.
import { useEffect, useState } from "react";
import { useFrame, type FrameDevice } from "../../frame/frame_services";
import type { PageProps } from "../../frame/page_props";
import { useRouter } from "../../frame/router";
import { ConnectionDoctor } from "../../components/ConnectionDoctor";
import { batteryVerdict, connectionVerdict, diagnostics, durationText, linkText, signalQuality, SLOT_STATE_LABELS, usbPowerText, type Battery, type LinkSlot, type PowerStatus } from "./health";
import { readSlots } from "./slots";
import { Pill, SectionCard } from "../../components/TestScreen";
import "./device.css";

export const POWER_POLL_MS = 3000;
export const LINK_POLL_MS = 5000;

// Polls one reading while the page shows a device; a failed poll blanks it, and an answer for a
// device that is no longer the page's is dropped.
function usePolled<T>(deviceId: string | null, periodMs: number, read: (deviceId: string) => Promise<T>, enabled = true): T | null {
  const [value, setValue] = useState<T | null>(null);
  useEffect(() => {
    setValue(null);
    if (!deviceId || !enabled) return;
    let live = true;
    const poll = () =>
      read(deviceId).then(
        (v) => live && setValue(v),
        () => live && setValue(null),
      );
    void poll();
    const timer = setInterval(() => void poll(), periodMs);
    return () => {
      live = false;
      clearInterval(timer);
    };
    // The reader is fixed for the page's life.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [deviceId, periodMs, enabled]);
  return value;
}

const member = (name: string) => (answer: unknown) => {
  const v = (answer as Record<string, unknown> | null)?.[name];
  if (v === null || typeof v !== "object") throw new Error(`no ${name}`);
  return v as Record<string, unknown>;
};

function BatteryGlyph({ pct, tone, charging }: { pct: number | null; tone: string; charging: boolean }) {
  const fill = pct === null ? 0 : Math.max(5, Math.min(100, pct));
  return (
    <svg width={48} height={22} viewBox="0 0 48 22" className={`tone-${tone}`} aria-hidden="true">
      <rect x={1} y={1} width={42} height={20} rx={3} fill="none" stroke="currentColor" strokeWidth={1.5} />
      <rect x={3} y={3} width={(38 * fill) / 100} height={16} rx={2} fill="currentColor" />
      <rect x={44} y={7} width={3} height={8} rx={1} fill="currentColor" />
      {charging && <path d="M23 4l-5 8h5l-3 6 7-9h-5l3-5z" fill="var(--color-bg, #fff)" />}
    </svg>
  );
}

function PowerCard({ device }: { device: FrameDevice | null }) {
  const { call } = useFrame();
  const id = device?.device_id ?? null;
  const power = usePolled(id, POWER_POLL_MS, (d) => call("device.power", { device_id: d }).then(member("status"))) as PowerStatus | null;
  const stats = usePolled(id, POWER_POLL_MS, (d) => call("device.storageStats", { device_id: d }).then(member("stats")));
  const battery = (device as { battery?: Battery } | null)?.battery ?? null;
  const verdict = batteryVerdict(device !== null, battery);
  const pct = typeof battery?.percent === "number" ? Math.round(battery.percent) : null;
  const usb = usbPowerText(power);
  const uptime = typeof stats?.uptime_seconds === "number" ? durationText(stats.uptime_seconds, true) : "—";
  return (
    <SectionCard label="Power & USB-PD" testId="power-card" pill={<Pill tone={verdict.tone}>{verdict.label}</Pill>}>
      <div className="readouts">
        <BatteryGlyph pct={device ? pct : null} tone={verdict.tone} charging={battery?.charging === true} />
        <span className="readout-value" data-testid="battery-percent">
          {device && pct !== null ? `${pct}%` : "—"}
        </span>
      </div>
      <p className="hint">{verdict.note}</p>
      {usb ? (
        <div data-testid="usb-power">
          <div className="eyebrow">{usb.label}</div>
          <div className="readout-value">{usb.value}</div>
          <div>{usb.extra}</div>
          <p className="hint">{usb.note}</p>
        </div>
      ) : (
        <p className="hint">USB-PD status reads from the device when connected over USB.</p>
      )}
      <div>
        <span className="eyebrow">UPTIME</span> <span data-testid="uptime">{uptime}</span>
      </div>
    </SectionCard>
  );
}

function Bars({ n }: { n: number }) {
  return (
    <span className="bars" role="img" aria-label={`${n} of 4 bars`}>
      {[7, 10, 13, 16].map((h, i) => (
        <span key={h} className={i < n ? "on" : undefined} style={{ height: h }} />
      ))}
    </span>
  );
}

function ConnectionCard({ device }: { device: FrameDevice | null }) {
  const { call, follow, epoch } = useFrame();
  const id = device?.device_id ?? null;
  const [slots, setSlots] = useState<LinkSlot[]>([]);
  const capabilities = (device as { capabilities?: string[] } | null)?.capabilities ?? [];
  const radioCapable = capabilities.includes("ble-radio-status");
  const radio = usePolled(id, LINK_POLL_MS, (d) => call("device.bleRadioStatus", { device_id: d }).then(member("status")), radioCapable);

  // Keyed on the connection, not the frame: the frame changes with every device update, and
  // following it would drop the slots stream and list the slots again each time.
  useEffect(() => {
    setSlots([]);
    if (!id) return;
    let live = true;
    const list = () =>
      call("device.slots.list", { device_id: id }).then(
        (answer) => live && setSlots(readSlots((answer as { slots?: unknown } | null)?.slots)),
        () => undefined,
      );
    void list();
    const timer = setInterval(() => document.visibilityState === "visible" && void list(), LINK_POLL_MS);
    const stop = follow(
      "device.slots.subscribe",
      (event) => {
        const e = event as { device_id?: unknown; slots?: unknown } | null;
        if (live && e?.device_id === id) setSlots(readSlots(e.slots));
      },
      { deviceId: id },
    );
    return () => {
      live = false;
      clearInterval(timer);
      stop();
    };
  }, [id, call, follow, epoch]);

  if (!device)
    return (
      <SectionCard label="Connection" testId="connection-card" pill={<Pill tone="unknown">Offline</Pill>}>
        <p className="hint">Connect a Korrin over USB or Bluetooth to see link quality.</p>
      </SectionCard>
    );
  const listed = slots.filter((s) => s.state !== "empty");
  const verdict = connectionVerdict(true, slots);
  const anyBluetooth = slots.some((s) => s.kind !== "usb");
  const someDown = listed.some((s) => s.state !== "connected") || !slots.some((s) => s.state === "connected");
  const r = radio as { advertising?: unknown; tx_power_dbm?: unknown; address?: unknown; address_type?: unknown } | null;
  const radioParts: string[] = [];
  if (r) {
    if (r.advertising === false || r.advertising === "none") radioParts.push("not advertising");
    else if (r.advertising === "fast" || r.advertising === true) radioParts.push("advertising (fast)");
    else if (r.advertising === "slow") radioParts.push("advertising (slow)");
    if (typeof r.tx_power_dbm === "number") radioParts.push(`TX power ${r.tx_power_dbm} dBm`);
    if (typeof r.address === "string")
      radioParts.push(`keyboard address ${r.address}${r.address_type === "public" ? " (public)" : r.address_type === "random-static" || r.address_type === "random static" ? " (random static)" : ""}`);
  }
  return (
    <SectionCard label="Connection" testId="connection-card" pill={<Pill tone={verdict.tone}>{verdict.label}</Pill>}>
      {listed.length === 0 ? (
        <p className="hint">No active connections. Pair a host from the Connections page.</p>
      ) : (
        <ul className="link-rows stacked-list">
          {listed.map((s) => {
            const usb = s.kind === "usb";
            const title = s.host_name || (usb ? "USB" : `BLE slot ${s.slot_index}`);
            const q = signalQuality(s.signal_dbm);
            let detail: string;
            let pill: { tone: Parameters<typeof Pill>[0]["tone"]; text: string };
            if (s.state !== "connected") {
              detail = `${SLOT_STATE_LABELS[s.state] ?? s.state}${typeof s.signal_dbm === "number" ? ` · last ${s.signal_dbm} dBm` : ""}`;
              pill = { tone: "unknown", text: SLOT_STATE_LABELS[s.state] ?? s.state };
            } else if (usb) {
              detail = "USB-C · wired";
              pill = { tone: "ok", text: "Stable" };
            } else {
              detail = `${typeof s.signal_dbm === "number" ? `${s.signal_dbm} dBm` : "signal not reported"}${q.advice ? ` — ${q.advice}` : ""}`;
              pill = { tone: q.tone, text: q.label };
            }
            return (
              <li key={s.slot_index} className="link-row" data-slot={s.slot_index}>
                {/* The kind beside the title, unless the title already is the kind. */}
                <strong>{title}</strong> {title !== (usb ? "USB" : "Bluetooth") && <span className="eyebrow">{usb ? "USB" : "Bluetooth"}</span>}
                <div className="hint">{detail}</div>
                {!usb && s.state === "connected" && <Bars n={q.bars} />}
                {pill && <Pill tone={pill.tone}>{pill.text}</Pill>}
              </li>
            );
          })}
        </ul>
      )}
      {anyBluetooth && (
        <footer className="hint">
          {someDown && (
            <p>
              Not connecting? Remove any stale “Korrin” bond in your device’s Bluetooth settings, then re-pair: hold Function + the slot number (1, 2, or 3) for three seconds until the Timer and
              Tallyglass drums flash blue, and reconnect.
            </p>
          )}
          <p>Bluetooth LE 5 · HID over GATT (HOGP) · Just Works pairing · up to 3 host slots · conn 7.5–15 ms</p>
          <p>{radioParts.length > 0 ? radioParts.join(" · ") : "BLE signal strength and radio details (advertising, TX power, address) aren’t reported by the firmware yet."}</p>
        </footer>
      )}
    </SectionCard>
  );
}

export const DIAG_POLL_MS = 5000;

// Internal builds read the keyboard's RAM-only health counters; a failed poll takes the card offline.
function DiagnosticsCard({ device }: { device: FrameDevice | null }) {
  const { call } = useFrame();
  const diag = usePolled(device?.device_id ?? null, DIAG_POLL_MS, (d) => call("device.diag", { device_id: d }).then(member("diag")));
  const verdict = diagnostics(diag);
  return (
    <SectionCard label="Field diagnostics" testId="diagnostics-card" pill={<Pill tone={verdict.tone}>{verdict.label}</Pill>}>
      {verdict.rows.length > 0 && (
        <dl className="diag-rows">
          {verdict.rows.map((r) => (
            <div key={r.label} data-row={r.label} data-warn={r.warn} className={r.warn ? "tone-warn" : undefined}>
              <dt className="eyebrow">{r.label.toUpperCase()}</dt>
              <dd>{r.value}</dd>
            </div>
          ))}
        </dl>
      )}
      <p className="hint">{diag ? "RAM-only health counters read live from the device. Include them in a support request." : "Reads from the device when connected over USB."}</p>
    </SectionCard>
  );
}

// The shell says whether this is an internal build; outside the shell it is not.
function useInternalBuild(): boolean {
  const { shell, insideShell } = useFrame();
  const [internal, setInternal] = useState(false);
  useEffect(() => {
    if (!insideShell) return;
    let live = true;
    shell("internal_build", {}).then(
      (answer) => live && setInternal(answer === true),
      () => live && setInternal(false),
    );
    return () => {
      live = false;
    };
  }, [shell, insideShell]);
  return internal;
}

const TESTS: readonly { title: string; body: string; note?: string; path: string }[] = [
  { title: "Keyswitch test", body: "Press every switch and watch it register on the raw key matrix. Spots dead or chattering switches.", note: "88 switches", path: "/troubleshooting/keyswitch" },
  { title: "Knob test", body: "Turn, press, and tilt the knob through every direction.", note: "7 inputs", path: "/troubleshooting/knob" },
  { title: "Keyboard backlight test", body: "Light each key’s RGB backlight and confirm every channel comes on.", path: "/troubleshooting/backlight" },
  { title: "Timer test", body: "Drive the timer drum motor, light its backlight, and check the buttons.", path: "/troubleshooting/timer" },
  { title: "Tallyglass test", body: "Drive the tallyglass drum motor, light its backlight, and check the button.", path: "/troubleshooting/tallyglass" },
];

export function TroubleshootingPage(_props: Partial<PageProps>) {
  const frame = useFrame();
  const { navigate, intent } = useRouter();
  const device = frame.devices.find((d) => d.device_id === frame.activeDeviceId) ?? null;
  const d: (FrameDevice & { serial?: string }) | null = device;
  const internal = useInternalBuild();
  return (
    <div className="device-page" data-testid="troubleshooting">
      <h1>Troubleshooting</h1>
      <p className="page-subtitle">{`Check ${device?.display_name || "Korrin"}, then run a hardware test. Results can be shared with support.`}</p>
      <div className="readouts" data-testid="troubleshooting-readouts">
        <div>
          <div className="eyebrow">SERIAL</div>
          <div className="readout-value">{d?.serial || "—"}</div>
        </div>
        <div>
          <div className="eyebrow">FIRMWARE</div>
          <div className="readout-value">{d?.firmware_version ? `v${d.firmware_version}` : "—"}</div>
        </div>
        <div>
          <div className="eyebrow">LINK</div>
          <div className="readout-value">{linkText(device)}</div>
        </div>
      </div>
      <h2 className="eyebrow">CONNECTION HEALTH</h2>
      <ConnectionDoctor scope="korrin" />
      <h2 className="eyebrow">LIVE READINGS</h2>
      <div className="two-columns">
        <PowerCard device={device} />
        <ConnectionCard device={device} />
      </div>
      {internal && <DiagnosticsCard device={device} />}
      <h2 className="eyebrow">HARDWARE TESTS</h2>
      <div className="test-cards">
        {TESTS.map((t) => (
          <SectionCard key={t.path} label={t.title} testId={`test-card-${t.path.split("/").pop()}`}>
            <p>{t.body}</p>
            {t.note && <span className="hint">{t.note}</span>}
            <button type="button" className="link-button" onClick={() => navigate(t.path)} {...intent(t.path)}>
              Run test →
            </button>
          </SectionCard>
        ))}
      </div>
      <h2 className="eyebrow">LOGS & SUPPORT</h2>
      <SectionCard label="Logs & report a problem">
        <p>See what Plexo and its background service have been doing, search recent logs, and copy or send a scrubbed support report. Nothing is uploaded automatically.</p>
        <button type="button" className="link-button" onClick={() => navigate("/troubleshooting/logs")} {...intent("/troubleshooting/logs")}>
          Open →
        </button>
      </SectionCard>
    </div>
  );
}

export default TroubleshootingPage;
