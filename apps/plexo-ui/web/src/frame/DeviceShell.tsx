// The layout of every routed page: top bar, banners, the rail and the content column.
import { Suspense, useEffect, type ReactNode } from "react";
import { BootScreen } from "./BootScreen";
import { NotFound } from "./NotFound";
import { ServiceBanner } from "./banners";
import { useFrame } from "./frame_services";
import { landingCorrection, sectionOf, showsRail, APP_PAGES } from "./navigation";
import { findRoute, pageComponent } from "./pages";
import { Rail } from "./Rail";
import { useRouter } from "./router";
import { TopBar } from "./TopBar";
import { AccessibilityBanner } from "./AccessibilityBanner";
import "./frame.css";

export interface DeviceShellProps {
  internal: boolean;
  recoveryError: string | null;
  recoveryInProgress: boolean;
  chip?: ReactNode;
  openUrl: (url: string) => void;
}

export function DeviceShell(props: DeviceShellProps) {
  const frame = useFrame();
  const { location, navigate, back } = useRouter();
  const found = findRoute(location.path);

  useEffect(() => {
    const target = landingCorrection(location.path, frame.devices, frame.status?.kind === "connected", frame.devicesLoaded);
    if (target && target !== location.path) navigate(target, { replace: true });
  }, [location.path, frame.devices, frame.status?.kind, frame.devicesLoaded, navigate]);

  const rail = showsRail(location.path);
  const appPage = APP_PAGES.some((p) => p.path === location.path);
  const accountPage = location.path === "/account" || location.path.startsWith("/account/");
  const section = sectionOf(location.path);
  let content: ReactNode = <NotFound />;
  if (found) {
    const Page = pageComponent(found.row.page);
    const search = found.row.search ? found.row.search(location.search) : {};
    const key = section ? `korrin:${frame.activeDeviceId ?? "none"}` : found.row.path;
    content = (
      <Suspense fallback={<BootScreen detail="Loading screen…" />}>
        <Page key={key} params={found.params} search={search} />
      </Suspense>
    );
  }
  return (
    <div className="device-shell">
      <TopBar internal={props.internal} chip={props.chip} openUrl={props.openUrl} />
      <ServiceBanner recoveryError={props.recoveryError} recoveryInProgress={props.recoveryInProgress} />
      <AccessibilityBanner />
      <div className="shell-row">
        {rail && <Rail />}
        <div role="main" className={accountPage ? "content content-account" : "content"}>
          {appPage && (
            <button type="button" className="back-link" onClick={back}>
              ← Back
            </button>
          )}
          {content}
        </div>
      </div>
    </div>
  );
}
