// Which keycap set a keyboard wears, so the drawing shows the same legends. The profile lives in
// the service; the front-end keeps one map of the values it has seen, one shared subscription per
// device while something reads it, and turns profile and host system into legend overrides.
import { useCallback, useContext, useEffect, useRef, useState, useSyncExternalStore } from "react";
import { FrameContext, type FrameServices } from "../../frame/frame_services";

export type KeycapProfile = "pc" | "mac" | "custom" | "blank";
export type HostSystem = "macos" | "windows" | "linux" | "ios" | "android";

export const keycapChoices: { value: Exclude<KeycapProfile, "blank">; label: string; sample: string; blurb: string }[] = [
  { value: "pc", label: "PC", sample: "⊞ Alt", blurb: "Windows, Alt and Alt Gr — as it ships" },
  { value: "mac", label: "Mac", sample: "⌥ ⌘", blurb: "Option and Command — the caps in the box" },
  { value: "custom", label: "Custom", sample: " ", blurb: "Your own mix of the two" },
];

export const followFailureWarning = "keycaps: could not follow the profile";

const profiles = new Set<string>(["pc", "mac", "custom", "blank"]);
export const asProfile = (value: unknown): KeycapProfile | null => (typeof value === "string" && profiles.has(value) ? (value as KeycapProfile) : null);

type Call = FrameServices["call"];
type Follow = FrameServices["follow"];

export class KeycapProfileStore {
  private values = new Map<string, KeycapProfile | null>();
  private listeners = new Set<() => void>();
  private follows = new Map<string, { readers: number; stop: () => void }>();

  get(deviceId: string): KeycapProfile | null {
    return this.values.get(deviceId) ?? null;
  }

  has(deviceId: string): boolean {
    return this.values.get(deviceId) != null;
  }

  set(deviceId: string, profile: KeycapProfile | null): void {
    if (this.values.has(deviceId) && this.values.get(deviceId) === profile) return;
    this.values.set(deviceId, profile);
    for (const listener of Array.from(this.listeners)) listener();
  }

  subscribe(listener: () => void): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  // Holds the device's shared subscription for one more reader; the returned release lets go.
  acquire(deviceId: string, call: Call, follow: Follow): () => void {
    let entry = this.follows.get(deviceId);
    if (entry) entry.readers += 1;
    else {
      const stop = follow(
        "device.keycaps.subscribe",
        (event) => {
          const e = (event ?? {}) as { device_id?: unknown; profile?: unknown };
          if (e.device_id !== deviceId) return;
          this.set(deviceId, asProfile(e.profile));
        },
        {
          params: { device_id: deviceId },
          onError: () => {
            console.warn(followFailureWarning);
            call("device.keycaps.get", { device_id: deviceId }).then(
              (answer) => {
                if (!this.has(deviceId)) this.set(deviceId, asProfile((answer as { profile?: unknown } | null)?.profile));
              },
              () => undefined,
            );
          },
        },
      );
      entry = { readers: 1, stop };
      this.follows.set(deviceId, entry);
    }
    let released = false;
    return () => {
      if (released) return;
      released = true;
      const current = this.follows.get(deviceId);
      if (!current) return;
      current.readers -= 1;
      if (current.readers === 0) {
        this.follows.delete(deviceId);
        current.stop();
      }
    };
  }

  following(deviceId: string): number {
    return this.follows.get(deviceId)?.readers ?? 0;
  }
}

// The one store of the loaded front-end.
export const keycapProfiles = new KeycapProfileStore();

export function setLocalKeycapProfile(deviceId: string, profile: KeycapProfile | null, store = keycapProfiles): void {
  store.set(deviceId, profile);
}

export function useKeycapProfile(deviceId: string | null | undefined, store = keycapProfiles): KeycapProfile | null {
  const frame = useContext(FrameContext);
  const call = frame?.call;
  const follow = frame?.follow;
  const profile = useSyncExternalStore(
    useCallback((listener: () => void) => store.subscribe(listener), [store]),
    () => (deviceId ? store.get(deviceId) : null),
  );
  useEffect(() => {
    if (!deviceId || !call || !follow) return;
    return store.acquire(deviceId, call, follow);
  }, [deviceId, call, follow, store]);
  return profile;
}

