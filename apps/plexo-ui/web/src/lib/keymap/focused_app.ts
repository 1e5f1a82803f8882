// The application in front, as the service's documents part reports it; none until it answers.
// Failures are ignored: without an answer nothing is known about the application in front.
import { useContext, useEffect, useState } from "react";
import { FrameContext } from "../../frame/frame_services";
import type { FocusedApp } from "./writer_actions";

const focusedOf = (value: unknown): FocusedApp | null => {
  const app = (value as { focused_app?: unknown } | null)?.focused_app;
  return app && typeof app === "object" ? app : null;
};

export function useFocusedApp(): FocusedApp | null {
  const frame = useContext(FrameContext);
  const call = frame?.call;
  const follow = frame?.follow;
  const [focused, setFocused] = useState<FocusedApp | null>(null);
  useEffect(() => {
    if (!call || !follow) return;
    let live = true;
    call("documents.activeDocument.get").then(
      (a) => live && setFocused(focusedOf(a)),
      () => undefined,
    );
    const stop = follow("documents.activeDocument.subscribe", (e) => live && setFocused(focusedOf(e)));
    return () => {
      live = false;
      stop();
    };
  }, [call, follow]);
  return focused;
}
