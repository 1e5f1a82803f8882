// What a drafting device's pages show instead of their content: the device is gone, or the
// service's data is not live (still reconnecting, or out of reach).
import type { ConnectionStatus } from "../../../frame/frame_services";

export type Freshness = "live" | "reconnecting" | "unavailable";

// The frame keeps a lost connection's status as connected through the reconnect grace; before
// the first connection nothing is known yet, which reads as reconnecting.
export function freshnessOf(status: ConnectionStatus | null): Freshness {
  if (status === null) return "reconnecting";
  return status.kind === "connected" ? "live" : "unavailable";
}

export function DeviceDisconnected({ what }: { what: string }) {
  return (
    <section className="feature-card" data-testid="device-disconnected">
      <h1>Device disconnected</h1>
      <p>This device is no longer attached. Reconnect it to see its {what}.</p>
    </section>
  );
}

export function DeviceSourceUnavailable({ name, what, freshness }: { name: string; what: string; freshness: Freshness }) {
  const lost = freshness === "unavailable";
  return (
    <section>
      <h1>{name}</h1>
      <div className="feature-card" data-testid="device-source-unavailable">
        <strong>{lost ? "Data unavailable" : "Reconnecting…"}</strong>
        <p>
          {lost
            ? `Plexo can’t reach its background service, so it can’t show ${name}’s ${what} right now.`
            : `Plexo is reconnecting to its background service. ${name}’s ${what} come back once it has; until then nothing here is current.`}
        </p>
      </div>
    </section>
  );
}
