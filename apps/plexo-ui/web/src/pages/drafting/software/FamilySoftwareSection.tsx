// The family section of the device family page: the software cards of every attached device of
// one account device family (in the order the device list has them; only families that update
// from this computer have any), and the form of the family-wide settings with its field controls
// and the keyboard-layout picker.
import { createContext, useContext, useEffect, useId, useLayoutEffect, useRef, useState, type KeyboardEvent, type MouseEvent } from "react";
import { FrameContext } from "../../../frame/frame_services";
import { useToasts } from "../../../frame/toasts";
import { toastError } from "../../../lib/account/messages";
import { ConfirmDialog } from "../../../components/ConfirmDialog";
import { NoteMark, ReasonButton, ReasonInput, regionOff, useOffControl } from "../../../components/Note";
import { useRovingFocus, useRovingGroup } from "../../../components/roving";
import { deviceFamilyOf } from "../../device/families";
import { numberFieldProps } from "../../../components/number_field";
import { readNumber, writeNumber } from "../../../lib/number_text";
import {
  addLayoutChange,
  availableLayouts,
  canRemoveLayout,
  chosenLayouts,
  englishRemovalText,
  ENGLISH,
  LAST_LAYOUT_TOOLTIP,
  removeLayoutChange,
  SAVE_FAILED,
  SAVED_TOAST,
  type FieldDescription,
  type Layout,
  type SettingValue,
  type SettingValues,
} from "../../device/family_settings";
import { SoftwareCard, useOfflineUpdateClient } from "./SoftwareCard";
import "./software.css";

export const COMPUTER_UPDATED_FAMILIES: ReadonlySet<string> = new Set(["sarnetor", "wendal"]);

export function FamilySoftwareSection({ family, label }: { family: string; label: string }) {
  const frame = useContext(FrameContext);
  const client = useOfflineUpdateClient(frame?.call, frame?.follow);
  const deviceFamily = deviceFamilyOf(family);
  if (!frame || !client || !deviceFamily || !COMPUTER_UPDATED_FAMILIES.has(deviceFamily)) return null;
  const devices = frame.devices.filter((d) => d.family === deviceFamily);
  if (devices.length === 0) return null;
  return (
    <div className="family-software" data-testid="family-software">
      {devices.map((d) => (
        <SoftwareCard key={d.device_id} client={client} device={d} label={label} epoch={frame.epoch} />
      ))}
    </div>
  );
}

export interface FamilySettingsFormProps {
  family: string;
  fields: readonly FieldDescription[];
  initial: SettingValues;
  // The page's saver of one changed key.
  onChange: (key: string, value: SettingValue) => Promise<unknown>;
  // Why the form is read-only, or null while it can be changed.
  readOnly: string | null;
}

// Why the form's controls are off (the form is read-only), or null.
const ReadOnly = createContext<string | null>(null);

const CHIP_SIZES: Readonly<Record<string, string>> = { small: "0.8rem", medium: "1rem", large: "1.25rem" };

// The form shows a change at once and keeps it whatever the save's outcome; the toast tells.
export function FamilySettingsForm({ family, fields, initial, onChange, readOnly }: FamilySettingsFormProps) {
  const [values, setValues] = useState<SettingValues>(initial);
  const toasts = useToasts();
  const change = (key: string, value: SettingValue) => {
    setValues((v) => ({ ...v, [key]: value }));
    onChange(key, value).then(
      () => toasts.show({ title: SAVED_TOAST, status: "info" }),
      (error: unknown) => toastError((t) => toasts.show(t), error, SAVE_FAILED),
    );
  };
  return (
    // A read-only form turns each field's control off with the form's reason and dims it, never its
    // help: the controls and the help marks stay in the keyboard's reach.
    <ReadOnly.Provider value={readOnly}>
      <fieldset className={`family-form${readOnly !== null ? " family-form-read-only" : ""}`} data-testid="family-settings-form">
        {fields.map((field) => (
          <div key={field.key} className="family-field" data-field={field.key}>
            <div className="family-field-label">
              <span id={`family-field-${field.key}`}>{field.label}</span>
              {field.help ? (
                <NoteMark note={field.help} label={`${field.label} - Help`} className="family-help">
                  ?
                </NoteMark>
              ) : (
                <span className="family-help family-help-space" aria-hidden="true" />
              )}
            </div>
            <div className={`family-field-control${readOnly !== null ? " region-off" : ""}`} {...regionOff(readOnly !== null, { "aria-labelledby": `family-field-${field.key}` })}>
              <FieldControlView family={family} field={field} values={values} change={change} />
            </div>
          </div>
        ))}
      </fieldset>
    </ReadOnly.Provider>
  );
}

