// The limits of the active keyboard; null while there is none, while loading, or after a failure.
import { useEffect, useState } from "react";
import { useFrame } from "../../frame/frame_services";
import { useDeviceApi } from "./device_api";

export function useDeviceLimits(): Record<string, unknown> | null {
  const { activeDeviceId } = useFrame();
  const api = useDeviceApi();
  const [limits, setLimits] = useState<{ deviceId: string; limits: Record<string, unknown> } | null>(null);
  useEffect(() => {
    if (!activeDeviceId) return;
    let current = true;
    api.limits(activeDeviceId).then(
      (answer) => current && setLimits({ deviceId: activeDeviceId, limits: answer }),
      () => current && setLimits(null),
    );
    return () => {
      current = false;
    };
  }, [api, activeDeviceId]);
  // An answer for another keyboard than the active one is never shown.
  return limits && limits.deviceId === activeDeviceId ? limits.limits : null;
}
