// Polling that runs only while the document is visible.
import { useEffect, useRef } from "react";

export const VISIBLE_AGAIN_MS = 250;

// Calls the action every `intervalMs` while the document is visible; when it becomes visible
// again the action runs once after a moment and the interval starts afresh. Failures are the
// action's own and are swallowed.
export function useVisiblePoll(action: () => unknown, intervalMs: number): void {
  const latest = useRef(action);
  latest.current = action;
  useEffect(() => {
    const visible = () => document.visibilityState === "visible";
    const fire = () => {
      try {
        void Promise.resolve(latest.current()).catch(() => undefined);
      } catch {
        // swallowed
      }
    };
    let period: ReturnType<typeof setInterval> | null = null;
    let soon: ReturnType<typeof setTimeout> | null = null;
    const startPeriod = () => {
      if (period) clearInterval(period);
      period = setInterval(() => visible() && fire(), intervalMs);
    };
    const onVisibility = () => {
      if (!visible()) return;
      if (soon) clearTimeout(soon);
      soon = setTimeout(() => {
        soon = null;
        fire();
        startPeriod();
      }, VISIBLE_AGAIN_MS);
    };
    startPeriod();
    document.addEventListener("visibilitychange", onVisibility);
    return () => {
      if (period) clearInterval(period);
      if (soon) clearTimeout(soon);
      document.removeEventListener("visibilitychange", onVisibility);
    };
  }, [intervalMs]);
}
