// DaemonProvider publishes the connection's status, the device list and the grouped clients to
// every page; useDaemon reads them.
import { createContext, useContext, useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import type { ConnectionStatus } from "./connection";
import { activeKeyboard, daemonConnection, followTopic, gates, invokeDaemonCommand, knownDevices, startDaemonConnection } from "./index";
import { createFactoryClient, createHotkeysClient, createPowerClient } from "./clients";
import { listen } from "../../plexo";
import { installShellActions, webNotifier } from "../shell/actions";
import { hasShell, shellCommand, shellListen } from "../shell/commands";
import { createFirmwareClient } from "./firmware";
import { createKeymapClient } from "./keymap";
import { checkAnswer, devicesSchemas, preferencesSchemas, type Answer } from "./schemas";
import { applyDevicesEvent, pickActiveDevice, reconcileUpdating, RepairScheduler, repairAfterLossMs, repairColdMs } from "./devices";
import type { ActiveKeyboard } from "./documents";
import { createSupervision } from "./supervision";
import { daemonPressStreams } from "../typing/press_streams";

export type DataFreshness = "connecting" | "live" | "reconnecting" | "unavailable";

export type DeviceSummary = Answer<typeof devicesSchemas.deviceSnapshot>;

export const reconnectGraceMs = 2500;
export const devicesLoadedFallbackMs = 15000;

function makeApis() {
  const invoke = invokeDaemonCommand as (command: string, args?: Record<string, unknown>) => Promise<unknown>;
  return {
    keymap: {
      ...createKeymapClient(invoke),
      subscribe: (deviceId: string, listener: (event: unknown) => void) => followTopic("keymap.event", listener, { deviceId, filterByDevice: false }),
    },
    firmware: {
      ...createFirmwareClient(daemonConnection, invoke),
      checkForUpdate: (deviceId: string) => invoke("ipc_firmware_check_for_update", { deviceId }),
      preflightStatus: (deviceId: string) => invoke("ipc_firmware_preflight_status", { deviceId }),
      activeInstall: (deviceId: string) => invoke("ipc_firmware_active_install", { deviceId }),
      channelGet: (deviceId: string) => invoke("ipc_firmware_channel_get", { deviceId }),
      channelSet: (deviceId: string, channel: string) => invoke("ipc_firmware_channel_set", { deviceId, channel }),
    },
    devices: {
      list: async () => checkAnswer(devicesSchemas.listAnswer, "devices.list", await invoke("ipc_devices_list")),
      rescan: () => invokeDaemonCommand("ipc_devices_rescan"),
      subscribe: (listener: (event: Answer<typeof devicesSchemas.devicesEvent>) => void) => followTopic("devices.event", listener, { eventSchema: devicesSchemas.devicesEvent }),
      subscribeKeyPresses: daemonPressStreams.subscribeKeyPresses,
      subscribeKeycodes: daemonPressStreams.subscribeKeycodes,
    },
    factory: createFactoryClient(invoke, gates, shellCommand),
    power: createPowerClient(invoke, gates, shellCommand),
    hotkeys: createHotkeysClient(shellCommand, shellListen),
    preferences: {
      get: async () => checkAnswer(preferencesSchemas.document, "preferences.get", await invokeDaemonCommand("ipc_preferences_get")),
      set: (patch: Record<string, unknown>) => invokeDaemonCommand("ipc_preferences_set", patch),
    },
  };
}
export type DaemonApis = ReturnType<typeof makeApis>;

export interface RecoveryState {
  recoveryError: string | null;
  recoveryInProgress: boolean;
}

// The recovery of a freshly updated application, run by the main window's provider: told every
// connection status kind, it publishes its state.
export interface RecoveryRunner {
  readonly current: RecoveryState;
  subscribe(listener: (state: RecoveryState) => void): () => void;
  statusChanged(kind: string): void;
  dispose(): void;
}

export interface DaemonState {
  status: ConnectionStatus | null;
  dataFreshness: DataFreshness;
  devices: DeviceSummary[];
  devicesLoaded: boolean;
  connectEpoch: number;
  updatingDeviceIds: ReadonlySet<string>;
  activeDeviceId: string | null;
  // Makes a keyboard the active one; the choice shows at once, before the service answers.
  setActiveDeviceId(deviceId: string): void;
  // Whether a Korrin keyboard was ever seen on this computer (main window only; false elsewhere).
  korrinKnown: boolean;
  declareKorrin(): Promise<void>;
  apis: DaemonApis;
  recoveryError: string | null;
  recoveryInProgress: boolean;
}

const DaemonContext = createContext<DaemonState | null>(null);

export function useDaemon(): DaemonState {
  const state = useContext(DaemonContext);
  if (!state) throw new Error("useDaemon must be used within <DaemonProvider>");
  return state;
}

// The known-devices flag, or true outside a provider (nothing then says no Korrin was seen).
export function useKorrinKnown(): boolean {
  const state = useContext(DaemonContext);
  return state ? state.korrinKnown : true;
}

// The entry of the device list that is the active keyboard, and whether there is one.
export function useActiveDevice(): { device: DeviceSummary | null; connected: boolean } {
  const { devices, activeDeviceId } = useDaemon();
  const device = devices.find((d) => d.device_id === activeDeviceId) ?? null;
  return { device, connected: device !== null };
}

export function DaemonProvider({
  children,
  role = "main",
  recovery,
}: {
  children: ReactNode;
  role?: "main" | "widget";
  // Makes the update recovery (main role only).
  recovery?: () => RecoveryRunner;
}) {
  const apis = useMemo(makeApis, []);
  const [status, setStatus] = useState<ConnectionStatus | null>(null);
  const [freshness, setFreshness] = useState<DataFreshness>("connecting");
  const [connectEpoch, setConnectEpoch] = useState(0);
  const [devices, setDevices] = useState<DeviceSummary[]>([]);
  const [devicesLoaded, setDevicesLoaded] = useState(false);
  const everConnected = useRef(false);
  const previous = useRef<ConnectionStatus | null>(null);
  const grace = useRef<ReturnType<typeof setTimeout> | null>(null);
  const [updating, setUpdating] = useState<ReadonlySet<string>>(new Set());
  const updatingRef = useRef(updating);
  updatingRef.current = updating;
  const [keyboard, setKeyboard] = useState<ActiveKeyboard | null>(null);
  const [korrinKnown, setKorrinKnown] = useState(false);
  const repairs = useMemo(() => {
    if (role !== "main") return null;
    const supervision = createSupervision({
      updating: () => updatingRef.current.size > 0,
      retry: () => daemonConnection.retry(),
      call: (method, params) => daemonConnection.call(method, params),
      wait: (ms) => new Promise((resolve) => setTimeout(resolve, ms)),
    });
    return new RepairScheduler(
      () => supervision.repairDaemon(),
      () => updatingRef.current.size > 0,
    );
  }, [role]);

  useEffect(() => {
    if (role !== "main" || !hasShell()) return;
    installShellActions((event, handler) => listen(event as never, handler), {
      call: (method, params) => daemonConnection.call(method, params),
      notifier: webNotifier,
    });
  }, [role]);

  useEffect(() => {
    startDaemonConnection();
    const stop = daemonConnection.subscribeStatus((next) => {
      const was = previous.current;
      previous.current = next;
      if (next.kind === "connected") {
        if (grace.current) clearTimeout(grace.current);
        grace.current = null;
        repairs?.cancel();
        everConnected.current = true;
        setStatus(next);
        setFreshness("live");
        if (was?.kind !== "connected") setConnectEpoch((n) => n + 1);
        return;
      }
      if (everConnected.current) {
        setFreshness("reconnecting");
        if (next.kind === "disconnected") repairs?.schedule(repairAfterLossMs);
        if (!grace.current)
          grace.current = setTimeout(() => {
            grace.current = null;
            setStatus(next);
            setFreshness("unavailable");
          }, reconnectGraceMs);
        return;
      }
      setStatus(next);
      setFreshness("unavailable");
      if (next.kind === "disconnected") repairs?.schedule(repairColdMs);
    });
    return () => {
      stop();
      repairs?.cancel();
      if (grace.current) clearTimeout(grace.current);
    };
  }, [repairs]);

  // Firmware installs: a device is in the updating set from its first event until done or failed.
  useEffect(
    () =>
      daemonConnection.onNotification("firmware.event", (params) => {
        const e = (params ?? {}) as { device_id?: unknown; step?: unknown };
        if (typeof e.device_id !== "string") return;
        const id = e.device_id;
        const finished = e.step === "done" || e.step === "failed";
        setUpdating((set) => {
          if (finished ? !set.has(id) : set.has(id)) return set;
          const next = new Set(set);
          if (finished) next.delete(id);
          else next.add(id);
          return next;
        });
        if (finished)
          apis.devices
            .list()
            .then((answer) => setDevices(Array.isArray(answer?.devices) ? answer.devices : []))
            .catch(() => {});
      }),
    [apis],
  );

  // The active keyboard: the service's document, read on every connection and followed.
  useEffect(() => {
    if (connectEpoch === 0) return;
    invokeDaemonCommand("ipc_devices_active_keyboard_get")
      .then((doc) => activeKeyboard.apply(doc))
      .catch(() => {});
  }, [connectEpoch]);
  useEffect(() => activeKeyboard.watch(setKeyboard), []);
  // Whether a Korrin was ever seen here, followed in the main window.
  useEffect(() => (role === "main" ? knownDevices.watch(setKorrinKnown) : undefined), [role]);

  // Until the first connection the list counts as loaded after a while, so pages stop waiting.
  useEffect(() => {
    if (connectEpoch !== 0) return;
    const timer = setTimeout(() => setDevicesLoaded(true), devicesLoadedFallbackMs);
    return () => clearTimeout(timer);
  }, [connectEpoch]);

  // Each new connection: the list again, then which devices still install firmware.
  useEffect(() => {
    if (connectEpoch === 0) return;
    let live = true;
    setDevicesLoaded(false);
    void (async () => {
      try {
        const answer = await apis.devices.list();
        const list = answer.devices;
        if (!live) return;
        setDevices(list);
        const updatingNow = await reconcileUpdating(
          list.map((d) => d.device_id),
          updatingRef.current,
          (deviceId) => apis.firmware.activeInstall(deviceId),
        );
        if (live) setUpdating(updatingNow);
      } catch {
        // the list stays as it was; the page shows what it has
      } finally {
        if (live) setDevicesLoaded(true);
      }
    })();
    return () => {
      live = false;
    };
  }, [connectEpoch, apis]);

  useEffect(() => {
    let teardown: (() => Promise<void>) | undefined;
    let gone = false;
    apis.devices
      .subscribe((event) => setDevices((list) => applyDevicesEvent(list, event, updatingRef.current)))
      .then((stop) => (gone ? void stop() : (teardown = stop)))
      .catch(() => {});
    return () => {
      gone = true;
      void teardown?.();
    };
  }, [apis]);

  // The update recovery follows the kind of the status as shown.
  const [recoveryState, setRecoveryState] = useState<RecoveryState>({ recoveryError: null, recoveryInProgress: false });
  const makeRecovery = useRef(recovery).current;
  const fuse = useMemo(() => (role === "main" && makeRecovery ? makeRecovery() : null), [role, makeRecovery]);
  useEffect(() => {
    if (!fuse) return;
    const off = fuse.subscribe(setRecoveryState);
    return () => {
      off();
      fuse.dispose();
    };
  }, [fuse]);
  const statusKind = status?.kind ?? "none";
  useEffect(() => fuse?.statusChanged(statusKind), [fuse, statusKind]);

  const activeDeviceId = useMemo(() => pickActiveDevice(devices, keyboard), [devices, keyboard]);
  const value = useMemo<DaemonState>(
    () => ({
      status,
      dataFreshness: freshness,
      devices,
      devicesLoaded,
      connectEpoch,
      updatingDeviceIds: updating,
      activeDeviceId,
      setActiveDeviceId: (deviceId: string) => void activeKeyboard.choose(deviceId),
      korrinKnown,
      declareKorrin: () => knownDevices.declareKorrin(),
      apis,
      recoveryError: recoveryState.recoveryError,
      recoveryInProgress: recoveryState.recoveryInProgress,
    }),
    [status, freshness, devices, devicesLoaded, connectEpoch, updating, activeDeviceId, korrinKnown, apis, recoveryState],
  );
  return <DaemonContext.Provider value={value}>{children}</DaemonContext.Provider>;
}
