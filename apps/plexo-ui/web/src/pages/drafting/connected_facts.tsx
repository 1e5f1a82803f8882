// What the connected drafting device's page and its sections share: the facts read from the
// device's snapshot, the readers of its loosely kept members, the poll and the toast.
import { useCallback, useEffect, useRef } from "react";
import { type FrameDevice } from "../../frame/frame_services";
import { useToasts } from "../../frame/toasts";
import { hasCapability, type PressRecords, type PressStreams } from "../../lib/typing/rate";
import { type Call } from "../device/device_api";
import { accountFamilyLabel, accountFamilyOfDevice } from "../device/families";
import { type BacklightSettings, type Connectivity, type DriveMode, type LiveState, type Toast } from "./connected_device_rules";

export const STATE_POLL_MS = 2000;
export const STATS_POLL_MS = 5000;
export const HOLD_DELAY_MS = 400;
export const HOLD_REPEAT_MS = 80;
export const KEY_HELD_MAX_MS = 2000;
export const KEY_SWEEP_MS = 250;
export const NAMED = ["device-state", "state-push", "device-config", "device-identity", "backlight", "drafts", "keycode-stream", "dfu"] as const;

export const flag = (v: unknown) => (typeof v === "boolean" ? v : null);
export const num = (v: unknown) => (typeof v === "number" && Number.isFinite(v) ? v : null);
export const record = (v: unknown): Record<string, unknown> => (typeof v === "object" && v !== null ? (v as Record<string, unknown>) : {});

export function liveOf(v: unknown): (LiveState & { word_count: number | null; session_seconds: number | null }) | null {
  if (typeof v !== "object" || v === null) return null;
  const r = v as Record<string, unknown>;
  return { locked: flag(r.locked), wire_unlocked: flag(r.wire_unlocked), signed_in: flag(r.signed_in), awake: flag(r.awake), word_count: num(r.word_count), session_seconds: num(r.session_seconds) };
}

export function backlightOf(v: unknown): BacklightSettings | null {
  const r = record(v);
  const enabled = flag(r.backlight_enabled);
  const brightness = num(r.backlight_brightness);
  if (enabled === null || brightness === null) return null;
  const out: BacklightSettings = { backlight_enabled: enabled, backlight_brightness: brightness };
  const kEnabled = flag(r.kbd_backlight_enabled);
  const kBrightness = num(r.kbd_backlight_brightness);
  if (kEnabled !== null && kBrightness !== null) Object.assign(out, { kbd_backlight_enabled: kEnabled, kbd_backlight_brightness: kBrightness });
  return out;
}

export interface Facts {
  device: FrameDevice;
  L: string;
  name: string;
  mode: DriveMode;
  named: ReadonlySet<string>;
  listed: ReadonlySet<string>;
  connectivity: Connectivity;
  transports: string[];
}

export function factsOf(device: FrameDevice): Facts {
  const L = accountFamilyLabel(accountFamilyOfDevice(device.family));
  const transports = Array.from(new Set((device.transports ?? []).map((t) => (t.kind === "ble" ? "bluetooth" : t.kind))));
  const connectivity: Connectivity = device.reachability === "unreachable" ? "unreachable" : transports.length > 0 || device.reachability === "connected" ? "connected" : "offline";
  return {
    device,
    L,
    name: device.display_name || L || "this device",
    mode: device.mode ?? "unknown",
    named: new Set(NAMED.filter((n) => hasCapability(device, n))),
    listed: new Set((device.capabilities ?? []).filter((c): c is string => typeof c === "string")),
    connectivity,
    transports,
  };
}

export function useShowToast() {
  const toasts = useToasts();
  return useCallback((t: Toast) => toasts.show({ status: t.kind, title: t.detail ? `${t.title}. ${t.detail}` : t.title }), [toasts]);
}

export interface Streams {
  streams?: PressStreams;
  records?: PressRecords;
}

// Asks the device now and then every `ms` while a method is given; answers after the poll
// stopped are dropped.
export function usePoll(call: Call, method: string | null, deviceId: string, ms: number, onAnswer: (a: unknown) => void, onError: (e: unknown) => void) {
  const handlers = useRef({ onAnswer, onError });
  handlers.current = { onAnswer, onError };
  useEffect(() => {
    if (method === null) return;
    let gone = false;
    const once = () =>
      call(method, { device_id: deviceId }).then(
        (a) => !gone && handlers.current.onAnswer(a),
        (e) => !gone && handlers.current.onError(e),
      );
    void once();
    const t = setInterval(() => void once(), ms);
    return () => {
      gone = true;
      clearInterval(t);
    };
  }, [call, method, deviceId, ms]);
}
