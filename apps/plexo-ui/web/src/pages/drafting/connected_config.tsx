// The device's own settings: fonts, layouts, time zone and timeouts.
import { useEffect, useId, useMemo, useState, type ReactNode } from "react";
import { useProgressWords } from "../../components/progress";
import { ReasonButton, ReasonInput, regionOff, useOffControl } from "../../components/Note";
import { useRovingGroup } from "../../components/roving";
import { SLEEP_TIMEOUT_MAX, SLEEP_TIMEOUT_MESSAGE, SLEEP_TIMEOUT_MIN, sleepTimeoutToSend } from "./connected_device_rules";
import { numberFieldProps } from "../../components/number_field";
import { readNumber } from "../../lib/number_text";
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

// Why every row is off while the device saves a change: it takes one change at a time, and a change
// made meanwhile would be lost or sent out of order.
export const CONFIG_SAVING = "The device is saving a change. Wait until it has answered.";
const NO_LAYOUTS = "The device has no keyboard layouts.";

// A minute count committed when the field loses focus; Enter leaves the field.
function MinutesField({
  label,
  description,
  value,
  offReason,
  saving,
  onCommit,
}: {
  label: string;
  description: string;
  value: number | null;
  offReason: string | null;
  saving: boolean;
  onCommit: (n: number) => void;
}) {
  const [entry, setEntry] = useState(value === null ? "" : String(value));
  // A text that is no number keeps the timeout as it is, stays in the field and says so.
  const [unread, setUnread] = useState(false);
  const messageId = useId();
  useEffect(() => (setEntry(value === null ? "" : String(value)), setUnread(false)), [value]);
  // A pointer press still puts the caret in the field; it only takes no entry while off.
  return (
    <ConfigRow<HTMLInputElement>
      label={label}
      sending={saving}
      reason={offReason}
      pointer={false}
      control={(off) => (
        <>
          <input
            aria-description={description}
            readOnly={offReason !== null}
            {...off}
            {...numberFieldProps({
              text: entry,
              onText: (typed) => offReason === null && setEntry(typed),
              last: value,
              min: SLEEP_TIMEOUT_MIN,
              max: SLEEP_TIMEOUT_MAX,
              read: (typed) => {
                const n = readNumber(typed);
                return n === null ? null : Math.trunc(n);
              },
              onKeyDown: (e) => {
                off.onKeyDown(e);
                if (e.key === "Enter") e.currentTarget.blur();
              },
            })}
            aria-invalid={unread || undefined}
            aria-describedby={off["aria-describedby"] ?? (unread ? messageId : undefined)}
            onBlur={(e) => {
              off.onBlur(e);
              if (offReason !== null) return;
              setUnread(readNumber(entry) === null);
              if (readNumber(entry) === null) return;
              const n = sleepTimeoutToSend(entry, value);
              if (n === null) setEntry(value === null ? "" : String(value));
              else {
                setEntry(String(n));
                onCommit(n);
              }
            }}
          />
          {unread && (
            <span className="tone-fail" id={messageId} role="alert">
              {SLEEP_TIMEOUT_MESSAGE}
            </span>
          )}
        </>
      )}
    />
  );
}

// Beside the row whose change the device has not answered yet; told once to a screen reader.
function Sending({ shown }: { shown: boolean }) {
  useProgressWords(shown ? "Sending…" : null);
  return shown ? <span className="hint config-sending">Sending…</span> : null;
}

type OffControlProps<E extends HTMLElement> = ReturnType<typeof useOffControl<E>>["props"] & { "aria-labelledby": string };

// One row of the section: its label, its "Sending…" while its change is saved, and its control,
// off for the row's reason (named by the label alone: the reason is its note, outside its name).
// `control` draws the control with the props that make it so, and whether it is off.
function ConfigRow<E extends HTMLElement>({
  label,
  sending,
  reason,
  pointer,
  control,
}: {
  label: string;
  sending: boolean;
  reason: string | null;
  pointer?: boolean;
  control: (props: OffControlProps<E>, off: boolean) => ReactNode;
}) {
  const labelId = useId();
  const { props, tip, off } = useOffControl<E>(reason, { pointer });
  return (
    <div className="section-card-head">
      <span id={labelId}>{label}</span>
      <Sending shown={sending} />
      {control({ ...props, "aria-labelledby": labelId }, off)}
      {tip}
    </div>
  );
}

