// The layout of every routed page: top bar, banners, the rail and the content column.
import { Suspense, useEffect, type ReactNode } from "react";
import { BootScreen } from "./BootScreen";
import { NotFound } from "./NotFound";
import { ServiceBanner } from "./banners";
import { useFrame } from "./frame_services";
import { landingCorrection, sectionOf, showsRail, APP_PAGES } from "./navigation";
import { ROUTES, pageComponent, type RouteRow } from "./pages";
import { Rail } from "./Rail";
import { decodeParams, useRouter } from "./router";
import { Route, Switch } from "wouter";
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

  useEffect(() => {
    const target = landingCorrection(location.path, frame.devices, frame.status?.kind === "connected", frame.devicesLoaded);
    if (target && target !== location.path) navigate(target, { replace: true });
  }, [location.path, frame.devices, frame.status?.kind, frame.devicesLoaded, navigate]);

  const rail = showsRail(location.path);
  const appPage = APP_PAGES.some((p) => p.path === location.path);
  const accountPage = location.path === "/account" || location.path.startsWith("/account/");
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
          <RoutedContent />
        </div>
      </div>
    </div>
  );
}

// The page of the current route: the rows in table order, the first that matches wins, matched
// on the raw path so that each parameter is decoded once. The page of a device section is keyed
// by the active keyboard, so it is rebuilt when that changes.
export function RoutedContent() {
  const frame = useFrame();
  const { location } = useRouter();
  const section = sectionOf(location.path);
  return (
    <Switch location={location.path}>
      {ROUTES.map((row) => (
        <Route key={row.path} path={row.path}>
          {(raw: Record<string, string | undefined>) => <RoutedPage row={row} raw={raw} search={location.search} pageKey={section ? `korrin:${frame.activeDeviceId ?? "none"}` : row.path} />}
        </Route>
      ))}
      <Route>
        <NotFound />
      </Route>
    </Switch>
  );
}

function RoutedPage({ row, raw, search, pageKey }: { row: RouteRow; raw: Record<string, string | undefined>; search: URLSearchParams; pageKey: string }) {
  const params = decodeParams(raw);
  if (!params) return <NotFound />;
  const Page = pageComponent(row.page);
  return (
    <Suspense fallback={<BootScreen detail="Loading screen…" />}>
      <Page key={pageKey} params={params} search={row.search ? row.search(search) : {}} />
    </Suspense>
  );
}
