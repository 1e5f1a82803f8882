// The statistics' loaders and refresh key, shared by the statistics page and the rail's card.
import { useCallback, useEffect, useRef, useState } from "react";
import { useFrame } from "./frame_services";
import { installedApiClient } from "../lib/account/web_client";
import {
  bucketize,
  clearStatsCache,
  queryRange,
  queryStreak,
  queryToday,
  rangeFor,
  StatsPushWatch,
  todayIn,
  type Bucket,
  type Grain,
  type StatsGet,
  type Streak,
  type Today,
} from "../lib/account/stats";

export type LoadResult<T> = { kind: "loading" } | { kind: "error"; message: string } | { kind: "ready"; data: T; asOf: number; refreshFailed: boolean };

export const STATS_POLL_MS = 30000;
export const PUSH_SETTLE_MS = 1000;

// A document without the account's web client (a test frame, the widget) asks nothing and shows
// the failure instead of breaking the rail.
export function useStatsGet(): StatsGet {
  const client = installedApiClient();
  return useCallback((path, query) => (client ? client.request("GET", path, { query }) : Promise.reject(new Error("Couldn’t load your writing stats."))), [client]);
}

const messageOf = (error: unknown, fallback: string) => (error instanceof Error && error.message ? error.message : fallback);

// A key that rises when the window comes back into view, every 30 s while it is visible, on
// `bump()`, and once a burst of statistics pushes has been quiet for a second (the cache is
// emptied first, so the next load asks the account again).
export function useStatsRefresh(): { key: number; bump(): void } {
  const [key, setKey] = useState(0);
  const bump = useCallback(() => setKey((k) => k + 1), []);
  const frame = useFrame();
  const follow = useRef(frame.follow);
  follow.current = frame.follow;

  useEffect(() => {
    const visible = () => typeof document === "undefined" || document.visibilityState !== "hidden";
    const onFocus = () => visible() && bump();
    const onVisibility = () => visible() && bump();
    window.addEventListener("focus", onFocus);
    document.addEventListener("visibilitychange", onVisibility);
    const poll = setInterval(() => visible() && bump(), STATS_POLL_MS);
    return () => {
      window.removeEventListener("focus", onFocus);
      document.removeEventListener("visibilitychange", onVisibility);
      clearInterval(poll);
    };
  }, [bump]);

  useEffect(() => {
    const watch = new StatsPushWatch();
    let timer: ReturnType<typeof setTimeout> | null = null;
    const stop = follow.current(
      "parcelon.notifications.subscribe",
      (value) => {
        if (!watch.matters(value)) return;
        if (timer) clearTimeout(timer);
        timer = setTimeout(() => {
          timer = null;
          clearStatsCache();
          bump();
        }, PUSH_SETTLE_MS);
      },
      { onError: () => undefined },
    );
    return () => {
      if (timer) clearTimeout(timer);
      stop();
    };
  }, [bump]);

  return { key, bump };
}

// Today's figures and the streak together; a failed refresh keeps what was shown.
export function useTodayAndStreak(get: StatsGet, zone: string, key: number): LoadResult<{ today: Today; streak: Streak }> {
  const [result, setResult] = useState<LoadResult<{ today: Today; streak: Streak }>>({ kind: "loading" });
  useEffect(() => {
    let live = true;
    Promise.all([queryToday(get, zone), queryStreak(get, zone)]).then(
      ([today, streak]) => live && setResult({ kind: "ready", data: { today, streak }, asOf: Date.now(), refreshFailed: false }),
      (error: unknown) =>
        live && setResult((before) => (before.kind === "ready" ? { ...before, refreshFailed: true } : { kind: "error", message: messageOf(error, "Couldn’t load your writing stats.") })),
    );
    return () => {
      live = false;
    };
  }, [get, zone, key]);
  return result;
}

// The buckets of the grain's range; another grain's buckets are never shown for this one.
export function useHistory(get: StatsGet, zone: string, grain: Grain, key: number): LoadResult<Bucket[]> {
  const [result, setResult] = useState<{ grain: Grain; value: LoadResult<Bucket[]> }>({ grain, value: { kind: "loading" } });
  useEffect(() => {
    let live = true;
    const { from, to } = rangeFor(grain, todayIn(zone));
    queryRange(get, from, to).then(
      (points) => live && setResult({ grain, value: { kind: "ready", data: bucketize(grain, from, to, points), asOf: Date.now(), refreshFailed: false } }),
      (error: unknown) =>
        live &&
        setResult((before) =>
          before.grain === grain && before.value.kind === "ready"
            ? { grain, value: { ...before.value, refreshFailed: true } }
            : { grain, value: { kind: "error", message: messageOf(error, "Couldn’t load your writing history.") } },
        ),
    );
    return () => {
      live = false;
    };
  }, [get, zone, grain, key]);
  return result.grain === grain ? result.value : { kind: "loading" };
}

// What a block shows when its refresh failed: the time (and, before today, the date) of the data.
export function refreshNote(asOf: number, zone: string): string {
  const at = new Date(asOf);
  const time = new Intl.DateTimeFormat("en-US", { hour: "numeric", minute: "2-digit", timeZoneName: "short", timeZone: zone }).format(at);
  const shown = todayIn(zone, asOf) === todayIn(zone) ? time : `${new Intl.DateTimeFormat("en-US", { month: "short", day: "numeric", timeZone: zone }).format(at)}, ${time}`;
  return `Couldn’t refresh. Showing data from ${shown}.`;
}
