// The main window's root: the provider stack, the boot, the onboarding gate, the side-effect
// components and the routes.
import { provideOnboardingReopen } from "./onboarding_reopen";
import { Suspense, useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { AccountProvider, useAccount } from "../lib/account/AccountProvider";
import type { AccountClient } from "../lib/account/account_client";
import type { SessionStore } from "../lib/account/session";
import { BootScreen, bootDetail } from "./BootScreen";
import { DeepLinkGate, type DeepLink } from "./deep_links";
import { DeviceShell } from "./DeviceShell";
import { ErrorBoundary } from "./ErrorBoundary";
import { HostAccountSync } from "./HostAccountSync";
import { FrameContext, useFrame, type FrameServices } from "./frame_services";
import { APP_PAGES, landingTarget } from "./navigation";
import { HashRouter, useRouter } from "./router";
import { preloadRoute } from "./pages";
import { ToastProvider, useToasts } from "./toasts";
import "./frame.css";
import { AutomaticUpdater, type UpdateShell } from "./update/updater";
import { provideManualCheck } from "./update/manual_check";
import { ConflictPrompt, ReplicaChip } from "./SyncParts";
import { AccountLayerContext } from "./AccountFamilies";
import { FamiliesStore, FeatureFlagsStore } from "../lib/account/account_state";
import { RecoveryFuse, type RecoveryState } from "./update/recovery";
import { sectionStore, useSettingsSection } from "../lib/daemon/use_settings";
import { authSchemas, callChecked, systemSchemas } from "../lib/daemon/schemas";
import { daemonPressStreams } from "../lib/typing/press_streams";
import { pressRecords, supportsTypingSpeed, type TypingDevice } from "../lib/typing/rate";
import { useTypingRate } from "../lib/typing/use_live_dial";

export const BOOT_GIVE_UP_MS = 15000;

const preloadOnIntent = (to: string) => void preloadRoute(to);

export { reopenOnboarding } from "./onboarding_reopen";

export interface AppRootProps {
  services: FrameServices;
  session: SessionStore;
  account: AccountClient;
  serviceSignOut: (() => Promise<void>) | null;
  onAuthEvent?: (listener: (state: string) => void) => () => void;
  updateShell: UpdateShell | null;
  // Whether this is an internal build; null while the shell has not said.
  internal: boolean | null;
  listenShell?: (event: string, handler: (payload: unknown) => void) => () => void;
  // The deep-link URLs the application was opened with (read once per document).
  openedDeepLinks?: () => Promise<unknown>;
  openUrl: (url: string) => void;
  onBoundaryError?: (error: unknown) => void;
  onboardingWizard?: (props: { hostOs: string; onDone: () => void }) => ReactNode;
}

function useBooted(onBootEnded: () => void): boolean {
  const frame = useFrame();
  const { location, navigate } = useRouter();
  const [booted, setBooted] = useState(() => new URLSearchParams(window.location.search).has("bench"));
  const [gaveUp, setGaveUp] = useState(false);
  useEffect(() => {
    if (booted) return;
    const timer = setTimeout(() => setGaveUp(true), BOOT_GIVE_UP_MS);
    return () => clearTimeout(timer);
  }, [booted]);
  const loaded = frame.devicesLoaded || gaveUp;
  useEffect(() => {
    if (booted || !loaded) return;
    navigate(landingTarget(frame.devices), { replace: true });
    setBooted(true);
    onBootEnded();
  }, [booted, loaded, frame.devices, navigate, onBootEnded]);
  useEffect(() => {
    // The index route lands whenever the device list is loaded.
    if (booted && location.path === "/" && loaded) navigate(landingTarget(frame.devices), { replace: true });
  }, [booted, location.path, loaded, frame.devices, navigate]);
  return booted;
}

function Routes(props: AppRootProps & { recovery: RecoveryState; bootEnded: () => void }) {
  const frame = useFrame();
  const booted = useBooted(props.bootEnded);
  const { location } = useRouter();
  if (!booted || location.path === "/") return <BootScreen detail={bootDetail(frame.status, frame.devicesLoaded)} />;
  if (location.path === "/developer") {
    if (props.internal === null) return <BootScreen detail={bootDetail(frame.status, frame.devicesLoaded)} />;
    if (!props.internal) return <Redirect to="/" />;
  }
  return (
    <DeviceShell
      internal={props.internal === true}
      recoveryError={props.recovery.recoveryError}
      recoveryInProgress={props.recovery.recoveryInProgress}
      openUrl={props.openUrl}
      chip={<ReplicaChip />}
    />
  );
}

function Redirect({ to }: { to: string }) {
  const { navigate } = useRouter();
  useEffect(() => navigate(to, { replace: true }), [navigate, to]);
  return null;
}

function UpdateChecker({ shell, firmwareInFlight }: { shell: UpdateShell; firmwareInFlight: () => boolean }) {
  const frame = useFrame();
  const toasts = useToasts();
  const frameRef = useRef(frame);
  frameRef.current = frame;
  useEffect(() => {
    const updater = new AutomaticUpdater({
      shell,
      toasts,
      firmwareInFlight,
      activelyTyping: async () => {
        return (await callChecked(frameRef.current, "system.inputActivity.get", undefined, systemSchemas.inputActivity)).activelyTyping;
      },
    });
    updater.start(window, document);
    activeUpdater = updater;
    return () => {
      updater.stop();
      if (activeUpdater === updater) activeUpdater = null;
    };
  }, [shell, toasts, firmwareInFlight]);
  return null;
}

let activeUpdater: AutomaticUpdater | null = null;

// The words per minute shown in a macOS menu bar; other hosts get a single null at start.
export function menuBarValue(isMac: boolean, enabled: boolean, wpm: number | null): number | null {
  if (!isMac || !enabled || wpm === null) return null;
  const rounded = Math.round(wpm);
  return rounded > 0 ? rounded : null;
}

function MenuBarReading({ value }: { value: number | null }) {
  const frame = useFrame();
  const last = useRef<{ sent: number | null | undefined; at: number; timer: ReturnType<typeof setTimeout> | null }>({ sent: undefined, at: 0, timer: null });
  const frameRef = useRef(frame);
  frameRef.current = frame;
  useEffect(() => {
    if (!frameRef.current.insideShell) return;
    const state = last.current;
    const push = (v: number | null) => {
      state.sent = v;
      state.at = Date.now();
      frameRef.current.shell("set_menu_bar_wpm", { wpm: v }).catch(() => undefined);
    };
    if (state.sent === undefined) return push(value);
    if (state.sent === value) return;
    const wait = 250 - (Date.now() - state.at);
    if (state.timer) clearTimeout(state.timer);
    if (wait <= 0) push(value);
    else state.timer = setTimeout(() => push(value), wait);
  }, [value]);
  useEffect(
    () => () => {
      const state = last.current;
      if (state.timer) clearTimeout(state.timer);
      if (frameRef.current.insideShell) frameRef.current.shell("set_menu_bar_wpm", { wpm: null }).catch(() => undefined);
    },
    [],
  );
  return null;
}

// The live reading of the active keyboard for the menu bar. Only a macOS host with the menu-bar
// reading switched on follows the keyboard's presses for it; elsewhere the value stays null.
function MenuBarFeed({ mac }: { mac: boolean }) {
  const frame = useFrame();
  const settings = useSettingsSection(sectionStore("typing_speed"));
  const enabled = mac && settings.value.menu_bar;
  const device = enabled ? (frame.devices.find((d) => d.device_id === frame.activeDeviceId) ?? null) : null;
  const typing = device as TypingDevice | null;
  const supported = typing ? supportsTypingSpeed(typing) : false;
  const id = supported ? (typing?.device_id ?? null) : null;
  const deviceRef = useRef(typing);
  deviceRef.current = typing;
  useEffect(() => {
    const current = deviceRef.current;
    if (!current || !id) return;
    return pressRecords.follow(current, daemonPressStreams, frame.epoch);
  }, [id, frame.epoch]);
  const rate = useTypingRate(id);
  return <MenuBarReading value={menuBarValue(mac, enabled, id ? rate.wpm : null)} />;
}

function NativeMenu({ listen, insideShell, openUrl }: { listen?: AppRootProps["listenShell"]; insideShell: boolean; openUrl: (u: string) => void }) {
  const { navigate } = useRouter();
  useEffect(() => {
    const run = () => void activeUpdater?.manualCheck(insideShell, () => openUrl(INTERNAL_RELEASES_URL));
    provideManualCheck(run);
    return () => provideManualCheck(null);
  }, [insideShell, openUrl]);
  useEffect(() => {
    if (!listen) return;
    return listen("native-menu", (payload) => {
      if (payload === "check-updates") {
        void activeUpdater?.manualCheck(insideShell, () => openUrl(INTERNAL_RELEASES_URL));
        return;
      }
      const page = APP_PAGES.find((p) => p.nativeMenu !== undefined && p.nativeMenu === payload);
      if (page) navigate(page.path);
    });
  }, [listen, navigate, insideShell, openUrl]);
  return null;
}

export const INTERNAL_RELEASES_URL = "https://github.com/scrivanta/plexo/releases";

// Deep links of the shell, held until the boot has ended.
function DeepLinkHandler({ gateRef, listen, opened }: { gateRef: { current: DeepLinkGate | null }; listen?: AppRootProps["listenShell"]; opened?: AppRootProps["openedDeepLinks"] }) {
  const frame = useFrame();
  const { navigate } = useRouter();
  const frameRef = useRef(frame);
  frameRef.current = frame;
  const gate = useMemo(
    () =>
      new DeepLinkGate((link: DeepLink) => {
        if (link.kind === "page") {
          navigate(link.path);
          return;
        }
        callChecked(frameRef.current, "parcelon.auth.signIn.complete", { redirect_url: link.url }, authSchemas.signInComplete).then(
          (answer) => {
            if (!answer.ok) console.warn("[deep-link] sign-in redirect matched no pending grant (stale or replaced); ignored");
          },
          (error) => console.warn("[deep-link] sign-in redirect was not accepted:", error),
        );
      }),
    [navigate],
  );
  gateRef.current = gate;
  useEffect(() => {
    if (!listen) return;
    const off = listen("deep-link://open", (payload) => gate.offer(payload));
    opened?.().then(
      (urls) => gate.offer(urls),
      () => undefined,
    );
    return off;
  }, [listen, gate, opened]);
  return null;
}

type Onboarding = "loading" | "waiting" | "wizard" | "app";

function OnboardingGate({ wizard, children }: { wizard?: AppRootProps["onboardingWizard"]; children: ReactNode }) {
  const frame = useFrame();
  const [phase, setPhase] = useState<Onboarding>(frame.insideShell ? "loading" : "app");
  const [hostOs, setHostOs] = useState("linux");
  useEffect(() => {
    if (!frame.insideShell) return;
    let live = true;
    Promise.all([frame.shell("get_onboarding_complete"), frame.shell("host_os")]).then(
      ([complete, os]) => {
        if (!live) return;
        if (typeof os === "string") setHostOs(os);
        setPhase(complete === true ? "app" : "waiting");
      },
      () => live && setPhase("app"),
    );
    return () => {
      live = false;
    };
    // asked once per document
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);
  useEffect(() => {
    if (phase === "waiting" && frame.devices.some((d) => d.family === "korrin")) setPhase(wizard ? "wizard" : "app");
  }, [phase, frame.devices, wizard]);
  useEffect(() => {
    provideOnboardingReopen(() => {
      frame.shell("host_os").then(
        (os) => typeof os === "string" && setHostOs(os),
        () => undefined,
      );
      setPhase(wizard ? "wizard" : "app");
    });
    return () => provideOnboardingReopen(null);
  }, [frame, wizard]);
  if (phase === "loading") return <BootScreen />;
  if (phase === "wizard" && wizard)
    return (
      <Suspense fallback={<BootScreen detail="Starting setup…" />}>
        {wizard({
          hostOs,
          onDone: () => {
            frame.shell("set_onboarding_complete", { complete: true }).catch(() => undefined);
            setPhase("app");
          },
        })}
      </Suspense>
    );
  if (phase === "waiting") return <>{children}</>;
  return <>{children}</>;
}

function useRecovery(services: FrameServices, shell: UpdateShell | null): RecoveryState {
  const [state, setState] = useState<RecoveryState>({ recoveryError: null, recoveryInProgress: false });
  const fuse = useMemo(() => (shell ? new RecoveryFuse(shell) : null), [shell]);
  useEffect(() => {
    if (!fuse) return;
    const off = fuse.subscribe(setState);
    return () => {
      off();
      fuse.dispose();
    };
  }, [fuse]);
  const kind = services.status?.kind ?? "none";
  useEffect(() => {
    fuse?.statusChanged(kind);
  }, [fuse, kind]);
  return state;
}

export function AppRoot(props: AppRootProps) {
  const layer = useMemo(
    () => ({
      session: props.session,
      client: props.account,
      families: new FamiliesStore(props.session, () => props.account.getDeviceFamilies()),
      flags: new FeatureFlagsStore(props.session, () => props.account.getSystemCapabilities().then((c) => ({ features: c.features }))),
    }),
    [props.session, props.account],
  );
  const own = useRecovery(props.services, props.services.recovery ? null : props.updateShell);
  const recovery = props.services.recovery ?? own;
  const gateRef = useRef<DeepLinkGate | null>(null);
  const [email, setEmail] = useState<string | null>(null);
  const firmwareInFlight = useRef(() => false).current;
  return (
    <ErrorBoundary onError={(error) => props.onBoundaryError?.(error)}>
      <FrameContext.Provider value={props.services}>
        <AccountLayerContext.Provider value={layer}>
          <AccountProvider session={props.session} client={props.account} serviceSignOut={props.serviceSignOut} onAuthEvent={props.onAuthEvent} openUrl={props.openUrl}>
            <ToastProvider>
              <HashRouter preload={preloadOnIntent}>
                {props.updateShell && <UpdateChecker shell={props.updateShell} firmwareInFlight={firmwareInFlight} />}
                <AccountEmail onChange={setEmail} />
                <HostAccountSync email={email} />
                <MenuBarFeed mac={/Mac/.test(navigator.platform)} />
                <DeepLinkHandler gateRef={gateRef} listen={props.listenShell} opened={props.openedDeepLinks} />
                <ConflictPrompt />
                <NativeMenu listen={props.listenShell} insideShell={props.services.insideShell} openUrl={props.openUrl} />
                <OnboardingGate wizard={props.onboardingWizard}>
                  <Routes {...props} recovery={recovery} bootEnded={() => gateRef.current?.bootEnded()} />
                </OnboardingGate>
              </HashRouter>
            </ToastProvider>
          </AccountProvider>
        </AccountLayerContext.Provider>
      </FrameContext.Provider>
    </ErrorBoundary>
  );
}

function AccountEmail({ onChange }: { onChange: (email: string | null) => void }) {
  const account = useAccount();
  const email = account.status === "signed-in" ? (account.profile?.email ?? null) : null;
  useEffect(() => onChange(email), [email, onChange]);
  return null;
}
