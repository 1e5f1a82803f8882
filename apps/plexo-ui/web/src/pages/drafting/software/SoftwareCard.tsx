// The software card of one drafting device: follows the device's update from this computer
// through the service (status, check and progress events) and shows it as one line with at most
// one action and a cancel button.
import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import type { FollowOptions, FrameDevice } from "../../../frame/frame_services";
import { errorToastText, TOAST_READ_MS, useToasts } from "../../../frame/toasts";
import { cancelToast, cardLine, checkDue, howToText, isBusy, isTerminal, type ActionId, type OfflineCheck, type OfflineEvent, type OfflineStatus } from "./software_model";
import "./software.css";
import { ReasonButton, WAIT_REASON } from "../../../components/Note";

export const GATE_REFRESH_MS = 3000;
export const BUSY_REFRESH_MS = 5000;

type Call = (method: string, params?: Record<string, unknown>) => Promise<unknown>;
type Follow = (subscribeMethod: string, onValue: (value: unknown) => void, options?: FollowOptions) => () => void;

// The device's offline-update methods over the service connection.
export function offlineUpdateClient(call: Call, follow: Follow) {
  const withId = (method: string) => async (deviceId: string) => (await call(method, { device_id: deviceId })) as Record<string, unknown> | null;
  return {
    status: withId("device.offlineUpdate.status") as (deviceId: string) => Promise<OfflineStatus | null>,
    check: withId("device.offlineUpdate.check") as (deviceId: string) => Promise<OfflineCheck | null>,
    start: withId("device.offlineUpdate.start"),
    cancel: withId("device.offlineUpdate.cancel"),
    // Events for this device only; `onError` hears a subscription the service refused.
    subscribe: (deviceId: string, onEvent: (event: OfflineEvent) => void, onError: (error: unknown) => void) =>
      follow(
        "device.offlineUpdate.subscribe",
        (value) => {
          const event = value as OfflineEvent | null;
          if (event && typeof event === "object" && (event.device_id === undefined || event.device_id === deviceId)) onEvent(event);
        },
        { deviceId, params: { device_id: deviceId }, onError },
      ),
  };
}
export type OfflineUpdateClient = ReturnType<typeof offlineUpdateClient>;

// One client for the life of the caller: the frame's functions change with every new device
// snapshot, and a new client would read, check and subscribe all over again.
export function useOfflineUpdateClient(call: Call | undefined, follow: Follow | undefined): OfflineUpdateClient | null {
  const calls = useRef({ call, follow });
  calls.current = { call, follow };
  const present = call !== undefined && follow !== undefined;
  return useMemo(
    () =>
      present
        ? offlineUpdateClient(
            (method, params) => calls.current.call!(method, params),
            (method, onValue, options) => calls.current.follow!(method, onValue, options),
          )
        : null,
    [present],
  );
}

interface Current {
  event: OfflineEvent | null;
  // The event's place in the count of events received.
  seq: number;
}

// The card's state: the last status, check and event, and the actions on them.
export function useOfflineUpdate(client: OfflineUpdateClient, deviceId: string, epoch: number, onStartFailed: (error: unknown) => void) {
  const [status, setStatus] = useState<OfflineStatus | null>(null);
  const [statusFailed, setStatusFailed] = useState(false);
  const [check, setCheck] = useState<OfflineCheck | null>(null);
  const [checkFailed, setCheckFailed] = useState(false);
  const [checkRunning, setCheckRunning] = useState(false);
  const [current, setCurrentState] = useState<Current>({ event: null, seq: 0 });
  const [statusSeq, setStatusSeq] = useState(0);
  const [refreshes, setRefreshes] = useState(0);
  const [rechecks, setRechecks] = useState(0);
  const [busy, setBusy] = useState(false);

  const events = useRef(0);
  const currentRef = useRef(current);
  const setCurrent = (next: Current) => {
    currentRef.current = next;
    setCurrentState(next);
  };
  const statusRef = useRef(status);
  statusRef.current = status;
  const checkRef = useRef(check);
  checkRef.current = check;
  const reads = useRef(0);

  const refresh = useCallback(() => setRefreshes((n) => n + 1), []);
  const recheck = useCallback(() => setRechecks((n) => n + 1), []);

  // Status reads; only the newest read's answer counts.
  useEffect(() => {
    let live = true;
    const read = ++reads.current;
    const startSeq = events.current;
    client.status(deviceId).then(
      (answer) => {
        if (!live || read !== reads.current) return;
        const next: OfflineStatus = answer !== null && typeof answer === "object" ? answer : {};
        const active = next.active !== null && typeof next.active === "object" ? next.active : null;
        setStatus(next);
        setStatusFailed(false);
        setStatusSeq(startSeq);
        if (events.current === startSeq) {
          const held = currentRef.current.event;
          if (active) setCurrent({ event: active, seq: startSeq });
          else if (!(next.running || isTerminal(held))) setCurrent({ event: null, seq: startSeq });
        }
      },
      (error) => {
        if (!live || read !== reads.current) return;
        console.warn("device.offlineUpdate.status failed", error);
        setStatusFailed(true);
      },
    );
    return () => {
      live = false;
    };
  }, [client, deviceId, epoch, refreshes]);

  // While a gate holds, or while the device is busy, the status is read again at fixed periods.
  const busyNow = isBusy(status, current.event);
  const period = status?.gate_reason ? GATE_REFRESH_MS : busyNow ? BUSY_REFRESH_MS : null;
  useEffect(() => {
    if (period === null) return;
    const timer = setInterval(refresh, period);
    return () => clearInterval(timer);
  }, [period, refresh]);

  const due = checkDue(status);
  useEffect(() => {
    if (!due) return;
    let live = true;
    setCheckRunning(true);
    client.check(deviceId).then(
      (answer) => {
        if (!live) return;
        setCheck(answer !== null && typeof answer === "object" ? answer : {});
        setCheckFailed(false);
        setCheckRunning(false);
        refresh();
      },
      (error) => {
        if (!live) return;
        console.warn("device.offlineUpdate.check failed", error);
        setCheck(null);
        setCheckFailed(true);
        setCheckRunning(false);
      },
    );
    return () => {
      live = false;
      setCheckRunning(false);
    };
  }, [client, deviceId, epoch, due, rechecks, refresh]);

  useEffect(
    () =>
      client.subscribe(
        deviceId,
        (event) => {
          setCurrent({ event, seq: ++events.current });
          if (isTerminal(event)) refresh();
          if (event.phase === "cancelled" || event.phase === "up_to_date") recheck();
        },
        (error) => console.warn("device.offlineUpdate.subscribe failed", error),
      ),
    [client, deviceId, refresh, recheck],
  );

  const start = useCallback(async () => {
    setBusy(true);
    const previous = currentRef.current;
    const s = statusRef.current;
    const local: OfflineEvent = {
      device_id: deviceId,
      phase: "preparing",
      bytes_done: 0,
      bytes_total: 0,
      from_version: s?.from_version ?? null,
      to_version: checkRef.current?.to_version ?? s?.to_version ?? null,
    };
    setCurrent({ event: local, seq: ++events.current });
    try {
      await client.start(deviceId);
      setStatus((now) => (now ? { ...now, running: true } : now));
    } catch (error) {
      if (currentRef.current.event === local) setCurrent(previous);
      refresh();
      onStartFailed(error);
    } finally {
      setBusy(false);
    }
  }, [client, deviceId, refresh, onStartFailed]);

  const cancel = useCallback(async () => {
    setBusy(true);
    try {
      return await client.cancel(deviceId);
    } finally {
      setBusy(false);
      refresh();
    }
  }, [client, deviceId, refresh]);

  const checkAgain = useCallback(() => {
    setCheck(null);
    recheck();
  }, [recheck]);

  return { status, statusFailed, busy, start, cancel, refresh, checkAgain, facts: { status, statusFailed, current, statusSeq, check, checkFailed, checkRunning } };
}

