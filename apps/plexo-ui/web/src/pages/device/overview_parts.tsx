// What the overview's sections share: the device snapshot as the page reads it, the backlight's
// send delay and failure text, and the dialog box the drum and backlight dialogs open in.
import { type ReactNode } from "react";
import { ModalBox } from "../../components/modal";
import { type FrameDevice } from "../../frame/frame_services";
import { type DeviceColor } from "../../lib/keymap/color_math";
import "./device.css";

export type Snapshot = FrameDevice & {
  serial?: string;
  motor_firmware_version?: string;
  battery?: { percent?: number; charging?: boolean } | null;
  backlight?: DeviceColor | null;
  backlight_captured_ms?: number;
};

export const BACKLIGHT_SEND_DELAY_MS = 100;
export const BACKLIGHT_FAILED = "Couldn’t set the backlight. Restored the device’s last reported state.";
export const errorText = (action: "start" | "pause" | "reset") => `Couldn’t ${action} the timer`;

export function Dialog({ title, children, testId, onClose }: { title: string; children: ReactNode; testId: string; onClose?: () => void }) {
  return (
    <ModalBox label={title} data-testid={testId} onClose={onClose}>
      <h2>{title}</h2>
      {children}
    </ModalBox>
  );
}
