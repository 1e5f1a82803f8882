// The overview's drum cards: the timer with its start, pause and reset, the Tallyglass with its
// match count, and the dialogs that set each drum's backlight colours.
import { useCallback, useEffect, useId, useRef, useState, type ReactNode } from "react";
import { AnchoredPopover } from "../../components/AnchoredPopover";
import { ReasonButton, useOffControl, WAIT_REASON } from "../../components/Note";
import { numberFieldProps } from "../../components/number_field";
import { readWhole } from "../../lib/number_text";
import { useRovingGroup } from "../../components/roving";
import { useFrame } from "../../frame/frame_services";
import { deviceToEditor, editorToDevice, type DeviceColor } from "../../lib/keymap/color_math";
import { deviceColorCss, drumDefaults, drumSlotField, type DrumSlot } from "../../lib/keymap/drums";
import { useDrumReadouts, type TimerState } from "../../lib/keymap/use_drum_readouts";
import { callChecked, timerSchemas } from "../../lib/daemon/schemas";
import { RichColorField } from "../keymap/RichColorField";
import { editorModeOf, MATCH_LIMIT, matchCount, MINUTES_RANGE, minutesField, refusedMinutes, tallyFontPx, timerClock, timerConfigure, timerFontPx, timerModeText, type EditorMode } from "./overview";
import "./device.css";
import { errorText, Dialog } from "./overview_parts";
import { ProgressLabel } from "../../components/progress";

// The foot of a drum card: the failure of its last action or of its state's read, then its links
// (the card's own, then Backlight) with whatever the card adds to that row. The links wait for a
// device, and are off for the card's own reason where it gives one.
function DrumCardFooter({
  message,
  deviceId,
  off = deviceId ? null : NO_KORRIN,
  link,
  onBacklight,
  children,
}: {
  message: string | null;
  deviceId: string | null;
  off?: string | null;
  link: { label: string; onClick: () => void };
  onBacklight: () => void;
  children?: ReactNode;
}) {
  return (
    <>
      {message && (
        <p className="tone-fail" role="alert">
          {message}
        </p>
      )}
      <div className="drum-card-links">
        <ReasonButton className="link-button" onClick={link.onClick} reason={off}>
          {link.label}
        </ReasonButton>
        <ReasonButton className="link-button" onClick={onBacklight} reason={off}>
          Backlight
        </ReasonButton>
        {children}
      </div>
    </>
  );
}

// Why a drum's action is off: no Korrin to send it to, or none of its state known yet.
export const NO_KORRIN = "Connect a Korrin first.";
const NO_TIMER = "Waiting for the timer’s state from the Korrin.";
const NO_TALLY_SNAPSHOT = "The Tallyglass count button is disabled without a Tallyglass snapshot for this device.";
// A keyboard that answers it has no timer: nothing to wait for, nothing the actions could reach.
export const TIMER_ABSENT = "This keyboard has no timer.";
// A keyboard the service answered it holds no Tallyglass record for (the developer keyboard never
// sends one): its card's actions would reach nothing. A record that comes later turns them on.
export const TALLY_ABSENT = "This keyboard has no Tallyglass.";
const NO_TALLY = "Waiting for the Tallyglass’s state from the Korrin.";
// The service's answer never came: that says nothing of whether the keyboard has a Tallyglass.
export const TALLY_READ_FAILED = "Couldn’t read this keyboard’s Tallyglass";
const TALLY_UNREAD = "The Tallyglass couldn’t be read. Open this page again to retry.";

const DEFAULT_COLOR_SET = "The default color is already set.";

// ---- Timer card ----

