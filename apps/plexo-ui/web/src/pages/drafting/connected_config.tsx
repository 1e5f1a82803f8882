// The device's own settings: fonts, layouts, time zone and timeouts.
import { useEffect, useMemo, useRef, useState } from "react";
import { useNote } from "../../components/Note";
import { sleepTimeoutToSend } from "./connected_device_rules";
import { useDeviceConfig, type ApplyCallbacks, type ConfigField } from "../device/useDeviceConfig";
import { languageByCode } from "./device_languages";
import { num, useShowToast, type Facts } from "./connected_facts";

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
const NO_LOCK_PASSWORD = "Set a lockscreen password on the device (or via Parcelon) first";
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
function MinutesField({
  label,
  description,
  value,
  disabled,
  saving,
  onCommit,
}: {
  label: string;
  description: string;
  value: number | null;
  disabled: boolean;
  saving: boolean;
  onCommit: (n: number) => void;
}) {
  const [entry, setEntry] = useState(value === null ? "" : String(value));
  useEffect(() => setEntry(value === null ? "" : String(value)), [value]);
  return (
    <label className="section-card-head">
      <span>{label}</span>
      <Sending shown={saving} />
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

// Beside a row whose change the device has not answered yet.
function Sending({ shown }: { shown: boolean }) {
  return shown ? <span className="hint config-sending">Sending…</span> : null;
}

// The device takes one change at a time. A change made while another is saved waits, the newest
// per field, and goes out when the running save ends; until its answer the row shows the value
// chosen, and then the device's.
function useConfigChanges(apply: (field: ConfigField, value: string, callbacks: ApplyCallbacks) => Promise<void>) {
  const applyRef = useRef(apply);
  applyRef.current = apply;
  const waiting = useRef(new Map<ConfigField, { value: string; callbacks: ApplyCallbacks }>());
  const running = useRef(false);
  const [asked, setAsked] = useState<Partial<Record<ConfigField, string>>>({});
  const askedRef = useRef(asked);
  const pump = async () => {
    running.current = true;
    for (let next = waiting.current.entries().next(); !next.done; next = waiting.current.entries().next()) {
      const [field, { value, callbacks }] = next.value;
      waiting.current.delete(field);
      await applyRef.current(field, value, callbacks);
      // Settled unless a newer value of the field waits: then the row keeps showing that one.
      if (!waiting.current.has(field) && askedRef.current[field] === value) {
        const { [field]: _settled, ...rest } = askedRef.current;
        askedRef.current = rest;
        setAsked(rest);
      }
    }
    running.current = false;
  };
  const change = (field: ConfigField, value: string, callbacks: ApplyCallbacks) => {
    askedRef.current = { ...askedRef.current, [field]: value };
    setAsked(askedRef.current);
    waiting.current.set(field, { value, callbacks });
    if (!running.current) void pump();
  };
  return { asked, change, pending: Object.keys(asked).length > 0 };
}

export function DeviceConfigSection({ facts: f, signedIn, locked }: { facts: Facts; signedIn: boolean; locked: boolean }) {
  const showToast = useShowToast();
  const { config, error, saving, apply } = useDeviceConfig(f.device.device_id, { signedIn, configGeneration: num(f.device.config_generation) });
  const [zoneSearch, setZoneSearch] = useState("");
  const zones = useMemo(() => knownZones(config?.timezone), [config?.timezone]);
  const changes = useConfigChanges(apply);
  const change = (field: ConfigField, value: string, what: string) =>
    changes.change(field, value, {
      refused: (reason) => showToast({ kind: "warning", title: reason ? `The device declined the ${what} change: ${reason}.` : `The device declined the ${what} change.` }),
    });
  // What a row shows: the value last chosen there until the device has answered it.
  const shown = (field: ConfigField, device: string) => changes.asked[field] ?? device;
  const sending = (field: ConfigField) => changes.asked[field] !== undefined;
  const lockReason = config && !config.lock_enabled && config.lock_can_enable === false && !sending("lock-enabled") ? NO_LOCK_PASSWORD : null;
  const { props: lockNote, tip: lockTip } = useNote<HTMLInputElement>(lockReason);
  const off = locked;
  let body;
  if (error && !config) body = <p className="error">{error}</p>;
  else if (!config) body = <p>Loading settings</p>;
  else {
    const layouts = config.keyboard_layouts ?? [];
    const q = zoneSearch.trim().toLowerCase();
    const shownZones = q ? zones.filter((z) => z.toLowerCase().includes(q) || z.split("/")[0].toLowerCase().startsWith(q)) : zones;
    const font = changes.asked.font !== undefined ? Number(changes.asked.font) : config.font;
    const lockOn = shown("lock-enabled", config.lock_enabled ? "1" : "0") === "1";
    const stayAwake = shown("stay-awake-connected", config.stay_awake_connected ? "1" : "0") === "1";
    body = (
      <>
        {error && <p className="error">{error}</p>}
        <label className="section-card-head">
          <span>Keyboard layout</span>
          <Sending shown={sending("active-keyboard-layout")} />
          <select
            value={shown("active-keyboard-layout", config.active_keyboard_layout ?? "")}
            disabled={off || layouts.length === 0}
            onChange={(e) => change("active-keyboard-layout", e.target.value, "keyboard layout")}
          >
            {layouts.map((code) => (
              <option key={code} value={code}>
                {layoutName(code)}
              </option>
            ))}
          </select>
        </label>
        <div className="section-card-head" role="radiogroup" aria-label="Font">
          <span>Font</span>
          <span className="setting-control">
            <Sending shown={sending("font")} />
            {FONTS.map((name, i) => (
              <label key={name} className="switch-row" style={{ fontSize: `${0.8 + i * 0.25}em` }}>
                <input type="radio" name="device-font" checked={font === i} disabled={off} onChange={() => change("font", String(i), "font")} />
                {name}
              </label>
            ))}
          </span>
        </div>
        {/* The search field and the list it narrows are two controls: space keeps them apart. */}
        <div className="section-card-head">
          <span>Timezone</span>
          <span className="setting-control">
            <Sending shown={sending("timezone")} />
            <input type="search" aria-label="Search time zones" placeholder="Search time zones" value={zoneSearch} disabled={off} onChange={(e) => setZoneSearch(e.target.value)} />
            <select aria-label="Timezone" value={shown("timezone", config.timezone ?? "")} disabled={off} onChange={(e) => change("timezone", e.target.value, "timezone")}>
              {shownZones.map((z) => (
                <option key={z} value={z}>
                  {z} ({utcOffset(z)})
                </option>
              ))}
            </select>
          </span>
        </div>
        {/* Off while the device cannot turn it on: the reason is the switch's note. */}
        <label className="section-card-head">
          <span>Lockscreen</span>
          <Sending shown={sending("lock-enabled")} />
          <input
            type="checkbox"
            role="switch"
            checked={lockOn}
            disabled={off}
            {...lockNote}
            aria-disabled={lockReason !== null || undefined}
            onChange={(e) => lockReason === null && change("lock-enabled", e.target.checked ? "1" : "0", "lockscreen")}
          />
          {lockTip}
        </label>
        {config.power_policy_supported !== false && (
          <>
            <div className="eyebrow">POWER</div>
            <label className="section-card-head">
              <span>Stay awake while connected</span>
              <Sending shown={sending("stay-awake-connected")} />
              <input type="checkbox" role="switch" checked={stayAwake} disabled={off} onChange={(e) => change("stay-awake-connected", e.target.checked ? "1" : "0", "stay-awake")} />
            </label>
            {TIMEOUTS.filter((t) => !t.whileAwake || !stayAwake).map((t) => {
              const asked = changes.asked[t.field];
              return (
                <MinutesField
                  key={t.field}
                  label={t.label}
                  description={t.description}
                  value={asked !== undefined ? Number(asked) : num(config[t.key])}
                  disabled={off}
                  saving={asked !== undefined}
                  onCommit={(n) => change(t.field, String(n), t.what)}
                />
              );
            })}
          </>
        )}
      </>
    );
  }
  return (
    <section className="section-card" data-testid="device-config" aria-busy={changes.pending || saving || undefined} style={locked ? { opacity: 0.5 } : undefined}>
      <div className="eyebrow">DEVICE CONFIG</div>
      {body}
    </section>
  );
}
