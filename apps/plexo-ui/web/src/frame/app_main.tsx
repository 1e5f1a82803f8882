// Builds the main window's application from the local API client and the shell bridge: the
// frame's view of the connection, the account layer over the service, and the update shell.
import { lazy, useEffect, useMemo, useRef, useState } from "react";
import * as v from "valibot";
import type { RepairOutcome } from "../plexo";
import { hasShell, shell, shellCommand, shellListen, shellOperation } from "../lib/shell/commands";
import type { ConnectionStatus as DaemonStatus, DaemonConnection } from "../lib/daemon/connection";
import { daemonConnection, subscribeTopic } from "../lib/daemon";
import { snakeCaseKeys } from "../lib/daemon/commands";
import { authSchemas, checkAnswer, checkEvent, shellSchemas, subscriptionSchemas } from "../lib/daemon/schemas";
import { useDaemon } from "../lib/daemon/provider";
import { AccountClient } from "../lib/account/account_client";
import { installDefaultApiClient, routedApiClient } from "../lib/account/web_client";
import { CloudRouter, type DirectFetch } from "../lib/account/routing";
import { webApiBase } from "../lib/account/web_api_base";
import { browserStore, SessionStore } from "../lib/account/session";
import { createServiceBridge, mapAuthFailure, type ServiceCaller } from "../lib/account/service_bridge";
import { AppRoot } from "./AppRoot";
import type { ConnectionStatus, FrameDevice, FrameServices } from "./frame_services";
import type { UpdateShell } from "./update/updater";
import { reportBoundaryError } from "./shell_capture";
import { RELEASE_NOTES_BASE, ReleaseNotesContext, SUPPORT_SITE_BASE, type ReleaseNotesSettings } from "./release_notes";
import { ReportServiceContext, type ReportService } from "./report_service";

// The build stamps the front-end with the same build id as the service's (one source revision).
export { frontEndBuildId } from "../lib/daemon";
import { frontEndBuildId } from "../lib/daemon";
export const APP_BUILD_ID: string = frontEndBuildId ?? "";

// The wizard's module loads only when the gate shows it.
const OnboardingWizard = lazy(() => import("../pages/onboarding/OnboardingWizard"));
const onboardingWizard = ({ hostOs, onDone }: { hostOs: string; onDone: () => void }) => <OnboardingWizard os={hostOs} onDone={onDone} />;

function shellInvoke(command: string, args: Record<string, unknown> = {}): Promise<unknown> {
  if (!hasShell()) return Promise.reject(new Error("not running inside the Scrivanta Plexo shell"));
  return shellCommand(command, args);
}

// The system browser inside the shell, a new browser window outside it; failures are ignored.
function openExternalUrl(url: string): void {
  void (hasShell() ? shellOperation("opener:open_url", { url }) : Promise.resolve(window.open(url, "_blank"))).catch(() => undefined);
}

function frameStatus(s: DaemonStatus): ConnectionStatus {
  if (s.kind === "connected") return { kind: "connected", daemonVersion: s.daemon_version, daemonBuildId: s.build_id ?? undefined, transport: s.transport, channel: s.channel ?? undefined };
  if (s.kind === "incompatible-version")
    return {
      kind: "incompatible-version",
      clientVersion: s.client_version,
      daemonVersion: s.daemon_version || undefined,
      accepted: { min: s.supported_min, max: s.supported_max },
    };
  return { kind: "disconnected", reason: s.reason, updateRestart: /update/i.test(s.reason) };
}

// The webview's own HTTP client for the direct cloud requests: the shell's inside it, the
// browser's fetch outside.
const directFetch: DirectFetch = async (url, init) => {
  if (hasShell()) {
    const args: Record<string, unknown> = { url, method: init.method, headers: init.headers, maxRedirections: 0, connectTimeout: init.connectTimeoutMs };
    if (init.body) {
      let text = "";
      for (let i = 0; i < init.body.length; i += 32768) text += String.fromCharCode(...init.body.subarray(i, i + 32768));
      args.body_base64 = btoa(text);
    }
    const rid = await shellOperation<number>("http:fetch", args);
    const head = await shellOperation<{ status: number; headers: [string, string][] }>("http:fetch_send", { rid });
    const body = await shellOperation<{ body_base64: string }>("http:fetch_read_body", { rid });
    const raw = atob(body.body_base64 ?? "");
    const bytes = new Uint8Array(raw.length);
    for (let i = 0; i < raw.length; i++) bytes[i] = raw.charCodeAt(i);
    return { status: head.status, headers: head.headers, body: bytes };
  }
  const answer = await fetch(url, {
    method: init.method,
    headers: init.headers,
    body: init.body ? init.body.slice().buffer : undefined,
    credentials: "include",
    redirect: "manual",
    signal: init.signal,
  });
  const headers: [string, string][] = [];
  answer.headers.forEach((value, name) => headers.push([name, value]));
  return { status: answer.status, headers, body: new Uint8Array(await answer.arrayBuffer()) };
};

