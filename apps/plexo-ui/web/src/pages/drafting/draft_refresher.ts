// Keeps an open draft current: when the device reports a new drafts generation, the draft is read
// again after a pause (longer for big bodies, longer still after failures), checking only its
// head first when its revision is known.

import { hasErrorCode } from "../../lib/daemon/errors";
import type { ThrottleTimers } from "./writing_mirror";

export interface Draft {
  slug: string;
  title: string;
  folder: string;
  body: string;
  revision: string | number | null;
}

export interface DraftHead {
  revision: string | number | null;
  title: string;
  folder: string;
}

export interface RefresherClient {
  draftGet(deviceId: string, slug: string, background: boolean): Promise<Draft>;
  draftHead(deviceId: string, slug: string, background: boolean): Promise<DraftHead>;
}

export interface RefresherInput {
  deviceId: string;
  slug: string | null;
  generation: unknown;
  draft: Draft | null;
  active: boolean;
  background: boolean;
}

export const REFRESH_DELAY_MS = 1500;
export const REFRESH_DELAY_LARGE_MS = 5000;
export const LARGE_BODY_CHARS = 32768;
export const BACKOFF_MAX_MS = 30000;

export class DraftRefresher {
  private input: RefresherInput | null = null;
  private seen: unknown = undefined;
  private lastAttempt = 0;
  private backoff = 0;
  private changedAt: number | null = null;
  private generationChangedAt = 0;
  private wantsFullRead = false;
  private reading = false;
  private timer: unknown = null;
  private epoch = 0;

  constructor(
    private readonly client: RefresherClient,
    private readonly timers: ThrottleTimers,
    private readonly setDraft: (draft: Draft) => void,
  ) {}

  update(next: RefresherInput): void {
    const prev = this.input;
    this.input = next;
    if (prev === null || prev.deviceId !== next.deviceId || prev.slug !== next.slug) {
      this.epoch++;
      this.seen = next.generation;
      this.lastAttempt = this.timers.now();
      this.backoff = 0;
      this.changedAt = null;
      this.wantsFullRead = false;
      this.reading = false;
    }
    if (prev !== null && !Object.is(prev.generation, next.generation)) this.generationChangedAt = this.timers.now();
    this.evaluate();
  }

  dispose(): void {
    this.epoch++;
    this.cancelTimer();
  }

  private cancelTimer(): void {
    if (this.timer !== null) this.timers.clearTimeout(this.timer);
    this.timer = null;
  }

  private delay(draft: Draft): number {
    return (draft.body.length >= LARGE_BODY_CHARS ? REFRESH_DELAY_LARGE_MS : REFRESH_DELAY_MS) + this.backoff;
  }

  private evaluate(): void {
    this.cancelTimer();
    const input = this.input;
    if (input === null || !input.active || input.slug === null || input.draft === null || this.reading) return;
    if (input.generation === undefined || input.generation === null || Object.is(input.generation, this.seen)) return;
    const now = this.timers.now();
    const delay = this.delay(input.draft);
    let wait = Math.max(0, this.lastAttempt + delay - now);
    if (this.changedAt !== null) wait = Math.max(wait, this.generationChangedAt + delay - now);
    this.timer = this.timers.setTimeout(() => {
      this.timer = null;
      void this.read();
    }, wait);
  }

  private async read(): Promise<void> {
    const input = this.input;
    if (input === null || input.slug === null || input.draft === null) return;
    const epoch = this.epoch;
    const generation = input.generation;
    const current = input.draft;
    this.reading = true;
    try {
      let next: Draft;
      if (current.revision === null || this.wantsFullRead) {
        next = await this.client.draftGet(input.deviceId, input.slug, input.background);
      } else {
        const head = await this.client.draftHead(input.deviceId, input.slug, input.background);
        if (epoch !== this.epoch) return;
        if (Object.is(head.revision, current.revision)) next = { ...current, title: head.title, folder: head.folder };
        else next = await this.client.draftGet(input.deviceId, input.slug, input.background);
      }
      if (epoch !== this.epoch) return;
      // A revision that moved suggests the draft is being edited: read it whole next time.
      this.wantsFullRead = !Object.is(next.revision, current.revision);
      this.backoff = 0;
      this.changedAt = null;
      this.seen = generation;
      if (next.body !== current.body || next.title !== current.title || next.folder !== current.folder || next.revision !== current.revision) this.setDraft(next);
    } catch (error) {
      if (epoch !== this.epoch) return;
      const refused = hasErrorCode(error, "DRAFT_REFUSED");
      if (refused && refused.data?.refusal === "not_found") this.seen = generation;
      else if (hasErrorCode(error, "DRAFT_CHANGED")) this.changedAt = this.timers.now();
      else this.backoff = Math.min(Math.max(2 * this.backoff, REFRESH_DELAY_MS), BACKOFF_MAX_MS);
    } finally {
      if (epoch === this.epoch) {
        this.reading = false;
        this.lastAttempt = this.timers.now();
        this.evaluate();
      }
    }
  }
}
