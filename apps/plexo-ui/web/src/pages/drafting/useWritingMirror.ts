// Feeds the live device drawing the user's newest draft: the draft list is reloaded at most once
// every 5 s as the device's drafts change, the newest dated draft is read and kept current, and
// the drawing's screen shows it at the device's own font size.

import { useEffect, useMemo, useRef, useState } from "react";
import { fontSizeForIndex, type FontSize } from "../device/screen_layout";
import { useDeviceConfig } from "../device/useDeviceConfig";
import { DraftListLoader, EMPTY_LIST_STATE, type DraftListState } from "./draft_list_loader";
import { DraftRefresher, type Draft } from "./draft_refresher";
import type { DraftsApi } from "./drafts_api";
import { compareEdited, withTimes, type DraftEntry } from "./mutation";
import { GenerationThrottle, MIRROR_RETRY_MS, type ThrottleTimers } from "./writing_mirror";

export interface MirrorDevice {
  device_id: string;
  drafts_generation?: unknown;
  config_generation?: number | null;
  capabilities: ReadonlySet<string>;
}

export interface WritingMirrorInput {
  device: MirrorDevice | null;
  signedIn: boolean;
  on: boolean;
  ghosted: boolean;
  setWriting: (writing: { text: string; size: FontSize } | null) => void;
  api: DraftsApi;
  timers?: ThrottleTimers;
}

const REAL_TIMERS: ThrottleTimers = {
  now: () => Date.now(),
  setTimeout: (fn, ms) => setTimeout(fn, ms),
  clearTimeout: (h) => clearTimeout(h as ReturnType<typeof setTimeout>),
};

// The first entry in edit-time order, newest first; none when no draft carries a date.
export function newestDraft(drafts: readonly DraftEntry[], now: number): DraftEntry | null {
  const dated = drafts.map((d) => withTimes(d, now)).sort((a, b) => compareEdited(a, b, -1));
  const first = dated[0];
  return first && first.edited !== null ? first : null;
}

export function useWritingMirror({ device, signedIn, on, ghosted, setWriting, api, timers = REAL_TIMERS }: WritingMirrorInput): void {
  const deviceId = device?.device_id ?? "";
  const running = device !== null && on && !ghosted && device.capabilities.has("drafts");
  const config = useDeviceConfig(deviceId, { signedIn, configGeneration: device?.config_generation ?? null, enabled: running && device.capabilities.has("device-config") });
  const size: FontSize = fontSizeForIndex(config.config?.font);

  const [generation, setGeneration] = useState<unknown>(undefined);
  const [list, setList] = useState<DraftListState>(EMPTY_LIST_STATE);
  const [retry, setRetry] = useState(0);
  const [kept, setKept] = useState<Draft | null>(null);
  const loader = useRef<DraftListLoader | null>(null);
  const throttleRef = useRef<GenerationThrottle<unknown> | null>(null);

  // The throttle and the loader live as long as the feed runs for one device.
  useEffect(() => {
    if (!running) return;
    const l = new DraftListLoader(deviceId, api.draftsList, setList, true);
    loader.current = l;
    const throttle = new GenerationThrottle<unknown>(timers, setGeneration);
    throttleRef.current = throttle;
    return () => {
      l.close();
      throttle.dispose();
      loader.current = null;
      throttleRef.current = null;
      setList(EMPTY_LIST_STATE);
      setGeneration(undefined);
      setKept(null);
    };
  }, [running, deviceId, api, timers]);

  useEffect(() => {
    if (running) throttleRef.current?.offer(device?.drafts_generation ?? null);
  }, [running, device?.drafts_generation]);

  useEffect(() => {
    if (running && generation !== undefined) loader.current?.load(generation, retry);
  }, [running, generation, retry, list]);

  useEffect(() => {
    if (!running || list.error === null) return;
    const handle = timers.setTimeout(() => setRetry((r) => r + 1), MIRROR_RETRY_MS);
    return () => timers.clearTimeout(handle);
  }, [running, list.error, timers]);

  const newest = useMemo(() => (list.drafts ? newestDraft(list.drafts, timers.now()) : null), [list.drafts, timers]);
  const newestSlug = newest?.slug ?? null;

  // Read the newest draft; a failed read is tried again after 5 s while it stays the newest.
  useEffect(() => {
    if (!running || newestSlug === null) {
      setKept(null);
      return;
    }
    let live = true;
    let handle: unknown = null;
    const read = () => {
      api.draftGet(deviceId, newestSlug, true).then(
        (draft) => live && setKept({ ...draft, slug: newestSlug }),
        () => {
          if (live) handle = timers.setTimeout(read, MIRROR_RETRY_MS);
        },
      );
    };
    setKept((k) => (k?.slug === newestSlug ? k : null));
    read();
    return () => {
      live = false;
      if (handle !== null) timers.clearTimeout(handle);
    };
  }, [running, deviceId, newestSlug, api, timers]);

  const refresher = useMemo(() => new DraftRefresher(api, timers, (d) => setKept((k) => (k && k.slug === d.slug ? d : k))), [api, timers]);
  useEffect(() => () => refresher.dispose(), [refresher]);
  useEffect(() => {
    refresher.update({ deviceId, slug: running ? (kept?.slug ?? null) : null, generation: device?.drafts_generation, draft: kept, active: running && kept !== null, background: true });
  }, [refresher, deviceId, running, kept, device?.drafts_generation]);

  const body = running && kept && kept.slug === newestSlug ? kept.body : null;
  useEffect(() => {
    setWriting(body === null ? null : { text: body, size });
  }, [body, size, setWriting]);
  useEffect(() => () => setWriting(null), [setWriting]);
}
