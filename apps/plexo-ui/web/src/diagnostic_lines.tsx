// The connection's plain reading and the service's latest toast, kept hidden in both windows'
// documents for diagnostics (and the browser suites read them).
import { useEffect, useState } from "react";
import { followTopic } from "./lib/daemon";
import { useDaemon } from "./lib/daemon/provider";

// The service's latest toast, followed across reconnects.
export function ToastLine() {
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

export function ConnectionLine() {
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