interface SlotLike {
  active?: unknown;
  state?: unknown;
  os_profile?: unknown;
}

// The host system the keyboard types to: the active slot's, else the first connected slot's.
export function hostSystemOf(slots: unknown): HostSystem | null {
  if (!Array.isArray(slots)) return null;
  const known = (slot: SlotLike) => typeof slot.os_profile === "string" && slot.os_profile !== "unset" && slot.os_profile !== "";
  const list = slots.filter((s): s is SlotLike => s !== null && typeof s === "object");
  const pick = list.find((s) => s.active === true && known(s)) ?? list.find((s) => s.state === "connected" && known(s));
  return pick ? (pick.os_profile as HostSystem) : null;
}

export const isMacLike = (system: HostSystem | null | undefined) => system === "macos" || system === "ios";

export function useHostSystem(deviceId: string | null | undefined, enabled = true): HostSystem | null {
  const frame = useContext(FrameContext);
  const call = frame?.call;
  const follow = frame?.follow;
  const [system, setSystem] = useState<HostSystem | null>(null);
  useEffect(() => {
    setSystem(null);
    if (!enabled || !deviceId || !call || !follow) return;
    let live = true;
    call("device.slots.list", { device_id: deviceId }).then(
      (answer) => live && setSystem(hostSystemOf((answer as { slots?: unknown } | null)?.slots)),
      () => undefined,
    );
    const stop = follow(
      "device.slots.subscribe",
      (event) => {
        const e = (event ?? {}) as { device_id?: unknown; slots?: unknown };
        if (live && e.device_id === deviceId) setSystem(hostSystemOf(e.slots));
      },
      { params: { device_id: deviceId } },
    );
    return () => {
      live = false;
      stop();
    };
  }, [deviceId, call, follow, enabled]);
  return system;
}

export interface GlyphOverride {
  text: string;
  fontSize: number;
  bold: true;
  centred: true;
}
export type LegendStyle = "printed" | "ghost";
export interface LegendRule {
  glyphOverrides: Record<string, GlyphOverride> | null;
  legendStyle: LegendStyle;
}

const macLegend = (text: string): GlyphOverride => ({ text, fontSize: 22.5, bold: true, centred: true });
export const macOverrides: Readonly<Record<string, GlyphOverride>> = Object.freeze({
  "bot-windows": macLegend("Option"),
  "bot-alt": macLegend("Command"),
  "bot-altgr": macLegend("Command"),
});

// The legends a profile draws on a host system. A blank set draws the printed legends: the
// drawing stays readable though the caps themselves carry none.
export function legendRule(profile: KeycapProfile | null, system: HostSystem | null): LegendRule {
  switch (profile) {
    case "mac":
      return { glyphOverrides: { ...macOverrides }, legendStyle: "printed" };
    case "custom":
      return { glyphOverrides: isMacLike(system) ? { ...macOverrides } : null, legendStyle: "ghost" };
    default:
      return { glyphOverrides: null, legendStyle: "printed" };
  }
}

export function useKeycapLegends(deviceId: string | null | undefined, hostSystem?: HostSystem | null, store = keycapProfiles): LegendRule {
  const profile = useKeycapProfile(deviceId, store);
  const given = hostSystem !== undefined;
  const followed = useHostSystem(deviceId, !given);
  return legendRule(profile, given ? hostSystem : followed);
}

export function useKeycapProfileChooser(deviceId: string | null | undefined, store = keycapProfiles) {
  const frame = useContext(FrameContext);
  const profile = useKeycapProfile(deviceId, store);
  const [saveFailed, setSaveFailed] = useState(false);
  const mounted = useRef(true);
  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
    };
  }, []);
  const call = frame?.call;
  const pick = useCallback(
    (next: KeycapProfile) => {
      if (!deviceId) return;
      store.set(deviceId, next);
      setSaveFailed(false);
      const failed = () => mounted.current && setSaveFailed(true);
      if (!call) return failed();
      call("device.keycaps.set", { device_id: deviceId, profile: next }).then(() => undefined, failed);
    },
    [deviceId, call, store],
  );
  return { profile, pick, saveFailed };
}
