// The set-up card of the two operating-system shortcuts that switch the system's own
// do-not-disturb. Only macOS has them; elsewhere the card renders nothing.
import { useCallback, useEffect, useRef, useState } from "react";
import { useFrame } from "../../frame/frame_services";

interface Status {
  on: boolean;
  off: boolean;
}

const ROWS = [
  { which: "on", name: "Scrivanta Focus On", does: "turns Do Not Disturb on" },
  { which: "off", name: "Scrivanta Focus Off", does: "turns it back off" },
] as const;

export function FocusShortcutSetup({ hideWhenComplete = false, onAllInstalled }: { hideWhenComplete?: boolean; onAllInstalled?: () => void }) {
  const frame = useFrame();
  const frameRef = useRef(frame);
  frameRef.current = frame;
  const inside = frame.insideShell;
  const [os, setOs] = useState<string | null | undefined>(undefined);
  const [status, setStatus] = useState<Status>({ on: false, off: false });
  const allInstalled = status.on && status.off;
  const onAll = useRef(onAllInstalled);
  onAll.current = onAllInstalled;

  useEffect(() => {
    if (!inside) return;
    let live = true;
    frameRef.current.shell("host_os").then(
      (answer) => live && setOs(typeof answer === "string" ? answer : null),
      () => live && setOs(null),
    );
    return () => {
      live = false;
    };
  }, [inside]);

  const refresh = useCallback(() => {
    if (!frameRef.current.insideShell) {
      setStatus({ on: false, off: false });
      return;
    }
    frameRef.current.shell("focus_shortcuts_status").then(
      (answer) => {
        const a = (answer ?? {}) as { on?: unknown; off?: unknown };
        setStatus({ on: a.on === true, off: a.off === true });
      },
      () => setStatus({ on: false, off: false }),
    );
  }, []);

  const mac = inside && os === "macos";
  useEffect(() => {
    if (!mac) return;
    const timer = setTimeout(refresh, 0);
    window.addEventListener("focus", refresh);
    return () => {
      clearTimeout(timer);
      window.removeEventListener("focus", refresh);
    };
  }, [mac, refresh]);

  useEffect(() => {
    if (mac && allInstalled) onAll.current?.();
  }, [mac, allInstalled]);

  if (!mac || (hideWhenComplete && allInstalled)) return null;
  return (
    <section className="section-card" data-testid="focus-shortcut-setup">
      {ROWS.map((row) => {
        const installed = status[row.which];
        return (
          <div key={row.which} className="section-card-head">
            <span>
              <strong>{row.name}</strong> {row.does}
            </span>
            {installed ? (
              <span className="tone-ok">
                <span className="status-dot" style={{ background: "currentColor" }} />
                Installed ✓
              </span>
            ) : (
              <button type="button" aria-label={`Add ${row.name}`} onClick={() => void frame.shell("open_focus_shortcut", { which: row.which }).catch(() => undefined)}>
                Add
              </button>
            )}
          </div>
        );
      })}
      <p className="feature-card-note">
        Add opens the shortcut in the Shortcuts app. Select Add Shortcut to install it. The list refreshes on return.{" "}
        <button type="button" className="link-button" onClick={refresh}>
          Re-check
        </button>
      </p>
    </section>
  );
}
