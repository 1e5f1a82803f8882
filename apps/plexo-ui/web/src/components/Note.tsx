// A control's note (why an action is off, what a help mark says): the control's description for a
// screen reader, and shown beside the control while the pointer rests on it or the keyboard focus
// is on it (Escape hides it again); a control that turns off under them (its own press started a
// save) shows it only once asked again, by a hover, the focus arriving or a press. A mark that is nothing but its note also opens and closes it
// when pressed. An action that is off for a reason stays in the keyboard's reach: it is marked
// disabled for assistive technology and its press does nothing.
import { useId, useRef, useState, type ButtonHTMLAttributes, type InputHTMLAttributes, type KeyboardEvent, type MouseEvent, type ReactNode, type RefObject, type SelectHTMLAttributes } from "react";
import { useAnchoredBox } from "./anchored";
import "./note.css";

export interface NoteOptions<E extends HTMLElement> {
  // The element the note belongs to, where it has a ref of its own (a group); else the hook makes one.
  anchor?: RefObject<E | null>;
  // Pressing the control opens and closes the note: for a mark that only carries it.
  opens?: boolean;
}

export function useNote<E extends HTMLElement = HTMLButtonElement>(note: string | null, { anchor, opens = false }: NoteOptions<E> = {}) {
  const id = useId();
  const own = useRef<E>(null);
  const at = anchor ?? own;
  const box = useRef<HTMLSpanElement>(null);
  const [pointer, setPointer] = useState(false);
  const [focus, setFocus] = useState(false);
  const [opened, setOpened] = useState(false);
  const [dismissed, setDismissed] = useState(false);
  // A control that turns off under the focus or the pointer (its own press started a save) says
  // why only once asked: a hover, the focus arriving, a press. Until then its note stays away
  // rather than pop up over the page.
  const [unasked, setUnasked] = useState(false);
  const [before, setBefore] = useState(note);
  if (before !== note) {
    setBefore(note);
    if (before === null && note !== null) setUnasked(true);
  }
  const shown = note !== null && !dismissed && !unasked && (pointer || focus || opened);
  useAnchoredBox(at, box, shown, { placement: "bottom", gap: 6 });
  const props = {
    ref: at,
    "aria-describedby": note !== null ? id : undefined,
    // Only a mark that opens its note says whether it is open: the control's own state stays.
    ...(opens ? { "aria-expanded": shown } : {}),
    onMouseEnter: () => (setPointer(true), setDismissed(false), setUnasked(false)),
    onMouseLeave: () => setPointer(false),
    onFocus: () => (setFocus(true), setDismissed(false), setUnasked(false)),
    onBlur: (event: { currentTarget: Element; relatedTarget: EventTarget | null }) => {
      // Within a group the note stays while the focus moves among the group's items.
      if (event.relatedTarget instanceof Node && event.currentTarget.contains(event.relatedTarget)) return;
      setFocus(false);
      setOpened(false);
    },
    onKeyDown: (event: { key: string }) => {
      if (event.key === "Escape" && shown) setDismissed(true);
    },
    ...(opens ? { onClick: () => (setOpened((o) => !(o && !dismissed)), setDismissed(false)) } : {}),
  };
  // A press of the control while it is off asks for its reason.
  const ask = () => (setDismissed(false), setUnasked(false));
  const tip =
    note !== null ? (
      <span ref={box} id={id} role="tooltip" className="note-tip" hidden={!shown}>
        {note}
      </span>
    ) : null;
  return { props, tip, ask };
}

// Why an action is off, where no more is to say: its request is running, or there is nothing to
// save.
export const WAIT_REASON = "Wait for the request to finish.";
export const UNCHANGED_REASON = "Nothing has changed yet.";
export const NOTHING_TO_RESET = "Nothing to reset yet.";

// A mark that is nothing but its note (a help mark, what a list's columns are): a button the keyboard
// reaches whatever the state of the form around it, which opens and closes the note when pressed.
export function NoteMark({ note, label, className, children }: { note: string; label: string; className?: string; children: ReactNode }) {
  const { props, tip } = useNote(note, { opens: true });
  return (
    <>
      <button type="button" className={className} aria-label={label} {...props}>
        {children}
      </button>
      {tip}
    </>
  );
}

