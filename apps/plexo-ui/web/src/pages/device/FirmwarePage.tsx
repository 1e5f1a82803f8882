// The active Korrin's firmware: its versions, the check of its update channel, the pre-flight
// checks, the install with its step-by-step progress (also of an install another client
// started), the published release notes and the channel choice.
import { useCallback, useEffect, useId, useRef, useState } from "react";
import { useFrame, type FrameDevice } from "../../frame/frame_services";
import type { PageProps } from "../../frame/page_props";
import { channelId, channelLabel, OFFERED_CHANNELS, selectedChoice, UNKNOWN_CHANNEL } from "./channels";
import { ConfirmDialog } from "../../components/ConfirmDialog";
import { errorMessage } from "./device_api";
import { ErrorDetails } from "../../components/ErrorDetails";
import { callChecked, firmwareSchemas } from "../../lib/daemon/schemas";
import {
  applyInstallEvent,
  BLE_NOTE,
  checkFromAnswer,
  elapsedText,
  eyebrow,
  firstParagraph,
  headline,
  IDLE,
  isTerminalStep,
  preflightFromAnswer,
  PREFLIGHT_UNREADABLE,
  RECHECK_FAILED,
  stageRows,
  staleReason,
  startedInstall,
  startFailureText,
  statePercent,
  USB_NOTE,
  type CheckState,
  type InstallState,
  type PreflightCheck,
  type Release,
} from "./firmware_model";
import { defaultExpanded, EntryView, FullNotesLink, useReleaseNotes, VersionList, type ReleaseNotesState } from "../../components/VersionHistory";
import { Markdown } from "../../components/Markdown";
import { displayVersion, sameVersion } from "../../components/versions";
import "./device.css";
import "./firmware.css";
import { useProgressWords } from "../../components/progress";
import { ReasonButton, ReasonInput } from "../../components/Note";

type Snapshot = FrameDevice & { motor_firmware_version?: string };

export const RESUME_POLL_MS = 1500;

// A failed call as pages show one: the error's name, a colon and its message.
function callErrorText(error: unknown): string {
  return error instanceof Error ? `${error.name}: ${error.message}` : errorMessage(error);
}
export const CHANNEL_READ_FAILED = "Couldn’t read this device’s update channel";
export const CHANNEL_SET_FAILED = "Couldn’t change the update channel";

function ProgressDisplay({ state, version, transport, now }: { state: InstallState; version: string; transport?: string; now: number }) {
  if (state.kind === "idle") return null;
  const percent = statePercent(state);
  const failed = state.kind === "failed";
  return (
    <div className="install-progress" data-testid="install-progress">
      <div className="eyebrow">{eyebrow(state)}</div>
      <h3 className={failed ? "tone-fail" : undefined} data-testid="install-headline">
        {headline(state, version)}
      </h3>
      {state.kind === "running" && (
        <span className="hint" data-testid="install-elapsed">
          {elapsedText(now - state.startedAt)}
        </span>
      )}
      <div className="install-percent" data-testid="install-percent">
        {percent}%
      </div>
      <div className="progress" role="progressbar" aria-label="Firmware install progress" aria-valuemin={0} aria-valuemax={100} aria-valuenow={percent}>
        <div className="progress-fill" style={{ width: `${percent}%` }} />
      </div>
      <ol className="stage-list" data-testid="install-stages">
        {stageRows(state).map((row) => (
          <li key={row.stage} data-stage={row.stage} data-status={row.status} className={row.status === "failed" ? "tone-fail" : undefined}>
            <strong>{row.name}</strong> <span className="hint">{row.description}</span>
          </li>
        ))}
      </ol>
      {state.message && (
        <div className={failed ? "message-box notice-error tone-fail" : "message-box"} data-testid="install-message">
          {state.message}
        </div>
      )}
      {state.kind === "running" && <p className="hint">{transport === "ble" ? BLE_NOTE : USB_NOTE}</p>}
    </div>
  );
}

