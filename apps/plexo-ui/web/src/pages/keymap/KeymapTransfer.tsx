// The folding export and import section of the keymap page, with the review of an import.
import { useContext, useRef, useState } from "react";
import { useModalDialog } from "../../components/modal";
import { FrameContext } from "../../frame/frame_services";
import { callChecked, keymapSchemas } from "../../lib/daemon/schemas";
import {
  exportText,
  locationText,
  readCandidate,
  readyText,
  reviewItems,
  reviewSummary,
  skipSet,
  withoutSkipped,
  type Candidate,
  type ReviewItem,
  type ReviewResult,
} from "../../lib/keymap/import_review";
import { ReasonButton, ReasonInput } from "../../components/Note";

// Why a blocked item's Skip cannot be unticked.
const BLOCKED_LEFT_OUT = "Blocked items are always left out of the import.";

export interface KeymapTransferProps {
  keymap: unknown;
  // Writes the keymap; returns an error text, or nothing when it was written.
  importKeymap: (keymap: Candidate) => Promise<string | null>;
}

export function KeymapTransfer({ keymap, importKeymap }: KeymapTransferProps) {
  const frame = useContext(FrameContext);
  const [open, setOpen] = useState(false);
  const [text, setText] = useState("");
  const [message, setMessage] = useState<string | null>(null);
  const [pending, setPending] = useState<Candidate | null>(null);
  const [review, setReview] = useState<{ result: ReviewResult; items: ReviewItem[]; candidate: Candidate } | null>(null);
  const [ticked, setTicked] = useState<Set<string>>(new Set());

  const copy = async () => {
    const body = exportText(keymap);
    try {
      if (frame?.writeClipboard) await frame.writeClipboard(body);
      else await navigator.clipboard.writeText(body);
      setMessage("Keymap JSON copied to the clipboard. Save it as a .sckm file.");
    } catch {
      setMessage("Couldn’t write to the clipboard.");
    }
  };

  const startReview = async () => {
    setPending(null);
    setReview(null);
    const read = readCandidate(text);
    if ("error" in read) return setMessage(read.error);
    const candidate = read.candidate;
    setMessage("Checking the import for suspicious patterns…");
    try {
      if (!frame) throw new Error("no service");
      const result: ReviewResult = await callChecked(frame, "keymap.reviewImport", { keymap: candidate }, keymapSchemas.reviewImportAnswer);
      const flags = result.flags;
      if (flags.length === 0) {
        setMessage(readyText(candidate));
        setPending(candidate);
        return;
      }
      setMessage(null);
      setTicked(new Set());
      setReview({ result: { ...result, flags }, items: reviewItems(flags), candidate });
    } catch (error) {
      setMessage(`Couldn’t run the import security review (${error instanceof Error ? error.message : String(error)}). ${readyText(candidate)}`);
      setPending(candidate);
    }
  };

  const apply = async (candidate: Candidate) => {
    setPending(null);
    setReview(null);
    setMessage("Importing…");
    const failure = await importKeymap(candidate);
    setMessage(failure ? `Import failed: ${failure}` : "Imported — the keymap is on the device.");
  };

  const cancelReview = () => {
    setReview(null);
    setMessage("Import canceled — nothing was written.");
  };

  return (
    <section className="keymap-transfer" data-testid="keymap-transfer">
      <button type="button" className="link" onClick={() => setOpen((o) => !o)}>
        {open ? "Hide export / import" : "Export / import keymap…"}
      </button>
      {open && (
        <div>
          <p>
            <ReasonButton reason={keymap ? null : "Waiting for the keymap."} onClick={copy}>
              Copy keymap JSON
            </ReasonButton>{" "}
            Full device-scoped keymap (layers + macros). No account data, no tokens.
          </p>
          <textarea
            rows={5}
            aria-label="Keymap JSON to import"
            placeholder="Paste a keymap JSON export here to import…"
            value={text}
            onChange={(e) => {
              setText(e.target.value);
              setPending(null);
            }}
          />
          <p>
            <ReasonButton reason={text.trim() === "" ? "Paste a keymap JSON export first." : null} onClick={startReview}>
              Review import
            </ReasonButton>
            {pending && (
              <button type="button" onClick={() => apply(pending)}>
                Apply import
              </button>
            )}
          </p>
          {message && (
            <p role="status" data-testid="keymap-transfer-message">
              {message}
            </p>
          )}
        </div>
      )}
      {review && <ReviewDialog review={review} ticked={ticked} setTicked={setTicked} onCancel={cancelReview} onApply={(c) => apply(c)} />}
    </section>
  );
}

function ReviewDialog({
  review,
  ticked,
  setTicked,
  onCancel,
  onApply,
}: {
  review: { result: ReviewResult; items: ReviewItem[]; candidate: Candidate };
  ticked: Set<string>;
  setTicked: (s: Set<string>) => void;
  onCancel: () => void;
  onApply: (candidate: Candidate) => void;
}) {
  const skip = skipSet(review.items, ticked);
  // Beside the import form it reviews: Escape cancels and the focus goes back, nothing is trapped.
  const box = useRef<HTMLDivElement>(null);
  useModalDialog(box, { onClose: onCancel, modal: false });
  return (
    <div role="dialog" aria-label="Review keymap import" data-testid="import-review" ref={box}>
      <h3>Review keymap import</h3>
      <p data-testid="import-review-summary">{reviewSummary(review.result, review.items)}</p>
      {review.items.map((item) => {
        const location = locationText(item.location);
        const skipped = skip.has(item.key);
        // A skipped item is drawn faded: what it shows and its edge, not its Skip box, whose focus
        // ring keeps its full colour.
        const fade = skipped && !item.blocked ? { opacity: 0.55 } : undefined;
        const edge = item.blocked ? "var(--color-error, #c0392b)" : item.suspicious ? "var(--color-warning, #d68a00)" : "#8884";
        return (
          <div
            key={item.key}
            data-testid={`review-item-${item.key}`}
            className={`review-item${item.blocked ? " review-blocked" : item.suspicious ? " review-suspicious" : ""}`}
            style={{ border: `1px solid ${fade ? `color-mix(in srgb, ${edge} 55%, transparent)` : edge}` }}
          >
            <span style={fade}>
              <strong>{item.blocked ? "BLOCKED" : item.suspicious ? "SUSPICIOUS" : "NOTICE"}</strong> {location}
            </span>
            <label>
              <ReasonInput
                type="checkbox"
                aria-label={`Skip ${location}`}
                checked={skipped}
                reason={item.blocked ? BLOCKED_LEFT_OUT : null}
                onChange={(e) => {
                  const next = new Set(ticked);
                  if (e.target.checked) next.add(item.key);
                  else next.delete(item.key);
                  setTicked(next);
                }}
              />
              <span style={fade}>{item.blocked ? "Blocked — this can’t be imported" : skipped ? "Skipped" : "Skip this item"}</span>
            </label>
            {item.flags.map((flag, i) => (
              <div key={i} style={fade}>
                <p>{flag.summary}</p>
                <pre style={{ whiteSpace: "pre-wrap" }}>{flag.evidence}</pre>
              </div>
            ))}
          </div>
        );
      })}
      <button type="button" onClick={onCancel}>
        Cancel import
      </button>
      <button type="button" onClick={() => onApply(withoutSkipped(review.candidate, skip))}>
        {skip.size > 0 ? `Apply import (skipping ${skip.size})` : "Apply import anyway"}
      </button>
    </div>
  );
}
