// The providers a unit test renders a component inside, always nested as the main window nests
// them (src/appMain.tsx, src/frame/app_main.tsx and src/frame/AppRoot.tsx): the release notes and
// the report service outermost, then the frame, the account layer, the account, the toasts and the
// router. A test names the layers it needs and gives its own frame, account, clients and route;
// the layers it leaves out are not rendered at all.
import type { ReactNode } from "react";
import { AccountLayerContext, type AccountLayer } from "../../src/frame/AccountFamilies";
import { FrameContext, type FrameServices } from "../../src/frame/frame_services";
import { ReleaseNotesContext, type ReleaseNotesSettings } from "../../src/frame/release_notes";
import { ReportServiceContext, type ReportService } from "../../src/frame/report_service";
import { HashRouter } from "../../src/frame/router";
import { ToastProvider } from "../../src/frame/toasts";
import { AccountProvider, type AccountProviderProps } from "../../src/lib/account/AccountProvider";
import { BenchClientsProvider, type BenchClients } from "../../src/pages/bench/bench_clients";

export interface Stack {
  // The daemon's side as the frame offers it: a fake frame, its services, or null for a frame
  // that is present but empty (as before the app has one).
  frame?: { services: FrameServices } | FrameServices | null;
  // The account layer (the rail's families, the flags) and the account provider's own props.
  account?: { layer?: AccountLayer; provider?: Omit<AccountProviderProps, "children"> };
  toasts?: boolean;
  // The hash router; a function is the router's preload of a route's module.
  router?: boolean | ((to: string) => void);
  // The location the router starts on, set before the render.
  route?: string;
  // The bench pages' gated clients, which a page reads where the app provides none.
  clients?: BenchClients;
  releaseNotes?: ReleaseNotesSettings;
  reportService?: ReportService;
}

// The layers from the outside in, as the app nests them; the bench clients are the page's own.
export const STACK_ORDER = ["ReleaseNotesContext", "ReportServiceContext", "FrameContext", "AccountLayerContext", "AccountProvider", "ToastProvider", "HashRouter", "BenchClientsProvider"] as const;

const servicesOf = (frame: NonNullable<Stack["frame"]>): FrameServices =>
  typeof (frame as FrameServices).call === "function" ? (frame as FrameServices) : (frame as { services: FrameServices }).services;

export function appStack(node: ReactNode, stack: Stack): ReactNode {
  if (stack.route !== undefined) location.hash = `#${stack.route}`;
  const layers: Record<(typeof STACK_ORDER)[number], ((inner: ReactNode) => ReactNode) | null> = {
    ReleaseNotesContext: stack.releaseNotes ? (inner) => <ReleaseNotesContext.Provider value={stack.releaseNotes!}>{inner}</ReleaseNotesContext.Provider> : null,
    ReportServiceContext: stack.reportService ? (inner) => <ReportServiceContext.Provider value={stack.reportService!}>{inner}</ReportServiceContext.Provider> : null,
    FrameContext: stack.frame !== undefined ? (inner) => <FrameContext.Provider value={stack.frame === null ? null : servicesOf(stack.frame!)}>{inner}</FrameContext.Provider> : null,
    AccountLayerContext: stack.account?.layer ? (inner) => <AccountLayerContext.Provider value={stack.account!.layer!}>{inner}</AccountLayerContext.Provider> : null,
    AccountProvider: stack.account?.provider ? (inner) => <AccountProvider {...stack.account!.provider!}>{inner}</AccountProvider> : null,
    ToastProvider: stack.toasts ? (inner) => <ToastProvider>{inner}</ToastProvider> : null,
    HashRouter: stack.router ? (inner) => <HashRouter preload={typeof stack.router === "function" ? stack.router : undefined}>{inner}</HashRouter> : null,
    BenchClientsProvider: stack.clients ? (inner) => <BenchClientsProvider clients={stack.clients!}>{inner}</BenchClientsProvider> : null,
  };
  let tree = node;
  for (const name of [...STACK_ORDER].reverse()) tree = layers[name]?.(tree) ?? tree;
  return tree;
}

// The layers a page sees in the app: the frame, the toasts and the router.
export const pageStack = (frame: NonNullable<Stack["frame"]>, more: Omit<Stack, "frame"> = {}): Stack => ({ frame, toasts: true, router: true, ...more });