// Release notes come from the maker's service, which the document's own policy does not let it
// reach: inside the shell they go through the shell's HTTP client like the direct cloud requests.
const releaseNotes: ReleaseNotesSettings = {
  base: RELEASE_NOTES_BASE,
  supportBase: SUPPORT_SITE_BASE,
  fetch: async (url) => {
    const answer = await directFetch(url, { method: "GET", headers: [["Accept", "application/json"]], body: null, connectTimeoutMs: 10000 });
    return { status: answer.status, json: async (): Promise<unknown> => JSON.parse(new TextDecoder().decode(answer.body)) };
  },
};

// Problem reports go to the same maker's service, the same way.
const reportService: ReportService = {
  base: RELEASE_NOTES_BASE,
  post: async (url, body) => {
    const headers: [string, string][] = [
      ["Content-Type", "application/json"],
      ["Accept", "application/json"],
    ];
    const answer = await directFetch(url, { method: "POST", headers, body: new TextEncoder().encode(body), connectTimeoutMs: 15000 });
    return { status: answer.status, text: new TextDecoder().decode(answer.body) };
  },
};

interface Built {
  connection: DaemonConnection;
  session: SessionStore;
  account: AccountClient;
  service: ServiceCaller;
}

function build(): Built {
  const inside = hasShell();
  // The document's one connection, which the connection provider starts and follows.
  const connection = daemonConnection;
  const service: ServiceCaller = { call: (method, params, options) => connection.call(method, params ?? {}, options ?? {}) };
  const storage = browserStore();
  const session = new SessionStore(storage);
  if (inside) session.installBridge(createServiceBridge(service), mapAuthFailure);
  const router = new CloudRouter({ apiBase: webApiBase(), session, service: inside ? service : null, direct: directFetch, storage });
  // Outside the shell the document's cookies are the web site's; inside, the session layer keeps the token.
  installDefaultApiClient(routedApiClient(router, inside ? { cookies: null } : {}));
  return { connection, session, account: new AccountClient(router, session), service };
}

