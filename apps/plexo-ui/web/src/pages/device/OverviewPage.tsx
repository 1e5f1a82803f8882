// The active Korrin's home: the keyboard drawn live, the timer and Tallyglass drums with their
// controls, the ways into the other keyboard pages, and the backlight with its idle timeouts.
import { useCallback, useEffect, useRef, useState, type ReactNode, type RefObject } from "react";
import { AnchoredPopover } from "../../components/AnchoredPopover";
import { ModalBox } from "../../components/modal";
import { useFrame, type FrameDevice } from "../../frame/frame_services";
import type { PageProps } from "../../frame/pages";
import { useRouter } from "../../frame/router";
import { deviceToEditor, editorToDevice, type DeviceColor, type EditorColor } from "../../lib/keymap/color_math";
import { deviceColorCss, drumDefaults, drumSlotField, namedSwatches, timerModeColor, timerText, type DrumSlot } from "../../lib/keymap/drums";
import { useFocusedApp } from "../../lib/keymap/focused_app";
import { useDrumReadouts, type TimerState } from "../../lib/keymap/use_drum_readouts";
import { callChecked, deviceSchemas, timerSchemas, type Answer } from "../../lib/daemon/schemas";
import { KorrinDevice } from "../keymap/KorrinDevice";
import type { KeyRecord } from "../keymap/key_table";
import { RichColorField } from "../keymap/RichColorField";
import { BatteryIndicator } from "./BatteryIndicator";
import { switchAt } from "./keyswitch";
import {
  AUX_LIGHT_MS,
  auxLit,
  CHARGING_CHECK_MS,
  chargingShown,
  connectionsSummary,
  DEFAULT_BACKLIGHT,
  DEFAULT_LEVEL,
  editorModeOf,
  firmwareSummary,
  headerLine,
  IDLE_DEFAULTS,
  idleConfig,
  isDefaultBacklight,
  keymapSummary,
  levelValue,
  matchCount,
  minutesField,
  SLOT_KEYS,
  statusLine,
  swatchMatches,
  TALLY_COLOR,
  tallyFontPx,
  TIMER_DOWN_COLOR,
  TIMER_UP_COLOR,
  timerClock,
  timerConfigure,
  timerFontPx,
  timerModeText,
  valueLevel,
  type EditorMode,
  type Hsv,
} from "./overview";
import "./device.css";

type Snapshot = FrameDevice & {
  serial?: string;
  motor_firmware_version?: string;
  battery?: { percent?: number; charging?: boolean } | null;
  backlight?: DeviceColor | null;
  backlight_captured_ms?: number;
};

export const BACKLIGHT_SEND_DELAY_MS = 100;
export const BACKLIGHT_FAILED = "Couldn’t set the backlight. Restored the device’s last reported state.";
const errorText = (action: "start" | "pause" | "reset") => `Couldn’t ${action} the timer`;

function Dialog({ title, children, testId, onClose }: { title: string; children: ReactNode; testId: string; onClose?: () => void }) {
  return (
    <ModalBox label={title} data-testid={testId} onClose={onClose}>
      <h2>{title}</h2>
      {children}
    </ModalBox>
  );
}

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

// ---- Timer card ----

