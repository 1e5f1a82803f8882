// The firmware page of one attached drafting device: what it runs, the published notes of that
// version and the earlier ones, and how it updates (the software card for the families this
// computer updates, a note for the others).
import { useFrame, type FrameDevice } from "../../../frame/frame_services";
import type { PageProps } from "../../../frame/page_props";
import { accountFamilyLabel, accountFamilyOfDevice } from "../../device/families";
import { displayVersion, sameVersion } from "../../../components/versions";
import { EntryView, releaseNotesProduct, useReleaseNotes, VersionList } from "../../../components/VersionHistory";
import { DeviceDisconnected, DeviceSourceUnavailable, freshnessOf } from "./DeviceUnavailable";
import { COMPUTER_UPDATED_FAMILIES } from "./FamilySoftwareSection";
import { SoftwareCard, useOfflineUpdateClient } from "./SoftwareCard";
import "../../device/device.css";

type Snapshot = FrameDevice & { serial?: string };

export function deviceLabel(device: FrameDevice): string {
  return accountFamilyLabel(accountFamilyOfDevice(device.family));
}

function ReleaseNotes({ device, installed }: { device: FrameDevice; installed: string }) {
  const product = releaseNotesProduct(device.family);
  const notes = useReleaseNotes(product, null);
  if (!product || notes.kind !== "ready") return null;
  const mine = notes.entries.find((e) => sameVersion(e.version, installed));
  const others = notes.entries.filter((e) => e !== mine);
  return (
    <>
      {mine && (
        <section className="feature-card" data-testid="firmware-whats-in">
          <div className="eyebrow">WHAT’S IN {displayVersion(installed)}</div>
          <EntryView entry={mine} product={product} />
        </section>
      )}
      {others.length > 0 && (
        <section className="feature-card" data-testid="firmware-earlier">
          <div className="eyebrow">EARLIER VERSIONS</div>
          <VersionList entries={others} installed={null} expandedByDefault={null} />
        </section>
      )}
    </>
  );
}

function Updates({ device, label }: { device: FrameDevice; label: string }) {
  const frame = useFrame();
  const client = useOfflineUpdateClient(frame.call, frame.follow);
  if (COMPUTER_UPDATED_FAMILIES.has(device.family) && client) return <SoftwareCard client={client} device={device} label={label} epoch={frame.epoch} />;
  const wired = (device.capabilities ?? []).includes("dfu");
  return (
    <section className="feature-card" data-testid="firmware-update-note">
      {wired ? (
        <>
          <p>Plexo can install firmware on this {label} over the wire.</p>
          <p>Update checks for this device aren’t available in Plexo yet.</p>
        </>
      ) : (
        <p>This {label} downloads and installs firmware over Wi-Fi. Plexo can’t install firmware over USB. Check for updates on the device.</p>
      )}
    </section>
  );
}

export default function ConnectedDeviceFirmwarePage({ params }: PageProps) {
  const frame = useFrame();
  const device: Snapshot | undefined = frame.devices.find((d) => d.device_id === params.deviceId);
  if (!device) return <DeviceDisconnected what="firmware" />;
  const label = deviceLabel(device);
  const freshness = freshnessOf(frame.status);
  if (freshness !== "live") return <DeviceSourceUnavailable name={device.display_name || label || "this device"} what="software" freshness={freshness} />;
  const installed = typeof device.firmware_version === "string" && device.firmware_version ? device.firmware_version : null;
  return (
    <section className="firmware-page drafting-firmware" data-testid="drafting-firmware">
      <header>
        <h1>Firmware</h1>
        <p className="hint">What {device.display_name || label} is running, and how it updates.</p>
      </header>
      <section className="feature-card" data-testid="firmware-installed">
        <div className="eyebrow">INSTALLED</div>
        <dl>
          <dt>Version</dt>
          <dd data-testid="firmware-installed-version">{installed ? displayVersion(installed) : "Unknown"}</dd>
          {typeof device.serial === "string" && device.serial && (
            <>
              <dt>Serial</dt>
              <dd>{device.serial}</dd>
            </>
          )}
        </dl>
      </section>
      {installed && <ReleaseNotes device={device} installed={installed} />}
      <section data-testid="firmware-updates">
        <div className="eyebrow">UPDATES</div>
        <Updates device={device} label={label} />
      </section>
    </section>
  );
}
