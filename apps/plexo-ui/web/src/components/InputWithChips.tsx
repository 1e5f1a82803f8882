// A field of removable chips with a filter box behind them: the chips are the chosen values, the
// box narrows what can be added next. Used wherever a page picks several things from a long list.

import { useEffect, useRef, useState, type ReactNode } from "react";
import { ReasonButton } from "./Note";

export interface InputWithChipsProps<T> {
  values: readonly T[];
  getId: (value: T) => string;
  getLabel: (value: T) => string;
  getIcon?: (value: T) => ReactNode;
  onRemove: (value: T) => void;
  canRemove?: (value: T) => boolean;
  // Wraps the blocked close of a chip that may not be removed, for instance in a tooltip.
  wrapBlockedRemove?: (value: T, blocked: ReactNode) => ReactNode;
  filterValue: string;
  onFilterChange: (text: string) => void;
  onCommit: () => void;
  keepEditingOnCommit?: boolean;
  placeholder?: string;
  keepPlaceholder?: boolean;
  // Why the field takes no change now (its chips stay, their closes and the work area are off and
  // say so), or null.
  reason?: string | null;
  inputLabel?: string;
  children?: ReactNode;
}

// The items whose label holds the query, ignoring case; all of them for a blank query.
export function filterChipItems<T>(items: readonly T[], query: string, labelOf: (item: T) => string): T[] {
  const q = query.trim().toLowerCase();
  if (q === "") return [...items];
  return items.filter((item) => labelOf(item).toLowerCase().includes(q));
}

export function InputWithChips<T>(props: InputWithChipsProps<T>) {
  const { values, getId, getLabel, getIcon, onRemove, canRemove, wrapBlockedRemove, filterValue, onFilterChange, onCommit, reason = null } = props;
  const disabled = reason !== null;
  const [editing, setEditing] = useState(false);
  const root = useRef<HTMLDivElement>(null);
  const input = useRef<HTMLInputElement>(null);

  const stop = () => {
    setEditing(false);
    onFilterChange("");
  };
  const stopRef = useRef(stop);
  stopRef.current = stop;

  useEffect(() => {
    if (!editing) return;
    input.current?.focus();
    const onUp = (e: PointerEvent) => {
      if (root.current && e.target instanceof Node && !root.current.contains(e.target)) stopRef.current();
    };
    document.addEventListener("pointerup", onUp);
    return () => document.removeEventListener("pointerup", onUp);
  }, [editing]);

  useEffect(() => {
    if (disabled && editing) stopRef.current();
  }, [disabled, editing]);

  const start = () => {
    if (!disabled) setEditing(true);
  };
  const removable = (v: T) => canRemove?.(v) ?? true;

  const onKeyDown = (e: React.KeyboardEvent<HTMLInputElement>) => {
    if (e.key === "Escape") {
      e.preventDefault();
      stop();
    } else if (e.key === "Enter") {
      e.preventDefault();
      if (filterValue.trim() === "") return stop();
      onCommit();
      if (props.keepEditingOnCommit) onFilterChange("");
      else stop();
    } else if (e.key === "Backspace" && filterValue === "") {
      const last = values.at(-1);
      if (last !== undefined && removable(last)) onRemove(last);
    }
  };

  const showPlaceholder = props.placeholder !== undefined && (values.length === 0 || (props.keepPlaceholder && !disabled));

  return (
    <div ref={root} className="input-with-chips" data-parcelon-input-with-chips="" data-editing={String(editing)} data-disabled={String(disabled)}>
      <div data-parcelon-input-with-chips-row="">
        {values.map((v) => {
          const label = getLabel(v);
          const blocked = (
            <span className="chip-close chip-close-blocked" aria-disabled="true">
              ×
            </span>
          );
          return (
            <span key={getId(v)} className="chip">
              {getIcon?.(v)}
              <span className="chip-label">{label}</span>
              {removable(v) ? (
                <ReasonButton className="chip-close" aria-label={`Remove ${label}`} reason={reason} onClick={() => onRemove(v)}>
                  ×
                </ReasonButton>
              ) : wrapBlockedRemove ? (
                wrapBlockedRemove(v, blocked)
              ) : (
                blocked
              )}
            </span>
          );
        })}
        <div data-parcelon-input-with-chips-workarea="">
          {editing ? (
            <input
              ref={input}
              data-parcelon-input-with-chips-input=""
              aria-label={props.inputLabel ?? props.placeholder}
              value={filterValue}
              placeholder={props.placeholder}
              onChange={(e) => onFilterChange(e.target.value)}
              onKeyDown={onKeyDown}
            />
          ) : (
            <ReasonButton className="chip-workarea" aria-label={props.inputLabel ?? props.placeholder} reason={reason} onClick={start} onFocus={start}>
              {showPlaceholder ? <span data-parcelon-input-with-chips-placeholder="">{props.placeholder}</span> : null}
            </ReasonButton>
          )}
        </div>
      </div>
      {props.children}
    </div>
  );
}
