// Progress words that take a control's label's place ("Sending…", "Saving…") or stand beside it
// change what the control says without moving the focus, so a screen reader would not tell them:
// each is told through one polite live region, once each time it appears.
import { useEffect, type ReactNode } from "react";

export const PROGRESS_REGION_ID = "progress-status";

// The region itself: drawn once by the page's frame, so that it is in place before anything is told.
export function ProgressRegion() {
  return <div id={PROGRESS_REGION_ID} role="status" aria-live="polite" className="visually-hidden" />;
}

function region(): HTMLElement {
  let el = document.getElementById(PROGRESS_REGION_ID);
  if (!el) {
    el = document.createElement("div");
    el.id = PROGRESS_REGION_ID;
    el.setAttribute("role", "status");
    el.setAttribute("aria-live", "polite");
    el.className = "visually-hidden";
    document.body.appendChild(el);
  }
  return el;
}

// Tells the words once. The region is emptied first and written a moment later, so that the same
// words told again (a second save) are told as new.
export function announceProgress(words: string): void {
  const el = region();
  el.textContent = "";
  setTimeout(() => {
    el.textContent = words;
  }, 50);
}

// Tells `words` each time they appear (null while there is nothing in progress).
export function useProgressWords(words: string | null): void {
  useEffect(() => {
    if (words !== null) announceProgress(words);
  }, [words]);
}

// A control's label that the progress words replace while `busy`.
export function ProgressLabel({ busy, words, children }: { busy: boolean; words: string; children: ReactNode }) {
  useProgressWords(busy ? words : null);
  return <>{busy ? words : children}</>;
}