// A choice of one among a few: a radio group with one Tab stop and the arrow keys.
function FieldChips({
  field,
  options,
  value,
  change,
}: {
  field: FieldDescription;
  options: readonly { value: string; label: string }[];
  value: SettingValue | undefined;
  change: (key: string, value: SettingValue) => void;
}) {
  const chips = useRovingGroup("radio");
  const off = useContext(ReadOnly);
  return (
    <div className="family-chips" role="radiogroup" aria-labelledby={`family-field-${field.key}`} {...chips}>
      {options.map((option) => (
        <ReasonButton
          key={option.value}
          role="radio"
          className="family-chip"
          aria-checked={value === option.value}
          style={field.key === "font_size" ? { fontSize: CHIP_SIZES[option.value] } : undefined}
          reason={off}
          onClick={() => value !== option.value && change(field.key, option.value)}
        >
          {option.label}
        </ReasonButton>
      ))}
    </div>
  );
}

function FieldControlView({ family, field, values, change }: { family: string; field: FieldDescription; values: SettingValues; change: (key: string, value: SettingValue) => void }) {
  const value = values[field.key];
  const labelled = `family-field-${field.key}`;
  // A read-only form's fields are off with its reason.
  const off = useContext(ReadOnly);
  switch (field.control.kind) {
    case "select":
      return <FieldChips field={field} options={field.control.options} value={value} change={change} />;
    case "boolean":
      return (
        <label className="family-switch">
          <ReasonInput type="checkbox" role="switch" aria-labelledby={labelled} checked={value === true} reason={off} onChange={(e) => change(field.key, e.target.checked)} />
          <span className="family-switch-track" aria-hidden="true" />
        </label>
      );
    case "number":
      return <NumberSetting field={field} control={field.control} value={value} change={change} />;
    case "text":
      return <ReasonInput type="text" aria-labelledby={labelled} value={typeof value === "string" ? value : ""} reason={off} onChange={(e) => change(field.key, e.target.value)} />;
    case "languages":
      return <LayoutPicker family={family} values={values} change={change} />;
  }
}

// A number setting as typed: the setting keeps its last value while the text is no number in the
// field's range, and the field says so; each text that reads is the change.
function NumberSetting({
  field,
  control,
  value,
  change,
}: {
  field: FieldDescription;
  control: { min?: number; max?: number; step?: number };
  value: SettingValue | undefined;
  change: (key: string, value: SettingValue) => void;
}) {
  const off = useContext(ReadOnly);
  const shown = typeof value === "number" ? writeNumber(value) : "";
  const [text, setText] = useState(shown);
  const messageId = useId();
  useEffect(() => setText(shown), [shown]);
  const { min, max } = control;
  const inRange = (n: number | null): n is number => n !== null && (min === undefined || n >= min) && (max === undefined || n <= max);
  const unread = text !== shown && !inRange(readNumber(text));
  const message =
    min !== undefined && max !== undefined
      ? `Enter a number from ${min} to ${max}.`
      : min !== undefined
        ? `Enter a number of at least ${min}.`
        : max !== undefined
          ? `Enter a number of at most ${max}.`
          : "Enter a number.";
  return (
    <>
      <ReasonInput
        {...numberFieldProps({
          text,
          onText: (typed) => {
            setText(typed);
            const n = readNumber(typed);
            if (inRange(n) && n !== value) change(field.key, n);
          },
          last: typeof value === "number" ? value : null,
          min,
          max,
          step: control.step,
          read: (typed) => {
            const n = readNumber(typed);
            return inRange(n) ? n : null;
          },
        })}
        aria-labelledby={`family-field-${field.key}`}
        aria-invalid={unread || undefined}
        aria-describedby={unread ? messageId : undefined}
        reason={off}
      />
      {unread && (
        <span className="tone-fail" id={messageId} role="alert">
          {message}
        </span>
      )}
    </>
  );
}

const WIDE_QUERY = "(min-width: 40rem)";

function useWide(): boolean {
  const [wide, setWide] = useState(() => globalThis.matchMedia?.(WIDE_QUERY).matches ?? true);
  useEffect(() => {
    const list = globalThis.matchMedia?.(WIDE_QUERY);
    if (!list) return;
    const on = () => setWide(list.matches);
    list.addEventListener("change", on);
    return () => list.removeEventListener("change", on);
  }, []);
  return wide;
}

