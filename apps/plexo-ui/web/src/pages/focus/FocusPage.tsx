// The focus page: the shortcut set-up card and the profiles panel, which needs the service.
import { useFrame } from "../../frame/frame_services";
import type { PageProps } from "../../frame/page_props";
import "../device/device.css";
import { FocusProfilesPanel } from "./FocusProfilesPanel";
import { FocusShortcutSetup } from "./FocusShortcutSetup";

export function FocusPage(_props: Partial<PageProps>) {
  const { status } = useFrame();
  const reachable = status === null || status.kind === "connected";
  return (
    <section className="device-page" data-testid="focus-page" style={{ maxWidth: 760 }}>
      <h1>Focus</h1>
      <p className="page-subtitle">Combine Do-Not-Disturb, a timer, a tallyglass reset, and app launches into a profile. The Korrin DND key toggles the active profile.</p>
      <FocusShortcutSetup hideWhenComplete />
      {reachable ? (
        <FocusProfilesPanel />
      ) : (
        <div className="feature-card" data-testid="focus-offline">
          <h3 className="feature-card-title">Focus profiles are managed by Plexo’s background service</h3>
          <p className="feature-card-body">Profiles appear when Plexo reconnects.</p>
        </div>
      )}
    </section>
  );
}

export default FocusPage;