// An action that may be off for a reason: the reason is its note, or, where the reason already
// stands in view beside it, the element `shownIn` names is its description and no note floats.
// A `ref` the caller holds is the button's own.
export function ReasonButton({
  reason,
  shownIn,
  onClick,
  onFocus,
  onBlur,
  children,
  ref,
  ...rest
}: Omit<ButtonHTMLAttributes<HTMLButtonElement>, "disabled" | "title"> & { reason: string | null; shownIn?: string; children: ReactNode; ref?: RefObject<HTMLButtonElement | null> }) {
  const { props, tip, ask } = useNote(shownIn === undefined ? reason : null, { anchor: ref });
  return (
    <>
      <button
        type="button"
        {...rest}
        {...props}
        // The caller's focus handlers run beside the note's.
        onFocus={(event) => (props.onFocus(), onFocus?.(event))}
        onBlur={(event) => (props.onBlur(event), onBlur?.(event))}
        aria-describedby={shownIn !== undefined && reason !== null ? shownIn : props["aria-describedby"]}
        aria-disabled={reason !== null ? true : undefined}
        // A press of an action that is off does nothing, a form's submit button included.
        onClick={reason === null ? onClick : (event) => (event.preventDefault(), ask())}
      >
        {children}
      </button>
      {tip}
    </>
  );
}

type OffProps<E extends HTMLElement> = Omit<ReturnType<typeof useNote<E>>["props"], "onClick" | "onKeyDown"> & {
  "aria-disabled"?: true;
  onClick: (event: MouseEvent<E>) => void;
  onMouseDown: (event: MouseEvent<E>) => void;
  onKeyDown: (event: KeyboardEvent<E>) => void;
};

// A control off for a reason in the application's way: still in the keyboard's reach, marked off
// for assistive technology, its reason its note; it takes no change (no click, no key but those
// that move on or close the note, and no pointer press that would open a list).
export function useOffControl<E extends HTMLElement>(reason: string | null, options: { anchor?: RefObject<E | null>; pointer?: boolean } = {}) {
  const { props, tip, ask } = useNote<E>(reason, { anchor: options.anchor });
  const off = reason !== null;
  const stop = (event: { preventDefault(): void }) => {
    if (!off) return;
    event.preventDefault();
    ask();
  };
  const control: OffProps<E> = {
    ...props,
    "aria-disabled": off || undefined,
    onClick: stop,
    onMouseDown: (event) => options.pointer !== false && stop(event),
    onKeyDown: (event) => {
      props.onKeyDown(event);
      if (off && event.key !== "Tab" && event.key !== "Escape") event.preventDefault();
      if (off && (event.key === "Enter" || event.key === " ")) ask();
    },
  };
  return { props: control, tip, off };
}

// A list that may be off for a reason, in the same way: reachable, its reason its note, no choice taken.
export function ReasonSelect({ reason, onChange, children, ...rest }: Omit<SelectHTMLAttributes<HTMLSelectElement>, "disabled" | "title"> & { reason: string | null }) {
  const { props, tip, off } = useOffControl<HTMLSelectElement>(reason);
  return (
    <>
      <select {...rest} {...props} onChange={(event) => !off && onChange?.(event)}>
        {children}
      </select>
      {tip}
    </>
  );
}

// A field, box or switch that may be off for a reason, in the same way: reachable, its reason its
// note, no change taken (its own key handler runs only while it is on; its focus handlers always).
export function ReasonInput({ reason, onChange, onKeyDown, onFocus, onBlur, ...rest }: Omit<InputHTMLAttributes<HTMLInputElement>, "disabled" | "title"> & { reason: string | null }) {
  const { props, tip, off } = useOffControl<HTMLInputElement>(reason);
  return (
    <>
      <input
        {...rest}
        {...props}
        // A field's own description (what is wrong with its text) stays while it has no reason.
        aria-describedby={props["aria-describedby"] ?? rest["aria-describedby"]}
        onFocus={(event) => (props.onFocus(), onFocus?.(event))}
        onBlur={(event) => (props.onBlur(event), onBlur?.(event))}
        onChange={(event) => !off && onChange?.(event)}
        onKeyDown={(event) => {
          props.onKeyDown(event);
          if (!off) onKeyDown?.(event);
        }}
      />
      {tip}
    </>
  );
}

// The marks of a region dimmed as a whole while it cannot be changed (the `region-off` look): a
// group marked off, so that assistive technology, and the contrast rules that exempt what is
// inactive, read all in it as unavailable, while each of its controls says why.
export function regionOff(off: boolean, labelling: { "aria-label": string } | { "aria-labelledby": string }) {
  return off ? { role: "group", "aria-disabled": true as const, ...labelling } : {};
}
