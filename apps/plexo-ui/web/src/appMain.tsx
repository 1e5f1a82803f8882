// The application module: everything the main and widget roots render once the entry has booted.
import { DaemonProvider, useDaemon } from "./lib/daemon/provider";
import { frontEndBuildId } from "./lib/daemon";
import { followServiceTheme } from "./lib/daemon/theme_follow";
import type { DocumentRole } from "./root";
import { lazy, useEffect, useState } from "react";
import { followTopic } from "./lib/daemon";
import { MainApp } from "./frame/app_main";
import { RecoveryFuse } from "./frame/update/recovery";
import { hasShell, shellCommand, shellListen, shellOperation } from "./lib/shell/commands";

// Inside the shell the main window's provider runs the update recovery.
const recovery = () =>
  new RecoveryFuse({
    invoke: (command, args) => shellCommand(command, args),
    listen: shellListen,
    relaunch: async () => void (await shellOperation("process:restart")),
  });

// The widget window's root and its dial load only in that window; the main window never needs them.
const WidgetRoot = lazy(() => import("./pages/typing/WidgetRoot").then((m) => ({ default: m.WidgetRoot })));

followServiceTheme();

// The service's latest toast, followed across reconnects.
function ToastLine() {
  const [toast, setToast] = useState<string | null>(null);
  useEffect(() => {
    let stop: (() => Promise<void>) | undefined;
    let gone = false;
    followTopic("system.toast.event", (event) => {
      const e = event as { title?: unknown; body?: unknown };
      setToast([e.title, e.body].filter((t) => typeof t === "string" && t).join(" — "));
    })
      .then((teardown) => (gone ? void teardown() : (stop = teardown)))
      .catch(() => {});
    return () => {
      gone = true;
      void stop?.();
    };
  }, []);
  return toast ? <p data-testid="toast">{toast}</p> : null;
}

function ConnectionLine() {
  const { status, dataFreshness, devices, devicesLoaded } = useDaemon();
  const text =
    status === null
      ? "Starting Plexo…"
      : status.kind === "connected"
        ? `connected to ${status.daemon_version} (build ${status.build_id ?? "unknown"})`
        : status.kind === "disconnected"
          ? `disconnected: ${status.reason}`
          : `incompatible: ${status.daemon_version}`;
  return (
    <section data-testid="daemon" data-freshness={dataFreshness} data-kind={status?.kind ?? "none"}>
      <p data-testid="daemon-status">{text}</p>
      <ul data-testid="devices" data-loaded={devicesLoaded}>
        {devices.map((d) => (
          <li key={d.device_id} data-device-id={d.device_id}>
            {String(d.display_name ?? d.name ?? d.device_id)}
          </li>
        ))}
      </ul>
    </section>
  );
}

export default function AppMain({ role }: { role: DocumentRole }) {
  return (
    <DaemonProvider role={role} recovery={role === "main" && hasShell() ? recovery : undefined}>
      {role === "main" ? (
        <>
          <MainApp />
          <main data-root={role} data-build-id={frontEndBuildId ?? ""} hidden>
            <h1>Scrivanta Plexo</h1>
            <ConnectionLine />
            <ToastLine />
          </main>
        </>
      ) : (
        <WidgetRoot>
          {/* The connection's plain reading, kept for diagnostics. */}
          <div hidden>
            <ConnectionLine />
            <ToastLine />
          </div>
        </WidgetRoot>
      )}
    </DaemonProvider>
  );
}