function TimerCard({
  deviceId,
  timer,
  seconds,
  lit,
  adopt,
  onBacklight,
}: {
  deviceId: string | null;
  timer: TimerState | null;
  seconds: number | null;
  lit: string | null;
  adopt: (t: TimerState) => void;
  onBacklight: () => void;
}) {
  const { call } = useFrame();
  const [message, setMessage] = useState<string | null>(null);
  const [editing, setEditing] = useState(false);
  const [mode, setMode] = useState<EditorMode>("interval");
  const [fields, setFields] = useState({ work: "", break: "", countdown: "" });
  const [saving, setSaving] = useState(false);
  const [saveNote, setSaveNote] = useState<string | null>(null);
  const running = timer?.running === true;
  useEffect(() => setMessage(null), [running]);

  const act = async (method: "timer.start" | "timer.pause" | "timer.reset", failure: string) => {
    if (!deviceId) return;
    try {
      adopt((await callChecked(call, method, { device_id: deviceId }, timerSchemas.timerAnswer)).timer);
      setMessage(null);
    } catch {
      setMessage(failure);
    }
  };
  const openEditor = () => {
    if (!editing) {
      setMode(editorModeOf(timer));
      setFields({ work: minutesField(timer?.work_minutes), break: minutesField(timer?.break_minutes), countdown: minutesField(timer?.countdown_minutes) });
      setSaveNote(null);
    }
    setEditing(!editing);
  };
  const save = async () => {
    const params = timerConfigure(mode, fields);
    if (typeof params === "string") {
      setSaveNote(params);
      return;
    }
    if (!deviceId) return;
    setSaving(true);
    try {
      adopt((await callChecked(call, "timer.configure", { device_id: deviceId, ...params }, timerSchemas.timerAnswer)).timer);
      setSaveNote("Saved to the device.");
    } catch {
      setSaveNote("Couldn’t save the timer settings.");
    } finally {
      setSaving(false);
    }
  };
  const clock = timerClock(seconds);
  const field = (name: keyof typeof fields, label: string) => (
    <label>
      {label}
      <input inputMode="numeric" value={fields[name]} onChange={(e) => setFields({ ...fields, [name]: e.target.value })} />
    </label>
  );
  return (
    <section className="drum-card" data-testid="timer-card" style={running && lit ? { borderColor: lit } : undefined}>
      <div className="eyebrow">TIMER</div>
      <div data-testid="timer-mode">{timerModeText(timer)}</div>
      <div>
        <span className="drum-value" data-testid="timer-clock" style={{ fontSize: timerFontPx(clock) }}>
          {clock}
        </span>{" "}
        <span className="hint">{timer?.counts_down ? "remaining" : "elapsed"}</span>
      </div>
      <div className="test-actions">
        <button type="button" disabled={!deviceId || !timer} onClick={() => void (running ? act("timer.pause", errorText("pause")) : act("timer.start", errorText("start")))}>
          {running ? "Stop" : "Start"}
        </button>
        <button type="button" disabled={!deviceId || !timer} onClick={() => void act("timer.reset", errorText("reset"))}>
          Reset
        </button>
      </div>
      {message && (
        <p className="tone-fail" role="alert">
          {message}
        </p>
      )}
      <div className="drum-card-links">
        <button type="button" className="link-button" onClick={openEditor} disabled={!deviceId}>
          {editing ? "Done" : "Mode"}
        </button>
        <button type="button" className="link-button" onClick={onBacklight} disabled={!deviceId}>
          Backlight
        </button>
        {(timer?.target_minutes ?? 0) > 0 && <span className="hint drum-target">of {timer!.target_minutes} min</span>}
      </div>
      {editing && (
        <div className="mode-editor" data-testid="timer-mode-editor">
          <div className="test-actions" role="group" aria-label="Timer mode">
            {(
              [
                ["interval", "Interval"],
                ["count-down", "Count down"],
                ["count-up", "Count up"],
              ] as const
            ).map(([id, label]) => (
              <button key={id} type="button" aria-pressed={mode === id} onClick={() => setMode(id)}>
                {label}
              </button>
            ))}
          </div>
          {mode === "interval" && (
            <>
              {field("work", "Work (min)")}
              {field("break", "Break (min)")}
            </>
          )}
          {mode === "count-down" && field("countdown", "Countdown (min)")}
          {mode === "count-up" && <p className="hint">Count-up has no target — it counts from zero.</p>}
          <button type="button" disabled={saving} onClick={() => void save()}>
            {saving ? "Saving…" : "Save"}
          </button>
          {saveNote && <p data-testid="timer-save-note">{saveNote}</p>}
        </div>
      )}
    </section>
  );
}

// ---- Tallyglass card ----

export type TallyDialog = "match" | "reset" | null;

