// What every dialog does with the focus and the keyboard: on opening it takes the focus (the
// element `initialFocus` selects, else its first control, else the box itself) and makes
// everything outside it inert; Tab and Shift+Tab go round its controls; Escape closes it; on
// closing the page comes back to life and the focus returns to the element that had it before.
// A non-modal dialog (an editor beside the page it edits) keeps only Escape and the focus return.
import { useEffect, useRef, type HTMLAttributes, type ReactNode, type RefObject } from "react";

const focusableSelector = [
  "button:not([disabled])",
  "[href]",
  "input:not([disabled]):not([type='hidden'])",
  "select:not([disabled])",
  "textarea:not([disabled])",
  "summary",
  "[tabindex]:not([tabindex='-1'])",
].join(",");

export function focusablesIn(box: HTMLElement): HTMLElement[] {
  // Hidden controls (display none, collapsed disclosures) take no focus; a DOM without layout
  // cannot tell, and keeps them all.
  return Array.from(box.querySelectorAll<HTMLElement>(focusableSelector)).filter((el) => !el.closest("[inert]") && (typeof el.checkVisibility !== "function" || el.checkVisibility()));
}

// Makes every element outside `box` inert: the siblings of the box and of each of its ancestors
// up to the body. Gives back the undo, which restores exactly what each element had before.
export function inertOutside(box: HTMLElement): () => void {
  const changed: { el: Element; had: boolean }[] = [];
  for (let node: Element | null = box; node && node !== document.body && node.parentElement; node = node.parentElement) {
    for (const sibling of Array.from(node.parentElement.children)) {
      if (sibling === node || sibling instanceof HTMLScriptElement) continue;
      changed.push({ el: sibling, had: sibling.hasAttribute("inert") });
      sibling.setAttribute("inert", "");
    }
  }
  return () => {
    for (const { el, had } of changed.reverse()) if (!had) el.removeAttribute("inert");
  };
}

export interface ModalOptions {
  // Called on Escape; a dialog without it ignores Escape (a step that must be answered).
  onClose?: () => void;
  // A selector inside the dialog, or an element, for the first focus.
  initialFocus?: string | RefObject<HTMLElement | null>;
  // False for a dialog that sits beside what it edits: no trap and no inert background.
  modal?: boolean;
}

// The open dialogs, innermost last. Escape belongs to the innermost one; Tab to the innermost
// modal one (a popover open inside a modal leaves the modal's trap in place).
const openDialogs: { el: HTMLElement; modal: boolean }[] = [];

// The opener of the dialog that closed last, until the closing is done: a dialog that takes its
// place (the next step of a question) was opened by the same control, whose press removed the
// focus with the step before, and gives the focus back to it in turn.
let handedOver: HTMLElement | null = null;

// Whether the innermost dialog `el` answers an Escape pressed where the focus is now. A modal one
// always does. One beside the page does when the focus is inside it, or anywhere in the dialog it
// was opened in: with a popover open in a modal, Escape closes the popover first, then the modal.
function answersEscape(el: HTMLElement, modal: boolean): boolean {
  if (modal) return true;
  const focus = document.activeElement;
  if (el.contains(focus)) return true;
  const around = openDialogs.findLast((d) => d.el !== el && d.el.contains(el));
  return around !== undefined && around.el.contains(focus);
}

export function useModalDialog(box: RefObject<HTMLElement | null>, options: ModalOptions = {}): void {
  const latest = useRef(options);
  latest.current = options;
  const modal = options.modal !== false;
  useEffect(() => {
    const el = box.current;
    if (!el) return;
    const active = document.activeElement instanceof HTMLElement && document.activeElement !== document.body && document.activeElement.isConnected ? document.activeElement : null;
    const opener = active ?? (handedOver?.isConnected ? handedOver : null);
    const undoInert = modal ? inertOutside(el) : () => {};
    const entry = { el, modal };
    openDialogs.push(entry);
    const wanted = latest.current.initialFocus;
    const first = typeof wanted === "string" ? el.querySelector<HTMLElement>(wanted) : (wanted?.current ?? null);
    if (!el.contains(document.activeElement)) {
      const target = first ?? focusablesIn(el)[0] ?? el;
      if (target === el && !el.hasAttribute("tabindex")) el.setAttribute("tabindex", "-1");
      target.focus();
    }
    // On the window, so that a key pressed with the focus lost to the page body (a click on the
    // backdrop) still reaches the dialog; a control inside that handled the key itself (by
    // preventing its default) keeps it.
    const onKey = (event: KeyboardEvent) => {
      if (event.defaultPrevented) return;
      if (event.key === "Escape") {
        if (openDialogs[openDialogs.length - 1] !== entry || !latest.current.onClose || !answersEscape(el, modal)) return;
        event.preventDefault();
        latest.current.onClose();
        return;
      }
      if (event.key !== "Tab" || !modal || openDialogs.findLast((d) => d.modal) !== entry) return;
      const items = focusablesIn(el);
      event.preventDefault();
      if (items.length === 0) return;
      const at = items.indexOf(document.activeElement as HTMLElement);
      const next = event.shiftKey ? (at <= 0 ? items.length - 1 : at - 1) : at === -1 || at === items.length - 1 ? 0 : at + 1;
      items[next].focus();
    };
    window.addEventListener("keydown", onKey);
    return () => {
      window.removeEventListener("keydown", onKey);
      openDialogs.splice(openDialogs.indexOf(entry), 1);
      undoInert();
      handedOver = opener;
      // Back to the opener unless the focus has already gone somewhere else on purpose. After the
      // key or click that closed the dialog is done: an Enter that closes it would otherwise go on
      // to press the opener and open the dialog again.
      setTimeout(() => {
        if (handedOver === opener) handedOver = null;
        const now = document.activeElement;
        if (opener?.isConnected && (!now || now === document.body || !now.isConnected)) opener.focus();
      }, 0);
    };
  }, [box, modal]);
}

// The shared modal box: the backdrop, then the box with its role and accessible name.
export function ModalBox({
  label,
  role = "dialog",
  onClose,
  onOutside,
  initialFocus,
  className = "modal",
  children,
  ...rest
}: {
  label: string;
  role?: "dialog" | "alertdialog";
  onClose?: () => void;
  onOutside?: () => void;
  initialFocus?: ModalOptions["initialFocus"];
  className?: string;
  children: ReactNode;
} & Omit<HTMLAttributes<HTMLDivElement>, "role">) {
  const box = useRef<HTMLDivElement>(null);
  useModalDialog(box, { onClose, initialFocus });
  return (
    <div className="modal-backdrop" onMouseDown={(e) => e.target === e.currentTarget && onOutside?.()}>
      <div ref={box} className={className} role={role} aria-modal="true" aria-label={label} tabIndex={-1} {...rest}>
        {children}
      </div>
    </div>
  );
}

// A dialog that sits in the page beside what it is about: Escape closes it and the focus goes
// back to its opener, but the page around it stays usable.
export function InlineDialog({ label, onClose, children, ...rest }: { label: string; onClose?: () => void; children: ReactNode } & Omit<HTMLAttributes<HTMLDivElement>, "role">) {
  const box = useRef<HTMLDivElement>(null);
  useModalDialog(box, { onClose, modal: false });
  return (
    <div ref={box} role="dialog" aria-label={label} {...rest}>
      {children}
    </div>
  );
}
