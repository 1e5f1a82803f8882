// The device methods the device pages call, over the frame's connection to the service.
import { useMemo } from "react";
import { useFrame } from "../../frame/frame_services";

export type Call = (method: string, params?: Record<string, unknown>) => Promise<unknown>;

export interface DeviceConfig {
  active_keyboard_layout?: string;
  keyboard_layouts?: string[];
  font?: number;
  timezone?: string;
  sync_folder?: string;
  lock_enabled?: boolean;
  lock_can_enable?: boolean;
  stay_awake_connected?: boolean;
  timeout_connected_min?: number;
  timeout_disconnected_min?: number;
  power_policy_supported?: boolean;
  refusal?: string;
  [key: string]: unknown;
}

const record = (value: unknown): Record<string, unknown> => (value !== null && typeof value === "object" && !Array.isArray(value) ? (value as Record<string, unknown>) : {});

// The answer's member as an object, or a failure that says which member was missing.
function member<T>(answer: unknown, name: string, method: string): T {
  const value = record(answer)[name];
  if (value === null || typeof value !== "object" || Array.isArray(value)) throw new Error(`${method}: the answer has no ${name}`);
  return value as T;
}

export function deviceApi(call: Call) {
  return {
    configGet: async (deviceId: string) => member<DeviceConfig>(await call("device.config.get", { device_id: deviceId }), "config", "device.config.get"),
    configSet: async (deviceId: string, field: string, value: string) => member<DeviceConfig>(await call("device.config.set", { device_id: deviceId, field, value }), "config", "device.config.set"),
    limits: async (deviceId: string) => member<Record<string, unknown>>(await call("device.limits", { device_id: deviceId }), "limits", "device.limits"),
    forget: async (deviceId: string) => record(await call("device.forget", { device_id: deviceId })),
  };
}
export type DeviceApi = ReturnType<typeof deviceApi>;

export function useDeviceApi(): DeviceApi {
  const { call } = useFrame();
  return useMemo(() => deviceApi(call), [call]);
}

export function errorMessage(error: unknown): string {
  if (error instanceof Error) return error.message;
  if (typeof error === "string") return error;
  const message = record(error).message;
  return typeof message === "string" ? message : String(error);
}
