// The live page of one attached drafting device: who is signed in on it, its drawing with the
// writing mirror, the writing session, whether it trusts this computer, whether it shows as a USB
// drive, and its backlights. Each section shows only when the device announces what it needs.
// The connected drafting device's other pages load with this module.
import { useEffect, useState } from "react";
import { useFrame } from "../../frame/frame_services";
import type { PageProps } from "../../frame/page_props";
import { useOptionalAccount } from "../../lib/account/AccountProvider";
import { daemonPressStreams } from "../../lib/typing/press_streams";
import { pressRecords } from "../../lib/typing/rate";
import { BatteryIndicator } from "../../components/BatteryIndicator";
import { driveRemedy, driveState, settingsLockout, signedInLine, type Identity } from "./connected_device_rules";
import { DeviceDisconnected, DeviceSourceUnavailable, freshnessOf } from "./software/DeviceUnavailable";
import { STATE_POLL_MS, flag, num, record, liveOf, factsOf, useShowToast, usePoll, type Facts, type Streams } from "./connected_facts";
import { DeviceStage } from "./connected_stage";
import { WritingSession, TypingSpeed, Pairing } from "./connected_session";
import { useUsbDrive, UsbDriveCard } from "./connected_usb";
import { Backlight } from "./connected_backlight";
import { DeviceConfigSection } from "./connected_config";
import "./drafting.css";

export { default as ConnectedDeviceFirmwarePage } from "./software/ConnectedDeviceFirmwarePage";
export { ConnectedDeviceDraftsPage } from "./ConnectedDeviceDraftsPage";

export function ConnectedDevicePage({ params, streams = daemonPressStreams, records = pressRecords }: PageProps & Streams) {
  const frame = useFrame();
  const device = frame.devices.find((d) => d.device_id === params.deviceId);
  if (!device) return <DeviceDisconnected what="details" />;
  const facts = factsOf(device);
  const freshness = freshnessOf(frame.status);
  if (freshness !== "live") return <DeviceSourceUnavailable name={facts.name} what="details" freshness={freshness} />;
  return <LiveDevice key={device.device_id} facts={facts} streams={streams} records={records} />;
}

export default ConnectedDevicePage;

// The pushed live state, or with `device-state` alone one read now and every 2 s.
function useLiveState(f: Facts) {
  const { call } = useFrame();
  const pushed = f.named.has("state-push");
  const polled = !pushed && f.named.has("device-state");
  const [read, setRead] = useState<unknown>(null);
  usePoll(
    call,
    polled ? "device.state.get" : null,
    f.device.device_id,
    STATE_POLL_MS,
    (a) => setRead(record(a).state ?? null),
    () => undefined,
  );
  return pushed ? liveOf(f.device.drafting_live) : polled ? liveOf(read) : null;
}

function LiveDevice({ facts: f, streams, records }: { facts: Facts } & Required<Streams>) {
  const frame = useFrame();
  const account = useOptionalAccount();
  const accountEmail = account?.status === "signed-in" ? (account.profile?.email ?? null) : null;
  const raw = f.device;
  const id = f.device.device_id;
  const live = useLiveState(f);
  const accountMatch = raw.account_match ?? "unknown";
  const usb = useUsbDrive(f);
  const drive = driveState(f.listed.has("usb-drive-switch"), usb.shown);
  const lockout = settingsLockout(f.mode, live, drive, f.L);

  const [identity, setIdentity] = useState<Identity | null>(null);
  const readIdentity = f.named.has("device-identity") && live !== null;
  const { call } = frame;
  // Read again whenever the device's lock or sign-in changes.
  useEffect(() => {
    if (!readIdentity) return;
    let gone = false;
    call("device.identity.get", { device_id: id }).then(
      (a) => {
        const r = record(record(a).identity ?? a);
        if (!gone) setIdentity({ signed_in: flag(r.signed_in), disclosed: flag(r.disclosed), email: typeof r.email === "string" ? r.email : null });
      },
      () => undefined,
    );
    return () => {
      gone = true;
    };
  }, [call, id, readIdentity, live?.locked, live?.wire_unlocked, live?.signed_in]);

  const serial = typeof raw.serial === "string" ? raw.serial : null;
  const version = typeof raw.firmware_version === "string" ? raw.firmware_version : null;
  const battery = record(raw.battery);
  const line = live ? signedInLine(identity, live, accountMatch, accountEmail) : null;
  const mountPath = typeof raw.mount_path === "string" && raw.mount_path ? raw.mount_path : null;
  const showToast = useShowToast();

  return (
    <section className="connected-device-page" data-testid="connected-device-page">
      <header>
        <h1>{f.device.display_name || f.L || f.device.family}</h1>
        <p className="hint">{[serial, version !== null ? `v${version}` : null].filter(Boolean).join(" · ")}</p>
        {line && (
          <p data-testid="device-signed-in" className={line.error ? "error" : undefined} style={line.error ? { fontWeight: 700 } : undefined}>
            {line.text}
          </p>
        )}
        {raw.battery != null && <BatteryIndicator pct={num(battery.percent) ?? num(raw.battery)} charging={flag(battery.charging)} />}
      </header>
      {f.mode === "mass-storage" && (
        <div className="feature-card" data-testid="device-drive-mode">
          <p>
            {f.device.display_name || "This device"} is showing as a USB drive on this computer{mountPath ? ` at ${mountPath}` : ""}. {driveRemedy(drive, f.L)} to change settings and see your drafts
            here.
          </p>
          {mountPath && (
            <button type="button" className="link" onClick={() => frame.shell("ipc_open_path", { path: mountPath }).catch(() => showToast({ kind: "error", title: "Couldn’t open the drive" }))}>
              Open drive →
            </button>
          )}
        </div>
      )}
      {accountMatch === "mismatch" && (
        <p className="notice error" role="alert">
          This {f.L} is signed in to a different Scrivanta account.
        </p>
      )}
      <DeviceStage facts={f} live={live} signedIn={account?.status === "signed-in"} streams={streams} />
      {f.listed.has("stats") && <WritingSession facts={f} live={live} />}
      {f.named.has("keycode-stream") && <TypingSpeed facts={f} streams={streams} records={records} />}
      {typeof raw.pairing === "string" && <Pairing facts={f} pairing={raw.pairing} wireUnlocked={live?.wire_unlocked ?? null} />}
      {f.listed.has("usb-drive-switch") && <UsbDriveCard facts={f} usb={usb} />}
      {lockout && (f.named.has("backlight") || f.named.has("device-config")) && <p data-testid="settings-lockout">{lockout}</p>}
      {f.named.has("backlight") && <Backlight facts={f} lockout={lockout} />}
      {f.named.has("device-config") && <DeviceConfigSection facts={f} signedIn={live?.signed_in === true} lockout={lockout} />}
    </section>
  );
}
