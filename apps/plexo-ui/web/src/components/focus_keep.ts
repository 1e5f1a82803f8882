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
// focus fell to the page's body: what took the place of the control that had it. With `scope`,
// only when the focus was inside it before the change (a change that comes from elsewhere, a
// refresh, leaves the focus alone).
export function useFocusWhenLost(key: unknown, target: () => HTMLElement | null | undefined, scope?: () => HTMLElement | null | undefined): void {
  const last = useRef(key);
  const latest = useRef(target);
  latest.current = target;
  // Read while rendering, before the change reaches the page: where the focus is until then.
  const wasInside = useRef(false);
  if (!Object.is(last.current, key)) wasInside.current = !scope || (scope()?.contains(document.activeElement) ?? false);
  useEffect(() => {
    if (Object.is(last.current, key)) return;
    last.current = key;
    if (wasInside.current && focusLost()) latest.current()?.focus();
  });
}
