// The focus kept where the user works when what held it goes away: a control removed by its own
// press (an editor's Cancel, a button replaced by the form it opens) would leave the focus on the
// page's body, where the next Tab starts again from the top.
import { useEffect, useRef } from "react";

// Whether the focus has fallen to the page's body.
export const focusLost = (): boolean => {
  const at = document.activeElement;
  return !at || at === document.body || !at.isConnected;
};

// After each render in which `key` changed, the element `target` names takes the focus if the
// focus fell to the page's body: what took the place of the control that had it.
export function useFocusWhenLost(key: unknown, target: () => HTMLElement | null | undefined): void {
  const last = useRef(key);
  const latest = useRef(target);
  latest.current = target;
  useEffect(() => {
    if (Object.is(last.current, key)) return;
    last.current = key;
    if (focusLost()) latest.current()?.focus();
  });
}