export interface SoftwareCardProps {
  client: OfflineUpdateClient;
  device: FrameDevice;
  label: string;
  epoch: number;
}

export function SoftwareCard({ client, device, label, epoch }: SoftwareCardProps) {
  const toasts = useToasts();
  const onStartFailed = useCallback((error: unknown) => toasts.show({ title: errorToastText("Couldn’t start the update", error), status: "error" }), [toasts]);
  const state = useOfflineUpdate(client, device.device_id, epoch, onStartFailed);
  const { facts } = state;
  const line = cardLine({
    label,
    status: facts.status,
    statusFailed: facts.statusFailed,
    event: facts.current.event,
    eventAfterStatus: facts.current.event !== null && facts.current.seq > facts.statusSeq,
    check: facts.check,
    checkFailed: facts.checkFailed,
    checkRunning: facts.checkRunning,
  });
  const [howShown, setHowShown] = useState(false);

  const act = (id: ActionId) => {
    if (id === "how") return setHowShown((shown) => !shown);
    if (id === "check") return state.checkAgain();
    if (!state.status || state.statusFailed) return state.refresh();
    void state.start();
  };

  const cancel = async () => {
    try {
      const answer = await state.cancel();
      const text = cancelToast(answer, label);
      if (text) toasts.show({ title: text, status: "info", duration: TOAST_READ_MS, closable: true });
    } catch (error) {
      toasts.show({ title: errorToastText("Couldn’t cancel the update", error), status: "error" });
    }
  };

  const actionLabel = line.action ? (line.action.id === "how" && howShown ? "Hide" : line.action.label) : null;
  return (
    <section className="software-card feature-card" data-testid="software-card" data-device-id={device.device_id} data-tone={line.tone} aria-live="polite">
      <div className="eyebrow">SOFTWARE</div>
      <div className="software-row">
        <span className={`software-dot software-dot-${line.tone}`} aria-hidden="true" />
        {/* Keyed by the text without its digits: the line fades in again on a new message, not on a new percentage. */}
        <span className="software-text" data-testid="software-line" key={line.text.replace(/\d/g, "")}>
          {line.text}
        </span>
        <span className="software-buttons">
          {line.cancellable && (
            <ReasonButton className="button-outline" reason={state.busy ? WAIT_REASON : null} onClick={() => void cancel()}>
              Cancel
            </ReasonButton>
          )}
          {line.action && (
            <ReasonButton
              className={line.action.id === "update" ? "button-filled" : "button-outline"}
              data-action={line.action.id}
              reason={state.busy ? WAIT_REASON : null}
              onClick={() => act(line.action!.id)}
            >
              {actionLabel}
            </ReasonButton>
          )}
        </span>
      </div>
      {line.fraction !== undefined && (
        <div className="software-progress" role="progressbar" aria-label="Update progress" aria-valuemin={0} aria-valuemax={100} aria-valuenow={Math.floor(line.fraction * 100)}>
          <div className="software-progress-fill" data-testid="software-progress-fill" style={{ width: `${line.fraction * 100}%` }} />
        </div>
      )}
      {howShown && (
        <p className="hint" data-testid="software-how">
          {howToText(label)}
        </p>
      )}
    </section>
  );
}
