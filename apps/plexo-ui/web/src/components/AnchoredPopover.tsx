// A box beside the control that opened it, about that control: placed by useAnchoredBox (flipped
// or shifted to stay in the window, following the control while the page scrolls); the page
// around it stays usable; Escape closes it and gives the focus back to the control.
import { useRef, type ReactNode, type RefObject } from "react";
import { useAnchoredBox } from "./anchored";
import { useModalDialog } from "./modal";

export function AnchoredPopover({
  anchor,
  label,
  width,
  testId,
  onClose,
  children,
}: {
  anchor: RefObject<HTMLElement | null>;
  label: string;
  width: number;
  testId: string;
  onClose: () => void;
  children: ReactNode;
}) {
  const box = useRef<HTMLDivElement>(null);
  useAnchoredBox(anchor, box, true);
  useModalDialog(box, { onClose, modal: false });
  return (
    <div ref={box} className="popover" role="dialog" aria-label={label} data-testid={testId} style={{ width }}>
      {children}
    </div>
  );
}