function NotesColumn({ release, notes }: { release: Release; notes: ReleaseNotesState }) {
  const entry = notes.kind === "ready" ? notes.entries.find((e) => sameVersion(e.version, release.version)) : undefined;
  const { openUrl } = useFrame();
  return (
    <div>
      <div className="eyebrow">RELEASE NOTES</div>
      {entry ? (
        <EntryView entry={entry} product="korrin" />
      ) : (
        <div className="release-entry" data-testid="release-fallback">
          <Markdown source={firstParagraph(release.notes)} openUrl={openUrl} />
          <FullNotesLink product="korrin" />
        </div>
      )}
    </div>
  );
}

function PreflightColumn({ checks, failed }: { checks: PreflightCheck[]; failed: boolean }) {
  return (
    <div data-testid="preflight">
      <div className="eyebrow">PRE-FLIGHT</div>
      {checks.length === 0 && failed && <p className="hint">{PREFLIGHT_UNREADABLE}</p>}
      <ul className="stacked-list">
        {checks.map((c) => (
          <li key={c.name} data-check={c.name} data-passes={c.passes}>
            <span className={c.passes ? "tone-ok" : "tone-fail"} aria-hidden="true">
              {c.passes ? "✓" : "×"}
            </span>{" "}
            <strong>{c.label}</strong> {c.hint && <span className="hint">{c.hint}</span>}
          </li>
        ))}
      </ul>
      <p className="hint">Plexo will snapshot your settings before flashing and restore them after the device reboots.</p>
    </div>
  );
}

