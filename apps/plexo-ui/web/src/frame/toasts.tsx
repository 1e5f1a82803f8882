// The toast list: newest first, at most three, bottom right; F8 moves the focus to it.
import { createContext, useCallback, useContext, useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { ProgressRegion } from "../components/progress";
import { errorSentence } from "../lib/daemon/errors";
import type { ToastSpec, Toasts } from "./update/updater";
import "./toasts.css";

export const TOAST_BRIEF_MS = 4000;
export const TOAST_READ_MS = 8000;
const MAX_TOASTS = 3;

interface Shown extends ToastSpec {
  id: string;
}

const ToastContext = createContext<Toasts | null>(null);

// "<prefix>: <message>" with a final full stop when the message has no final punctuation.
export function errorToastText(prefix: string, error?: unknown): string {
  const message = errorSentence(error);
  if (!message) return `${prefix}.`;
  return /[.!?…]$/.test(message) ? `${prefix}: ${message}` : `${prefix}: ${message}.`;
}

export function ToastProvider({ children }: { children: ReactNode }) {
  const [toasts, setToasts] = useState<Shown[]>([]);
  const timers = useRef(new Map<string, ReturnType<typeof setTimeout>>());
  const next = useRef(1);
  const list = useRef<HTMLOListElement>(null);

  const close = useCallback((id: string) => {
    const timer = timers.current.get(id);
    if (timer) clearTimeout(timer);
    timers.current.delete(id);
    setToasts((all) => all.filter((t) => t.id !== id));
  }, []);

  const show = useCallback(
    (toast: ToastSpec) => {
      const id = `toast-${next.current++}`;
      setToasts((all) => [{ ...toast, id }, ...all].slice(0, MAX_TOASTS));
      const duration = toast.duration ?? (toast.closable ? undefined : TOAST_BRIEF_MS);
      if (duration !== undefined)
        timers.current.set(
          id,
          setTimeout(() => close(id), duration),
        );
      return id;
    },
    [close],
  );

  useEffect(() => {
    const onKey = (event: KeyboardEvent) => {
      if (event.key === "F8") list.current?.focus();
    };
    window.addEventListener("keydown", onKey);
    const all = timers.current;
    return () => {
      window.removeEventListener("keydown", onKey);
      for (const timer of all.values()) clearTimeout(timer);
    };
  }, []);

  const api = useMemo(() => ({ show, close }), [show, close]);
  return (
    <ToastContext.Provider value={api}>
      {children}
      <ProgressRegion />
      <section aria-label="Notifications (F8)" className="toasts">
        {/* Each toast is told as it comes (a status or an alert), so the list itself is no list. */}
        <ol ref={list} tabIndex={-1} role="none">
          {toasts.map((t) => (
            <li key={t.id} role={t.status === "error" || t.status === "warning" ? "alert" : "status"} className={`toast toast-${t.status}`}>
              <span>{t.title}</span>
              {t.action && (
                <button
                  type="button"
                  onClick={() => {
                    close(t.id);
                    t.action!.onClick();
                  }}
                >
                  {t.action.label}
                </button>
              )}
              {t.closable && (
                <button type="button" aria-label="Close" onClick={() => close(t.id)}>
                  ×
                </button>
              )}
            </li>
          ))}
        </ol>
      </section>
    </ToastContext.Provider>
  );
}

export function useToasts(): Toasts {
  const value = useContext(ToastContext);
  if (!value) throw new Error("useToasts must be used within <ToastProvider>");
  return value;
}