export function TimerCard({
  deviceId,
  timer,
  absent = false,
  seconds,
  lit,
  adopt,
  onBacklight,
}: {
  deviceId: string | null;
  timer: TimerState | null;
  // The keyboard has no timer.
  absent?: boolean;
  seconds: number | null;
  lit: string | null;
  adopt: (t: TimerState) => void;
  onBacklight: () => void;
}) {
  const { call } = useFrame();
  const [message, setMessage] = useState<string | null>(null);
  const [editing, setEditing] = useState(false);
  const [mode, setMode] = useState<EditorMode>("interval");
  const modes = useRovingGroup("radio");
  const [fields, setFields] = useState({ work: "", break: "", countdown: "" });
  const [saving, setSaving] = useState(false);
  const [saveNote, setSaveNote] = useState<string | null>(null);
  // The fields the last Save found no whole minutes in: marked, and described by the note.
  const [refused, setRefused] = useState<readonly (keyof typeof fields)[]>([]);
  const saveNoteId = useId();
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
      setRefused([]);
    }
    setEditing(!editing);
  };
  const save = async () => {
    const params = timerConfigure(mode, fields);
    setRefused(refusedMinutes(mode, fields));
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
  // A field stands for the device's minutes while its text does not read.
  const stored = { work: timer?.work_minutes, break: timer?.break_minutes, countdown: timer?.countdown_minutes };
  const field = (name: keyof typeof fields, label: string) => (
    <label>
      {label}
      <input
        {...numberFieldProps({
          text: fields[name],
          onText: (text) => setFields((now) => ({ ...now, [name]: text })),
          last: stored[name] || null,
          ...MINUTES_RANGE,
          read: (text) => readWhole(text),
        })}
        aria-invalid={refused.includes(name) || undefined}
        aria-describedby={refused.includes(name) ? saveNoteId : undefined}
      />
    </label>
  );
  const timerOff = !deviceId ? NO_KORRIN : absent ? TIMER_ABSENT : !timer ? NO_TIMER : null;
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
        <ReasonButton reason={timerOff} onClick={() => void (running ? act("timer.pause", errorText("pause")) : act("timer.start", errorText("start")))}>
          {running ? "Stop" : "Start"}
        </ReasonButton>
        <ReasonButton reason={timerOff} onClick={() => void act("timer.reset", errorText("reset"))}>
          Reset
        </ReasonButton>
      </div>
      <DrumCardFooter message={message} deviceId={deviceId} link={{ label: editing ? "Done" : "Mode", onClick: openEditor }} onBacklight={onBacklight}>
        {(timer?.target_minutes ?? 0) > 0 && <span className="hint drum-target">of {timer!.target_minutes} min</span>}
      </DrumCardFooter>
      {editing && (
        <div className="mode-editor" data-testid="timer-mode-editor">
          <div className="test-actions" role="radiogroup" aria-label="Timer mode" {...modes}>
            {(
              [
                ["interval", "Interval"],
                ["count-down", "Count down"],
                ["count-up", "Count up"],
              ] as const
            ).map(([id, label]) => (
              <button key={id} type="button" role="radio" aria-checked={mode === id} onClick={() => setMode(id)}>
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
          <ReasonButton className="primary" reason={saving ? WAIT_REASON : null} onClick={() => void save()}>
            <ProgressLabel busy={saving} words="Saving…">
              Save
            </ProgressLabel>
          </ReasonButton>
          {saveNote && (
            <p data-testid="timer-save-note" id={saveNoteId} role="alert">
              {saveNote}
            </p>
          )}
        </div>
      )}
    </section>
  );
}

// ---- Tallyglass card ----

export type TallyDialog = "match" | "reset" | null;

export function TallyCard({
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
  const draftErrorId = useId();
  // The count the field opens with is selected, so that the number read off the wheels replaces it.
  const selectOnOpen = useCallback((field: HTMLInputElement | null) => field?.select(), []);
  const tally = readouts.tally && readouts.tally.device_id === deviceId ? readouts.tally : null;
  const count = readouts.displayedTallyCount ?? 0;
  const countText = count.toLocaleString();
  const countOff = useOffControl<HTMLButtonElement>(tally ? null : NO_TALLY_SNAPSHOT);
  const unread = !tally && readouts.tallyRead === "failed";
  const tallyOff = !deviceId ? NO_KORRIN : tally ? null : readouts.tallyRead === "answered" ? TALLY_ABSENT : unread ? TALLY_UNREAD : NO_TALLY;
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
        {/* Without the Tallyglass's state there is nothing to match: the count is off, with its reason. */}
        <button
          type="button"
          className="link-button drum-value"
          data-testid="tally-count"
          style={{ fontSize: tallyFontPx(countText), textDecoration: "none" }}
          title={countOff.off ? undefined : "Set the count to match your Korrin’s wheels"}
          aria-label={`${countText} — Set the count to match your Korrin’s wheels`}
          {...countOff.props}
          onClick={(event) => {
            countOff.props.onClick(event);
            if (countOff.off) return;
            setDraft(String(count));
            setDraftError(null);
            setDialog("match");
          }}
        >
          {countText}
        </button>
        {countOff.tip} <span className="hint">{tally && tally.target > 0 ? `/ ${tally.target.toLocaleString()} words` : "words"}</span>
      </div>
      <div className="test-actions">
        <ReasonButton reason={tallyOff} onClick={() => void toggle()}>
          {tally?.running ? "Stop" : "Start"}
        </ReasonButton>
      </div>
      <DrumCardFooter
        message={message ?? (deviceId && unread ? TALLY_READ_FAILED : null)}
        deviceId={deviceId}
        off={tallyOff}
        link={{ label: "Reset", onClick: () => setDialog("reset") }}
        onBacklight={onBacklight}
      />
      {dialog === "match" && (
        <Dialog title="Match the tallyglass count" testId="tally-match-dialog" onClose={() => setDialog(null)}>
          <p>Plexo can’t read the mechanical tallyglass wheels. Enter the number shown to set Plexo’s count.</p>
          <label>
            Words shown on the wheels
            <input
              {...numberFieldProps({
                text: draft,
                onText: setDraft,
                last: count,
                min: 0,
                max: MATCH_LIMIT,
                read: (text) => {
                  const n = matchCount(text);
                  return typeof n === "number" ? n : null;
                },
                onKeyDown: (e) => e.key === "Enter" && match(),
              })}
              autoFocus
              ref={selectOnOpen}
              aria-invalid={draftError ? true : undefined}
              aria-describedby={draftError ? draftErrorId : undefined}
            />
          </label>
          {draftError && (
            <p className="tone-fail" id={draftErrorId} role="alert">
              {draftError}
            </p>
          )}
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
              className="primary"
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

// ---- Drum backlight dialogs ----

const timerRows: [DrumSlot, string][] = [
  ["pomodoro-work", "Interval · work"],
  ["pomodoro-break", "Interval · break"],
  ["count-down", "Count-down"],
  ["count-up", "Count-up"],
];
const tallyRows: [DrumSlot, string][] = [["tallyglass", "Tallyglass on"]];

const sameColor = (a: DeviceColor, b: DeviceColor) => a.h === b.h && a.s === b.s && a.v === b.v;
export const paletteColor = (palette: Record<string, unknown> | null, slot: DrumSlot): DeviceColor | null => {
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

export function DrumColorsDialog({ deviceId, kind, readouts, onClose }: { deviceId: string; kind: "timer" | "tallyglass"; readouts: ReturnType<typeof useDrumReadouts>; onClose: () => void }) {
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
                  <div className="test-actions">
                    <span className="eyebrow" id={`drum-lights-${slot}`}>
                      LIGHTS
                    </span>
                    <button
                      type="button"
                      role="switch"
                      aria-checked={draft.v > 0}
                      aria-labelledby={`drum-lights-${slot}`}
                      onClick={() => edit(draft.v > 0 ? { ...draft, v: 0 } : editorToDevice({ ...editorColor, v: 100 }))}
                    />
                  </div>
                  <RichColorField hsv={editorColor} onChange={(hsv) => edit(editorToDevice(hsv))} />
                  <div className="test-actions">
                    <button type="button" onClick={cancel}>
                      Cancel
                    </button>
                    <ReasonButton reason={saving ? WAIT_REASON : null} onClick={() => void save()}>
                      <ProgressLabel busy={saving} words="Saving…">
                        Save
                      </ProgressLabel>
                    </ReasonButton>
                    <ReasonButton reason={sameColor(draft, drumDefaults[slot]) ? DEFAULT_COLOR_SET : null} onClick={() => edit(drumDefaults[slot])}>
                      Reset to default
                    </ReasonButton>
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
