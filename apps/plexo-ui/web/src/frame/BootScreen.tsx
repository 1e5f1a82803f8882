// The screen shown while the document boots and while a page module loads.
import type { ConnectionStatus } from "./frame_services";

export function bootDetail(status: ConnectionStatus | null, devicesLoaded: boolean): string {
  if (!status) return "Starting up…";
  switch (status.kind) {
    case "connected":
      return devicesLoaded ? "Ready" : "Connected. Loading devices…";
    case "incompatible-version":
      return "Restarting the background service…";
    case "disconnected":
      if (status.updateRestart && status.reason) return status.reason;
      if (status.reason === "starting" || status.reason === "daemon not running") return "Looking for the background service…";
      return "Connecting to the background service…";
  }
}

export function Wordmark() {
  return (
    <span className="wordmark" translate="no">
      Plexo
    </span>
  );
}

export function BootScreen({ detail = "Starting Plexo…" }: { detail?: string }) {
  return (
    <div className="boot-screen" role="status" aria-label="Starting Plexo">
      <Wordmark />
      <div className="boot-dots" aria-hidden="true">
        {[0, 0.16, 0.32].map((delay) => (
          <span key={delay} className="boot-dot" style={{ animationDelay: `${delay}s` }} />
        ))}
      </div>
      <p className="boot-detail">{detail}</p>
    </div>
  );
}
