// What the drums show for a keyboard: its drum colours, the word count (carried across device
// resets by a sync record in local storage) and the timer, read and run forward once a second.
import { useCallback, useContext, useEffect, useRef, useState } from "react";
import { FrameContext, type FrameDevice } from "../../frame/frame_services";
import { interpolatedTimerSeconds, readTallySync, tallyDelta, tallySyncKey, type TallySync, type TimerRead } from "./drums";
import { callChecked, timerSchemas } from "../daemon/schemas";
import { hasErrorCode } from "../daemon/errors";

export interface TallySnapshot {
  device_id: string;
  word_count: number;
  target: number;
  running: boolean;
}
export type TallyRead = "waiting" | "answered" | "failed";
export interface TimerState {
  running: boolean;
  total_seconds: number;
  counts_down: boolean;
  // The keyboard's mode and its configured lengths, where the answer carries them.
  mode?: string;
  target_minutes?: number;
  work_minutes?: number;
  break_minutes?: number;
  countdown_minutes?: number;
}

export const timerPollMs = 1000;
export const pushedTimerPollMs = 15000;

function storage(): Storage | null {
  try {
    return globalThis.localStorage ?? null;
  } catch {
    return null;
  }
}

function writeSync(deviceId: string, record: TallySync) {
  try {
    storage()?.setItem(tallySyncKey(deviceId), JSON.stringify(record));
  } catch {
    // A full or refused store keeps the count in memory only.
  }
}

const asSnapshot = (value: unknown): TallySnapshot | null => {
  const s = value as Partial<TallySnapshot> | null;
  return s && typeof s === "object" && typeof s.device_id === "string" && typeof s.word_count === "number" ? (s as TallySnapshot) : null;
};

const minutesOf = (x: unknown) => (typeof x === "number" && Number.isFinite(x) ? x : undefined);
function timerStateOf(s: Partial<TimerState>): TimerState {
  return {
    running: s.running === true,
    total_seconds: typeof s.total_seconds === "number" ? s.total_seconds : 0,
    counts_down: s.counts_down === true,
    mode: typeof s.mode === "string" ? s.mode : undefined,
    target_minutes: minutesOf(s.target_minutes),
    work_minutes: minutesOf(s.work_minutes),
    break_minutes: minutesOf(s.break_minutes),
    countdown_minutes: minutesOf(s.countdown_minutes),
  };
}

