// A modal question with a confirming button and "Cancel".
import { useEffect, useRef, type ReactNode } from "react";

// `danger` marks a confirmation that destroys something: its button takes the error colour.
// `busy` disables both buttons while the confirmed action runs; `confirmLabel` names the
// confirming button for assistive technology when its text alone is ambiguous.
export function ConfirmDialog({
  title,
  children,
  confirm,
  confirmLabel,
  onConfirm,
  onCancel,
  danger = false,
  busy = false,
}: {
  title: string;
  children: ReactNode;
  confirm: string;
  confirmLabel?: string;
  onConfirm: () => void;
  onCancel: () => void;
  danger?: boolean;
  busy?: boolean;
}) {
  const cancel = useRef<HTMLButtonElement>(null);
  useEffect(() => {
    cancel.current?.focus();
    const onKey = (e: KeyboardEvent) => e.key === "Escape" && onCancel();
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [onCancel]);
  return (
    <div className="modal-backdrop">
      <div className="modal" role="alertdialog" aria-modal="true" aria-label={title}>
        <h2>{title}</h2>
        <div className="modal-body">{children}</div>
        <div className="modal-actions">
          <button type="button" ref={cancel} disabled={busy} onClick={onCancel}>
            Cancel
          </button>
          <button type="button" className={danger ? "tone-fail" : undefined} aria-label={confirmLabel} disabled={busy} onClick={onConfirm}>
            {confirm}
          </button>
        </div>
      </div>
    </div>
  );
}
