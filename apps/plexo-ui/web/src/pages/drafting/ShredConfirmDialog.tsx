// The question before any shred: it names what will be destroyed, warns about drafts with no
// cloud copy, and only goes ahead once the user has typed the word "shred".

import { useState } from "react";
import { ModalBox } from "../../components/modal";
import { SHRED_FIELD_MAX, SHRED_WORD, shredConfirmTexts, shredConfirmed, type ShredTarget } from "./mutation";
import { ReasonButton, ReasonInput, WAIT_REASON } from "../../components/Note";

export function ShredConfirmDialog({ targets, running, onConfirm, onClose }: { targets: readonly ShredTarget[]; running: boolean; onConfirm: () => void; onClose: () => void }) {
  const [typed, setTyped] = useState("");
  const texts = shredConfirmTexts(targets);
  // Closing mid-shred would hide how far it got.
  const close = () => {
    if (!running) onClose();
  };
  const ready = shredConfirmed(typed) && !running;
  const shredOff = running ? WAIT_REASON : ready ? null : `Type ${SHRED_WORD.toUpperCase()} first.`;
  return (
    <ModalBox role="alertdialog" label={texts.title} data-testid="shred-confirm" onClose={close}>
      <h2>{texts.title}</h2>
      <div className="modal-body">
        <p>{texts.body}</p>
        {texts.warning && (
          <p data-testid="shred-never-synced" style={{ fontWeight: 700, color: "var(--color-error, #c0392b)" }}>
            {texts.warning}
          </p>
        )}
        <ReasonInput
          aria-label="Confirmation word"
          value={typed}
          maxLength={SHRED_FIELD_MAX}
          onChange={(e) => setTyped(e.target.value.slice(0, SHRED_FIELD_MAX))}
          reason={running ? WAIT_REASON : null}
          autoFocus
        />
        <p>
          Type <b>{SHRED_WORD.toUpperCase()}</b> in the box above to confirm.
        </p>
      </div>
      <div className="modal-actions">
        <ReasonButton onClick={close} reason={running ? WAIT_REASON : null}>
          Cancel
        </ReasonButton>
        <ReasonButton className="danger" reason={shredOff} onClick={() => ready && onConfirm()}>
          {running ? "Shredding…" : texts.confirm}
        </ReasonButton>
      </div>
    </ModalBox>
  );
}