// The change each device is saving, kept beside the section: a section drawn anew while the
// device saves (its state pushed meanwhile) stays off until the answer.
const saving = new Map<string, { field: ConfigField; value: string; done: Promise<void> }>();

// The device takes one change at a time: while it saves one, the rows take no other. Until its
// answer the row shows the value sent, and then the device's.
function useConfigChange(deviceId: string, apply: (field: ConfigField, value: string, callbacks: ApplyCallbacks) => Promise<void>) {
  const [sent, setSent] = useState<{ field: ConfigField; value: string } | null>(() => saving.get(deviceId) ?? null);
  useEffect(() => {
    const running = saving.get(deviceId);
    if (!running) return;
    let mounted = true;
    void running.done.then(() => mounted && setSent(null));
    return () => {
      mounted = false;
    };
  }, [deviceId]);
  const change = (field: ConfigField, value: string, callbacks: ApplyCallbacks) => {
    if (saving.has(deviceId)) return;
    const done = apply(field, value, callbacks).finally(() => {
      saving.delete(deviceId);
      setSent(null);
    });
    saving.set(deviceId, { field, value, done });
    setSent({ field, value });
  };
  return { sent, change };
}

// `lockout` says why the settings cannot be changed now (it stands above the section), or is null.
export function DeviceConfigSection({ facts: f, signedIn, lockout }: { facts: Facts; signedIn: boolean; lockout: string | null }) {
  const showToast = useShowToast();
  const { config, error, saving, apply } = useDeviceConfig(f.device.device_id, { signedIn, configGeneration: num(f.device.config_generation) });
  const [zoneSearch, setZoneSearch] = useState("");
  const zones = useMemo(() => knownZones(config?.timezone), [config?.timezone]);
  const changes = useConfigChange(f.device.device_id, apply);
  const change = (field: ConfigField, value: string, what: string) =>
    changes.change(field, value, {
      refused: (reason) => showToast({ kind: "warning", title: reason ? `The device declined the ${what} change: ${reason}.` : `The device declined the ${what} change.` }),
    });
  const busy = changes.sent !== null || saving;
  // Every row is off while the settings are locked out, or while the device saves a change.
  const busyReason = lockout ?? (busy ? CONFIG_SAVING : null);
  // What a row shows: the value sent there until the device has answered it.
  const shown = (field: ConfigField, device: string) => (changes.sent?.field === field ? changes.sent.value : device);
  const sending = (field: ConfigField) => changes.sent?.field === field;
  const lockReason = busyReason ?? (config && !config.lock_enabled && config.lock_can_enable === false ? NO_LOCK_PASSWORD : null);
  const fontGroup = useRovingGroup("radio");
  const fontLabel = useId();
  const zoneOff = useOffControl<HTMLSelectElement>(busyReason);
  let body;
  if (error && !config) body = <p className="error">{error}</p>;
  else if (!config) body = <p>Loading settings</p>;
  else {
    const layouts = config.keyboard_layouts ?? [];
    const q = zoneSearch.trim().toLowerCase();
    const shownZones = q ? zones.filter((z) => z.toLowerCase().includes(q) || z.split("/")[0].toLowerCase().startsWith(q)) : zones;
    const font = sending("font") ? Number(changes.sent!.value) : config.font;
    const lockOn = shown("lock-enabled", config.lock_enabled ? "1" : "0") === "1";
    const stayAwake = shown("stay-awake-connected", config.stay_awake_connected ? "1" : "0") === "1";
    // Each row is named by its label alone: its "Sending…" and its note stand beside it, outside
    // its name.
    body = (
      <>
        {error && <p className="error">{error}</p>}
        <ConfigRow<HTMLSelectElement>
          label="Keyboard layout"
          sending={sending("active-keyboard-layout")}
          reason={busyReason ?? (layouts.length === 0 ? NO_LAYOUTS : null)}
          control={(props, isOff) => (
            <select
              value={shown("active-keyboard-layout", config.active_keyboard_layout ?? "")}
              {...props}
              onChange={(e) => !isOff && change("active-keyboard-layout", e.target.value, "keyboard layout")}
            >
              {layouts.map((code) => (
                <option key={code} value={code}>
                  {layoutName(code)}
                </option>
              ))}
            </select>
          )}
        />
        {/* A segmented choice as the pages' other choices are: one Tab stop, the arrows choosing. */}
        <div className="section-card-head">
          <span id={fontLabel}>Font</span>
          <span className="setting-control">
            <Sending shown={sending("font")} />
            <div role="radiogroup" aria-labelledby={fontLabel} {...fontGroup}>
              {FONTS.map((name, i) => (
                <ReasonButton
                  key={name}
                  role="radio"
                  data-font={i}
                  aria-checked={font === i}
                  reason={busyReason}
                  style={{ fontSize: `${0.8 + i * 0.25}em` }}
                  onClick={() => font !== i && change("font", String(i), "font")}
                >
                  {name}
                </ReasonButton>
              ))}
            </div>
          </span>
        </div>
        {/* The search field and the list it narrows are two controls: space keeps them apart. */}
        <div className="section-card-head">
          <span>Timezone</span>
          <span className="setting-control">
            <Sending shown={sending("timezone")} />
            <ReasonInput type="search" aria-label="Search time zones" placeholder="Search time zones" value={zoneSearch} reason={lockout} onChange={(e) => setZoneSearch(e.target.value)} />
            <select aria-label="Timezone" value={shown("timezone", config.timezone ?? "")} {...zoneOff.props} onChange={(e) => !zoneOff.off && change("timezone", e.target.value, "timezone")}>
              {shownZones.map((z) => (
                <option key={z} value={z}>
                  {z} ({utcOffset(z)})
                </option>
              ))}
            </select>
          </span>
          {zoneOff.tip}
        </div>
        {/* Off while the device cannot turn it on: the reason is the switch's note. */}
        <ConfigRow<HTMLInputElement>
          label="Lockscreen"
          sending={sending("lock-enabled")}
          reason={lockReason}
          control={(props, isOff) => <input type="checkbox" role="switch" checked={lockOn} {...props} onChange={(e) => !isOff && change("lock-enabled", e.target.checked ? "1" : "0", "lockscreen")} />}
        />
        {config.power_policy_supported !== false && (
          <>
            <div className="eyebrow">POWER</div>
            <ConfigRow<HTMLInputElement>
              label="Stay awake while connected"
              sending={sending("stay-awake-connected")}
              reason={busyReason}
              control={(props, isOff) => (
                <input type="checkbox" role="switch" checked={stayAwake} {...props} onChange={(e) => !isOff && change("stay-awake-connected", e.target.checked ? "1" : "0", "stay-awake")} />
              )}
            />
            {TIMEOUTS.filter((t) => !t.whileAwake || !stayAwake).map((t) => (
              <MinutesField
                key={t.field}
                label={t.label}
                description={t.description}
                value={sending(t.field) ? Number(changes.sent!.value) : num(config[t.key])}
                offReason={busyReason}
                saving={sending(t.field)}
                onCommit={(n) => change(t.field, String(n), t.what)}
              />
            ))}
          </>
        )}
      </>
    );
  }
  return (
    // Locked out, the section is dimmed: its rows wear the off look each, their focus rings at full colour.
    <section
      className={`section-card${lockout !== null ? " region-off" : ""}`}
      data-testid="device-config"
      aria-busy={busy || undefined}
      {...regionOff(lockout !== null, { "aria-label": "Device config" })}
    >
      <div className="eyebrow">DEVICE CONFIG</div>
      {body}
    </section>
  );
}