function LayoutPicker({ family, values, change }: { family: string; values: SettingValues; change: (key: string, value: SettingValue) => void }) {
  const [typed, setTyped] = useState("");
  const [askEnglish, setAskEnglish] = useState(false);
  const wide = useWide();
  const chosen = chosenLayouts(values);
  const available = availableLayouts(family, values, typed);
  const removable = canRemoveLayout(chosen);
  const off = useContext(ReadOnly);
  // Where the focus goes once a layout added from the strip or the list has left it: to the item
  // that followed it there (else the one before it), or to the layout just added when none was
  // left beside it, never to the page.
  const picker = useRef<HTMLDivElement>(null);
  const refocus = useRef<{ next: string | null; added: string } | null>(null);
  useLayoutEffect(() => {
    const to = refocus.current;
    if (!to) return;
    refocus.current = null;
    const offered = to.next === null ? null : picker.current?.querySelector<HTMLElement>(`:is(.layout-strip, .layout-list) [data-code="${to.next}"]`);
    (offered ?? picker.current?.querySelector<HTMLElement>(`[data-testid="selected-languages"] [data-code="${to.added}"] .layout-remove`))?.focus();
  });
  const add = (layout: Layout, from?: HTMLElement) => {
    if (from && from === document.activeElement) {
      const at = available.indexOf(layout);
      refocus.current = { next: (available[at + 1] ?? available[at - 1])?.code ?? null, added: layout.code };
    }
    change(...addLayoutChange(values, layout.code));
    setTyped("");
  };
  const remove = (layout: Layout) => {
    if (layout.code === ENGLISH.code) setAskEnglish(true);
    else change(...removeLayoutChange(values, layout.code));
  };
  const onKey = (e: KeyboardEvent<HTMLInputElement>) => {
    if (e.key !== "Enter") return;
    e.preventDefault();
    if (available.length > 0) add(available[0]);
  };
  return (
    <div className="layout-picker" ref={picker}>
      <ul className="layout-chosen" data-testid="selected-languages">
        {chosen.map((layout) => (
          <li key={layout.code} className="family-chip" data-code={layout.code}>
            <span>{layout.name}</span>
            <ReasonButton className="layout-remove" aria-label={`Remove ${layout.name}`} reason={off ?? (removable ? null : LAST_LAYOUT_TOOLTIP)} onClick={() => remove(layout)}>
              ×
            </ReasonButton>
          </li>
        ))}
      </ul>
      <ReasonInput
        type="text"
        className="layout-input"
        aria-label="Add a language"
        placeholder="add a language"
        value={typed}
        reason={off}
        onChange={(e) => setTyped(e.target.value)}
        onKeyDown={onKey}
      />
      {available.length === 0 ? (
        <p className="layout-empty" data-testid="available-languages-empty">
          No language available.
        </p>
      ) : wide ? (
        <LayoutStrip layouts={available} add={add} />
      ) : (
        <LayoutList layouts={available} add={add} />
      )}
      {askEnglish && (
        <ConfirmDialog
          title="Remove English?"
          confirm="Remove English"
          onCancel={() => setAskEnglish(false)}
          onConfirm={() => {
            setAskEnglish(false);
            change(...removeLayoutChange(values, ENGLISH.code));
          }}
        >
          <p>{englishRemovalText(chosen.filter((l) => l.code !== ENGLISH.code))}</p>
        </ConfirmDialog>
      )}
    </div>
  );
}

// The available layouts as a list of lines, in a narrow window: one Tab stop, the arrow keys between lines.
function LayoutList({ layouts, add }: { layouts: Layout[]; add: (layout: Layout, from?: HTMLElement) => void }) {
  const lines = useRovingGroup<HTMLUListElement>("line");
  const off = useContext(ReadOnly);
  return (
    <ul className="layout-list" data-testid="available-languages-list" aria-label="Languages to add" {...lines}>
      {layouts.map((layout) => (
        <li key={layout.code}>
          <ReasonButton data-code={layout.code} data-testid={`available-language-list-${layout.code}`} reason={off} onClick={(e) => add(layout, e.currentTarget)}>
            {layout.name}
          </ReasonButton>
        </li>
      ))}
    </ul>
  );
}

