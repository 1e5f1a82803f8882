// The device's own settings: fonts, layouts, time zone and timeouts.
import { useEffect, useMemo, useState } from "react";
import { sleepTimeoutToSend } from "./connected_device_rules";
import { useDeviceConfig, type ConfigField } from "../device/useDeviceConfig";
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
  busy,
  onCommit,
}: {
  label: string;
  description: string;
  value: number | null;
  disabled: boolean;
  busy: true | undefined;
  onCommit: (n: number) => void;
}) {
  const [entry, setEntry] = useState(value === null ? "" : String(value));
  useEffect(() => setEntry(value === null ? "" : String(value)), [value]);
  return (
    <label className="section-card-head">
      <span>{label}</span>
      <input
        type="number"
        min={1}
        max={120}
        aria-description={description}
        value={entry}
        disabled={disabled}
        aria-disabled={busy}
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

export function DeviceConfigSection({ facts: f, signedIn, locked }: { facts: Facts; signedIn: boolean; locked: boolean }) {
  const showToast = useShowToast();
  const { config, error, saving, apply } = useDeviceConfig(f.device.device_id, { signedIn, configGeneration: num(f.device.config_generation) });
  const [zoneSearch, setZoneSearch] = useState("");
  const zones = useMemo(() => knownZones(config?.timezone), [config?.timezone]);
  // While a change is saved the rows take no other change and say so (aria-disabled); they are not
  // disabled outright, which would drop the focus from the control just changed to the page.
  const change = (field: ConfigField, value: string, what: string) => {
    if (saving) return;
    void apply(field, value, { refused: (reason) => showToast({ kind: "warning", title: reason ? `The device declined the ${what} change: ${reason}.` : `The device declined the ${what} change.` }) });
  };
  const off = locked;
  const busy = saving || undefined;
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
        <label className="section-card-head">
          <span>Keyboard layout</span>
          <select
            value={config.active_keyboard_layout ?? ""}
            disabled={off || layouts.length === 0}
            aria-disabled={busy}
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
            {FONTS.map((name, i) => (
              <label key={name} className="switch-row" style={{ fontSize: `${0.8 + i * 0.25}em` }}>
                <input type="radio" name="device-font" checked={config.font === i} disabled={off} aria-disabled={busy} onChange={() => change("font", String(i), "font")} />
                {name}
              </label>
            ))}
          </span>
        </div>
        {/* The search field and the list it narrows are two controls: space keeps them apart. */}
        <div className="section-card-head">
          <span>Timezone</span>
          <span className="setting-control">
            <input
              type="search"
              aria-label="Search time zones"
              placeholder="Search time zones"
              value={zoneSearch}
              disabled={off}
              aria-disabled={busy}
              onChange={(e) => setZoneSearch(e.target.value)}
            />
            <select aria-label="Timezone" value={config.timezone ?? ""} disabled={off} aria-disabled={busy} onChange={(e) => change("timezone", e.target.value, "timezone")}>
              {shownZones.map((z) => (
                <option key={z} value={z}>
                  {z} ({utcOffset(z)})
                </option>
              ))}
            </select>
          </span>
        </div>
        <label className="section-card-head" title={!config.lock_enabled && config.lock_can_enable === false ? "Set a lockscreen password on the device (or via Parcelon) first" : undefined}>
          <span>Lockscreen</span>
          <input
            type="checkbox"
            role="switch"
            checked={config.lock_enabled === true}
            disabled={lockDisabled}
            aria-disabled={busy}
            onChange={(e) => change("lock-enabled", e.target.checked ? "1" : "0", "lockscreen")}
          />
        </label>
        {config.power_policy_supported !== false && (
          <>
            <div className="eyebrow">POWER</div>
            <label className="section-card-head">
              <span>Stay awake while connected</span>
              <input
                type="checkbox"
                role="switch"
                checked={config.stay_awake_connected === true}
                disabled={off}
                aria-disabled={busy}
                onChange={(e) => change("stay-awake-connected", e.target.checked ? "1" : "0", "stay-awake")}
              />
            </label>
            {TIMEOUTS.filter((t) => !t.whileAwake || config.stay_awake_connected !== true).map((t) => (
              <MinutesField key={t.field} label={t.label} description={t.description} value={num(config[t.key])} disabled={off} busy={busy} onCommit={(n) => change(t.field, String(n), t.what)} />
            ))}
          </>
        )}
      </>
    );
  }
  return (
    <section className="section-card" data-testid="device-config" style={locked ? { opacity: 0.5 } : undefined}>
      <div className="eyebrow">DEVICE CONFIG</div>
      {body}
    </section>
  );
}
