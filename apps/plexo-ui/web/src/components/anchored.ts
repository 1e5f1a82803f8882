// Keeps a floating box beside the control that opened it: on the side asked for, on the other
// side when that one has no room, moved along its side to stay inside the window, and kept in
// place while the page scrolls or either box changes size. Placement by @floating-ui/dom.
import { autoUpdate, computePosition, flip, offset, shift, type Placement } from "@floating-ui/dom";
import { useLayoutEffect, type RefObject } from "react";

export interface AnchoredOptions {
  placement?: Placement;
  // The space between the control and the box, in pixels.
  gap?: number;
}

export function useAnchoredBox(anchor: RefObject<HTMLElement | null>, box: RefObject<HTMLElement | null>, open: boolean, { placement = "right-start", gap = 8 }: AnchoredOptions = {}): void {
  useLayoutEffect(() => {
    const from = anchor.current;
    const floating = box.current;
    if (!open || !from || !floating) return;
    // Fixed, so that no scrolling or clipping box around the control cuts the box off.
    Object.assign(floating.style, { position: "fixed", top: "0px", left: "0px" });
    let live = true;
    const place = () =>
      void computePosition(from, floating, { placement, strategy: "fixed", middleware: [offset(gap), flip(), shift({ padding: 8 })] }).then(({ x, y, placement: side }) => {
        if (!live) return;
        floating.style.left = `${x}px`;
        floating.style.top = `${y}px`;
        floating.dataset.placement = side;
      });
    const stop = autoUpdate(from, floating, place);
    return () => {
      live = false;
      stop();
    };
  }, [anchor, box, open, placement, gap]);
}
