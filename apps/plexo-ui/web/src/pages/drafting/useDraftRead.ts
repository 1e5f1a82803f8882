// Reads one draft for the reader: the device's read-progress events fill in the ink while the
// read runs, a draft that changes mid-read is read again shortly after, and any other failure
// stops reading with its error.

import { useEffect, useState } from "react";
import { describeError, hasErrorCode } from "../../lib/daemon/errors";
import type { FollowOptions } from "../../frame/frame_services";
import type { Draft } from "./draft_refresher";
import { applyProgress, CHANGED_RETRY_MS, EMPTY_INK, INK_LINGER_MS, readPhase, TimeLeft, WAITING_AFTER_MS, type InkState, type ProgressEvent, type ReadPhase } from "./reader_model";
import type { ThrottleTimers } from "./writing_mirror";

export type Follow = (method: string, onValue: (value: unknown) => void, options?: FollowOptions) => () => void;

export interface DraftReadState {
  phase: ReadPhase;
  draft: Draft | null;
  error: unknown;
  ink: InkState;
  secondsLeft: number | null;
  setDraft: (draft: Draft) => void;
}

const REAL_TIMERS: ThrottleTimers = {
  now: () => Date.now(),
  setTimeout: (fn, ms) => setTimeout(fn, ms),
  clearTimeout: (h) => clearTimeout(h as ReturnType<typeof setTimeout>),
};

export function useDraftRead(
  deviceId: string,
  slug: string,
  draftGet: (deviceId: string, slug: string, background: boolean) => Promise<Draft>,
  follow: Follow,
  timers: ThrottleTimers = REAL_TIMERS,
): DraftReadState {
  const [draft, setDraft] = useState<Draft | null>(null);
  const [error, setError] = useState<unknown>(null);
  const [ink, setInk] = useState<InkState>(EMPTY_INK);
  const [reading, setReading] = useState(true);
  const [startedAt, setStartedAt] = useState(() => timers.now());
  const [arrivedAt, setArrivedAt] = useState<number | null>(null);
  const [secondsLeft, setSecondsLeft] = useState<number | null>(null);
  const [, setTick] = useState(0);

  useEffect(() => {
    let live = true;
    let retry: unknown = null;
    const handles: unknown[] = [];
    const later = (ms: number) => handles.push(timers.setTimeout(() => live && setTick((t) => t + 1), ms));
    let samples = new TimeLeft();
    let current = EMPTY_INK;
    setDraft(null);
    setError(null);
    setInk(EMPTY_INK);
    setReading(true);
    setArrivedAt(null);
    setSecondsLeft(null);
    setStartedAt(timers.now());
    later(WAITING_AFTER_MS);

    let stop: (() => void) | null = null;
    try {
      stop = follow(
        "device.drafts.progress.subscribe",
        (value) => {
          const e = (value ?? {}) as ProgressEvent;
          if (!live || e.device_id !== deviceId || e.slug !== slug) return;
          current = applyProgress(current, e);
          samples.add(timers.now(), current.bytesReceived);
          setInk(current);
          setSecondsLeft(samples.estimate(current.bytesTotal));
        },
        // Without progress events the read still goes on, only without ink.
        { deviceId, onError: () => {} },
      );
    } catch {
      stop = null;
    }
    const end = () => {
      stop?.();
      stop = null;
    };

    const attempt = () => {
      draftGet(deviceId, slug, false).then(
        (d) => {
          if (!live) return;
          setDraft(d);
          setError(null);
          setArrivedAt(timers.now());
          later(INK_LINGER_MS);
          setReading(false);
          end();
        },
        (failure) => {
          if (!live) return;
          if (hasErrorCode(failure, "DRAFT_CHANGED")) {
            current = EMPTY_INK;
            samples = new TimeLeft();
            setInk(current);
            setSecondsLeft(null);
            retry = timers.setTimeout(attempt, CHANGED_RETRY_MS);
            return;
          }
          console.warn("[drafts] device.drafts.get failed:", describeError(failure));
          setError(failure);
          setReading(false);
          end();
        },
      );
    };
    attempt();
    return () => {
      live = false;
      if (retry !== null) timers.clearTimeout(retry);
      for (const h of handles) timers.clearTimeout(h);
      end();
    };
  }, [deviceId, slug, draftGet, follow, timers]);

  const now = timers.now();
  // The ink stays briefly after the draft arrives so the text does not jump.
  const inkWindow = arrivedAt !== null && now - arrivedAt < INK_LINGER_MS;
  const phase = readPhase({ error: error !== null, reading: reading || inkWindow, ink, draftArrivedAt: arrivedAt, hasDraft: draft !== null, startedAt, now });
  return { phase, draft, error, ink, secondsLeft, setDraft };
}
