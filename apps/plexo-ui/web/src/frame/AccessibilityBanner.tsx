// The accessibility permission banner, and the service's own toasts.
import { useCallback, useEffect, useState } from "react";
import { useFrame } from "./frame_services";
import { useToasts } from "./toasts";
import { ProgressLabel } from "../components/progress";
import { ReasonButton, WAIT_REASON } from "../components/Note";

interface AccessibilityStatus {
  status?: string;
  needed?: boolean;
  repair_url?: string | null;
}

export function serviceToastTitle(title: string, body?: string | null): string {
  const bare = title.replace(/[.!?]$/, "");
  return body ? `${bare}. ${body}` : title;
}

export function AccessibilityBanner() {
  const frame = useFrame();
  const toasts = useToasts();
  const [status, setStatus] = useState<AccessibilityStatus | null>(null);
  const [busy, setBusy] = useState(false);
  // The read and the toast stream take the frame's stable parts: the frame changes with every
  // device update, and following it would read the status and subscribe again each time.
  const { call, follow, shell, epoch } = frame;

  const read = useCallback(() => {
    call("system.accessibility.status").then(
      (s) => setStatus(s ?? null),
      () => undefined,
    );
  }, [call]);

  useEffect(() => {
    if (frame.status?.kind !== "connected") return;
    read();
  }, [frame.status?.kind, epoch, read]);

  useEffect(
    () =>
      follow("system.toast.subscribe", (event) => {
        const e = (event ?? {}) as { title?: unknown; body?: unknown; severity?: unknown; action_url?: unknown };
        if (typeof e.title !== "string") return;
        const severity = e.severity === "warning" || e.severity === "error" || e.severity === "success" ? e.severity : "info";
        const actionUrl = typeof e.action_url === "string" ? e.action_url : null;
        toasts.show({
          title: serviceToastTitle(e.title, typeof e.body === "string" ? e.body : null),
          status: severity,
          closable: true,
          duration: 8000,
          action: actionUrl ? { label: "Open Settings", onClick: () => void shell("ipc_open_settings_url", { url: actionUrl }).catch(() => undefined) } : undefined,
        });
      }),
    [follow, shell, epoch, toasts],
  );

  if (!status || status.status !== "denied" || status.needed !== true) return null;
  return (
    <div className="banner banner-error" role="alert" data-banner="accessibility">
      <strong className="banner-title">Accessibility permission is off</strong>
      <p className="banner-detail">Required for writer actions and per-app keymaps. Keymap, firmware, and setup work without it.</p>
      {status.repair_url && (
        <button type="button" onClick={() => void frame.shell("ipc_open_settings_url", { url: status.repair_url }).catch(() => undefined)}>
          Open System Settings
        </button>
      )}
      <ReasonButton
        reason={busy ? WAIT_REASON : null}
        onClick={async () => {
          setBusy(true);
          try {
            await frame.restart();
            read();
          } catch {
            toasts.show({ title: "Couldn’t restart Plexo’s background service", status: "error" });
          } finally {
            setBusy(false);
          }
        }}
      >
        <ProgressLabel busy={busy} words="Applying…">
          I’ve enabled it
        </ProgressLabel>
      </ReasonButton>
    </div>
  );
}
