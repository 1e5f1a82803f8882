// The engineering console of internal builds: the service connection, the chosen keyboard's
// keymap grid and settings snapshots, the focus profiles, the writer-action catalog, the dash
// gauge laboratory and the developer-mode switch; in developer mode, the live frame stream.
import { lazy, Suspense, useEffect, useMemo, useRef, useState } from "react";
import { useFrame, type ConnectionStatus } from "../../frame/frame_services";
import type { PageProps } from "../../frame/page_props";
import { createDebugClient, type DebugClient } from "../../lib/daemon/clients";
import { DebugClientProvider } from "../debug/debug_client";
import { FrameStream } from "../debug/debug_frames";
import { useDeviceLimits } from "../device/useDeviceLimits";
import { useRovingGroup } from "../../components/roving";
import { FocusProfilesPanel } from "../focus/FocusProfilesPanel";
import { KeymapGrid, type GridKeymapClient } from "../keymap/KeymapGrid";
import { useKeymapClient } from "../keymap/use_held_keymap";
import { GaugeLab } from "./GaugeLab";
import { RollbackPanel } from "./RollbackPanel";
import { WritingAppsPanel } from "./WritingAppsPanel";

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

export const taglineClicksToUnlock = 7;
export const taglineResetMs = 5000;

// The service's developer mode as the page shows it: read on opening, switched on once the build
// is known to be internal, and changed at once on the user's word with the previous state back
// when the service refuses.
function useDeveloperMode(client: DebugClient, shell: (command: string) => Promise<unknown>) {
  const [on, setOn] = useState(false);
  const onRef = useRef(on);
  onRef.current = on;
  const opening = useRef({ client, shell });
  // Once per opening of the page, whatever the frame hands in later.
  useEffect(() => {
    const { client, shell } = opening.current;
    let live = true;
    client.getDeveloperMode().then(
      (enabled) => live && setOn((shown) => shown || enabled),
      () => undefined,
    );
    shell("internal_build").then(
      (internal) => {
        if (!live || internal !== true) return;
        setOn(true);
        client.setDeveloperMode(true).catch(() => undefined);
      },
      () => undefined,
    );
    return () => {
      live = false;
    };
  }, []);
  const change = (next: boolean) => {
    const previous = onRef.current;
    setOn(next);
    client.setDeveloperMode(next).catch(() => setOn(previous));
  };
  return [on, change] as const;
}

export function App(_props: Partial<PageProps>) {
  const frame = useFrame();
  const { call, follow, shell } = frame;
  const debug = useMemo(() => createDebugClient(call, follow), [call, follow]);
  const [developer, setDeveloper] = useDeveloperMode(debug, shell);
  const [tab, setTab] = useState<"settings" | "debug">("settings");
  const shown = developer ? tab : "settings";
  const sections = useRovingGroup("tab");
  const devices = useRovingGroup("radio");
  const banner = connectionBanner(frame.status);
  const active = frame.devices.some((d) => d.device_id === frame.activeDeviceId) ? frame.activeDeviceId : null;

  const clicks = useRef(0);
  const clickTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  useEffect(() => () => void (clickTimer.current !== null && clearTimeout(clickTimer.current)), []);
  const taglineClick = () => {
    clicks.current += 1;
    if (clickTimer.current !== null) clearTimeout(clickTimer.current);
    clickTimer.current = setTimeout(() => {
      clicks.current = 0;
      clickTimer.current = null;
    }, taglineResetMs);
    if (clicks.current >= taglineClicksToUnlock) {
      clicks.current = 0;
      if (!developer) setDeveloper(true);
    }
  };
  const switchMode = (next: boolean) => {
    if (!next) setTab("settings");
    setDeveloper(next);
  };

  return (
    <main className="developer-page" data-testid="developer-page">
      <header>
        <h1>
          Scrivanta Plexo
          {developer && (
            <>
              {" "}
              <span className="chip developer-tag">Developer Mode</span>
            </>
          )}
        </h1>
        <p data-testid="developer-tagline" style={{ userSelect: "none", cursor: "default" }} title={developer ? "Developer Mode is on" : undefined} onClick={taglineClick}>
          Cross-platform desktop hub for the Scrivanta ecosystem.
        </p>
      </header>
      <p role={banner.error ? "alert" : "status"} data-testid="developer-connection" className={banner.error ? "error" : undefined}>
        {banner.text}
      </p>
      <Suspense fallback={null}>
        <ThreeViews part="demos" />
      </Suspense>
      {developer && (
        <div role="tablist" aria-label="Sections" {...sections}>
          <button type="button" role="tab" aria-selected={shown === "settings"} onClick={() => setTab("settings")}>
            Settings
          </button>{" "}
          <button type="button" role="tab" aria-selected={shown === "debug"} onClick={() => setTab("debug")}>
            Debug
          </button>
        </div>
      )}
      {shown === "settings" ? (
        <section data-testid="developer-settings">
          {frame.devices.length > 1 && (
            <div role="radiogroup" aria-label="Devices" {...devices}>
              {frame.devices.map((d) => (
                <button key={d.device_id} type="button" role="radio" aria-checked={d.device_id === active} onClick={() => frame.setActiveDevice(d.device_id)}>
                  {d.display_name ?? d.device_id}
                </button>
              ))}
            </div>
          )}
          {active && <DeveloperKeymap key={active} deviceId={active} />}
          {active && <RollbackPanel key={`rollback:${active}`} deviceId={active} />}
          <FocusProfilesPanel />
          <WritingAppsPanel />
          <GaugeLab />
          <section className="developer-section" aria-label="Developer Mode" data-testid="developer-mode">
            <label>
              <input type="checkbox" aria-label="Enable Developer Mode" checked={developer} onChange={(e) => switchMode(e.target.checked)} /> <strong>Developer Mode</strong>
            </label>
            <p className="caption">Hidden by default. Adds a Debug tab with the live device frame stream. Off in production builds; meant for the firmware team.</p>
          </section>
        </section>
      ) : (
        <section data-testid="developer-debug">
          <DebugClientProvider client={debug}>
            <FrameStream />
          </DebugClientProvider>
        </section>
      )}
      {developer && (
        <Suspense fallback={null}>
          <ThreeViews part="animator" />
        </Suspense>
      )}
    </main>
  );
}

export default App;
