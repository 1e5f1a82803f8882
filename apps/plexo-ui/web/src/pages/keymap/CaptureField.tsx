// A focusable box that records one key combination: click (or Enter), then press the combination.
import { useState, type KeyboardEvent } from "react";

export interface CapturedCombo {
  meta: boolean;
  ctrl: boolean;
  alt: boolean;
  shift: boolean;
  key: string;
  rawKey: string;
}

const namedKeys: Record<string, string> = {
  ArrowUp: "Up",
  ArrowDown: "Down",
  ArrowLeft: "Left",
  ArrowRight: "Right",
  " ": "Space",
  Spacebar: "Space",
};

export function captureDisplayName(key: string): string {
  if (Object.hasOwn(namedKeys, key)) return namedKeys[key];
  return key.length === 1 ? key.toUpperCase() : key;
}

const modifierKeys = new Set(["Shift", "Control", "Alt", "Meta"]);

export interface CaptureFieldProps {
  display: string;
  filled?: boolean;
  onCapture: (combo: CapturedCombo) => void;
  ariaLabel?: string;
}

export function CaptureField({ display, filled = false, onCapture, ariaLabel = "Keystroke" }: CaptureFieldProps) {
  const [capturing, setCapturing] = useState(false);
  const onKeyDown = (event: KeyboardEvent<HTMLDivElement>) => {
    // From the keyboard, Enter or Space starts the capture as a click does.
    if (!capturing) {
      if (event.key === "Enter" || event.key === " ") {
        event.preventDefault();
        setCapturing(true);
      }
      return;
    }
    if (modifierKeys.has(event.key)) return;
    if (event.key === "Tab" || event.key === "Escape") {
      setCapturing(false);
      return;
    }
    event.preventDefault();
    setCapturing(false);
    onCapture({
      meta: event.metaKey,
      ctrl: event.ctrlKey,
      alt: event.altKey,
      shift: event.shiftKey,
      key: captureDisplayName(event.key),
      rawKey: event.key,
    });
  };
  return (
    <div
      role="textbox"
      tabIndex={0}
      aria-label={ariaLabel}
      data-capturing={capturing ? "true" : "false"}
      className={`capture-field${filled ? " capture-field-filled" : ""}`}
      style={{ fontWeight: filled && !capturing ? 600 : 400 }}
      onClick={(event) => {
        event.currentTarget.focus();
        setCapturing(true);
      }}
      onBlur={() => setCapturing(false)}
      onKeyDown={onKeyDown}
    >
      {capturing ? "Press any key combo…" : display}
    </div>
  );
}
