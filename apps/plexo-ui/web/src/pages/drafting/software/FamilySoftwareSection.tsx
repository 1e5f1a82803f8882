// The software cards of every attached device of one account device family, in the order the
// device list has them; only families that update from this computer have any.
import { useContext } from "react";
import { FrameContext } from "../../../frame/frame_services";
import { deviceFamilyOf } from "../../device/families";
import { SoftwareCard, useOfflineUpdateClient } from "./SoftwareCard";

export const COMPUTER_UPDATED_FAMILIES: ReadonlySet<string> = new Set(["sarnetor", "wendal"]);

export function FamilySoftwareSection({ family, label }: { family: string; label: string }) {
  const frame = useContext(FrameContext);
  const client = useOfflineUpdateClient(frame?.call, frame?.follow);
  const deviceFamily = deviceFamilyOf(family);
  if (!frame || !client || !deviceFamily || !COMPUTER_UPDATED_FAMILIES.has(deviceFamily)) return null;
  const devices = frame.devices.filter((d) => d.family === deviceFamily);
  if (devices.length === 0) return null;
  return (
    <div className="family-software" data-testid="family-software">
      {devices.map((d) => (
        <SoftwareCard key={d.device_id} client={client} device={d} label={label} epoch={frame.epoch} />
      ))}
    </div>
  );
}