function useFrameServices(built: Built): FrameServices {
  const { connection } = built;
  const daemon = useDaemon();
  const status = daemon.status ? frameStatus(daemon.status) : null;
  const epoch = daemon.connectEpoch;
  const devices: FrameDevice[] = daemon.devices;
  const loaded = daemon.devicesLoaded;
  const activeDeviceId = daemon.activeDeviceId;
  const knownKorrin = daemon.korrinKnown;
  const setActiveDeviceId = daemon.setActiveDeviceId;
  const inside = hasShell();

  // Kept apart from the rest so they keep their identity while the device list changes: pages
  // key their reads and subscriptions on them, and a new battery reading must not make a page
  // read its keymap again or end a subscription mid-run.
  const call = useMemo<FrameServices["call"]>(() => (method, params) => connection.call(method, params ?? {}), [connection]);
  const follow = useMemo<FrameServices["follow"]>(
    () => (subscribeMethod, onValue, options) => {
      const topic = subscribeMethod.replace(/\.subscribe$/, "");
      let stop: (() => Promise<void>) | null = null;
      let live = true;
      const deviceId = options?.deviceId ?? options?.params?.device_id;
      void subscribeTopic({
        host: connection,
        // Methods are called by name here, so their parameters take the service's key names.
        invoke: (command, args) => connection.call(command, snakeCaseKeys(command === subscribeMethod ? { ...(options?.params ?? {}), ...(args ?? {}) } : (args ?? {}))),
        deviceId: typeof deviceId === "string" ? deviceId : undefined,
        subscribeCmd: subscribeMethod,
        unsubscribeCmd: `${topic}.unsubscribe`,
        eventTopic: `${topic}.event`,
        onEvent: (event) => onValue(v.is(subscriptionSchemas.valueEvent, event) ? event.value : event),
      }).then(
        (unsubscribe) => {
          stop = unsubscribe;
          if (!live) void unsubscribe().catch(() => undefined);
          else options?.onSubscribed?.();
        },
        (error) => {
          if (live) options?.onError?.(error);
        },
      );
      return () => {
        live = false;
        void stop?.().catch((error) => options?.onUnsubscribeError?.(error));
      };
    },
    [connection],
  );

  return useMemo<FrameServices>(
    () => ({
      status,
      epoch,
      devices,
      devicesLoaded: loaded,
      activeDeviceId,
      knownKorrin,
      appBuildId: APP_BUILD_ID,
      insideShell: inside,
      call,
      follow,
      shell: shellInvoke,
      repair: async (): Promise<RepairOutcome> => checkAnswer(shellSchemas.repairOutcome, "repair_daemon", await shellInvoke("repair_daemon", { firmwareUpdateInFlight: false })),
      restart: async () => {
        await shellInvoke("restart_daemon", { firmwareUpdateInFlight: false });
        connection.retry();
        return { ok: true, message: "", action: null };
      },
      setActiveDevice: setActiveDeviceId,
      recovery: inside ? { recoveryError: daemon.recoveryError, recoveryInProgress: daemon.recoveryInProgress } : undefined,
      writeClipboard: inside ? async (text) => void (await shellOperation("clipboard:write_text", { text })) : undefined,
      openUrl: openExternalUrl,
      updatingDeviceIds: daemon.updatingDeviceIds,
      installFirmware: (deviceId, onEvent, options) => daemon.apis.firmware.update(deviceId, "", onEvent, options),
    }),
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [
      daemon.status,
      daemon.updatingDeviceIds,
      daemon.apis,
      epoch,
      devices,
      loaded,
      activeDeviceId,
      knownKorrin,
      setActiveDeviceId,
      inside,
      connection,
      call,
      follow,
      daemon.recoveryError,
      daemon.recoveryInProgress,
    ],
  );
}

export function MainApp() {
  const built = useRef<Built | null>(null);
  built.current ??= build();
  const b = built.current;
  const services = useFrameServices(b);
  const inside = services.insideShell;
  // Whether this is an internal build, as the shell says once per document; unknown until then.
  const [internal, setInternal] = useState<boolean | null>(inside ? null : false);
  useEffect(() => {
    if (!inside) return;
    let live = true;
    void shell.internalBuild().then((answer) => live && setInternal(answer));
    return () => {
      live = false;
    };
  }, [inside]);
  const updateShell = useMemo<UpdateShell | null>(() => (inside ? { invoke: shellInvoke, listen: shellListen, relaunch: async () => void (await shellOperation("process:restart")) } : null), [inside]);
  const onAuthEvent = useMemo(
    () =>
      inside
        ? (listener: (state: string) => void) => {
            let stop: (() => Promise<void>) | null = null;
            let live = true;
            void subscribeTopic({
              host: b.connection,
              invoke: (command, args) => b.connection.call(command, args ?? {}),
              subscribeCmd: "parcelon.auth.subscribe",
              unsubscribeCmd: "parcelon.auth.unsubscribe",
              eventTopic: "parcelon.auth.event",
              onEvent: (event) => {
                const e = checkEvent(authSchemas.authEvent, "parcelon.auth.event", event);
                if (e) listener(e.state);
              },
            }).then(
              (u) => {
                stop = u;
                if (!live) void u().catch(() => undefined);
              },
              () => undefined,
            );
            return () => {
              live = false;
              void stop?.().catch(() => undefined);
            };
          }
        : undefined,
    [inside, b],
  );
  return (
    <ReleaseNotesContext.Provider value={releaseNotes}>
      <ReportServiceContext.Provider value={reportService}>
        <AppRoot
          services={services}
          session={b.session}
          account={b.account}
          serviceSignOut={inside ? async () => void (await b.service.call("parcelon.auth.signOut", {})) : null}
          onAuthEvent={onAuthEvent}
          updateShell={updateShell}
          internal={internal}
          listenShell={inside ? shellListen : undefined}
          openedDeepLinks={inside ? () => shellOperation("deep-link:get_current") : undefined}
          openUrl={openExternalUrl}
          onBoundaryError={reportBoundaryError}
          onboardingWizard={onboardingWizard}
        />
      </ReportServiceContext.Provider>
    </ReleaseNotesContext.Provider>
  );
}
