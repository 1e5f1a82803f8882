// The service banner above the device shell: one at a time, the first that applies.
import { useEffect, useState } from "react";
import type { ConnectionStatus } from "./frame_services";
import { useFrame } from "./frame_services";
import { useServiceStart } from "./service_start";
import { useToasts } from "./toasts";
import { checkEvent, devicesSchemas } from "../lib/daemon/schemas";
import { ReasonButton, WAIT_REASON } from "../components/Note";

export type Severity = "error" | "warning" | "info";

export interface BannerContent {
  id: string;
  severity: Severity;
  title: string;
  detail: string;
  button?: "start" | "restart" | "copy";
}

export interface BannerFacts {
  recoveryError: string | null;
  recoveryInProgress: boolean;
  status: ConnectionStatus | null;
  startFailure: string | null;
  appBuildId: string;
  usbRefused: boolean;
}

export function serviceBanner(f: BannerFacts): BannerContent | null {
  if (f.recoveryError) return { id: "recovery-failed", severity: "error", title: "Automatic rollback needs help", detail: f.recoveryError };
  if (f.recoveryInProgress)
    return {
      id: "recovery-running",
      severity: "warning",
      title: "Restoring the last known-good version",
      detail: "Plexo is downloading and verifying the previous signed release. Keep Plexo open.",
    };
  const s = f.status;
  if (!s) return null;
  if (s.kind === "disconnected" && f.startFailure)
    return {
      id: "start-failure",
      severity: "error",
      title: "Plexo’s background service couldn’t start",
      detail: `${f.startFailure}. Fix this, then start the service again.`,
      button: "start",
    };
  if (s.kind === "disconnected")
    return {
      id: "disconnected",
      severity: "warning",
      title: "Not connected to Plexo’s background service",
      detail: "The service may still be starting. Device data is unavailable until it connects.",
      button: "start",
    };
  if (s.kind === "incompatible-version") {
    let service: string;
    if (s.daemonVersion) service = `v${s.daemonVersion}`;
    else if (s.accepted && s.accepted.min === s.accepted.max) service = `one accepting v${s.accepted.min}`;
    else if (s.accepted) service = `one accepting v${s.accepted.min}–v${s.accepted.max}`;
    else service = "of another version";
    return {
      id: "incompatible",
      severity: "error",
      title: `Version mismatch: app v${s.clientVersion ?? "?"}, background service ${service}`,
      detail: "The app and its background service must be the same version, and the automatic restart did not resolve it. Restart the service below. If the mismatch persists, reinstall Plexo.",
      button: "restart",
    };
  }
  if (s.daemonBuildId && f.appBuildId && s.daemonBuildId !== f.appBuildId)
    return {
      id: "build-mismatch",
      severity: "warning",
      title: "Plexo is talking to a background service from a different build",
      detail: `Service build ${s.daemonBuildId}, app build ${f.appBuildId}. Restart Plexo, or stop the other service.`,
    };
  if (f.usbRefused)
    return {
      id: "usb-access",
      severity: "warning",
      title: "Linux won’t let Plexo open your Scrivanta",
      detail: "Run the setup command in a terminal once to give Plexo access to Scrivanta devices on this computer.",
      button: "copy",
    };
  return null;
}

export function ServiceBanner({ recoveryError, recoveryInProgress }: { recoveryError: string | null; recoveryInProgress: boolean }) {
  const frame = useFrame();
  const toasts = useToasts();
  const [startFailure, setStartFailure] = useState<string | null>(null);
  const [usb, setUsb] = useState<{ refused: boolean; command: string }>({ refused: false, command: "" });
  const control = useServiceStart();
  const disconnected = frame.status?.kind === "disconnected";
  // The effects below take the frame's stable parts, not the frame: it changes with every device
  // update, and following it would restart the ask and the subscription each time.
  const { shell, follow, epoch, insideShell } = frame;

  useEffect(() => {
    if (!disconnected || !insideShell) {
      setStartFailure(null);
      return;
    }
    let live = true;
    const ask = () =>
      shell("daemon_startup_failure").then(
        (v) =>
          live &&
          setStartFailure(
            typeof v === "string" && v !== "" ? v : typeof v === "object" && v !== null && typeof (v as { reason?: unknown }).reason === "string" ? (v as { reason: string }).reason : null,
          ),
        () => undefined,
      );
    void ask();
    const timer = setInterval(() => void ask(), 5000);
    return () => {
      live = false;
      clearInterval(timer);
    };
  }, [disconnected, insideShell, shell]);

  useEffect(
    () =>
      follow("devices.usbAccess.subscribe", (value) => {
        const doc = checkEvent(devicesSchemas.usbAccessValue, "devices.usbAccess.event", value);
        if (doc) setUsb({ refused: doc.refused.length > 0, command: doc.setup_command });
      }),
    [follow, epoch],
  );

  const banner = serviceBanner({
    recoveryError,
    recoveryInProgress,
    status: frame.status,
    startFailure,
    appBuildId: frame.appBuildId,
    usbRefused: usb.refused,
  });
  if (!banner) return null;

  const runRepair = () => control.start(banner.button === "restart" ? "restart" : "repair");

  const copy = async () => {
    const text = usb.command;
    try {
      try {
        if (!frame.writeClipboard) throw new Error("no shell clipboard");
        await frame.writeClipboard(text);
      } catch {
        if (navigator.clipboard) await navigator.clipboard.writeText(text);
        else {
          const area = document.createElement("textarea");
          area.value = text;
          area.style.position = "fixed";
          area.style.opacity = "0";
          document.body.appendChild(area);
          area.select();
          const ok = document.execCommand("copy");
          area.remove();
          if (!ok) throw new Error("copy refused");
        }
      }
      toasts.show({ title: "Setup command copied", status: "success" });
    } catch {
      toasts.show({ title: "Couldn’t copy the setup command", status: "error" });
    }
  };

  let detail = banner.detail;
  let buttonLabel = banner.button === "restart" ? "Restart background service" : banner.button === "copy" ? "Copy setup command" : "Start background service";
  let busy = false;
  let extra: string | null = null;
  if (banner.button === "start" || banner.button === "restart") {
    const { phase } = control;
    detail = control.statusText ?? detail;
    busy = control.busy;
    if (phase.kind === "running") buttonLabel = "Starting…";
    else if ((phase.kind === "done" && !phase.outcome.ok) || phase.kind === "unreachable") buttonLabel = "Try again";
    if (control.suggestsLoginItems) extra = "Open Login Items";
  }

  return (
    <div className={`banner banner-${banner.severity}`} role={banner.severity === "info" ? "status" : "alert"} data-banner={banner.id}>
      <strong className="banner-title">{banner.title}</strong>
      <p className="banner-detail">{detail}</p>
      {busy && <progress aria-label="Starting the background service" />}
      {banner.button && (
        <ReasonButton reason={busy ? WAIT_REASON : null} onClick={() => void (banner.button === "copy" ? copy() : runRepair())}>
          {buttonLabel}
        </ReasonButton>
      )}
      {extra && (
        <button type="button" onClick={control.openLoginItems}>
          {extra}
        </button>
      )}
    </div>
  );
}
