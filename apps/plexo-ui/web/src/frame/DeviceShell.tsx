// The layout of every routed page: top bar, banners, the rail and the content column.
import { Suspense, useEffect, useRef, useState, type ReactNode, type RefObject } from "react";
import { BootScreen } from "./BootScreen";
import { NotFound } from "./NotFound";
import { ServiceBanner } from "./banners";
import { useFrame } from "./frame_services";
import { landingCorrection, sectionOf, showsRail, APP_PAGES } from "./navigation";
import { ROUTES, pageComponent, type RouteRow } from "./pages";
import { Rail } from "./Rail";
import { decodeParams, lastNavigationReplaced, useRouter } from "./router";
import { Route, Switch } from "wouter";
import { TopBar, type RailOverlay } from "./TopBar";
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
  const overlay = useRailOverlay(location.path);
  const appPage = APP_PAGES.some((p) => p.path === location.path);
  const accountPage = location.path === "/account" || location.path.startsWith("/account/");
  const main = useRef<HTMLDivElement>(null);
  useHeadingFocus(location.path, main);
  return (
    <div className="device-shell">
      <a
        className="skip-link"
        href="#main-content"
        onClick={(event) => {
          // The address holds the route: the link moves the focus instead of going to the anchor.
          event.preventDefault();
          main.current?.focus();
        }}
      >
        Skip to main content
      </a>
      <TopBar internal={props.internal} chip={props.chip} openUrl={props.openUrl} railToggle={rail ? overlay : undefined} />
      <ServiceBanner recoveryError={props.recoveryError} recoveryInProgress={props.recoveryInProgress} />
      <AccessibilityBanner />
      <div className="shell-row">
        {rail && <Rail open={overlay.open} box={overlay.rail} />}
        <div role="main" id="main-content" tabIndex={-1} ref={main} className={accountPage ? "content content-account" : "content"}>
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

// After a navigation to a new page (not on the first load, nor when the address was only
// corrected) the focus goes to the page's heading, once the page has drawn it, so that the
// keyboard and a screen reader start on the new page instead of the document's body. A page that
// has put the focus somewhere itself by then keeps it there.
function useHeadingFocus(path: string, main: RefObject<HTMLElement | null>) {
  const first = useRef(true);
  useEffect(() => {
    if (first.current) {
      first.current = false;
      return;
    }
    const box = main.current;
    if (!box || lastNavigationReplaced()) return;
    const before = document.activeElement;
    const moveFocus = () => {
      const heading = box.querySelector<HTMLElement>("h1");
      if (!heading) return false;
      const now = document.activeElement;
      if (now && now !== before && now !== document.body && now.isConnected) return true;
      if (!heading.hasAttribute("tabindex")) heading.setAttribute("tabindex", "-1");
      heading.focus();
      return true;
    };
    if (moveFocus()) return;
    const watch = new MutationObserver(() => moveFocus() && watch.disconnect());
    watch.observe(box, { childList: true, subtree: true });
    return () => watch.disconnect();
  }, [path, main]);
}

// Below this width the rail (320 px, kept as it is) would take a third of the window: it leaves
// the row and opens over the content from the top bar's "Devices" button instead.
export const RAIL_OVERLAY_QUERY = "(max-width: 999px)";

// The rail over the content: opening it moves the focus to its first link; Escape closes it and
// gives the focus back to the button; a click or the focus going elsewhere, a new page, or the
// window growing past the breakpoint closes it.
function useRailOverlay(path: string): RailOverlay {
  const [open, setOpen] = useState(false);
  const button = useRef<HTMLButtonElement>(null);
  const rail = useRef<HTMLElement>(null);
  const [shownAt, setShownAt] = useState(path);
  if (shownAt !== path) {
    setShownAt(path);
    setOpen(false);
  }
  useEffect(() => {
    const list = globalThis.matchMedia?.(RAIL_OVERLAY_QUERY);
    if (!list) return;
    const onChange = () => setOpen(false);
    list.addEventListener("change", onChange);
    return () => list.removeEventListener("change", onChange);
  }, []);
  useEffect(() => {
    const box = rail.current;
    if (!open || !box) return;
    box.querySelector<HTMLElement>("a[href], button:not([disabled])")?.focus();
    const outside = (target: EventTarget | null) => target instanceof Node && !box.contains(target) && !button.current?.contains(target);
    const onDown = (e: MouseEvent) => outside(e.target) && setOpen(false);
    const onFocus = (e: FocusEvent) => outside(e.target) && setOpen(false);
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== "Escape" || e.defaultPrevented || !box.contains(document.activeElement)) return;
      e.preventDefault();
      setOpen(false);
      button.current?.focus();
    };
    document.addEventListener("mousedown", onDown);
    document.addEventListener("focusin", onFocus);
    document.addEventListener("keydown", onKey);
    return () => {
      document.removeEventListener("mousedown", onDown);
      document.removeEventListener("focusin", onFocus);
      document.removeEventListener("keydown", onKey);
    };
  }, [open]);
  return { open, toggle: () => setOpen((o) => !o), button, rail };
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
