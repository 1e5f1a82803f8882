// The device's settings snapshots: listed newest as the service orders them, each restorable after
// a modal confirmation. The service saves the current settings as a snapshot of its own first.
import { useCallback, useEffect, useMemo, useState } from "react";
import { useFrame } from "../../frame/frame_services";
import { createRollbackClient, type RollbackClient } from "../../lib/daemon/clients";
import { ConfirmDialog } from "../../components/ConfirmDialog";

export interface Snapshot {
  timestamp_ms: number;
  kind: string;
  summary: string;
}

const two = (n: number) => String(n).padStart(2, "0");

// Snapshot times read the same on every machine: UTC, to the minute.
export function snapshotTime(ms: number): string {
  const d = new Date(ms);
  return `${d.getUTCFullYear()}-${two(d.getUTCMonth() + 1)}-${two(d.getUTCDate())} ${two(d.getUTCHours())}:${two(d.getUTCMinutes())} UTC`;
}

const kindChips: Readonly<Record<string, string>> = { "pre-update": "Pre-update", "pre-restore": "Pre-restore", manual: "Manual" };
export const kindChip = (kind: string) => kindChips[kind] ?? kind;

export function RollbackPanel({ deviceId, client: given }: { deviceId: string; client?: RollbackClient }) {
  const frame = useFrame();
  const client = useMemo(() => given ?? createRollbackClient(frame.call), [given, frame.call]);
  const [snapshots, setSnapshots] = useState<Snapshot[] | null>(null);
  const [loadFailed, setLoadFailed] = useState(false);
  const [confirming, setConfirming] = useState<Snapshot | null>(null);
  const [restoring, setRestoring] = useState(false);
  const [info, setInfo] = useState<string | null>(null);
  const [restoreFailed, setRestoreFailed] = useState(false);

  const list = useCallback(
    (isLive: () => boolean = () => true) => {
      setSnapshots(null);
      setLoadFailed(false);
      client.list(deviceId).then(
        (answer) => isLive() && setSnapshots(answer.snapshots),
        () => isLive() && setLoadFailed(true),
      );
    },
    [client, deviceId],
  );

  useEffect(() => {
    let live = true;
    setInfo(null);
    setRestoreFailed(false);
    setConfirming(null);
    list(() => live);
    return () => {
      live = false;
    };
  }, [list]);

  const restore = async (snapshot: Snapshot) => {
    setRestoring(true);
    setInfo(null);
    setRestoreFailed(false);
    try {
      const restored = (await client.restore(deviceId, snapshot.timestamp_ms)).restored_timestamp_ms;
      setInfo(`Restored snapshot from ${snapshotTime(restored)} (previous state saved as snapshot)`);
      list();
    } catch {
      setRestoreFailed(true);
    } finally {
      setRestoring(false);
      setConfirming(null);
    }
  };

  return (
    <section className="developer-section" aria-label="Rollback" data-testid="developer-rollback">
      <h2>Rollback</h2>
      <p>Settings snapshots from the last 30 days. Plexo automatically saves a snapshot before every firmware update; you can restore any of them if a change broke something.</p>
      {info !== null && <p role="status">{info}</p>}
      {restoreFailed && <p role="alert">Couldn’t restore that snapshot. Your current settings are unchanged.</p>}
      {loadFailed ? (
        <p role="alert">Couldn’t load snapshots. Try again in a moment.</p>
      ) : snapshots === null ? (
        <p role="status">
          <span className="spinner" aria-hidden="true" /> Loading snapshots…
        </p>
      ) : snapshots.length === 0 ? (
        <p>
          <em>No snapshots yet. Snapshots are saved automatically before firmware updates.</em>
        </p>
      ) : (
        <ul aria-label="Rollback snapshots">
          {snapshots.map((s) => {
            const time = snapshotTime(s.timestamp_ms);
            const chip = kindChip(s.kind);
            return (
              <li key={`${s.timestamp_ms}:${s.kind}`} data-testid="rollback-snapshot">
                <span>{time}</span>{" "}
                <span className="chip" aria-label={`Snapshot kind: ${chip}`}>
                  {chip}
                </span>{" "}
                <span>{s.summary}</span>{" "}
                <button type="button" aria-label={`Restore snapshot from ${time}`} onClick={() => setConfirming(s)}>
                  Restore
                </button>
              </li>
            );
          })}
        </ul>
      )}
      {confirming && (
        <ConfirmDialog
          title="Restore snapshot?"
          confirm={restoring ? "Restoring…" : "Restore"}
          confirmLabel="Confirm restore"
          busy={restoring}
          onConfirm={() => void restore(confirming)}
          onCancel={() => !restoring && setConfirming(null)}
        >
          <p>
            This will replace your current settings with the snapshot from {snapshotTime(confirming.timestamp_ms)} ({confirming.summary}).
          </p>
          <p>Current settings are saved as a new snapshot before the restore.</p>
        </ConfirmDialog>
      )}
    </section>
  );
}
