// The engineering console of internal builds: the service connection and, for the chosen
// keyboard, its keymap grid with the keyboard's own macro step limit.
import { lazy, Suspense, useEffect, useMemo, useState } from "react";
import { useFrame, type ConnectionStatus } from "../../frame/frame_services";
import type { PageProps } from "../../frame/pages";
import { useDeviceLimits } from "../device/useDeviceLimits";
import { KeymapGrid, type GridKeymapClient } from "../keymap/KeymapGrid";
import { useKeymapClient } from "../keymap/use_held_keymap";

export function connectionBanner(status: ConnectionStatus | null): { text: string; error: boolean } {
  if (!status) return { text: "Connecting to plexod…", error: false };
  if (status.kind === "connected") return { text: `Connected to plexod v${status.daemonVersion ?? ""}${status.channel ? ` (${status.channel})` : ""}`, error: false };
  if (status.kind === "incompatible-version")
    return {
      text: `Restart Plexo to apply update — UI v${status.clientVersion ?? ""} is incompatible with daemon (supports v${status.accepted?.min ?? ""} to v${status.accepted?.max ?? ""}).`,
      error: true,
    };
  return { text: `Disconnected — ${status.reason ?? ""}`, error: true };
}

// The keyboard's keymap grid; the grid hears the keyboard's keymap events through the frame.
export function DeveloperKeymap({ deviceId }: { deviceId: string }) {
  const { follow } = useFrame();
  const keymaps = useKeymapClient();
  const limits = useDeviceLimits();
  const client = useMemo<GridKeymapClient>(
    () => ({
      get: keymaps.get,
      set: keymaps.set,
      subscribe: (id, listener) => follow("keymap.subscribe", listener, { params: { device_id: id } }),
    }),
    [follow, keymaps],
  );
  const stepLimit = typeof limits?.macro_max_steps === "number" ? limits.macro_max_steps : undefined;
  return <KeymapGrid deviceId={deviceId} client={client} deviceStepLimit={stepLimit} />;
}

// The 3D views and their rendering library load only when this page shows them.
const ThreeViews = lazy(() =>
  import("./three/index").then((three) => ({
    default: ({ part }: { part: "demos" | "animator" }) =>
      part === "demos" ? (
        <>
          <three.ConnectionsDemo />
          <three.KeycapDemo />
        </>
      ) : (
        <three.KeyboardAnimator />
      ),
  })),
);

export function App(_props: Partial<PageProps>) {
  const frame = useFrame();
  const [developerMode, setDeveloperMode] = useState(false);
  useEffect(() => {
    frame.call("system.developerMode.get", {}).then(
      (answer) => setDeveloperMode((answer as { enabled?: unknown } | null)?.enabled === true),
      () => {},
    );
  }, [frame.call]);
  const banner = connectionBanner(frame.status);
  const active = frame.devices.some((d) => d.device_id === frame.activeDeviceId) ? frame.activeDeviceId : null;
  return (
    <main className="developer-page" data-testid="developer-page">
      <header>
        <h1>Scrivanta Plexo</h1>
        <p style={{ userSelect: "none", cursor: "default" }}>Cross-platform desktop hub for the Scrivanta ecosystem.</p>
      </header>
      <p role={banner.error ? "alert" : "status"} data-testid="developer-connection" className={banner.error ? "error" : undefined}>
        {banner.text}
      </p>
      <Suspense fallback={null}>
        <ThreeViews part="demos" />
      </Suspense>
      <section data-testid="developer-settings">
        {frame.devices.length > 1 && (
          <div role="group" aria-label="Devices">
            {frame.devices.map((d) => (
              <button key={d.device_id} type="button" aria-pressed={d.device_id === active} onClick={() => frame.setActiveDevice(d.device_id)}>
                {d.display_name ?? d.device_id}
              </button>
            ))}
          </div>
        )}
        {active && <DeveloperKeymap key={active} deviceId={active} />}
      </section>
      {developerMode && (
        <Suspense fallback={null}>
          <ThreeViews part="animator" />
        </Suspense>
      )}
    </main>
  );
}

export default App;