export function useDrumReadouts(device: (FrameDevice & Record<string, unknown>) | null, now: () => number = Date.now) {
  const frame = useContext(FrameContext);
  const call = frame?.call;
  const follow = frame?.follow;
  const deviceId = device?.device_id ?? null;
  const pushes = (device?.capabilities ?? []).includes("timer-state");
  const [drumPalette, setDrumPalette] = useState<Record<string, unknown> | null>(null);
  const [tally, setTally] = useState<TallySnapshot | null>(null);
  // Whether the service has said what it holds for the keyboard's Tallyglass (a record, or that it
  // has none), or its read failed: until then no record says nothing about the keyboard.
  const [tallyRead, setTallyRead] = useState<TallyRead>("waiting");
  const [sync, setSync] = useState<TallySync | null>(null);
  const [timerRead, setTimerRead] = useState<TimerRead | null>(null);
  const [timerState, setTimerState] = useState<TimerState | null>(null);
  // The keyboard answered that it has no timer at all (the developer keyboard has none): there is
  // no state to wait for.
  const [timerAbsent, setTimerAbsent] = useState(false);
  const [tick, setTick] = useState(0);
  const lastCount = useRef<number | null>(null);

  useEffect(() => {
    setDrumPalette(null);
    if (!deviceId || !call) return;
    let live = true;
    call("device.drumColors.get", { device_id: deviceId }).then(
      (answer) => live && setDrumPalette((answer as Record<string, unknown>) ?? null),
      () => live && setDrumPalette(null),
    );
    return () => {
      live = false;
    };
  }, [deviceId, call]);

  useEffect(() => {
    setTally(null);
    setTallyRead("waiting");
    lastCount.current = null;
    setSync(deviceId ? readTallySync(storage(), deviceId) : null);
    if (!call || !follow) return;
    let live = true;
    call("tallyglass.get", deviceId ? { device_id: deviceId } : {}).then(
      (answer) => {
        if (!live) return;
        setTally(asSnapshot((answer as { snapshot?: unknown } | null)?.snapshot));
        setTallyRead("answered");
      },
      // A record pushed meanwhile is the service's answer still.
      () => live && setTallyRead((read) => (read === "waiting" ? "failed" : read)),
    );
    const stop = follow(
      "tallyglass.subscribe",
      (event) => {
        const e = (event ?? {}) as { kind?: unknown; snapshot?: unknown };
        if (!live) return;
        if (e.kind === "cleared") {
          setTally(null);
          setTallyRead("answered");
        } else if (e.kind === "snapshot") {
          const s = asSnapshot(e.snapshot);
          if (s && (!deviceId || s.device_id === deviceId)) {
            setTally(s);
            setTallyRead("answered");
          }
        }
      },
      deviceId ? { params: { device_id: deviceId } } : undefined,
    );
    return () => {
      live = false;
      stop();
    };
  }, [deviceId, call, follow]);

  // Words counted on the device since the last count seen are added to the record.
  useEffect(() => {
    if (!deviceId || !tally || tally.device_id !== deviceId) return;
    const previous = lastCount.current;
    lastCount.current = tally.word_count;
    if (previous === null || previous === tally.word_count) return;
    const delta = tallyDelta(previous, tally.word_count);
    if (delta <= 0) return;
    setSync((record) => {
      const next = { base: record?.base ?? 0, accumulated: (record?.accumulated ?? 0) + delta };
      writeSync(deviceId, next);
      return next;
    });
  }, [deviceId, tally]);

  const readTimer = useCallback(async () => {
    if (!deviceId || !call) return;
    try {
      const s = (await callChecked(call, "device.timer", { device_id: deviceId }, timerSchemas.deviceTimerAnswer)).state;
      setTimerRead(s ? { running: s.running, total_seconds: s.total_seconds, counts_down: s.counts_down, at_ms: now() } : null);
      setTimerState(s ? timerStateOf(s) : null);
      setTimerAbsent(false);
    } catch (error) {
      setTimerRead(null);
      setTimerState(null);
      setTimerAbsent(hasErrorCode(error, "DEVICE_UNSUPPORTED") !== undefined);
    }
  }, [deviceId, call, now]);

  useEffect(() => {
    setTimerRead(null);
    setTimerState(null);
    setTimerAbsent(false);
    if (!deviceId) return;
    void readTimer();
    const poll = setInterval(() => void readTimer(), pushes ? pushedTimerPollMs : timerPollMs);
    const clock = setInterval(() => setTick((t) => t + 1), 1000);
    return () => {
      clearInterval(poll);
      clearInterval(clock);
    };
  }, [deviceId, pushes, readTimer]);

  const timerSeconds = !deviceId || !timerRead ? null : pushes ? interpolatedTimerSeconds(timerRead, device, now()) : timerRead.total_seconds;
  void tick;

  const hasCount = !!tally && tally.device_id === deviceId;
  const displayedTallyCount = !hasCount ? null : sync ? sync.base + sync.accumulated : tally.word_count;

  return {
    drumPalette,
    setDrumPalette,
    tally,
    tallyRead,
    adoptTallyEnabled: (state: Omit<TallySnapshot, "target">) => setTally((prev) => ({ ...state, target: prev?.target ?? 0 })),
    displayedTallyCount,
    applyTallySync: (count: number) => {
      if (!deviceId) return;
      const next = { base: count, accumulated: 0 };
      writeSync(deviceId, next);
      setSync(next);
      lastCount.current = tally?.device_id === deviceId ? tally.word_count : null;
    },
    timer: timerRead ? { ...timerState, running: timerRead.running, total_seconds: timerRead.total_seconds, counts_down: timerRead.counts_down } : null,
    timerSeconds,
    timerAbsent,
    adoptTimer: (state: TimerState) => {
      setTimerRead({ running: state.running, total_seconds: state.total_seconds, counts_down: state.counts_down, at_ms: now() });
      setTimerState(timerStateOf(state));
    },
  };
}
