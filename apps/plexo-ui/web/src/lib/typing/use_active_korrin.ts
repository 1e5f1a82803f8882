import { useFrame, type FrameDevice } from "../../frame/frame_services";
import { isKorrin } from "../../frame/navigation";
import type { SpeedDevice } from "./typing_speed_texts";

// The active Korrin of the frame, or none.
export function useActiveKorrin(): (FrameDevice & SpeedDevice) | null {
  const frame = useFrame();
  const korrins = frame.devices.filter(isKorrin);
  return korrins.find((d) => d.device_id === frame.activeDeviceId) ?? korrins[0] ?? null;
}
