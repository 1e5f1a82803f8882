// DaemonProvider publishes the connection's status, the device list and the grouped clients to
// every page; useDaemon reads them.
import { createContext, useContext, useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import type { ConnectionStatus } from "./connection";
import { daemonConnection, followTopic, invokeDaemonCommand, startDaemonConnection } from "./index";
import { listen } from "../../plexo";
import { installShellActions, webNotifier } from "../shell/actions";
import { hasShell } from "../shell/commands";
import { createFirmwareClient } from "./firmware";
import { createKeymapClient } from "./keymap";

export type DataFreshness = "connecting" | "live" | "reconnecting" | "unavailable";

export interface DeviceSummary {
  device_id: string;
  family?: string;
  name?: string;
  display_name?: string;
  [key: string]: unknown;
}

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
      list: () => invokeDaemonCommand<{ devices: DeviceSummary[] }>("ipc_devices_list"),
      rescan: () => invokeDaemonCommand("ipc_devices_rescan"),
      subscribe: (listener: (event: unknown) => void) => followTopic("devices.event", listener),
    },
    preferences: {
      get: () => invokeDaemonCommand<{ version: number; value: Record<string, unknown> }>("ipc_preferences_get"),
      set: (patch: Record<string, unknown>) => invokeDaemonCommand("ipc_preferences_set", patch),
    },
  };
}
export type DaemonApis = ReturnType<typeof makeApis>;

export interface DaemonState {
  status: ConnectionStatus | null;
  dataFreshness: DataFreshness;
  devices: DeviceSummary[];
  devicesLoaded: boolean;
  connectEpoch: number;
  apis: DaemonApis;
}

const DaemonContext = createContext<DaemonState | null>(null);

export function useDaemon(): DaemonState {
  const state = useContext(DaemonContext);
  if (!state) throw new Error("useDaemon must be used within <DaemonProvider>");
  return state;
}

export function DaemonProvider({ children, role = "main" }: { children: ReactNode; role?: "main" | "widget" }) {
  const apis = useMemo(makeApis, []);
  const [status, setStatus] = useState<ConnectionStatus | null>(null);
  const [freshness, setFreshness] = useState<DataFreshness>("connecting");
  const [connectEpoch, setConnectEpoch] = useState(0);
  const [devices, setDevices] = useState<DeviceSummary[]>([]);
  const [devicesLoaded, setDevicesLoaded] = useState(false);
  const everConnected = useRef(false);
  const previous = useRef<ConnectionStatus | null>(null);
  const grace = useRef<ReturnType<typeof setTimeout> | null>(null);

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
        everConnected.current = true;
        setStatus(next);
        setFreshness("live");
        if (was?.kind !== "connected") setConnectEpoch((n) => n + 1);
        return;
      }
      if (everConnected.current) {
        setFreshness("reconnecting");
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
    });
    return () => {
      stop();
      if (grace.current) clearTimeout(grace.current);
    };
  }, []);

  // Until the first connection the list counts as loaded after a while, so pages stop waiting.
  useEffect(() => {
    if (connectEpoch !== 0) return;
    const timer = setTimeout(() => setDevicesLoaded(true), devicesLoadedFallbackMs);
    return () => clearTimeout(timer);
  }, [connectEpoch]);

  useEffect(() => {
    if (connectEpoch === 0) return;
    let live = true;
    setDevicesLoaded(false);
    apis.devices
      .list()
      .then((answer) => live && setDevices(Array.isArray(answer?.devices) ? answer.devices : []))
      .catch(() => {})
      .finally(() => live && setDevicesLoaded(true));
    return () => {
      live = false;
    };
  }, [connectEpoch, apis]);

  useEffect(() => {
    let teardown: (() => Promise<void>) | undefined;
    let gone = false;
    apis.devices
      .subscribe((event) => {
        const e = event as { kind?: string; device?: DeviceSummary; device_id?: string };
        const id = e.device?.device_id ?? e.device_id;
        if (!id) return;
        setDevices((list) => {
          if (e.kind === "attached" && e.device) return [...list.filter((d) => d.device_id !== id), e.device];
          if (e.kind === "updated" && e.device) return list.map((d) => (d.device_id === id ? e.device! : d));
          if (e.kind === "detached") return list.filter((d) => d.device_id !== id);
          return list;
        });
      })
      .then((stop) => (gone ? void stop() : (teardown = stop)))
      .catch(() => {});
    return () => {
      gone = true;
      void teardown?.();
    };
  }, [apis]);

  const value = useMemo<DaemonState>(
    () => ({ status, dataFreshness: freshness, devices, devicesLoaded, connectEpoch, apis }),
    [status, freshness, devices, devicesLoaded, connectEpoch, apis],
  );
  return <DaemonContext.Provider value={value}>{children}</DaemonContext.Provider>;
}
