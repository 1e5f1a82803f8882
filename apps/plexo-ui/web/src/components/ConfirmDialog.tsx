// A modal question with a confirming button and "Cancel".
import { useRef, type ReactNode } from "react";
import { useModalDialog } from "./modal";
import { ReasonButton, WAIT_REASON } from "./Note";

// `danger` marks a confirmation that destroys something: its button takes the error colour.
// `busy` turns both buttons off, in the keyboard's reach, while the confirmed action runs; `confirmLabel` names the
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
  const box = useRef<HTMLDivElement>(null);
  useModalDialog(box, { onClose: onCancel, initialFocus: cancel });
  return (
    <div className="modal-backdrop">
      <div className="modal" role="alertdialog" aria-modal="true" aria-label={title} ref={box}>
        <h2>{title}</h2>
        <div className="modal-body">{children}</div>
        <div className="modal-actions">
          <ReasonButton ref={cancel} reason={busy ? WAIT_REASON : null} onClick={onCancel}>
            Cancel
          </ReasonButton>
          <ReasonButton className={danger ? "danger" : "primary"} aria-label={confirmLabel} reason={busy ? WAIT_REASON : null} onClick={onConfirm}>
            {confirm}
          </ReasonButton>
        </div>
      </div>
    </div>
  );
}
