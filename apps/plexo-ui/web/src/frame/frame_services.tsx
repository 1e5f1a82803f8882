// What the frame needs of the service connection, the shell and the build. The main window's
// root fills it from the local API client and the shell bridge; tests fill it directly.
import { createContext, useContext } from "react";
import type { RepairOutcome } from "../plexo";

export type StatusKind = "connected" | "disconnected" | "incompatible-version";

export interface ConnectionStatus {
  kind: StatusKind;
  reason?: string;
  // The disconnection is the service restarting for an application update; `reason` says so.
  updateRestart?: boolean;
  daemonVersion?: string;
  daemonBuildId?: string;
  // How the connection reaches the service, and the service's release channel when it has one.
  transport?: string;
  channel?: string;
  clientVersion?: string;
  accepted?: { min: string; max: string };
}

export interface FrameDevice {
  device_id: string;
  family: string;
  display_name?: string;
  transport?: "usb" | "ble" | "parcelon";
  ble_slot?: number | null;
  transports?: { kind: "usb" | "ble" | "parcelon"; ble_slot?: number | null }[];
  reachability?: "connected" | "unreachable";
  motor_busy?: boolean;
  capabilities?: string[];
  firmware_version?: string;
  serial?: string;
  hardware_generation?: number;
  mode?: "writing" | "mass-storage" | "unknown";
  account_match?: "unknown" | "match" | "mismatch";
  config_generation?: number;
  drafts_generation?: number;
  // The rest of the service's snapshot, read where it is used.
  [member: string]: unknown;
}

export interface FollowOptions {
  // The device whose topic this is: it goes with the subscribe call, and other devices' events are dropped.
  deviceId?: string;
  params?: Record<string, unknown>;
  onError?: (error: unknown) => void;
  // Hears the service confirm the subscription, and an unsubscribe it did not confirm.
  onSubscribed?: () => void;
  onUnsubscribeError?: (error: unknown) => void;
}

export interface FrameServices {
  status: ConnectionStatus | null;
  // Rises with every new connection to the service; 0 before the first.
  epoch: number;
  devices: FrameDevice[];
  devicesLoaded: boolean;
  activeDeviceId: string | null;
  knownKorrin: boolean;
  appBuildId: string;
  insideShell: boolean;
  call(method: string, params?: Record<string, unknown>): Promise<unknown>;
  // Follows a topic of the service (the method's subscribe form); the handler gets each value.
  // `params` go with the subscribe call (a device's topics name the device); `onError` hears a
  // subscription the service refused.
  follow(subscribeMethod: string, onValue: (value: unknown) => void, options?: FollowOptions): () => void;
  shell(command: string, args?: Record<string, unknown>): Promise<unknown>;
  repair(): Promise<RepairOutcome>;
  restart(): Promise<RepairOutcome>;
  setActiveDevice(deviceId: string): void;
  // The update recovery as the connection provider runs it; absent, the root runs its own.
  recovery?: { recoveryError: string | null; recoveryInProgress: boolean };
  // The devices installing firmware now; absent, none.
  updatingDeviceIds?: ReadonlySet<string>;
  // Starts a firmware install of the channel's bundle; `onEvent` hears its progress events and a
  // failed one when the connection is lost first. Resolves with the stop of those events.
  installFirmware?: (deviceId: string, onEvent: (event: Record<string, unknown>) => void, options?: { allowActive?: boolean; force?: boolean }) => Promise<() => void>;
  // Opens an address in the system browser (failures are ignored); absent, pages offer no link.
  openUrl?: (url: string) => void;
  // The shell's clipboard; absent outside the shell.
  writeClipboard?: (text: string) => Promise<void>;
}

export const FrameContext = createContext<FrameServices | null>(null);

export function useFrame(): FrameServices {
  const value = useContext(FrameContext);
  if (!value) throw new Error("useFrame must be used within the application root");
  return value;
}
