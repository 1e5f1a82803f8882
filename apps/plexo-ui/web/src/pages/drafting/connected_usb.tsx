// The device shown as a USB drive: its state and the way back.
import { useEffect, useState } from "react";
import { useOffControl, WAIT_REASON } from "../../components/Note";
import { useFrame } from "../../frame/frame_services";
import { errorMessage } from "../device/device_api";
import { usbDriveOutcomeToast } from "./connected_device_rules";
import { flag, record, useShowToast, type Facts } from "./connected_facts";

export interface UsbDrive {
  shown: boolean | null;
  removalFailed: boolean;
  error: string | null;
  retry(): void;
}

export function useUsbDrive(f: Facts): UsbDrive {
  const { follow, epoch } = useFrame();
  const on = f.listed.has("usb-drive-switch");
  const id = f.device.device_id;
  const [value, setValue] = useState<{ shown: boolean; removalFailed: boolean } | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [again, setAgain] = useState(0);
  useEffect(() => {
    if (!on) return;
    setError(null);
    return follow(
      "device.usbDrive.subscribe",
      (v) => {
        const r = record(v);
        const shown = flag(r.shown);
        if (shown === null) return;
        setValue({ shown, removalFailed: r.removal_failed === true });
        setError(null);
      },
      { deviceId: id, params: { device_id: id }, onError: (e) => setError(errorMessage(e)) },
    );
  }, [follow, epoch, id, on, again]);
  return { shown: value?.shown ?? null, removalFailed: value?.removalFailed ?? false, error: value === null ? error : null, retry: () => setAgain((n) => n + 1) };
}

export function UsbDriveCard({ facts: f, usb }: { facts: Facts; usb: UsbDrive }) {
  const { call } = useFrame();
  const showToast = useShowToast();
  const id = f.device.device_id;
  const [asked, setAsked] = useState<boolean | null>(null);
  // Off while the device switches, its note outside its label (its name stays the label's).
  const switchOff = useOffControl<HTMLInputElement>(asked !== null ? WAIT_REASON : null);
  const set = async (shown: boolean) => {
    setAsked(shown);
    try {
      const t = usbDriveOutcomeToast(record(await call("device.usbDrive.set", { device_id: id, shown })).outcome, f.L);
      if (t) showToast(t);
    } catch {
      showToast({ kind: "error", title: "Couldn’t change whether it shows as a USB drive" });
    } finally {
      setAsked(null);
    }
  };
  let body;
  if (usb.error !== null) {
    body = (
      <p className="notice error" role="alert">
        Couldn’t read whether your {f.L} shows as a USB drive. {usb.error}{" "}
        <button type="button" onClick={usb.retry}>
          Retry
        </button>
      </p>
    );
  } else if (usb.shown === null) {
    body = <p>Loading the USB drive setting</p>;
  } else {
    const showing = asked ?? usb.shown;
    body = (
      <>
        <label className="section-card-head">
          <span>Show as a USB drive</span>
          <input type="checkbox" role="switch" data-testid="usb-drive-switch" checked={showing} {...switchOff.props} onChange={(e) => !switchOff.off && void set(e.target.checked)} />
        </label>
        {switchOff.tip}
        <p className="hint">Lets you open your {f.L}’s files on this computer, like a USB stick. While they’re open, Plexo can’t show your drafts or change settings.</p>
        {usb.removalFailed && !usb.shown && f.mode === "mass-storage" && asked === null && (
          <p className="notice warning" role="status">
            Plexo couldn’t remove your {f.L}’s drive. Close anything open on it, then try again.{" "}
            <button type="button" onClick={() => void set(false)}>
              Try again
            </button>
          </p>
        )}
      </>
    );
  }
  return (
    <section className="section-card" data-testid="device-usb-drive">
      <div className="eyebrow">USB DRIVE</div>
      {body}
    </section>
  );
}

// A − or + button that steps once when pressed and then repeats while held.