// The available layouts in one row; the buttons move it by whole chips. The row ends at its last
// whole chip with Next beside it: a chip its edge would cut can read as another ("Bulgarian
// (Phonetic)" as "Bulgarian"), and a blank before Next reads as the end of the list. The chips out
// of view stay buttons a screen reader finds; one that takes the focus is brought into view.
function LayoutStrip({ layouts, add }: { layouts: Layout[]; add: (layout: Layout, from?: HTMLElement) => void }) {
  const room = useRef<HTMLDivElement>(null);
  const strip = useRef<HTMLDivElement>(null);
  // The row is one Tab stop: the arrow keys, Home and End move among its chips.
  const roving = useRovingFocus(strip, "toolbar");
  const next = useRef<HTMLButtonElement>(null);
  const off = useContext(ReadOnly);
  // The chip the row starts at; the rest of the row follows from the room there is.
  const first = useRef(0);
  // The row's chips (a chip's note, when it has one, stands beside it and is no chip).
  const chips = () => Array.from(strip.current?.querySelectorAll<HTMLElement>(":scope > button") ?? []);
  // Where each chip lies along the row, unscrolled, to the fraction of a pixel (offsetLeft and
  // offsetWidth are rounded, which could leave a sliver of a chip or a gap before Next).
  const spans = () => {
    const box = strip.current;
    if (!box) return [];
    const origin = box.getBoundingClientRect().left + box.clientLeft - box.scrollLeft;
    return chips().map((c) => {
      const r = c.getBoundingClientRect();
      return { left: r.left - origin, right: r.right - origin };
    });
  };
  // The width the chips may take: the room less Next and the gap before it.
  const space = () => {
    const box = room.current;
    if (!box || !next.current) return 0;
    return box.clientWidth - next.current.offsetWidth - (parseFloat(getComputedStyle(box).columnGap) || 0);
  };
  // The index after the last chip that fits whole when the row starts at `from`.
  const endFrom = (from: number, all = spans()) => {
    const left = all[from]?.left ?? 0;
    const room = space();
    let end = from;
    while (end < all.length && all[end].right - left <= room + 0.5) end++;
    return Math.max(end, Math.min(from + 1, all.length));
  };
  const show = (from: number) => {
    const box = strip.current;
    const all = spans();
    if (!box || all.length === 0) return;
    first.current = Math.max(0, Math.min(from, all.length - 1));
    const end = endFrom(first.current, all);
    const left = all[first.current].left;
    // The width first: the scroll can reach the chip only once the row is as wide as its chips.
    // The row's padding keeps the focus ring of a chip at its ends inside it.
    const pad = parseFloat(getComputedStyle(box).paddingLeft) || 0;
    box.style.width = `${Math.min(all[end - 1].right - left, space()) + 2 * pad}px`;
    box.scrollLeft = left - pad;
  };
  // The list the row shows, by its chips: the page hands over a new array each time it draws (a
  // setting saved, a device listed), and only another list of chips starts the row again.
  const listed = layouts.map((l) => l.code).join(" ");
  const before = useRef<string[]>([]);
  useLayoutEffect(() => {
    // A chip added from the row leaves the row where it was (the chips after it close up);
    // any other new list starts the row again.
    const was = before.current;
    const now = layouts.map((l) => l.code);
    before.current = now;
    const gone = was.findIndex((code, i) => now[i] !== code);
    const oneAdded = now.length === was.length - 1 && gone !== -1 && now.every((code, i) => code === was[i < gone ? i : i + 1]);
    show(oneAdded ? first.current - (gone < first.current ? 1 : 0) : 0);
    // A new room or a chip that changes size (the fonts coming in) makes a new row.
    const sized = typeof ResizeObserver === "function" ? new ResizeObserver(() => show(first.current)) : null;
    for (const box of [room.current, ...chips()]) if (box) sized?.observe(box);
    return () => sized?.disconnect();
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [listed]);
  const move = (direction: 1 | -1) => {
    const at = first.current;
    if (direction === 1) {
      const end = endFrom(at);
      if (end < chips().length) show(end);
      return;
    }
    if (at === 0) return;
    // Back by a whole row: the earliest start whose row still reaches the chip before this one.
    let from = at - 1;
    while (from > 0 && endFrom(from - 1) >= at) from--;
    show(from);
  };
  // A chip reached while out of view (Tab, a screen reader's cursor) comes into view whole.
  const reveal = (index: number) => {
    const at = first.current;
    if (index < at) show(index);
    else if (index >= endFrom(at)) {
      let from = at;
      while (index >= endFrom(from)) from++;
      show(from);
    }
  };
  return (
    <div className="layout-strip-row">
      <ReasonButton reason={off} onClick={() => move(-1)}>
        Previous
      </ReasonButton>
      <div className="layout-strip-room" ref={room}>
        <div className="layout-strip" ref={strip} role="toolbar" aria-label="Languages to add" data-testid="available-languages" onKeyDown={roving}>
          {layouts.map((layout, i) => (
            <StripChip key={layout.code} layout={layout} reason={off} onFocus={() => reveal(i)} onClick={(e) => add(layout, e.currentTarget)} />
          ))}
        </div>
        <ReasonButton ref={next} reason={off} onClick={() => move(1)}>
          Next
        </ReasonButton>
      </div>
    </div>
  );
}

// A chip of the strip: it comes into view when it takes the focus, its note (while the form is
// read-only) beside it.
function StripChip({ layout, reason, onFocus, onClick }: { layout: Layout; reason: string | null; onFocus: () => void; onClick: (event: MouseEvent<HTMLButtonElement>) => void }) {
  const { props, tip, off } = useOffControl<HTMLButtonElement>(reason);
  return (
    <>
      <button
        type="button"
        className="family-chip"
        data-code={layout.code}
        data-testid={`available-language-${layout.code}`}
        {...props}
        onFocus={() => (props.onFocus(), onFocus())}
        onClick={(e) => (off ? e.preventDefault() : onClick(e))}
      >
        {layout.name}
      </button>
      {tip}
    </>
  );
}