function TallyCard({
  deviceId,
  readouts,
  lit,
  onBacklight,
  dialog,
  setDialog,
}: {
  deviceId: string | null;
  readouts: ReturnType<typeof useDrumReadouts>;
  lit: string | null;
  onBacklight: () => void;
  dialog: TallyDialog;
  setDialog: (d: TallyDialog) => void;
}) {
  const { call } = useFrame();
  const [message, setMessage] = useState<string | null>(null);
  const [draft, setDraft] = useState("");
  const [draftError, setDraftError] = useState<string | null>(null);
  const tally = readouts.tally && readouts.tally.device_id === deviceId ? readouts.tally : null;
  const count = readouts.displayedTallyCount ?? 0;
  const countText = count.toLocaleString();
  const toggle = async () => {
    if (!deviceId) return;
    try {
      const answer = await callChecked(call, "tallyglass.setEnabled", { device_id: deviceId, enabled: !tally?.running }, timerSchemas.tallyglassAnswer);
      readouts.adoptTallyEnabled({ device_id: deviceId, word_count: answer.word_count, running: answer.running });
      setMessage(null);
    } catch {
      setMessage("Couldn’t toggle the tallyglass");
    }
  };
  const match = () => {
    const n = matchCount(draft);
    if (typeof n === "string") {
      setDraftError(n);
      return;
    }
    readouts.applyTallySync(n);
    setDialog(null);
  };
  return (
    <section className="drum-card" data-testid="tally-card" style={tally?.running && lit ? { borderColor: lit } : undefined}>
      <div className="eyebrow">TALLYGLASS</div>
      <div data-testid="tally-state">{!tally ? "—" : tally.running ? "On" : "Paused"}</div>
      <div>
        <button
          type="button"
          className="link-button drum-value"
          data-testid="tally-count"
          style={{ fontSize: tallyFontPx(countText), textDecoration: "none" }}
          title="Set the count to match your Korrin’s wheels"
          aria-label={`${countText} — Set the count to match your Korrin’s wheels`}
          disabled={!tally}
          onClick={() => {
            setDraft(String(count));
            setDraftError(null);
            setDialog("match");
          }}
        >
          {countText}
        </button>{" "}
        <span className="hint">{tally && tally.target > 0 ? `/ ${tally.target.toLocaleString()} words` : "words"}</span>
      </div>
      <div className="test-actions">
        <button type="button" disabled={!deviceId} onClick={() => void toggle()}>
          {tally?.running ? "Stop" : "Start"}
        </button>
      </div>
      {message && (
        <p className="tone-fail" role="alert">
          {message}
        </p>
      )}
      <div className="drum-card-links">
        <button type="button" className="link-button" onClick={() => setDialog("reset")} disabled={!deviceId}>
          Reset
        </button>
        <button type="button" className="link-button" onClick={onBacklight} disabled={!deviceId}>
          Backlight
        </button>
      </div>
      {dialog === "match" && (
        <Dialog title="Match the tallyglass count" testId="tally-match-dialog" onClose={() => setDialog(null)}>
          <p>Plexo can’t read the mechanical tallyglass wheels. Enter the number shown to set Plexo’s count.</p>
          <label>
            Words shown on the wheels
            <input
              type="number"
              min={0}
              max={99999999}
              value={draft}
              autoFocus
              onChange={(e) => setDraft(e.target.value)}
              onKeyDown={(e) => {
                if (e.key === "Enter") match();
              }}
            />
          </label>
          {draftError && <p className="tone-fail">{draftError}</p>}
          <div className="test-actions">
            <button type="button" onClick={() => setDialog(null)}>
              Cancel
            </button>
            <button type="button" onClick={match}>
              Match
            </button>
          </div>
        </Dialog>
      )}
      {dialog === "reset" && (
        <Dialog title="Reset the tallyglass?" testId="tally-reset-dialog" onClose={() => setDialog(null)}>
          <p>The tallyglass zeroes mechanically. Press the reset button left of the tallyglass readout to roll the wheels to zero. Reset here sets Plexo’s count to 0 to match.</p>
          <div className="test-actions">
            <button type="button" onClick={() => setDialog(null)}>
              Cancel
            </button>
            <button
              type="button"
              onClick={() => {
                readouts.applyTallySync(0);
                setDialog(null);
              }}
            >
              Reset
            </button>
          </div>
        </Dialog>
      )}
    </section>
  );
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

// ---- Backlight and power ----

const snapshotColor = (device: Snapshot | null): Hsv | null => {
  const b = device?.backlight;
  if (!b || typeof b.h !== "number" || typeof b.s !== "number" || typeof b.v !== "number") return null;
  return deviceToEditor(b);
};

function BacklightSection({ device }: { device: Snapshot | null }) {
  const { call } = useFrame();
  const deviceId = device?.device_id ?? null;
  const reported = snapshotColor(device);
  const captured = typeof device?.backlight_captured_ms === "number" ? device.backlight_captured_ms : 0;
  const [on, setOn] = useState(false);
  const [color, setColor] = useState<Hsv>(DEFAULT_BACKLIGHT);
  const [customOpen, setCustomOpen] = useState(false);
  const customButton = useRef<HTMLButtonElement>(null);
  const [failure, setFailure] = useState<string | null>(null);
  const editedAt = useRef<number | null>(null);
  const sendTimer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  const last = useRef<{ on: boolean; color: Hsv } | null>(null);

  // The snapshot's backlight, unless the page has edited since a snapshot this old.
  useEffect(() => {
    if (!reported) return;
    if (editedAt.current !== null && !(captured > editedAt.current)) return;
    editedAt.current = null;
    const isOn = reported.v > 0;
    setOn(isOn);
    if (isOn) setColor(reported);
    last.current = { on: isOn, color: isOn ? reported : color };
    // Only a new snapshot moves the page.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [captured, reported?.h, reported?.s, reported?.v]);
  useEffect(() => () => clearTimeout(sendTimer.current), []);

  const restore = () => {
    setFailure(BACKLIGHT_FAILED);
    editedAt.current = null;
    const r = snapshotColor(device);
    const isOn = !!r && r.v > 0;
    setOn(isOn);
    if (r && isOn) setColor(r);
  };
  const send = (hsv: EditorColor) => {
    if (!deviceId) return;
    const d = editorToDevice(hsv);
    call("device.led.setAll", { device_id: deviceId, h: d.h, s: d.s, v: d.v }).then(() => setFailure(null), restore);
  };
  const markEdit = () => {
    if (editedAt.current === null) editedAt.current = captured;
  };
  const change = (next: Hsv) => {
    markEdit();
    setColor(next);
    if (!on) return;
    clearTimeout(sendTimer.current);
    sendTimer.current = setTimeout(() => send(next), BACKLIGHT_SEND_DELAY_MS);
  };
  const toggle = (next: boolean) => {
    markEdit();
    setOn(next);
    clearTimeout(sendTimer.current);
    if (next) {
      const lit = color.v > 0 ? color : { ...color, v: levelValue(DEFAULT_LEVEL) };
      setColor(lit);
      send(lit);
    } else send({ h: 0, s: 0, v: 0 });
  };
  const level = valueLevel(color.v);
  return (
    <section data-testid="backlight-section">
      <h2 className="eyebrow">BACKLIGHT &amp; POWER</h2>
      <label className="switch-row">
        <input type="checkbox" role="switch" checked={on} disabled={!deviceId} onChange={(e) => toggle(e.target.checked)} aria-label="Keyboard backlight" />
        Keyboard backlight
      </label>
      <p className="hint">
        Function + Escape toggles the backlights. Function + Up and Function + Down change brightness. Backlights above brightness 2 draw significant battery power; connect USB for continuous use.
      </p>
      <div className={on ? "" : "dimmed"} data-testid="backlight-controls">
        <div className="eyebrow">COLOR</div>
        <div className="swatches">
          {namedSwatches.map((s) => (
            <button
              key={s.name}
              type="button"
              className="swatch"
              aria-pressed={!customOpen && swatchMatches(s, color)}
              disabled={!deviceId}
              onClick={() => change({ h: s.h, s: s.s, v: color.v > 0 ? color.v : levelValue(DEFAULT_LEVEL) })}
            >
              {s.name === "White" ? "White (default)" : s.name}
            </button>
          ))}
          <button type="button" ref={customButton} aria-expanded={customOpen} disabled={!deviceId} onClick={() => setCustomOpen(!customOpen)}>
            Custom…
          </button>
          {customOpen && <CustomColorPopover anchor={customButton} color={color} onChange={change} onClose={() => setCustomOpen(false)} />}
        </div>
        <div className="eyebrow">BRIGHTNESS</div>
        <div className="test-actions" role="group" aria-label="Brightness">
          {[1, 2, 3, 4, 5].map((n) => (
            <button key={n} type="button" aria-pressed={level === n} disabled={!deviceId} onClick={() => change({ ...color, v: levelValue(n) })}>
              {n === DEFAULT_LEVEL ? "Level 2 (default)" : `Level ${n}`}
            </button>
          ))}
        </div>
        {!isDefaultBacklight(color) && (
          <button type="button" className="link-button" onClick={() => change(DEFAULT_BACKLIGHT)}>
            Reset to default
          </button>
        )}
      </div>
      {on && level >= 3 && <p className="notice notice-warning">USB power recommended</p>}
      {failure && (
        <p className="tone-fail" role="alert">
          {failure}
        </p>
      )}
      <IdleTimeouts deviceId={deviceId} />
    </section>
  );
}

// The colour picker for a custom backlight colour, beside its button.
function CustomColorPopover({ anchor, color, onChange, onClose }: { anchor: RefObject<HTMLButtonElement | null>; color: Hsv; onChange: (next: Hsv) => void; onClose: () => void }) {
  return (
    <AnchoredPopover anchor={anchor} label="Custom color" width={252} testId="custom-color-popover" onClose={onClose}>
      <RichColorField hsv={color} onChange={onChange} />
    </AnchoredPopover>
  );
}

function IdleTimeouts({ deviceId }: { deviceId: string | null }) {
  const { call } = useFrame();
  const [stored, setStored] = useState(IDLE_DEFAULTS);
  const [dim, setDim] = useState(String(IDLE_DEFAULTS.dim_secs));
  const [sleep, setSleep] = useState(String(IDLE_DEFAULTS.sleep_secs));
  const [message, setMessage] = useState<string | null>(null);
  const adopt = useCallback(({ config: c }: Answer<typeof deviceSchemas.powerConfigAnswer>) => {
    setStored({ dim_secs: c.dim_secs, sleep_secs: c.sleep_secs });
    setDim(String(c.dim_secs));
    setSleep(String(c.sleep_secs));
  }, []);
  useEffect(() => {
    if (!deviceId) return;
    let live = true;
    callChecked(call, "device.powerConfig.get", { device_id: deviceId }, deviceSchemas.powerConfigAnswer).then(
      (a) => live && adopt(a),
      () => undefined,
    );
    return () => {
      live = false;
    };
  }, [deviceId, call, adopt]);
  const write = async (config: { dim_secs: number; sleep_secs: number }, failure: string) => {
    if (!deviceId) return;
    try {
      adopt(await callChecked(call, "device.powerConfig.set", { device_id: deviceId, config }, deviceSchemas.powerConfigAnswer));
      setMessage(null);
    } catch {
      setMessage(failure);
    }
  };
  const save = () => {
    const config = idleConfig(dim, sleep);
    if (typeof config === "string") setMessage(config);
    else void write(config, "Couldn’t save the idle timeouts.");
  };
  const changed = dim !== String(stored.dim_secs) || sleep !== String(stored.sleep_secs);
  const isDefault = stored.dim_secs === IDLE_DEFAULTS.dim_secs && stored.sleep_secs === IDLE_DEFAULTS.sleep_secs;
  return (
    <div className="idle-timeouts" data-testid="idle-timeouts">
      <div className="eyebrow">Idle</div>
      <label>
        Dim after (s)
        <input inputMode="numeric" value={dim} onChange={(e) => setDim(e.target.value)} disabled={!deviceId} />
      </label>
      <label>
        Sleep after (s)
        <input inputMode="numeric" value={sleep} onChange={(e) => setSleep(e.target.value)} disabled={!deviceId} />
      </label>
      <div className="test-actions">
        <button type="button" disabled={!deviceId || !changed} onClick={save}>
          Save
        </button>
        {!isDefault && (
          <button type="button" className="link-button" onClick={() => void write(IDLE_DEFAULTS, "Couldn’t reset the idle timeouts.")}>
            Reset to default
          </button>
        )}
      </div>
      <p className="hint">Seconds of inactivity before the keyboard dims its LEDs or sleeps on battery. 0 = never. Saved on the device.</p>
      {message && (
        <p className="tone-fail" role="alert">
          {message}
        </p>
      )}
    </div>
  );
}

// ---- Drum backlight dialogs ----

const timerRows: [DrumSlot, string][] = [
  ["pomodoro-work", "Interval · work"],
  ["pomodoro-break", "Interval · break"],
  ["count-down", "Count-down"],
  ["count-up", "Count-up"],
];
const tallyRows: [DrumSlot, string][] = [["tallyglass", "Tallyglass on"]];

const sameColor = (a: DeviceColor, b: DeviceColor) => a.h === b.h && a.s === b.s && a.v === b.v;
const paletteColor = (palette: Record<string, unknown> | null, slot: DrumSlot): DeviceColor | null => {
  const c = palette?.[drumSlotField[slot]] as Partial<DeviceColor> | undefined;
  return c && typeof c.h === "number" && typeof c.s === "number" && typeof c.v === "number" ? { h: c.h, s: c.s, v: c.v } : null;
};

// Previews go to the keyboard one at a time: while one is under way only the newest change waits.
function usePreviewQueue(send: (slot: DrumSlot, color: DeviceColor) => Promise<unknown>) {
  const busy = useRef(false);
  const waiting = useRef<[DrumSlot, DeviceColor] | null>(null);
  const run = useCallback(
    (slot: DrumSlot, color: DeviceColor) => {
      if (busy.current) {
        waiting.current = [slot, color];
        return;
      }
      busy.current = true;
      send(slot, color)
        .catch(() => undefined)
        .finally(() => {
          busy.current = false;
          const next = waiting.current;
          waiting.current = null;
          if (next) run(...next);
        });
    },
    [send],
  );
  return run;
}

function DrumColorsDialog({ deviceId, kind, readouts, onClose }: { deviceId: string; kind: "timer" | "tallyglass"; readouts: ReturnType<typeof useDrumReadouts>; onClose: () => void }) {
  const { call } = useFrame();
  const palette = readouts.drumPalette;
  const rows = kind === "timer" ? timerRows : tallyRows;
  const [open, setOpen] = useState<DrumSlot | null>(null);
  const [draft, setDraft] = useState<DeviceColor | null>(null);
  const [saving, setSaving] = useState(false);
  const [failure, setFailure] = useState<string | null>(null);
  const previewed = useRef<DrumSlot | null>(null);
  const openRowButton = useRef<HTMLButtonElement>(null);
  const paletteRef = useRef(palette);
  paletteRef.current = palette;
  const preview = usePreviewQueue(
    useCallback(
      (slot: DrumSlot, c: DeviceColor) => call("device.drumLed.setAll", { device_id: deviceId, drum: slot === "tallyglass" ? "tallyglass" : "timer", h: c.h, s: c.s, v: c.v }),
      [call, deviceId],
    ),
  );
  // A preview shown since the last save is undone by writing the saved colour back.
  const writeBack = useCallback(() => {
    const slot = previewed.current;
    previewed.current = null;
    if (!slot) return;
    const saved = paletteColor(paletteRef.current, slot) ?? drumDefaults[slot];
    call("device.drumColors.set", { device_id: deviceId, state: slot, color: saved }).catch(() => undefined);
  }, [call, deviceId]);
  useEffect(() => writeBack, [writeBack]);

  const openRow = (slot: DrumSlot) => {
    writeBack();
    setOpen(slot);
    setDraft(paletteColor(palette, slot) ?? drumDefaults[slot]);
    setFailure(null);
  };
  const edit = (next: DeviceColor) => {
    if (!open) return;
    setDraft(next);
    previewed.current = open;
    preview(open, next);
  };
  const cancel = () => {
    writeBack();
    setOpen(null);
  };
  const save = async () => {
    if (!open || !draft) return;
    setSaving(true);
    try {
      const answer = (await call("device.drumColors.set", { device_id: deviceId, state: open, color: draft })) as Record<string, unknown> | null;
      if (answer) readouts.setDrumPalette(answer);
      previewed.current = null;
      setOpen(null);
    } catch {
      setFailure("Couldn’t save that color to the device.");
    } finally {
      setSaving(false);
    }
  };
  const editorColor = draft ? deviceToEditor(draft) : null;
  return (
    <Dialog
      title={kind === "timer" ? "Timer backlight" : "Tallyglass backlight"}
      testId={`${kind}-backlight-dialog`}
      onClose={() => {
        writeBack();
        onClose();
      }}
    >
      <p>{palette ? "These light the drum number windows. Selecting a color previews it on the Korrin. Save writes it to the device." : "Loading the saved colors…"}</p>
      {palette &&
        rows.map(([slot, label]) => {
          const saved = paletteColor(palette, slot) ?? drumDefaults[slot];
          return (
            <div key={slot} className="drum-color-row">
              <button
                type="button"
                className="link-button"
                data-testid={`drum-row-${slot}`}
                ref={open === slot ? openRowButton : undefined}
                aria-expanded={open === slot}
                onClick={() => openRow(slot)}
              >
                {saved.v === 0 ? <span className="hint">off</span> : <span className="drum-patch" style={{ width: 52, height: 26, background: deviceColorCss(saved) }} />} {label}
              </button>
              {open === slot && draft && editorColor && (
                // Beside its row; Escape cancels the edit.
                <AnchoredPopover anchor={openRowButton} label="Drum color" width={312} testId="drum-color-editor" onClose={cancel}>
                  <div>
                    <span className="drum-patch" style={{ width: 52, height: 26, background: deviceColorCss(draft) }} /> {label} {draft.v === 0 && <span className="hint">off</span>}
                  </div>
                  <div className="eyebrow">LIGHTS</div>
                  <div className="test-actions" role="group" aria-label="Lights">
                    <button type="button" aria-pressed={draft.v > 0} onClick={() => edit(draft.v > 0 ? draft : editorToDevice({ ...editorColor, v: 100 }))}>
                      On
                    </button>
                    <button type="button" aria-pressed={draft.v === 0} onClick={() => edit({ ...draft, v: 0 })}>
                      Off
                    </button>
                  </div>
                  <RichColorField hsv={editorColor} onChange={(hsv) => edit(editorToDevice(hsv))} />
                  <div className="test-actions">
                    <button type="button" onClick={cancel}>
                      Cancel
                    </button>
                    <button type="button" disabled={saving} onClick={() => void save()}>
                      {saving ? "Saving…" : "Save"}
                    </button>
                    <button type="button" disabled={sameColor(draft, drumDefaults[slot])} onClick={() => edit(drumDefaults[slot])}>
                      Reset to default
                    </button>
                  </div>
                  {failure && <p className="tone-fail">{failure}</p>}
                </AnchoredPopover>
              )}
            </div>
          );
        })}
      <button
        type="button"
        onClick={() => {
          writeBack();
          onClose();
        }}
      >
        Done
      </button>
    </Dialog>
  );
}

// ---- The page ----

export function OverviewPage(_props: Partial<PageProps>) {
  const frame = useFrame();
  const { navigate } = useRouter();
  const device: Snapshot | null = frame.devices.find((d) => d.device_id === frame.activeDeviceId) ?? null;
  const deviceId = device?.device_id ?? null;
  const connected = device !== null && device.reachability !== "unreachable";
  const readouts = useDrumReadouts(device as never);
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
        <TimerCard deviceId={deviceId} timer={timer} seconds={readouts.timerSeconds} lit={timerLit} adopt={readouts.adoptTimer} onBacklight={() => setDrumDialog("timer")} />
        <TallyCard deviceId={deviceId} readouts={readouts} lit={tallyLit} onBacklight={() => setDrumDialog("tallyglass")} dialog={tallyDialog} setDialog={setTallyDialog} />
      </div>
      <ManageCards device={device} />
      <BacklightSection device={device} />
      {drumDialog && deviceId && <DrumColorsDialog deviceId={deviceId} kind={drumDialog} readouts={readouts} onClose={() => setDrumDialog(null)} />}
    </div>
  );
}

export default OverviewPage;
