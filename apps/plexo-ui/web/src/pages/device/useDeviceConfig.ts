// Reads and changes a drafting device's configuration. Only the newest read may store what it
// brought; a change tells its caller when the device declined it, with or without a reason.
import { useCallback, useEffect, useRef, useState } from "react";
import { errorMessage, useDeviceApi, type DeviceConfig } from "./device_api";

export * from "./screen_layout";
export type { DeviceConfig };

export type ConfigField = "active-keyboard-layout" | "font" | "timezone" | "sync-folder" | "lock-enabled" | "stay-awake-connected" | "timeout-connected-min" | "timeout-disconnected-min";

const flag = (value: unknown) => (value ? "1" : "0");
const decimal = (value: unknown) => (typeof value === "number" ? String(value) : "");
const text = (value: unknown) => (typeof value === "string" ? value : "");

// How a returned configuration reads back as the text a change of each field sent.
export const CONFIG_READ_BACK: Readonly<Record<ConfigField, (config: DeviceConfig) => string>> = {
  "active-keyboard-layout": (c) => text(c.active_keyboard_layout),
  font: (c) => decimal(c.font),
  timezone: (c) => text(c.timezone),
  "sync-folder": (c) => text(c.sync_folder),
  "lock-enabled": (c) => flag(c.lock_enabled),
  "stay-awake-connected": (c) => flag(c.stay_awake_connected),
  "timeout-connected-min": (c) => decimal(c.timeout_connected_min),
  "timeout-disconnected-min": (c) => decimal(c.timeout_disconnected_min),
};

export interface ApplyCallbacks {
  refused?: (reason?: string) => void;
  failed?: (message: string) => void;
}

export interface DeviceConfigOptions {
  signedIn: boolean;
  configGeneration?: number | null;
  enabled?: boolean;
}

export interface DeviceConfigState {
  config: DeviceConfig | null;
  error: string | null;
  saving: boolean;
  apply(field: ConfigField, value: string, callbacks?: ApplyCallbacks): Promise<void>;
}

export function useDeviceConfig(deviceId: string, options: DeviceConfigOptions): DeviceConfigState {
  const api = useDeviceApi();
  const { signedIn, configGeneration = null, enabled = true } = options;
  const [config, setConfig] = useState<DeviceConfig | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [saving, setSaving] = useState(false);
  const sequence = useRef(0);
  const last = useRef<{ deviceId: string | null; generation: number | null; signedIn: boolean }>({ deviceId: null, generation: null, signedIn });

  useEffect(() => {
    if (!enabled) return;
    const seen = last.current;
    const due = seen.deviceId !== deviceId || (configGeneration !== null && configGeneration !== seen.generation) || (configGeneration === null && signedIn && !seen.signedIn);
    last.current = { deviceId, generation: configGeneration, signedIn };
    if (!due) return;
    const mine = ++sequence.current;
    queueMicrotask(() => {
      if (sequence.current === mine) setError(null);
    });
    api.configGet(deviceId).then(
      (answer) => {
        if (sequence.current === mine) setConfig(answer);
      },
      (failure) => {
        if (sequence.current === mine) setError(errorMessage(failure));
      },
    );
  }, [api, deviceId, configGeneration, signedIn, enabled]);

  // Going away invalidates every outstanding read and forgets what was last read.
  useEffect(
    () => () => {
      sequence.current++;
      last.current = { deviceId: null, generation: null, signedIn: false };
    },
    [],
  );

  const apply = useCallback(
    async (field: ConfigField, value: string, callbacks: ApplyCallbacks = {}) => {
      setSaving(true);
      setError(null);
      try {
        const answer = await api.configSet(deviceId, field, value);
        setConfig(answer);
        if (typeof answer.refusal === "string" && answer.refusal !== "") callbacks.refused?.(answer.refusal);
        else if (CONFIG_READ_BACK[field](answer) !== value) callbacks.refused?.();
      } catch (failure) {
        const message = errorMessage(failure);
        if (callbacks.failed) callbacks.failed(message);
        else setError(message);
      } finally {
        setSaving(false);
      }
    },
    [api, deviceId],
  );

  return { config, error, saving, apply };
}