export default function FirmwarePage(_props: PageProps) {
  const frame = useFrame();
  // The frame hands out a new call function whenever its view of the service changes; the
  // effects follow the device, not that identity, or every device event would restart them.
  const callRef = useRef(frame.call);
  callRef.current = frame.call;
  const call = useCallback((method: string, params?: Record<string, unknown>) => callRef.current(method, params), []);
  const device: Snapshot | null = frame.devices.find((d) => d.device_id === frame.activeDeviceId) ?? null;
  const deviceId = device?.device_id ?? null;
  const reachability = device?.reachability ?? null;
  const version = device?.firmware_version;
  const motorVersion = device?.motor_firmware_version;
  const updatingHere = deviceId !== null && (frame.updatingDeviceIds?.has(deviceId) ?? false);

  const [recheck, setRecheck] = useState(0);
  const [check, setCheck] = useState<CheckState>({ kind: "no-device" });
  const [checks, setChecks] = useState<PreflightCheck[]>([]);
  const [preflightFailed, setPreflightFailed] = useState(false);
  const [install, setInstall] = useState<InstallState>(IDLE);
  const [rechecking, setRechecking] = useState(false);
  const [stale, setStale] = useState<string | null>(null);
  const [confirming, setConfirming] = useState(false);
  const [channel, setChannel] = useState<string | null>(null);
  const [channelError, setChannelError] = useState<string | null>(null);
  const [now, setNow] = useState(() => Date.now());
  const ownInstall = useRef(false);
  const stopEvents = useRef<(() => void) | null>(null);
  const checkSeq = useRef(0);
  const rerun = useCallback(() => setRecheck((n) => n + 1), []);

  // The check and the pre-flight, again whenever the device, its reachability or the re-check
  // counter changes; a late answer of an earlier round is dropped.
  useEffect(() => {
    const seq = ++checkSeq.current;
    setChecks([]);
    setPreflightFailed(false);
    setStale(null);
    if (!deviceId) {
      setCheck({ kind: "no-device" });
      return;
    }
    setCheck({ kind: "loading" });
    call("firmware.checkForUpdate", { device_id: deviceId }).then(
      (answer) => seq === checkSeq.current && setCheck(checkFromAnswer(answer)),
      (error) => {
        if (seq !== checkSeq.current) return;
        console.warn("[firmware] update check failed:", callErrorText(error));
        setCheck({ kind: "error", error: callErrorText(error) });
      },
    );
    call("firmware.preflightStatus", { device_id: deviceId }).then(
      (answer) => {
        if (seq !== checkSeq.current) return;
        try {
          setChecks(preflightFromAnswer(answer));
        } catch {
          setPreflightFailed(true);
        }
      },
      () => seq === checkSeq.current && setPreflightFailed(true),
    );
  }, [call, deviceId, reachability, recheck]);

  // The device's update channel.
  useEffect(() => {
    setChannel(null);
    setChannelError(null);
    if (!deviceId) return;
    let live = true;
    callChecked(call, "firmware.channel.get", { device_id: deviceId }, firmwareSchemas.channelAnswer).then(
      (answer) => live && setChannel(answer.channel),
      () => live && setChannelError(CHANNEL_READ_FAILED),
    );
    return () => {
      live = false;
    };
  }, [call, deviceId]);

  // A new device starts with no install on screen and forgets the one this page started.
  const shownDevice = useRef<string | null>(null);
  useEffect(() => {
    shownDevice.current = deviceId;
    setInstall(IDLE);
    ownInstall.current = false;
    return () => {
      shownDevice.current = null;
      stopEvents.current?.();
      stopEvents.current = null;
    };
  }, [deviceId]);

  // An install already running (started by another client, or before this page opened): its
  // last event, asked again until it ends.
  useEffect(() => {
    if (!deviceId || ownInstall.current) return;
    let live = true;
    let timer: ReturnType<typeof setTimeout> | undefined;
    let following = false;
    const ask = () => {
      callChecked(call, "firmware.activeInstall", { device_id: deviceId }, firmwareSchemas.activeInstallAnswer).then(
        (answer) => {
          if (!live || ownInstall.current) return;
          const event = answer?.event;
          if (event && !isTerminalStep(event.step)) {
            following = true;
            setInstall((s) => applyInstallEvent(s, event, Date.now()));
            timer = setTimeout(ask, RESUME_POLL_MS);
          } else if (event) {
            setInstall((s) => applyInstallEvent(s, event, Date.now()));
            rerun();
          } else if (following) {
            // The install ended between two questions and the service keeps no record of a
            // finished one: take the display down and look again.
            setInstall(IDLE);
            rerun();
          }
        },
        () => undefined,
      );
    };
    ask();
    return () => {
      live = false;
      if (timer) clearTimeout(timer);
    };
  }, [call, deviceId, updatingHere, rerun]);

  // The elapsed time of a running install, once a second.
  useEffect(() => {
    if (install.kind !== "running") return;
    setNow(Date.now());
    const timer = setInterval(() => setNow(Date.now()), 1000);
    return () => clearInterval(timer);
  }, [install.kind]);

  const running = install.kind === "running";
  const installable = checks.length > 0 && checks.every((c) => c.passes) && !rechecking && !running;

  const pressInstall = async () => {
    if (!deviceId) return;
    setRechecking(true);
    setStale(null);
    try {
      const fresh = preflightFromAnswer(await call("firmware.preflightStatus", { device_id: deviceId }));
      setChecks(fresh);
      if (fresh.every((c) => c.passes)) setConfirming(true);
      else setStale(staleReason(fresh));
    } catch {
      setStale(RECHECK_FAILED);
    } finally {
      setRechecking(false);
    }
  };

  const startInstall = async () => {
    setConfirming(false);
    if (!deviceId) return;
    ownInstall.current = true;
    setInstall(startedInstall(Date.now()));
    stopEvents.current?.();
    stopEvents.current = null;
    const onEvent = (event: Record<string, unknown>) => {
      if (typeof event.device_id === "string" && event.device_id !== deviceId) return;
      setInstall((s) => applyInstallEvent(s, event, Date.now()));
      if (event.step === "done") rerun();
    };
    try {
      if (!frame.installFirmware) throw new Error("");
      const stop = await frame.installFirmware(deviceId, onEvent, { allowActive: true });
      // The page may have moved to another device, or closed, while the call was answered.
      if (shownDevice.current === deviceId) stopEvents.current = stop;
      else stop();
    } catch (error) {
      setInstall((s) => ({ kind: "failed", message: startFailureText(error), chip: s.kind === "running" ? s.chip : "primary", lastStep: null, motorSeen: s.kind !== "idle" && s.motorSeen }));
    }
  };

  const chooseChannel = async (next: string) => {
    if (!deviceId) return;
    try {
      setChannel((await callChecked(call, "firmware.channel.set", { device_id: deviceId, channel: next }, firmwareSchemas.channelAnswer)).channel);
      setChannelError(null);
      rerun();
    } catch {
      setChannelError(CHANNEL_SET_FAILED);
    }
  };

  const notes = useReleaseNotes("korrin", deviceId ? channel : null, !deviceId || channel !== null);
  const entries = notes.kind === "ready" ? notes.entries : [];
  const versionMismatch = !!version && !!motorVersion && !sameVersion(version, motorVersion);

  // The line beside Install: what happens next, or why Install is off, which is then its
  // description.
  const footerId = useId();
  const installOff = !installable || install.kind === "done";
  const footerText =
    install.kind === "running"
      ? "Keep Korrin connected and powered until the update finishes."
      : install.kind === "done"
        ? "Installed. See details above."
        : install.kind === "failed" && !stale && !rechecking
          ? "The install stopped. See details above. Install again to retry."
          : stale
            ? stale
            : rechecking
              ? "Re-checking the device before installing…"
              : installable
                ? "Plexo snapshots your settings, verifies the signed bundle, then flashes over USB or Bluetooth."
                : "Resolve the pre-flight checks above before installing.";
  const footer = () =>
    stale && install.kind !== "running" && install.kind !== "done" ? (
      <p className="tone-fail" data-testid="install-stale" id={footerId}>
        {footerText}
      </p>
    ) : (
      <p className="hint" id={footerId}>
        {footerText}
      </p>
    );
  const buttonText = running ? "Installing…" : install.kind === "done" ? "Installed" : rechecking ? "Checking…" : "Install now";
  useProgressWords(running ? "Installing…" : rechecking && install.kind !== "done" ? "Checking…" : null);

  let card;
  switch (check.kind) {
    case "no-device":
      card = (
        <section className="section-card" data-testid="firmware-no-device">
          <div className="eyebrow">NO DEVICE</div>
          <h2>Connect your Korrin</h2>
          <p>Plug Korrin in over USB or connect it over Bluetooth to see its firmware version and check for updates.</p>
        </section>
      );
      break;
    case "loading":
      card = (
        <section className="section-card" data-testid="firmware-loading">
          <div className="eyebrow">CHECKING</div>
          <h2>Looking for updates…</h2>
        </section>
      );
      break;
    case "available":
      card = (
        <section className="section-card" data-testid="firmware-available">
          <div className="eyebrow">UPDATE AVAILABLE</div>
          <h2>Korrin firmware {check.release.version}</h2>
          <p className="hint">
            Released {check.release.released} · {channelLabel(check.release.channel)} channel
          </p>
          <ProgressDisplay state={install} version={check.release.version} transport={device?.transport} now={now} />
          <div className="two-columns">
            <NotesColumn release={check.release} notes={notes} />
            <PreflightColumn checks={checks} failed={preflightFailed} />
          </div>
          <div className="section-card-head">
            {footer()}
            <ReasonButton reason={installOff ? footerText : null} shownIn={footerId} onClick={() => void pressInstall()}>
              {buttonText}
            </ReasonButton>
          </div>
        </section>
      );
      break;
    case "up-to-date":
      card = version ? (
        <section className="section-card" data-testid="firmware-up-to-date">
          <div className="eyebrow">UP TO DATE</div>
          <h2>Korrin is on {displayVersion(version)}</h2>
          <p>This is the latest firmware for this channel. Plexo re-checks automatically.</p>
        </section>
      ) : null;
      break;
    case "nothing-published":
      card = (
        <section className="section-card" data-testid="firmware-nothing-published">
          <div className="eyebrow">NOTHING PUBLISHED</div>
          <h2>{version ? `Korrin is on ${displayVersion(version)}` : "Korrin connected"}</h2>
          <p>No firmware has been published on the {check.channel} channel yet. Korrin keeps the firmware it has.</p>
        </section>
      );
      break;
    case "error":
      card = (
        <section className="section-card" data-testid="firmware-error">
          <div className="eyebrow tone-fail">COULDN’T CHECK FOR UPDATES</div>
          <h2>{version ? `Korrin is on ${displayVersion(version)}` : "Korrin connected"}</h2>
          <p>Plexo couldn’t reach the update service. Firmware is unchanged. Try again in a moment.</p>
          <ErrorDetails text={check.error} />
          <div>
            <button type="button" onClick={rerun}>
              Retry
            </button>
          </div>
        </section>
      );
      break;
  }

  const choice = channel === null ? null : selectedChoice(channel);
  const known = channel === null ? null : channelId(channel) === "alpha" ? { label: "Alpha", hint: "" } : OFFERED_CHANNELS.find((c) => c.id === channelId(channel))!;
  const shownChannel = known ?? UNKNOWN_CHANNEL;
  // Why the channel cannot be switched now: no keyboard, or its channel not read (yet).
  const channelReason = !deviceId
    ? "Connect your Korrin to choose its channel."
    : channel === null
      ? channelError === CHANNEL_READ_FAILED
        ? "The channel couldn’t be read. Open this page again to retry."
        : "Wait for the channel to be read."
      : null;

  return (
    <div className="device-page firmware-page">
      <header className="overview-head">
        <div>
          <h1>Firmware</h1>
          <p className="page-subtitle">Updates are signed end-to-end. Plexo snapshots settings before flashing and restores them afterward.</p>
        </div>
        <div className="chips">
          <span className="pill" data-testid="primary-version">
            {device ? (version ? `primary ${displayVersion(version)}` : "primary —") : "Not connected"}
          </span>
          {device && (
            <span className={versionMismatch ? "pill tone-fail" : "pill"} data-testid="motor-version" title="Motor (STM32) MCU firmware version">
              {motorVersion ? `motor ${displayVersion(motorVersion)}` : "motor —"}
            </span>
          )}
        </div>
      </header>
      {card}
      {confirming && check.kind === "available" && (
        <ConfirmDialog title={`Install Korrin firmware ${check.release.version}?`} confirm="Install now" onConfirm={() => void startInstall()} onCancel={() => setConfirming(false)}>
          This re-images your Korrin over its current connection (USB or Bluetooth). Plexo snapshots your settings first and restores them after the reboot. Keep the device connected and powered until
          it finishes.
        </ConfirmDialog>
      )}
      {entries.length > 0 && (
        <section className="section-card" data-testid="version-history">
          <div className="eyebrow">VERSION HISTORY</div>
          <p className="hint">What changed in every published Korrin firmware release.</p>
          <VersionList entries={entries} installed={version} expandedByDefault={defaultExpanded(entries, version)} />
        </section>
      )}
      <section className="section-card" data-testid="channel-card">
        <div className="eyebrow">CHANNEL</div>
        <strong data-testid="channel-label">{shownChannel.label}</strong>
        {shownChannel.hint && <span className="hint">{shownChannel.hint}</span>}
        <div className="test-actions" role="radiogroup" aria-label="Update channel">
          {OFFERED_CHANNELS.map((c) => (
            <label key={c.id} className="switch-row">
              <ReasonInput type="radio" name="firmware-channel" value={c.id} checked={choice === c.id} reason={channelReason} onChange={() => void chooseChannel(c.id)} />
              {c.label}
            </label>
          ))}
        </div>
        {channelError && (
          <p className="tone-fail" role="alert">
            {channelError}
          </p>
        )}
        <p className="hint">Channel is per-device. Switching re-checks for updates on the new channel.</p>
      </section>
    </div>
  );
}
